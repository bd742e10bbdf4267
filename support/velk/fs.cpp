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

namespace {

std::string os_error_text(int error_number, const std::filesystem::path& path) {
  std::string text = "[Errno ";
  text += std::to_string(error_number);
  text += "] ";
  text += std::strerror(error_number);
  text += ": ";
  text += velk::py::repr(std::string_view(path.native()));
  return text;
}

}  // namespace

void throw_os_error(int error_number, const std::filesystem::path& path) {
  const std::string text = os_error_text(error_number, path);
  if (error_number == ENOENT) throw FileNotFoundError(text);
  if (error_number == EACCES || error_number == EPERM) throw PermissionError(text);
  throw OSError(text);
}

// ------------------------------------------------------------ write_atomic --

void write_atomic(const std::filesystem::path& path, std::string_view data) { write_atomic(path, data, {}); }

void write_atomic(const std::filesystem::path& path, std::string_view data, WriteOptions options) {
  write_atomic_pieces(path, [data](const std::function<void(std::string_view)>& write) { write(data); }, options);
}

namespace {

// A folder opened to work in. A folder that may be searched and written but
// not read is still usable, only without the final sync.
struct Folder {
  FileDescriptor fd;
  bool can_sync = true;
};

// Opens the folder `name` (relative to `at`, or AT_FDCWD) with `flags` added;
// no descriptor when it cannot be opened, with errno set.
Folder open_folder(int at, const char* name, int flags) {
  Folder out{FileDescriptor(::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags))};
  if (!out.fd && errno == EACCES) {
    out.fd = FileDescriptor(::openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC | flags));
    out.can_sync = false;
  }
  return out;
}

