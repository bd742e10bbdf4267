// velk-pipeline: runs the context pipeline over one model call's context.
//
// Reads the context as JSON (standard input or --in FILE), runs the default
// pipeline (or the processors named by --processors) on it and writes the
// context back as JSON (standard output or --out FILE). Bad input gives one
// error line naming the place, exit status 2 and no output file.
//
//   velk-pipeline [--in FILE] [--out FILE] [--workspace DIR]
//                 [--processors a,b,c | --processors none] [--report]
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "velk/async.hpp"
#include "velk/errors.hpp"
#include "velk/fs.hpp"
#include "velk/json.hpp"
#include "velk/llm/message_json.hpp"
#include "velk/py.hpp"
#include "velk_agent_harness/agent/context_management/infra/workspace.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/engine.hpp"

namespace fs = std::filesystem;
using velk::Json;
using namespace velk_agent_harness::agent::context_management::pipeline;

namespace {

constexpr int kBadInput = 2;
constexpr int kFailure = 1;

struct Options {
  std::optional<std::string> in;
  std::optional<std::string> out;
  std::string workspace = "./velk-workspace";
  std::optional<std::string> processors;
  bool report = false;
};

// An error in what the user handed us (arguments or input): exit status 2.
struct BadInput : std::runtime_error {
  using std::runtime_error::runtime_error;
};

constexpr const char* kUsage =
    "usage: velk-pipeline [--in FILE] [--out FILE] [--workspace DIR] "
    "[--processors a,b,c|none] [--report]";

Options parse_args(int argc, char** argv) {
  Options o;
  auto value = [&](int& i, const std::string& flag) -> std::string {
    if (i + 1 >= argc) throw BadInput(flag + ": missing value");
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--in") {
      o.in = value(i, arg);
    } else if (arg == "--out") {
      o.out = value(i, arg);
    } else if (arg == "--workspace") {
      o.workspace = value(i, arg);
    } else if (arg == "--processors") {
      o.processors = value(i, arg);
    } else if (arg == "--report") {
      o.report = true;
    } else if (arg == "-h" || arg == "--help") {
      std::cout << kUsage << "\n";
      std::exit(0);
    } else {
      throw BadInput("unknown argument: " + arg);
    }
  }
  return o;
}

// Arguments that would fail only after files were written are refused up
// front, before any input is read: no path may be empty, the output's folder
// must exist and be writable, the workspace (or the first part of it that
// exists) must be a folder, and the input must not be a folder.
void check_paths(const Options& o) {
  if (o.in && o.in->empty()) throw BadInput("--in: empty path");
  if (o.out && o.out->empty()) throw BadInput("--out: empty path");
  if (o.workspace.empty()) throw BadInput("--workspace: empty path");
  std::error_code ec;
  if (o.out) {
    const fs::path out(*o.out);
    if (fs::is_directory(out, ec)) throw BadInput("--out " + *o.out + ": is a folder");
    // The output replaces what is at the path, so that must be a file or a
    // link (which is replaced, not followed): a device or a pipe there
    // (--out /dev/null) would be swapped for a file.
    const fs::file_type kind = fs::symlink_status(out, ec).type();
    if (kind != fs::file_type::not_found && kind != fs::file_type::none && kind != fs::file_type::regular &&
        kind != fs::file_type::symlink)
      throw BadInput("--out " + *o.out + ": is not a regular file");
    const fs::path folder = out.has_parent_path() ? out.parent_path() : fs::path(".");
    if (!fs::is_directory(folder, ec)) throw BadInput("--out " + *o.out + ": no folder " + folder.string());
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
      throw BadInput("--out " + *o.out + ": folder " + folder.string() + " is not writable");
  }
  // The workspace is created on first use; whatever part of it exists already
  // must be a folder.
  for (fs::path p(o.workspace); !p.empty(); p = p.parent_path()) {
    const auto st = fs::status(p, ec);
    if (fs::exists(st)) {
      if (!fs::is_directory(st)) throw BadInput("--workspace " + o.workspace + ": " + p.string() + " is not a folder");
      break;
    }
    if (p == p.parent_path()) break;
  }
  if (o.in && fs::is_directory(*o.in, ec)) throw BadInput("--in " + *o.in + ": is a folder");
}

