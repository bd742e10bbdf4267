#include "velk_agent_harness/agent/context_management/infra/tool_output_persister.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <exception>
#include <memory>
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

void PersistBatch::add(const fs::path& file, bool written) {
  const auto [it, added] = index_.try_emplace(file.string(), files_.size());
  if (!added) {
    // Named again after this pass wrote it (or the other way round): still its own.
    files_[it->second].written = files_[it->second].written || written;
    return;
  }
  files_.push_back({.file = file, .written = written});
  const fs::path folder = file.parent_path();
  if (std::find(folders_.begin(), folders_.end(), folder) == folders_.end()) folders_.push_back(folder);
}

void PersistBatch::add_written(const fs::path& file) { add(file, true); }

void PersistBatch::add_named(const fs::path& file) { add(file, false); }

bool PersistBatch::holds(const fs::path& file) const { return index_.count(file.string()) != 0; }

velk::Awaitable<void> PersistBatch::sync() {
  std::vector<Pending> files = std::exchange(files_, {});
  std::vector<fs::path> folders = std::exchange(folders_, {});
  index_.clear();
  if (files.empty()) co_return;
  // A few jobs, each flushing its share of the files: the flushes wait on
  // the disk side by side instead of one after another.
  constexpr std::size_t kJobs = 4;
  const std::size_t jobs = std::min(kJobs, files.size());
  auto shared_files = std::make_shared<const std::vector<Pending>>(std::move(files));
  std::vector<velk::Awaitable<std::exception_ptr>> flushes;
  for (std::size_t j = 0; j < jobs; ++j) {
    // Gives the first failure of its share; a written file it could not
    // flush is removed.
    auto flush = [shared_files, j, jobs] {
      std::exception_ptr failure;
      for (std::size_t i = j; i < shared_files->size(); i += jobs) {
        const Pending& pending = (*shared_files)[i];
        try {
          velk::fs::sync_path(pending.file);
        } catch (const velk::Error&) {
          std::error_code ec;
          if (pending.written) fs::remove(pending.file, ec);
          if (!failure) failure = std::current_exception();
        }
      }
      return failure;
    };
    flushes.push_back(velk::run_in_thread(std::move(flush)));
  }
  const std::vector<std::exception_ptr> failures = co_await velk::gather(std::move(flushes));
  // The folders once each, after their files; as with a single write, a
  // folder that cannot be flushed does not fail the files in it.
  auto flush_folders = [folders = std::move(folders)] {
    for (const fs::path& folder : folders) {
      try {
        velk::fs::sync_path(folder);
      } catch (const velk::Error&) {
      }
    }
  };
  co_await velk::run_in_thread(std::move(flush_folders));
  for (const auto& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

fs::path new_tool_output_path(std::string_view tool_name, std::optional<fs::path> workspace_dir) {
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
  return dir / file_name;
}

velk::Awaitable<std::string> persist_tool_output_at(fs::path target, std::string content, PersistBatch* batch) {
  // Creating the folder and the synced write block, so they run off the
  // event loop; the job owns everything it touches.
  const bool sync_now = batch == nullptr;
  // The workspace is the caller's to choose, link or not; below it nothing
  // is written through a link.
  fs::path workspace = target.parent_path().parent_path();
  fs::path below = target.parent_path().filename() / target.filename();
  auto write = [workspace = std::move(workspace), below = std::move(below), content = std::move(content), sync_now] {
    std::error_code ec;
    fs::create_directories(workspace, ec);
    if (ec) throw velk::OSError("cannot create folder " + workspace.string() + ": " + ec.message());
    velk::fs::write_atomic_below(workspace, below, content, {.sync = sync_now});
  };
  co_await velk::run_in_thread(std::move(write));
  if (batch != nullptr) batch->add_written(target);
  co_return target.string();
}

velk::Awaitable<std::string> persist_large_tool_output(std::string content, std::string tool_name,
                                                       std::optional<fs::path> workspace_dir, PersistBatch* batch) {
  fs::path target = new_tool_output_path(tool_name, std::move(workspace_dir));
  co_return co_await persist_tool_output_at(std::move(target), std::move(content), batch);
}

}  // namespace velk_agent_harness::agent::context_management::infra
