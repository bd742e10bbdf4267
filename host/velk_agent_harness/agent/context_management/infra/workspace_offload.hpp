// [INPUT]
// - infra.schemas: ContextOffloadRequest, ContextOffloadResult, ContextCompressOffloadCallback.
// - infra.workspace: get_workspace_dir.
// - velk::fs: the atomic write and the capped read below the workspace.
// - infra.tool_output_persister: PersistBatch, a pass's files flushed together.
// [OUTPUT]
// - make_workspace_offload_callback: the reference offload callback.
// - offload_to_workspace: its synchronous core.
// [POS]
// Host archive store for tool results that context management moves out of
// the context: one file per content digest in the workspace folder, so the
// placeholder can name it and the model can read it back.
#pragma once

#include <filesystem>
#include <optional>

#include "velk_agent_harness/agent/context_management/infra/schemas.hpp"

namespace velk_agent_harness::agent::context_management::infra {

// Folder below the workspace that holds the archives.
inline constexpr const char* TOOL_ARCHIVE_DIR = "tool_archives";

// Archives request.content under `dir`/tool_archives/<sha256 of the content>.txt,
// written atomically (velk::fs::write_atomic_below). When that file already holds
// exactly the content, nothing is written and the result reports reuse. Any
// other file of that name (other bytes, a link, a folder) is never reused: it
// is replaced, or the offload fails. `dir` may be a link, but tool_archives
// is never read or written through one: a link there fails the offload
// ("permission_denied"). The path given back is absolute. A
// file-system error gives a failed result ("permission_denied" or
// "temporary_failure") with the error's message; nothing half-written is
// left. The tool name and scope id are not used to build the path. Blocks on
// file I/O: the callback below runs it off the event loop. With `sync` false
// the archive and its folder are left unsynced for the caller to flush
// (request.batch is not touched here: it belongs to the event loop).
struct OffloadToWorkspaceOptions {
  bool sync = true;
};
ContextOffloadResult offload_to_workspace(const ContextOffloadRequest& request, const std::filesystem::path& dir,
                                          OffloadToWorkspaceOptions options = {});

// The reference offload callback over offload_to_workspace, which it runs on a
// worker thread. With no `dir` it archives into the workspace folder current
// at each call (get_workspace_dir()). A request with a batch leaves the flush
// to it: a written archive joins it as written, a reused one as named (its
// writer's flush may still be pending).
ContextCompressOffloadCallback make_workspace_offload_callback(std::optional<std::filesystem::path> dir = std::nullopt);

}  // namespace velk_agent_harness::agent::context_management::infra
