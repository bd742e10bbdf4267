#include "velk_agent_harness/toolkits/memory/infra/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "velk/fs.hpp"

namespace velk_agent_harness::toolkits::memory::infra {

void atomic_write(const std::string& path, std::string_view text) { velk::fs::write_atomic(path, text); }

FolderLock::FolderLock(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / LOCK_FILE_NAME;
  do {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) velk::fs::throw_os_error(errno, path);
  // flock belongs to the open file: two FolderLocks exclude each other even
  // within one process.
  int rc;
  do {
    rc = ::flock(fd_, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    ::close(fd_);
    velk::fs::throw_os_error(error, path);
  }
}

FolderLock::~FolderLock() { ::close(fd_); }

}  // namespace velk_agent_harness::toolkits::memory::infra
