// The command-line handling the example programs share: reading the
// arguments, the exit statuses, the one error line, the escaping of text from
// outside in what they print, and reading the input. Header only: every
// folder below examples/ that holds a .cpp is a program of its own.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "velk/fs.hpp"
#include "velk/json.hpp"
#include "velk/logging.hpp"
#include "velk/py.hpp"

namespace cli {

// Exit statuses besides 0.
inline constexpr int kFailure = 1;   // a failure while running
inline constexpr int kBadInput = 2;  // bad input or usage, found before anything is written

// An error in what the user handed over (arguments or input): exit status 2.
struct BadInput : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// `text` escaped one to one for a line of output, so that no text from
// outside (a path, a model's reply, a stored record) can end the line, add
// one, reach the terminal as a control sequence or turn what follows it
// around. A backslash is written "\\"; a control character below U+0080 as
// velk::escape_log_text writes it ("\n", "\r", "\t", "\x1b", "\x7f"), and
// so is a byte that is not UTF-8 ("\xff"); a C1 control (U+0080 to U+009F),
// the line and paragraph separators and the bidirectional controls (U+2028,
// U+2029, U+202A to U+202E, U+2066 to U+2069) as "\u0085", "\u2028" and so
// on. Everything else stays as it is. Every escape starts with a backslash
// and no two texts are written alike, so the text reads back exactly.
inline std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t plain = 0;  // where the text not yet written starts
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string escape;
    std::size_t length = 1;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    if (text[pos] == '\\') {
      escape = "\\\\";
    } else if (text[pos] == '\xC2' && pos + 1 < text.size() && byte(1) >= 0x80 && byte(1) <= 0x9F) {
      // U+0080..U+009F are C2 80..9F.
      escape = "\\u00";
      escape += kHex[byte(1) >> 4];
      escape += kHex[byte(1) & 15];
      length = 2;
    } else if (text[pos] == '\xE2' && pos + 2 < text.size()) {
      // U+2028..U+202E are E2 80 A8..AE, U+2066..U+2069 are E2 81 A6..A9.
      const unsigned b1 = byte(1);
      const unsigned b2 = byte(2);
      if ((b1 == 0x80 && b2 >= 0xA8 && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9)) {
        const unsigned low = ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);  // below U+2000
        escape = "\\u20";
        escape += kHex[low >> 4];
        escape += kHex[low & 15];
        length = 3;
      }
    }
    if (escape.empty()) continue;
    // Neither a backslash nor a C2 or E2 byte continues a UTF-8 sequence, so
    // the pieces between escapes read as they would in the whole text.
    out += velk::escape_log_text(text.substr(plain, pos - plain));
    out += escape;
    pos += length - 1;
    plain = pos + 1;
  }
  out += velk::escape_log_text(text.substr(plain));
  return out;
}

// Called first in main, before anything opens a file: opens /dev/null on each
// of descriptors 0, 1 and 2 that is closed (`2>&-`), so that nothing the tool
// opens later (its input, the event loop's descriptors, a file it writes)
// takes the number of a standard stream and receives its output or log lines.
// A closed standard input or output still fails as a closed one does: /dev/null
// is opened write-only on 0 and read-only on 1, so reading the input or
// writing the output fails with EBADF ("standard output: Bad file
// descriptor"). Log lines to a closed standard error go nowhere.
inline void open_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lower ones are open, so this takes the lowest free number: fd.
    const int opened = ::open("/dev/null", fd == STDOUT_FILENO ? O_RDONLY : O_WRONLY);
    if (opened != fd) {
      if (opened >= 0) ::close(opened);
      return;
    }
  }
}

// Called in main right after open_standard_descriptors: a write to a pipe
// whose reader has gone (`| head -1`) then fails with EPIPE, which
// write_stdout reports as an error line and exit status 1, instead of the
// signal ending the program without a word.
inline void ignore_sigpipe() { (void)::signal(SIGPIPE, SIG_IGN); }

// Writes all of `text` to the descriptor; gives errno on a failure, else 0.
inline int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Writes `text` to standard output at once, unbuffered, so that what is
// printed has left when this returns; a failure (a full disk, a closed
// reader) throws rather than being lost.
inline void write_stdout(std::string_view text) {
  if (const int error = write_all(STDOUT_FILENO, text); error != 0)
    throw std::runtime_error(std::string("standard output: ") + std::strerror(error));
}

// The one line of a failure on standard error, "<program>: error: <message>"
// with the message escaped (a path or a server's message comes from outside);
// gives `status` back, for main to return.
inline int fail(std::string_view program, int status, std::string_view message) {
  std::string line(program);
  line += ": error: ";
  line += escaped(message);
  line += '\n';
  (void)write_all(STDERR_FILENO, line);
  return status;
}

