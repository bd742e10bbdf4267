/*
 * Keeps one process-wide folder path behind a mutex, built on first use.
 */
#include "velk_agent_harness/agent/context_management/infra/workspace.hpp"

#include <mutex>
#include <utility>

namespace velk_agent_harness::agent::context_management::infra {

namespace {

struct Slot {
  std::mutex mutex;
  std::filesystem::path dir = DEFAULT_WORKSPACE_DIR;
};

Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

std::filesystem::path get_workspace_dir() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  return s.dir;
}

void set_workspace_dir(std::filesystem::path dir) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  // After the swap the parameter holds the old path, which is freed only once the lock is
  // released.
  s.dir.swap(dir);
}

}  // namespace velk_agent_harness::agent::context_management::infra
