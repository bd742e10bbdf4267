// Host binding: a host module that includes src (velk_host_bindings; the list
// is VELK_HOST_BINDINGS_SOURCES in CMakeLists.txt).
// [INPUT]
// - execution.tool_shim (src): ToolShim.
// - CodeExecutor (host agent/code_executor); velk llm BaseTool.
// [OUTPUT]
// - EvolutionToolConfig: which tools the evolution agent may use, and how.
// - create_evolution_tools: the allowed tools, each wrapped in a ToolShim.
// [POS]
// Host tool selector of the evolution agent (reference stand-in). The agent
// gets only the tools named in its configuration, nothing by default, each
// run inside the executor's scope with the shim's error guidance. A host
// binding: it builds this system's ToolShim.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "velk/llm/tools.hpp"
#include "velk_agent_harness/agent/code_executor.hpp"
#include "velk_agent_harness/agent/skills/evolution/execution/tool_shim.hpp"

namespace velk_agent_harness::agent::skills::evolution::execution {

struct EvolutionToolConfig {
  std::vector<std::string> allowed_tools{};      // tool names; empty allows none
  std::shared_ptr<CodeExecutor> executor{};      // the scope each call runs in; may be null
  bool enable_smart_error = true;                // errors become guidance texts
};

// The tools of `tools` whose name is allowed, in the order of `tools`, each in
// a new ToolShim over the config's executor and flag. Null tools are skipped.
std::vector<std::shared_ptr<ToolShim>> create_evolution_tools(const EvolutionToolConfig& config,
                                                              const std::vector<velk::llm::ToolPtr>& tools);

}  // namespace velk_agent_harness::agent::skills::evolution::execution
