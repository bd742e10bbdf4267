#include "velk/fs.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "velk/crypto.hpp"
#include "velk/errors.hpp"
#include "velk/py.hpp"

namespace velk::fs {

namespace {

bool holds_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

// The errors that mean "no such file here" to a reader: the path is missing,
// runs through a non-folder, or ends in a link it may not or cannot follow.
bool means_absent(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

// Longest part of the target's name kept in a temporary name, in bytes, so
// the temporary name stays within the usual 255-byte limit.
constexpr std::size_t kTempNamePart = 200;
// Fresh names tried when a temporary name is taken, before giving up.
constexpr int kTempNameTries = 16;

std::string temp_name(const std::string& name) {
  std::string random = uuid4();
  random.erase(std::remove(random.begin(), random.end(), '-'), random.end());
  std::string out(1, '.');
  out.append(name, 0, kTempNamePart);
  out += ".tmp-";
  out += random;
  return out;
}

void write_all(int fd, std::string_view data, const std::filesystem::path& path) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

// ---------------------------------------------------------- FileDescriptor --

FileDescriptor::FileDescriptor(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

int FileDescriptor::release() noexcept { return std::exchange(fd_, -1); }

void FileDescriptor::close(const std::filesystem::path& path) {
  const int fd = release();
  if (fd < 0) return;
  // Linux releases the descriptor even when close is interrupted, and an
  // interrupted close loses no data, so EINTR is not a failure.
  if (::close(fd) != 0 && errno != EINTR) throw_os_error(errno, path);
}

// ------------------------------------------------------------------ errors --

void throw_os_error(int error_number, const std::filesystem::path& path) {
  std::string text = "[Errno ";
  text += std::to_string(error_number);
  text += "] ";
  text += std::strerror(error_number);
  text += ": ";
  text += velk::py::repr(std::string_view(path.native()));
  if (error_number == ENOENT) throw FileNotFoundError(text);
  if (error_number == EACCES || error_number == EPERM) throw PermissionError(text);
  throw OSError(text);
}

// ------------------------------------------------------------ write_atomic --

void write_atomic(const std::filesystem::path& path, std::string_view data) { write_atomic(path, data, {}); }

void write_atomic(const std::filesystem::path& path, std::string_view data, WriteOptions options) {
  write_atomic_pieces(path, [data](const std::function<void(std::string_view)>& write) { write(data); }, options);
}

void write_atomic_pieces(const std::filesystem::path& path,
                         const std::function<void(const std::function<void(std::string_view)>&)>& produce,
                         WriteOptions options) {
  if (holds_nul(path)) throw ValueError("embedded null byte");
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") throw_os_error(EISDIR, path);
  const std::filesystem::path parent = path.parent_path();
  const std::string folder = parent.empty() ? std::string(".") : parent.native();

  // Every step works relative to the folder opened once, so the temporary
  // file, the rename and the sync all land in the same folder even if its
  // path is changed meanwhile. A folder that may be searched and written
  // but not read is still usable, only without the final sync.
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  bool can_sync_dir = true;
  if (!dir && errno == EACCES) {
    dir = FileDescriptor(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    can_sync_dir = false;
  }
  if (!dir) throw_os_error(errno, path);

  std::string temp;
  FileDescriptor file;
  for (int attempt = 0; attempt < kTempNameTries && !file; ++attempt) {
    temp = temp_name(name);
    file = FileDescriptor(
        ::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file && errno != EEXIST) throw_os_error(errno, path);
  }
  if (!file) throw_os_error(EEXIST, path);

  try {
    produce([&](std::string_view piece) { write_all(file.get(), piece, path); });
    if (options.sync && ::fsync(file.get()) != 0) throw_os_error(errno, path);
    file.close(path);
    if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) throw_os_error(errno, path);
  } catch (...) {
    file = FileDescriptor();
    ::unlinkat(dir.get(), temp.c_str(), 0);
    throw;
  }
  // The file is whole and in place; a folder that cannot be synced does not
  // turn that into a failure.
  if (options.sync && can_sync_dir) (void)::fsync(dir.get());
}

void sync_path(const std::filesystem::path& path) {
  if (holds_nul(path)) throw ValueError("embedded null byte");
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file) throw_os_error(errno, path);
  if (::fsync(file.get()) != 0) throw_os_error(errno, path);
  file.close(path);
}

// ------------------------------------------------------------- read_capped --

std::optional<CappedRead> read_capped(const std::filesystem::path& path, std::size_t max_bytes, ReadOptions options) {
  if (holds_nul(path)) return std::nullopt;
  // The kind is checked before the open too, so that a device or a FIFO is
  // never opened at all.
  struct stat st {};
  if ((options.follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    if (means_absent(errno)) return std::nullopt;
    throw_os_error(errno, path);
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  CappedRead out;
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    out.too_large = true;
    out.size = static_cast<std::uint64_t>(st.st_size);
    return out;
  }

  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (!options.follow_links) flags |= O_NOFOLLOW;
  FileDescriptor file(::open(path.c_str(), flags));
  if (!file) {
    // ENXIO: a socket swapped in after the check.
    if (means_absent(errno) || errno == ENXIO) return std::nullopt;
    throw_os_error(errno, path);
  }
  if (::fstat(file.get(), &st) != 0) throw_os_error(errno, path);
  if (!S_ISREG(st.st_mode)) return std::nullopt;

  const std::size_t limit = max_bytes == std::numeric_limits<std::size_t>::max() ? max_bytes : max_bytes + 1;
  const auto reported = static_cast<std::uint64_t>(st.st_size);
  std::string data;
  data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, reported > 0 ? reported + 1 : 4096)));
  std::size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      if (data.size() >= limit) break;
      data.resize(data.size() > limit / 2 ? limit : data.size() * 2);
    }
    const ssize_t n = ::read(file.get(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) {
    out.too_large = true;
    out.size = std::max<std::uint64_t>(reported, got);
    return out;
  }
  data.resize(got);
  out.bytes = std::move(data);
  out.size = got;
  return out;
}

std::vector<std::string_view> path_segments(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

std::string expand_user(std::string_view path) {
  if (path.empty() || path.front() != '~') return std::string(path);
  const std::size_t end = std::min(path.find('/'), path.size());
  std::string home;
  const auto from_passwd = [&](const passwd* entry) {
    if (entry == nullptr || entry->pw_dir == nullptr) return false;
    home = entry->pw_dir;
    return true;
  };
  // getpw*_r with a growing buffer: the plain forms share static storage.
  const auto lookup = [&](auto&& call) {
    std::vector<char> buffer(1024);
    for (;;) {
      passwd entry{};
      passwd* found = nullptr;
      const int err = call(&entry, buffer.data(), buffer.size(), &found);
      if (err == ERANGE && buffer.size() < (1U << 20)) {
        buffer.resize(buffer.size() * 2);
        continue;
      }
      return err == 0 && from_passwd(found);
    }
  };
  if (end == 1) {
    if (const char* env = std::getenv("HOME"); env != nullptr) {
      home = env;
    } else if (!lookup([](passwd* e, char* b, std::size_t n, passwd** r) { return getpwuid_r(getuid(), e, b, n, r); })) {
      return std::string(path);
    }
  } else {
    const std::string name(path.substr(1, end - 1));
    if (!lookup([&](passwd* e, char* b, std::size_t n, passwd** r) { return getpwnam_r(name.c_str(), e, b, n, r); })) {
      return std::string(path);
    }
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home == "/") home.clear();
  std::string out = home + std::string(path.substr(end));
  return out.empty() ? std::string("/") : out;
}

}  // namespace velk::fs
