// Files: a descriptor owner, the one atomic write and the one capped read.
//
// Every file the system writes goes through write_atomic (write_atomic_below
// where nothing below a root may be a link), and every file it reads from a
// path it does not control goes through read_capped (or read_capped_below),
// so the guarantees below hold everywhere at once.
//
// Errors are velk::OSError kinds with Python's text,
//   [Errno 13] Permission denied: '/path/to/file'
// FileNotFoundError for ENOENT, PermissionError for EACCES and EPERM,
// OSError for the rest. The path named is the one the caller gave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/errors.hpp"

namespace velk::fs {

// Owns one open file descriptor and closes it when destroyed. Move-only.
class FileDescriptor {
 public:
  FileDescriptor() noexcept = default;
  // Takes ownership of `fd`; -1 (or any negative value) means none.
  explicit FileDescriptor(int fd) noexcept;
  FileDescriptor(FileDescriptor&& other) noexcept;
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  // Closes a descriptor still owned; a failure there is ignored (call close()
  // first where it matters).
  ~FileDescriptor();

  // The descriptor, or -1 when none is owned.
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives up ownership without closing; -1 when none was owned.
  int release() noexcept;
  // Closes the descriptor now. The descriptor is given up even when close
  // fails (retrying a failed close is never safe); the failure throws an
  // OSError kind naming `path`. Nothing happens when none is owned.
  void close(const std::filesystem::path& path = {});

 private:
  int fd_ = -1;
};

// Throws the OSError kind for `error_number` (an errno value) with Python's
// text naming `path`.
[[noreturn]] void throw_os_error(int error_number, const std::filesystem::path& path);

// Replaces the file at `path` with `data`, all or nothing:
//  - `data` goes to a new temporary file in the same folder, with a random
//    name, created exclusively and never through a link (O_EXCL|O_NOFOLLOW),
//    mode 0644 less the umask;
//  - it is written in full, synced, and renamed over `path`; then the folder
//    is synced so the rename itself lasts.
// Readers see the old file or the whole new one, never a part. A link at
// `path` is replaced, never written through. On failure the temporary file
// is removed, `path` is left as it was, and an OSError kind naming `path`
// is thrown. The folder must exist. A path holding a NUL byte throws
// velk::ValueError.
void write_atomic(const std::filesystem::path& path, std::string_view data);

struct WriteOptions {
  // false: the file is written and renamed in place, but neither it nor the
  // folder is synced; the caller syncs both (sync_path) before it relies on
  // the file outlasting a crash. Lets a caller that writes many files sync
  // them together.
  bool sync = true;
};
void write_atomic(const std::filesystem::path& path, std::string_view data, WriteOptions options);
// The same for a text made in pieces: `produce` is called once with a
// function that appends a piece to the file, so a large text need not be
// held whole. An exception from `produce` leaves `path` as it was and
// passes on.
void write_atomic_pieces(const std::filesystem::path& path,
                         const std::function<void(const std::function<void(std::string_view)>&)>& produce,
                         WriteOptions options = {});

// Refusal to go through a symbolic link where a folder below a root was
// expected (write_atomic_below): an OSError kind with Python's text for
// ELOOP, naming the link,
//   [Errno 40] Too many levels of symbolic links: '/root/sub'
class FolderLinkError : public OSError {
 public:
  using OSError::OSError;
};

// write_atomic for the file `root`/`relative`, where nothing below `root`
// may be a link: `root` is opened as given (it may be a link itself, or lie
// below one: that is the caller's choice), then each folder of `relative`
// is opened from the one above it without following a link, and made (mode
// 0755 less the umask) where it is missing; the file is written in the last
// one as write_atomic does. A folder swapped for a link while this runs is
// not followed either. A link in place of one of those folders throws
// FolderLinkError and writes nothing; anything else there that is not a
// folder throws the OSError kind of its errno, naming that folder. `root`
// must exist. `relative` names a file below `root`: an absolute path, a ".."
// component or no file name throws velk::ValueError. The write's own errors
// name `root`/`relative`.
void write_atomic_below(const std::filesystem::path& root, const std::filesystem::path& relative,
                        std::string_view data, WriteOptions options = {});

// Flushes the file or folder at `path` to disk (fsync), never through a link
// as its last part. Errors throw an OSError kind naming `path`.
void sync_path(const std::filesystem::path& path);

// What read_capped found in a regular file.
struct CappedRead {
  // The file's content; empty when too_large.
  std::string bytes;
  // The file holds more than the cap. Nothing beyond cap + 1 bytes is read
  // to find that out.
  bool too_large = false;
  // The size seen: the byte count read, or for a file too large the larger
  // of its reported size and what was read (files under /proc report 0).
  std::uint64_t size = 0;
};

struct ReadOptions {
  // false: a symbolic link as the last part of the path counts as "not a
  // regular file" instead of being followed.
  bool follow_links = true;
};

// Reads the regular file at `path`, never more than `max_bytes` + 1 bytes of
// it, whatever size the file system reports. Gives nothing when the path
// names no regular file: missing, a dangling or looping link, a path through
// a non-folder, a folder, a FIFO, a device, a socket, or a path holding a NUL
// byte. The open never blocks (a FIFO swapped in after the check cannot
// hang it) and the kind is checked again on the open file. Other errors
// (permission, I/O) throw an OSError kind naming `path`.
std::optional<CappedRead> read_capped(const std::filesystem::path& path, std::size_t max_bytes,
                                      ReadOptions options = {});

// read_capped for the file `root`/`relative`, with the folders of `relative`
// opened as write_atomic_below opens them (none is made): a link in place of
// one of them gives nothing, like any path through a non-folder. `root`
// itself may be a link; a missing `root` gives nothing. `relative` as for
// write_atomic_below.
std::optional<CappedRead> read_capped_below(const std::filesystem::path& root, const std::filesystem::path& relative,
                                            std::size_t max_bytes, ReadOptions options = {});

// A leading "~" or "~user" replaced by that user's home folder, as Python's
// os.path.expanduser does: "~" reads $HOME when it is set, else the password
// database; "~name" reads the password database. A path that does not start
// with "~", or names an unknown user, comes back unchanged.
std::string expand_user(std::string_view path);

// The components of a "/"-separated path, in order: empty and "." components
// dropped, ".." kept (what it climbs out of is the caller's rule). Views into
// `path`. "/a//./b/../c/" gives {"a", "b", "..", "c"}.
std::vector<std::string_view> path_segments(std::string_view path);

}  // namespace velk::fs
