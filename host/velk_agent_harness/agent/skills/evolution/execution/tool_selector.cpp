/*
 * Filters the offered tools by exact name against the config's allow list and wraps the matches in
 * shims that share one executor.
 */
#include "velk_agent_harness/agent/skills/evolution/execution/tool_selector.hpp"

#include <algorithm>

namespace velk_agent_harness::agent::skills::evolution::execution {

std::vector<std::shared_ptr<ToolShim>> create_evolution_tools(const EvolutionToolConfig& config,
                                                              const std::vector<velk::llm::ToolPtr>& tools) {
  std::vector<std::shared_ptr<ToolShim>> shims;
  for (const velk::llm::ToolPtr& tool : tools) {
    if (!tool) continue;
    const auto& allowed = config.allowed_tools;
    // With "read" allowed, offering read, write and read gives two shims; an allowed name that no
    // tool bears adds nothing.
    if (std::find(allowed.begin(), allowed.end(), tool->name) == allowed.end()) continue;
    shims.push_back(std::make_shared<ToolShim>(tool, config.executor, config.enable_smart_error));
  }
  return shims;
}

}  // namespace velk_agent_harness::agent::skills::evolution::execution
