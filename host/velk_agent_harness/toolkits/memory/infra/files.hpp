// [INPUT]
// - velk::fs: the one atomic write, OS errors that name a path.
// [OUTPUT]
// - atomic_write: replaces a file's content in one step.
// - FolderLock: an exclusive lock that processes sharing a memory folder take turns on.
// [POS]
// Host file helpers of the memory toolkit. The deduplicator saves its hash
// cache through atomic_write; a program that checks memories against a
// folder and then stores them holds a FolderLock over both steps, so that
// processes sharing the folder never both find a fact new and both store it.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace velk_agent_harness::toolkits::memory::infra {

// Replaces the file at `path` with `text`, all or nothing (velk::fs::write_atomic:
// a temporary file in the same folder, synced and renamed over `path`).
// Readers see the old content or the new one, never a part. The folder must
// exist; a failure throws an OSError kind naming `path` and leaves the file
// as it was.
void atomic_write(const std::string& path, std::string_view text);

// An exclusive lock on the file LOCK_FILE_NAME in a folder, held from
// construction to destruction. Holders of a FolderLock on one folder, in
// one process or several, take turns: construction waits until the lock is
// free. The operating system releases it when the holding process ends, so
// a crash never leaves the folder locked. The lock file is created when
// missing and left in place (empty). The folder must exist; a lock file that
// cannot be opened gives an OSError kind naming it.
class FolderLock {
 public:
  static constexpr const char* LOCK_FILE_NAME = "memory.lock";

  explicit FolderLock(const std::filesystem::path& folder);
  // Takes the lock only if it is free now, without waiting; held() tells.
  // For a caller that waits in its own way (an event loop that must keep
  // its timers running).
  FolderLock(const std::filesystem::path& folder, std::try_to_lock_t);
  ~FolderLock();

  bool held() const noexcept { return fd_ >= 0; }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace velk_agent_harness::toolkits::memory::infra
