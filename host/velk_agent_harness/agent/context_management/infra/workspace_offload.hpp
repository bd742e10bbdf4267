// [INPUT]
// - infra.schemas: ContextOffloadRequest, ContextOffloadResult, ContextCompressOffloadCallback.
// - infra.workspace: get_workspace_dir.
// [OUTPUT]
// - make_workspace_offload_callback: the reference offload callback.
// - offload_to_workspace: its synchronous core; write_file_atomically.
// [POS]
// Host archive store for tool results that context management moves out of
// the context: one file per content digest in the workspace folder, so the
// placeholder can name it and the model can read it back.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "velk_agent_harness/agent/context_management/infra/schemas.hpp"

namespace velk_agent_harness::agent::context_management::infra {

// Folder below the workspace that holds the archives.
inline constexpr const char* TOOL_ARCHIVE_DIR = "tool_archives";

// Writes `text` to `path` through a temporary file in the same folder renamed
// into place, so readers see the old file or the whole new one, never a part.
// Throws std::filesystem::filesystem_error (or velk::OSError) on failure and
// leaves no temporary file behind.
void write_file_atomically(const std::filesystem::path& path, std::string_view text);

// Archives request.content under `dir`/tool_archives/<sha256 of the content>.txt.
// When that file already holds the content's size, nothing is written and the
// result reports reuse. The path given back is absolute. A file-system error
// gives a failed result ("permission_denied" or "temporary_failure") with the
// error's message; nothing half-written is left. The tool name and scope id
// are not used to build the path.
ContextOffloadResult offload_to_workspace(const ContextOffloadRequest& request, const std::filesystem::path& dir);

// The reference offload callback over offload_to_workspace. With no `dir` it
// archives into the workspace folder current at each call (get_workspace_dir()).
ContextCompressOffloadCallback make_workspace_offload_callback(std::optional<std::filesystem::path> dir = std::nullopt);

}  // namespace velk_agent_harness::agent::context_management::infra