// Asks the kernel to back the untouched part of `buffer` with huge pages.
// Touching fresh memory costs a page fault per 4 KiB page, which for a
// request of tens of megabytes can cost more than everything else the tool
// does; a huge page takes one fault for 2 MiB. Only a hint: where huge pages
// are off, nothing changes.
void prefer_huge_pages(std::string& buffer) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::uintptr_t end = begin + buffer.capacity();
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = end & ~(kHuge - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Readies the heap for the texts of a request of `bytes` bytes, which the
// parser copies out of the input into many separate allocations: the heap
// is grown by that much at once in blocks asked for huge pages, so the texts
// fault in 2 MiB at a time instead of 4 KiB. Freed memory is kept for reuse
// and allocations up to 32 MiB come from the heap, so the grown heap is the
// one they use. Small requests are left alone.
void prepare_heap(std::size_t bytes) {
  constexpr std::size_t kBlock = std::size_t{16} << 20;
  if (bytes < kBlock) return;
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(2 * kBlock));
  (void)::mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
  std::vector<void*> blocks;
  for (std::size_t got = 0; got < bytes; got += kBlock) {
    void* block = std::malloc(kBlock);
    if (block == nullptr) break;
    blocks.push_back(block);
    // Each block on its own: blocks need not lie side by side.
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = (begin + kBlock) & ~(kHuge - 1);
    if (last <= first) continue;
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
  for (void* block : blocks) std::free(block);
}

// The whole input in one buffer, read in one sized read where the input is a
// regular file (a pipe is read in large steps). Reading into a buffer backed
// by huge pages costs less than mapping the file: the parser walks the text
// several times, and a mapping's 4 KiB pages cost a TLB miss per page each time.
std::string read_input(const Options& o) {
  velk::fs::FileDescriptor opened;
  int fd = STDIN_FILENO;
  if (o.in) {
    opened = velk::fs::FileDescriptor(::open(o.in->c_str(), O_RDONLY | O_CLOEXEC));
    if (!opened) throw BadInput("--in " + *o.in + ": cannot open file");
    fd = opened.get();
  }
  struct stat st {};
  const std::size_t expected =
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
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
      if (errno == EINTR) continue;
      const int error = errno;
      throw BadInput((o.in ? "--in " + *o.in : std::string("input")) + ": " + std::strerror(error));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  buffer.resize(got);
  return buffer;
}

// Writes all of `text` to standard output; a failure (a full disk, a closed
// reader) is reported, not lost.
void write_stdout(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      throw std::runtime_error(std::string("standard output: ") + std::strerror(error));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::shared_ptr<ContextPipeline> make_pipeline(const Options& o) {
  if (!o.processors) return create_default_pipeline();
  auto pipeline = std::make_shared<ContextPipeline>();
  if (*o.processors == "none") return pipeline;
  auto available = build_default_processors();
  // Split as Python does: "" and "a," hold an empty name, which is refused.
  for (std::string name : velk::py::split(*o.processors, ",")) {
    name = velk::py::strip(name);
    ProcessorPtr found;
    for (const auto& p : available)
      if (p->name() == name) found = p;
    if (!found) {
      std::string known;
      for (const auto& p : available) known += (known.empty() ? "" : ", ") + std::string(p->name());
      throw BadInput("--processors: unknown processor '" + name + "' (known: " + (known.empty() ? "none" : known) + ")");
    }
    pipeline->add_processor(found);
  }
  return pipeline;
}

// Writes the document to `path` atomically: the file holds the old content
// or the whole new one, and a link planted next to it is never followed.
void write_file_atomically(const std::string& path, const Json& doc, const velk::py::DumpsOptions& format) {
  try {
    velk::fs::write_atomic_pieces(path, [&](const std::function<void(std::string_view)>& write) {
      velk::py::json_dumps_pieces(doc, format, write);
      write("\n");
    });
  } catch (const velk::Error& e) {
    std::string message = "--out ";
    message += path;
    message += ": ";
    message += e.what();
    throw std::runtime_error(message);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  ContextPtr ctx;
  std::shared_ptr<ContextPipeline> pipeline;
  try {
    options = parse_args(argc, argv);
    velk_agent_harness::agent::context_management::infra::set_workspace_dir(options.workspace);
    pipeline = make_pipeline(options);
    check_paths(options);
    std::string input = read_input(options);
    prepare_heap(input.size());
    Json doc;
    try {
      // Exact: a value the tool cannot carry unchanged (NaN, an integer
      // beyond 64 bits, a lone surrogate) is refused, not altered.
      doc = velk::py::json_loads(input, {.exact = true});
    } catch (const std::exception& e) {
      throw BadInput(std::string("input: not valid JSON: ") + e.what());
    }
    // The document holds its own copies of every text.
    std::string().swap(input);
    if (!doc.is_object()) throw BadInput("input: expected a JSON object");
    ctx = context_from_json(std::move(doc));
  } catch (const BadInput& e) {
    std::cerr << "velk-pipeline: error: " << e.what() << "\n";
    return kBadInput;
  } catch (const std::exception& e) {
    std::cerr << "velk-pipeline: error: " << e.what() << "\n";
    return kBadInput;
  }

  try {
    std::vector<ProcessorStep> steps;
    velk::run(pipeline->process(ctx, options.report ? &steps : nullptr));
    for (const auto& s : steps) {
      std::fprintf(stderr, "%-16s %-7s tokens_saved=%lld %.0fus\n", s.name.c_str(), s.ran ? "ran" : "skipped",
                   static_cast<long long>(s.tokens_saved), s.microseconds);
    }
    // The context gives up its messages' texts to the document, which is
    // written out in pieces: the text is never held whole. The document is
    // kept to the end of the process: freeing tens of megabytes of texts one
    // by one just before the process ends would only cost time.
    static const Json* kept = nullptr;
    kept = new Json(context_to_json(std::move(*ctx)));
    const Json& out = *kept;
    const velk::py::DumpsOptions format{.indent = 2, .ensure_ascii = false};
    if (options.out) {
      write_file_atomically(*options.out, out, format);
    } else {
      velk::py::json_dumps_pieces(out, format, write_stdout);
      write_stdout("\n");
    }
  } catch (const std::exception& e) {
    std::cerr << "velk-pipeline: error: " << e.what() << "\n";
    return kFailure;
  }
  return 0;
}