// The write of write_atomic_pieces into the open folder `dir`, as the file
// `name`; errors name `path`. Every step works relative to the folder opened
// once, so the temporary file, the rename and the sync all land in the same
// folder even if its path is changed meanwhile.
void write_in_folder(const Folder& dir, const std::string& name, const std::filesystem::path& path,
                     const std::function<void(const std::function<void(std::string_view)>&)>& produce,
                     WriteOptions options) {
  std::string temp;
  FileDescriptor file;
  for (int attempt = 0; attempt < kTempNameTries && !file; ++attempt) {
    temp = temp_name(name);
    file = FileDescriptor(
        ::openat(dir.fd.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file && errno != EEXIST) throw_os_error(errno, path);
  }
  if (!file) throw_os_error(EEXIST, path);

  try {
    produce([&](std::string_view piece) { write_all(file.get(), piece, path); });
    if (options.sync && ::fsync(file.get()) != 0) throw_os_error(errno, path);
    file.close(path);
    if (::renameat(dir.fd.get(), temp.c_str(), dir.fd.get(), name.c_str()) != 0) throw_os_error(errno, path);
  } catch (...) {
    file = FileDescriptor();
    ::unlinkat(dir.fd.get(), temp.c_str(), 0);
    throw;
  }
  // The file is whole and in place; a folder that cannot be synced does not
  // turn that into a failure.
  if (options.sync && dir.can_sync) (void)::fsync(dir.fd.get());
}

// The folders and the file name of a path below a root, checked.
struct BelowRoot {
  std::vector<std::string> folders;
  std::string name;
};

BelowRoot split_below_root(const std::filesystem::path& relative) {
  const std::string& text = relative.native();
  if (holds_nul(relative)) throw ValueError("embedded null byte");
  const auto refuse = [&] { throw ValueError("not a file below the root: " + velk::py::repr(std::string_view(text))); };
  if (relative.is_absolute() || text.empty() || text.back() == '/') refuse();
  const std::vector<std::string_view> parts = path_segments(text);
  if (parts.empty()) refuse();
  BelowRoot out;
  for (const std::string_view part : parts) {
    if (part == "..") refuse();
    out.folders.emplace_back(part);
  }
  out.name = std::move(out.folders.back());
  out.folders.pop_back();
  return out;
}

// Opens `root` as given, then each of `folders` from the one above it,
// never through a link. For a writer (`make`) missing folders are made and
// every failure throws, a link as FolderLinkError; for a reader a folder
// that is missing or no folder at all (a link included) gives nothing.
std::optional<Folder> open_below_root(const std::filesystem::path& root, const std::vector<std::string>& folders,
                                      bool make) {
  if (holds_nul(root)) throw ValueError("embedded null byte");
  const std::string start = root.empty() ? std::string(".") : root.native();
  Folder folder = open_folder(AT_FDCWD, start.c_str(), 0);
  if (!folder.fd) {
    if (!make && means_absent(errno)) return std::nullopt;
    throw_os_error(errno, root);
  }
  std::filesystem::path shown = root;
  for (const std::string& part : folders) {
    shown /= part;
    Folder next = open_folder(folder.fd.get(), part.c_str(), O_NOFOLLOW);
    if (!next.fd && errno == ENOENT && make) {
      if (::mkdirat(folder.fd.get(), part.c_str(), 0755) != 0 && errno != EEXIST) throw_os_error(errno, shown);
      next = open_folder(folder.fd.get(), part.c_str(), O_NOFOLLOW);
    }
    if (!next.fd) {
      const int err = errno;
      // O_NOFOLLOW with O_DIRECTORY reports a link as "not a folder": look
      // at what is there to tell a link from a file.
      struct stat st {};
      const bool is_link = (err == ENOTDIR || err == ELOOP) &&
                           ::fstatat(folder.fd.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISLNK(st.st_mode);
      if (!make && (is_link || means_absent(err))) return std::nullopt;
      if (is_link) throw FolderLinkError(os_error_text(ELOOP, shown));
      throw_os_error(err, shown);
    }
    folder = std::move(next);
  }
  return folder;
}

}  // namespace

void write_atomic_pieces(const std::filesystem::path& path,
                         const std::function<void(const std::function<void(std::string_view)>&)>& produce,
                         WriteOptions options) {
  if (holds_nul(path)) throw ValueError("embedded null byte");
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") throw_os_error(EISDIR, path);
  const std::filesystem::path parent = path.parent_path();
  const std::string folder = parent.empty() ? std::string(".") : parent.native();
  const Folder dir = open_folder(AT_FDCWD, folder.c_str(), 0);
  if (!dir.fd) throw_os_error(errno, path);
  write_in_folder(dir, name, path, produce, options);
}

void write_atomic_below(const std::filesystem::path& root, const std::filesystem::path& relative,
                        std::string_view data, WriteOptions options) {
  const BelowRoot below = split_below_root(relative);
  const std::optional<Folder> dir = open_below_root(root, below.folders, true);
  write_in_folder(*dir, below.name, root / relative,
                  [data](const std::function<void(std::string_view)>& write) { write(data); }, options);
}

void sync_path(const std::filesystem::path& path) {
  if (holds_nul(path)) throw ValueError("embedded null byte");
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file) throw_os_error(errno, path);
  if (::fsync(file.get()) != 0) throw_os_error(errno, path);
  file.close(path);
}

// ------------------------------------------------------------- read_capped --

namespace {

// read_capped of the file `name` relative to the folder `at` (or AT_FDCWD);
// errors name `path`.
std::optional<CappedRead> read_capped_at(int at, const char* name, const std::filesystem::path& path,
                                         std::size_t max_bytes, ReadOptions options) {
  // The kind is checked before the open too, so that a device or a FIFO is
  // never opened at all.
  struct stat st {};
  if (::fstatat(at, name, &st, options.follow_links ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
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
  FileDescriptor file(::openat(at, name, flags));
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

}  // namespace

std::optional<CappedRead> read_capped(const std::filesystem::path& path, std::size_t max_bytes, ReadOptions options) {
  if (holds_nul(path)) return std::nullopt;
  return read_capped_at(AT_FDCWD, path.c_str(), path, max_bytes, options);
}

std::optional<CappedRead> read_capped_below(const std::filesystem::path& root, const std::filesystem::path& relative,
                                            std::size_t max_bytes, ReadOptions options) {
  if (holds_nul(root) || holds_nul(relative)) return std::nullopt;
  const BelowRoot below = split_below_root(relative);
  const std::optional<Folder> dir = open_below_root(root, below.folders, false);
  if (!dir) return std::nullopt;
  return read_capped_at(dir->fd.get(), below.name.c_str(), root / relative, max_bytes, options);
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
