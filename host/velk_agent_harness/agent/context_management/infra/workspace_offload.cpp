#include "velk_agent_harness/agent/context_management/infra/workspace_offload.hpp"

#include <string>
#include <system_error>
#include <utility>

#include "velk/async.hpp"
#include "velk/crypto.hpp"
#include "velk/errors.hpp"
#include "velk/fs.hpp"
#include "velk_agent_harness/agent/context_management/infra/tool_output_persister.hpp"
#include "velk_agent_harness/agent/context_management/infra/workspace.hpp"

namespace velk_agent_harness::agent::context_management::infra {

namespace fs = std::filesystem;

namespace {

// Whether `root`/`below` is a regular file, not a link nor reached through
// one below `root`, holding exactly `content`. The name is the content's
// digest, but anyone who can write the folder can plant a file under it, so
// only the bytes themselves count. An archive that cannot be read is not
// reused either: it is written again.
bool holds_content(const fs::path& root, const fs::path& below, const std::string& content) {
  try {
    const auto found = velk::fs::read_capped_below(root, below, content.size(), {.follow_links = false});
    return found && !found->too_large && found->bytes == content;
  } catch (const velk::OSError&) {
    return false;
  }
}

}  // namespace

ContextOffloadResult offload_to_workspace(const ContextOffloadRequest& request, const fs::path& dir,
                                          OffloadToWorkspaceOptions options) {
  const auto bytes = static_cast<std::int64_t>(request.content.size());
  ContextOffloadResult out;
  out.original_bytes = bytes;
  try {
    // The workspace is the caller's to choose, link or not; below it
    // nothing is read or written through a link.
    const fs::path root = fs::absolute(dir / TOOL_ARCHIVE_DIR).parent_path();
    std::string name = velk::sha256_hex(request.content);
    name += ".txt";
    const fs::path below = fs::path(TOOL_ARCHIVE_DIR) / name;
    out.path = (root / below).string();
    if (holds_content(root, below, request.content)) {
      out.succeeded = true;
      out.reused = true;
      out.stored_bytes = bytes;
      return out;
    }
    fs::create_directories(root);
    velk::fs::write_atomic_below(root, below, request.content, {.sync = options.sync});
    out.succeeded = true;
    out.stored_bytes = bytes;
    return out;
  } catch (const fs::filesystem_error& e) {
    const bool denied = e.code() == std::errc::permission_denied || e.code() == std::errc::operation_not_permitted ||
                        e.code() == std::errc::read_only_file_system;
    out.failure_kind = std::string(denied ? OFFLOAD_FAILURE_PERMISSION_DENIED : OFFLOAD_FAILURE_TEMPORARY);
    out.message = e.what();
  } catch (const velk::fs::FolderLinkError& e) {
    // Refused, and no retry will change that while the link stays.
    out.failure_kind = std::string(OFFLOAD_FAILURE_PERMISSION_DENIED);
    out.message = e.what();
  } catch (const velk::PermissionError& e) {
    out.failure_kind = std::string(OFFLOAD_FAILURE_PERMISSION_DENIED);
    out.message = e.what();
  } catch (const velk::OSError& e) {
    out.failure_kind = std::string(OFFLOAD_FAILURE_TEMPORARY);
    out.message = e.what();
  }
  out.succeeded = false;
  out.path.clear();
  out.stored_bytes = 0;
  return out;
}

namespace {

// The coroutine owns copies of everything it reads, so the awaitable stays
// valid after the callback object that made it is gone.
velk::Awaitable<Json> offload_coroutine(ContextOffloadRequest request, std::optional<fs::path> dir) {
  fs::path folder = dir ? *dir : get_workspace_dir();
  PersistBatch* const batch = std::exchange(request.batch, nullptr);
  // Reading, writing and syncing the archive block: off the event loop.
  auto offload = [request = std::move(request), folder = std::move(folder), sync = batch == nullptr] {
    return offload_to_workspace(request, folder, {.sync = sync});
  };
  const ContextOffloadResult result = co_await velk::run_in_thread(std::move(offload));
  if (batch != nullptr && result.succeeded) {
    if (result.reused)
      batch->add_named(result.path);
    else
      batch->add_written(result.path);
  }
  co_return to_raw_offload_result(result);
}

}  // namespace

ContextCompressOffloadCallback make_workspace_offload_callback(std::optional<fs::path> dir) {
  return [dir = std::move(dir)](ContextOffloadRequest request) { return offload_coroutine(std::move(request), dir); };
}

}  // namespace velk_agent_harness::agent::context_management::infra
