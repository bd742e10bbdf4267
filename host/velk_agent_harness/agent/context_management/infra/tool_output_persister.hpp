// [INPUT]
// - infra.workspace: get_workspace_dir, the folder the files go to unless the caller names one.
// - velk::fs: the atomic write below the workspace; velk::run_in_thread: off the event loop.
// [OUTPUT]
// - persist_large_tool_output: stores one tool output in full in a workspace file.
// - new_tool_output_path, persist_tool_output_at: the same in two steps, the
//   file's path known before anything is written.
// - PersistBatch: the files of one pass, flushed to disk together.
// - safe_file_name_part: the file-name part made from a tool name.
// [POS]
// Host tool-output persister (reference implementation). The sieve processor
// calls it before it replaces an oversized tool result by a preview, so the
// agent can read the whole output back from the file the preview names.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velk/async.hpp"

namespace velk_agent_harness::agent::context_management::infra {

// Sub-folder of the workspace that holds persisted tool outputs.
inline constexpr std::string_view TOOL_OUTPUT_DIR_NAME = "tool_outputs";
// Longest file-name part taken from a tool name, in characters.
inline constexpr std::size_t MAX_TOOL_NAME_PART = 64;

// A tool name reduced to ASCII letters, digits, '-' and '_': every other
// character (path separators and dots included) becomes '_', runs of '_'
// collapse, '-' and '_' are trimmed from both ends and the result is cut to
// MAX_TOOL_NAME_PART characters. A name with nothing usable gives "tool".
// Tool names may come from outside tool servers, so they never reach a path
// as they stand.
std::string safe_file_name_part(std::string_view tool_name);

// The files of one pass, made durable together. Each file a batch is given
// to is written at once but not yet synced; sync() then flushes them all (on
// worker threads, side by side) and their folders once each. A caller keeps
// every path it was given inside the pass until sync() has returned: before
// that a crash may lose the file. Used on the event loop's thread only.
class PersistBatch {
 public:
  PersistBatch() = default;
  PersistBatch(const PersistBatch&) = delete;
  PersistBatch& operator=(const PersistBatch&) = delete;
  // A file this pass wrote without syncing it: sync() removes it when it
  // cannot be flushed.
  void add_written(const std::filesystem::path& file);
  // A file the pass names but did not write; another writer may not have
  // flushed it yet. sync() flushes it as well but never removes it.
  void add_named(const std::filesystem::path& file);
  // Whether `file` waits in the batch for the next sync().
  bool holds(const std::filesystem::path& file) const;
  // Files waiting for the next sync().
  std::size_t pending() const noexcept { return files_.size(); }
  // Flushes every file given so far, then their folders; the batch is
  // empty afterwards. A written file that cannot be flushed is removed, and
  // the first failure throws (a velk::OSError kind) once all have run.
  velk::Awaitable<void> sync();

 private:
  struct Pending {
    std::filesystem::path file;
    bool written = false;
  };
  void add(const std::filesystem::path& file, bool written);
  std::vector<Pending> files_;
  std::unordered_map<std::string, std::size_t> index_;  // file -> its place in files_
  std::vector<std::filesystem::path> folders_;
};

// Writes `content` in full to a new file
//   <workspace>/tool_outputs/<safe tool name>_<epoch ms>_<random>.txt
// and gives its absolute path. The workspace is `workspace_dir`, or
// get_workspace_dir() when none is given. The file is written under a temporary name,
// flushed to disk and then renamed, so the path either names the whole
// output or does not exist. Folders are created as needed. The workspace
// may be a link; tool_outputs is never written through one: a link there
// throws velk::fs::FolderLinkError and nothing is written. The file work
// runs on a worker thread, off the event loop. Throws a velk::OSError kind
// when the file cannot be written; nothing is left behind then. With a
// `batch`, the flush to disk is left to batch->sync().
velk::Awaitable<std::string> persist_large_tool_output(
    std::string content, std::string tool_name, std::optional<std::filesystem::path> workspace_dir = std::nullopt,
    PersistBatch* batch = nullptr);

// The two steps of persist_large_tool_output, for a caller that must know the
// path before the file exists (a preview that names it is measured first).
// new_tool_output_path picks the absolute path of a new file, named as above,
// and writes nothing; persist_tool_output_at writes `content` there as
// persist_large_tool_output does and gives the path as text. The target's
// folder is made below its parent where missing and is never a link (the
// parent, the workspace, may be one).
std::filesystem::path new_tool_output_path(std::string_view tool_name,
                                           std::optional<std::filesystem::path> workspace_dir = std::nullopt);
velk::Awaitable<std::string> persist_tool_output_at(std::filesystem::path target, std::string content,
                                                    PersistBatch* batch = nullptr);

}  // namespace velk_agent_harness::agent::context_management::infra