// The arguments of the command line of `program`, read in order. A usage
// error is a BadInput naming the flag.
class Args {
 public:
  Args(int argc, char** argv, std::string_view program, std::string_view usage)
      : argc_(argc), argv_(argv), program_(program), usage_(usage) {}

  // The next argument, or nothing when all are read. -h and --help print the
  // usage and end the program with status 0; a usage that cannot be written
  // ends it as any failed write does, with its error line and status 1.
  std::optional<std::string> next() {
    if (i_ + 1 >= argc_) return std::nullopt;
    std::string arg = argv_[++i_];
    if (arg == "-h" || arg == "--help") {
      std::string text(usage_);
      text += '\n';
      try {
        write_stdout(text);
      } catch (const std::exception& e) {
        std::exit(fail(program_, kFailure, e.what()));
      }
      std::exit(0);
    }
    return arg;
  }

  // The argument after `flag`, its value, which may be empty.
  std::string value(std::string_view flag) {
    if (i_ + 1 >= argc_) throw BadInput(std::string(flag) + ": missing value");
    return argv_[++i_];
  }
  // A value that must not be empty.
  std::string nonempty(std::string_view flag) { return refuse_empty(flag, "value"); }
  // A path, which must not be empty.
  std::string path(std::string_view flag) { return refuse_empty(flag, "path"); }

  // The error for an argument no flag takes.
  static BadInput unknown(std::string_view arg) { return BadInput("unknown argument: " + std::string(arg)); }

 private:
  std::string refuse_empty(std::string_view flag, std::string_view what) {
    std::string v = value(flag);
    if (v.empty()) throw BadInput(std::string(flag) + ": empty " + std::string(what));
    return v;
  }

  int argc_;
  char** argv_;
  std::string_view program_;
  std::string_view usage_;
  int i_ = 0;
};

// How error lines name an input: "--in FILE", or "input" for standard input.
inline std::string place_of(std::string_view flag, const std::optional<std::string>& path) {
  if (!path) return "input";
  std::string place(flag);
  place += ' ';
  place += *path;
  return place;
}

// Asks the kernel to back the untouched part of `buffer` with huge pages.
// Touching fresh memory costs a page fault per 4 KiB page, which for an input
// of tens of megabytes can cost more than everything else a tool does; a huge
// page takes one fault for 2 MiB. Only a hint: where huge pages are off,
// nothing changes.
inline void prefer_huge_pages(std::string& buffer) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::uintptr_t end = begin + buffer.capacity();
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = end & ~(kHuge - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// The whole of the file at `path` given with `flag`, or of standard input
// when there is none, in one buffer read in one sized read where the input is
// a regular file (a pipe is read in large steps). Reading into a buffer backed
// by huge pages costs less than mapping the file: a parser walks the text
// several times, and a mapping's 4 KiB pages cost a TLB miss per page each
// time. A file that cannot be opened or read, a folder, and an input of more
// than `max_bytes` are bad input naming the place.
inline std::string read_input(const std::optional<std::string>& path, std::string_view flag,
                              std::size_t max_bytes = std::numeric_limits<std::size_t>::max()) {
  const std::string place = place_of(flag, path);
  const auto refuse = [&](std::string_view why) { return BadInput(place + ": " + std::string(why)); };
  velk::fs::FileDescriptor opened;
  int fd = STDIN_FILENO;
  if (path) {
    opened = velk::fs::FileDescriptor(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
    if (!opened) {
      const int error = errno;
      throw refuse(std::strerror(error));
    }
    fd = opened.get();
  }
  struct stat st {};
  const bool known = ::fstat(fd, &st) == 0;
  if (known && S_ISDIR(st.st_mode)) throw refuse("is a folder");
  const std::size_t expected =
      known && S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  const std::string too_large = "larger than " + std::to_string(max_bytes) + " bytes";
  if (expected > max_bytes) throw refuse(too_large);
  // One read past the end finds the end of the file.
  constexpr std::size_t kStep = std::size_t{1} << 20;
  std::string buffer;
  buffer.reserve(expected + kStep);
  prefer_huge_pages(buffer);
  std::size_t got = 0;
  for (;;) {
    // Grown a step at a time, so that only what is read is touched.
    if (got == buffer.size()) buffer.resize(got + kStep);
    const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      throw refuse(std::strerror(error));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got > max_bytes) throw refuse(too_large);
  }
  buffer.resize(got);
  return buffer;
}

// The JSON document of an input; a value the tool could not carry unchanged
// (NaN, an integer beyond 64 bits, a lone surrogate) is refused, not altered.
inline velk::Json parse_json(std::string_view text, std::string_view place) {
  try {
    return velk::py::json_loads(text, {.exact = true});
  } catch (const std::exception& e) {
    throw BadInput(std::string(place) + ": not valid JSON: " + e.what());
  }
}

}  // namespace cli
