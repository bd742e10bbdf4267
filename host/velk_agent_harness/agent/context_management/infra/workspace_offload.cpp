#include "velk_agent_harness/agent/context_management/infra/workspace_offload.hpp"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "velk/crypto.hpp"
#include "velk/errors.hpp"
#include "velk_agent_harness/agent/context_management/infra/workspace.hpp"

namespace velk_agent_harness::agent::context_management::infra {

namespace fs = std::filesystem;

void write_file_atomically(const fs::path& path, std::string_view text) {
  fs::path tmp = path;
  tmp += ".tmp-" + velk::uuid4();
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw velk::OSError("cannot create " + tmp.string());
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) {
      out.close();
      std::error_code ignored;
      fs::remove(tmp, ignored);
      throw velk::OSError("cannot write " + tmp.string());
    }
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw fs::filesystem_error("cannot move archive into place", tmp, path, ec);
  }
}

ContextOffloadResult offload_to_workspace(const ContextOffloadRequest& request, const fs::path& dir) {
  const auto bytes = static_cast<std::int64_t>(request.content.size());
  ContextOffloadResult out;
  out.original_bytes = bytes;
  try {
    const fs::path folder = fs::absolute(dir / TOOL_ARCHIVE_DIR);
    const fs::path target = folder / (velk::sha256_hex(request.content) + ".txt");
    out.path = target.string();
    std::error_code ec;
    const auto existing = fs::file_size(target, ec);
    if (!ec && fs::is_regular_file(target) && static_cast<std::int64_t>(existing) == bytes) {
      out.succeeded = true;
      out.reused = true;
      out.stored_bytes = bytes;
      return out;
    }
    fs::create_directories(folder);
    write_file_atomically(target, request.content);
    out.succeeded = true;
    out.stored_bytes = bytes;
    return out;
  } catch (const fs::filesystem_error& e) {
    const bool denied = e.code() == std::errc::permission_denied || e.code() == std::errc::operation_not_permitted ||
                        e.code() == std::errc::read_only_file_system;
    out.failure_kind = std::string(denied ? OFFLOAD_FAILURE_PERMISSION_DENIED : OFFLOAD_FAILURE_TEMPORARY);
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
  const fs::path folder = dir ? *dir : get_workspace_dir();
  co_return to_raw_offload_result(offload_to_workspace(request, folder));
}

}  // namespace

ContextCompressOffloadCallback make_workspace_offload_callback(std::optional<fs::path> dir) {
  return [dir = std::move(dir)](ContextOffloadRequest request) { return offload_coroutine(std::move(request), dir); };
}

}  // namespace velk_agent_harness::agent::context_management::infra
