#include "velk_agent_harness/agent/context_management/infra/workspace.hpp"

#include <utility>

namespace velk_agent_harness::agent::context_management::infra {

namespace {
std::filesystem::path& workspace() {
  static std::filesystem::path dir = DEFAULT_WORKSPACE_DIR;
  return dir;
}
}  // namespace

std::filesystem::path get_workspace_dir() { return workspace(); }

void set_workspace_dir(std::filesystem::path dir) { workspace() = std::move(dir); }

}  // namespace velk_agent_harness::agent::context_management::infra
