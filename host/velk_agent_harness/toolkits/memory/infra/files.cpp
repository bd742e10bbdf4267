#include "velk_agent_harness/toolkits/memory/infra/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "velk/fs.hpp"

namespace velk_agent_harness::toolkits::memory::infra {

void atomic_write(const std::string& path, std::string_view text) { velk::fs::write_atomic(path, text); }

namespace {

// The lock file of `folder`, open.
int open_lock_file(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) velk::fs::throw_os_error(errno, path);
  return fd;
}

// flock(fd, operation) through interruptions; the file is closed when it fails
// otherwise than by being taken (with LOCK_NB), which gives false.
bool lock_file(int fd, int operation, const std::filesystem::path& path) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  const int error = errno;
  ::close(fd);
  if (error == EWOULDBLOCK && (operation & LOCK_NB) != 0) return false;
  velk::fs::throw_os_error(error, path);
}

}  // namespace

FolderLock::FolderLock(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / LOCK_FILE_NAME;
  fd_ = open_lock_file(path);
  // flock belongs to the open file: two FolderLocks exclude each other even
  // within one process.
  lock_file(fd_, LOCK_EX, path);
}

FolderLock::FolderLock(const std::filesystem::path& folder, std::try_to_lock_t) {
  const std::filesystem::path path = folder / LOCK_FILE_NAME;
  const int fd = open_lock_file(path);
  if (lock_file(fd, LOCK_EX | LOCK_NB, path)) fd_ = fd;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace velk_agent_harness::toolkits::memory::infra
