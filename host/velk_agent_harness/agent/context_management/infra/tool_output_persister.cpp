#include "velk_agent_harness/agent/context_management/infra/tool_output_persister.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <utility>

#include "velk/crypto.hpp"
#include "velk/errors.hpp"
#include "velk/fs.hpp"
#include "velk/time.hpp"
#include "velk_agent_harness/agent/context_management/infra/workspace.hpp"

namespace velk_agent_harness::agent::context_management::infra {

namespace fs = std::filesystem;

namespace {

bool is_safe_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string safe_file_name_part(std::string_view tool_name) {
  std::string out;
  for (unsigned char c : tool_name) {
    if (is_safe_char(c)) {
      out.push_back(static_cast<char>(c));
    } else if (out.empty() || out.back() != '_') {
      // A multi-byte character gives one '_' per byte; the collapse above
      // folds them into one.
      out.push_back('_');
    }
  }
  std::size_t begin = out.find_first_not_of("-_");
  if (begin == std::string::npos) return "tool";
  std::size_t end = out.find_last_not_of("-_");
  out = out.substr(begin, end - begin + 1);
  if (out.size() > MAX_TOOL_NAME_PART) {
    out.resize(MAX_TOOL_NAME_PART);
    std::size_t last = out.find_last_not_of("-_");
    out.resize(last + 1);
  }
  return out;
}

velk::Awaitable<std::string> persist_large_tool_output(std::string content, std::string tool_name,
                                                       std::optional<fs::path> workspace_dir) {
  const fs::path workspace = workspace_dir ? *workspace_dir : get_workspace_dir();
  const fs::path dir = (fs::absolute(workspace) / std::string(TOOL_OUTPUT_DIR_NAME)).lexically_normal();
  const auto millis = static_cast<long long>(std::floor(velk::time::epoch_seconds() * 1000.0));
  std::string random = velk::uuid4();
  random.erase(std::remove(random.begin(), random.end(), '-'), random.end());
  random.resize(12);
  std::string file_name = safe_file_name_part(tool_name);
  file_name += '_';
  file_name += std::to_string(millis);
  file_name += '_';
  file_name += random;
  file_name += ".txt";
  fs::path target = dir / file_name;

  // Creating the folder and the synced write block, so they run off the
  // event loop; the job owns everything it touches.
  auto write = [dir, target, content = std::move(content)] {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw velk::OSError("cannot create folder " + dir.string() + ": " + ec.message());
    velk::fs::write_atomic(target, content);
  };
  co_await velk::run_in_thread(std::move(write));
  co_return target.string();
}

}  // namespace velk_agent_harness::agent::context_management::infra
