/*
 * Checks the two file helpers of the memory stores: replacing a file as a whole, and a lock that
 * lets one holder at a time into a folder. The lock test counts how many threads are inside
 * together, then tries the variant that does not wait.
 */
#include "velk_agent_harness/toolkits/memory/infra/files.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fakes/subprocess.hpp"
#include "velk/errors.hpp"

namespace {

namespace fs = std::filesystem;
using velk_agent_harness::toolkits::memory::infra::atomic_write;
using velk_agent_harness::toolkits::memory::infra::FolderLock;

TEST(AtomicWrite, ReplacesTheWholeFileAndLeavesNothingElse) {
  const std::string dir = velk::testing::make_temp_dir("velk-atomic");
  const std::string path = dir + "/hash_cache.json";
  atomic_write(path, R"({"hashes": ["a"]})");
  // The second text is shorter than the first, so a write over the old bytes would leave a tail
  // behind.
  atomic_write(path, R"({"hashes": []})");
  EXPECT_EQ(velk::testing::read_file(path), R"({"hashes": []})");
  // One entry in the folder means that no temporary file was left beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_THROW(atomic_write(dir + "/missing/x.json", "{}"), velk::OSError);
  fs::remove_all(dir);
}

// Holders of a FolderLock on one folder take turns, within one process as
// between processes (the lock belongs to each holder's own open file).
TEST(FolderLock, HoldersOfOneFolderTakeTurns) {
  velk::testing::ScopedTempDir dir("velk-lock");
  constexpr int kThreads = 6;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < 5; ++round) {
        const FolderLock turn(dir.path());
        const int now = inside.fetch_add(1) + 1;
        int seen = most.load();
        // A failed exchange reloads seen, so the loop ends once most is at least now, whichever
        // thread raised it.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Staying inside for a moment gives the other threads time to overlap if the lock let them
        // in.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  // The lock file stays after the last holder has gone.
  EXPECT_TRUE(fs::exists(dir.path() / FolderLock::LOCK_FILE_NAME));
  EXPECT_THROW(FolderLock(dir.path() / "missing"), velk::OSError);

  // Trying takes a free lock and leaves a held one alone, without waiting.
  {
    const FolderLock holder(dir.path());
    const FolderLock attempt(dir.path(), std::try_to_lock);
    EXPECT_FALSE(attempt.held());
  }
  const FolderLock attempt(dir.path(), std::try_to_lock);
  EXPECT_TRUE(attempt.held());
  EXPECT_THROW(FolderLock(dir.path() / "missing", std::try_to_lock), velk::OSError);
}

}  // namespace
