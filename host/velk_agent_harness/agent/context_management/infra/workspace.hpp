// [INPUT]
// - (none)
// [OUTPUT]
// - get_workspace_dir / set_workspace_dir: the folder where context processors keep files.
// [POS]
// Host setting shared by the processors and callbacks that write files for a
// model call (archived tool results, persisted tool output). A processor may
// also be given its own folder; this one is the default.
#pragma once

#include <filesystem>

namespace velk_agent_harness::agent::context_management::infra {

inline constexpr const char* DEFAULT_WORKSPACE_DIR = "./velk-workspace";

// The workspace folder; DEFAULT_WORKSPACE_DIR until set. Writers create it on
// first use. Both are safe to call from any thread; the getter hands out a copy.
std::filesystem::path get_workspace_dir();
void set_workspace_dir(std::filesystem::path dir);

}  // namespace velk_agent_harness::agent::context_management::infra
