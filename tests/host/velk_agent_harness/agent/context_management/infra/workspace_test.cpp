#include "velk_agent_harness/agent/context_management/infra/workspace.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "fakes/threads.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velk_agent_harness::agent::context_management::infra;

// Restores the workspace folder in force when it was made.
struct RestoreWorkspace {
  ~RestoreWorkspace() { set_workspace_dir(saved); }
  fs::path saved = get_workspace_dir();
};

TEST(Workspace, DefaultThenSet) {
  RestoreWorkspace restore;
  set_workspace_dir(DEFAULT_WORKSPACE_DIR);
  EXPECT_EQ(get_workspace_dir(), fs::path("./velk-workspace"));
  set_workspace_dir("/data/ws");
  EXPECT_EQ(get_workspace_dir(), fs::path("/data/ws"));
}

TEST(Workspace, SetAndGetFromManyThreads) {
  RestoreWorkspace restore;
  // Long names live on the heap: a read racing a write would see a torn or
  // freed buffer.
  const fs::path a = "/ws/" + std::string(200, 'a');
  const fs::path b = "/ws/" + std::string(300, 'b');
  std::atomic<int> wrong{0};
  velk::testing::run_concurrently(8, [&](std::size_t i) {
    for (int round = 0; round < 2000; ++round) {
      if (i % 2 == 0) {
        set_workspace_dir(round % 2 == 0 ? a : b);
      } else {
        const fs::path seen = get_workspace_dir();
        if (seen != a && seen != b && seen != restore.saved) ++wrong;
      }
    }
  });
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
