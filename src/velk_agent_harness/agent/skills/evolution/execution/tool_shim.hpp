// [INPUT]
// - CodeExecutor (host agent/code_executor): the executor bound around each
//   tool call.
// - StorageProvider (host agent/storage): the executor's storage, which the
//   missing-file guidance queries.
//
// [OUTPUT]
// - ToolShim: runs an agent tool inside an executor scope and turns its
//   errors into guidance.
//
// [POS]
// Tool shim of the evolution system.
//
// The shim carries its tool's name, description and argument schema and
// offers the same ainvoke, so the host can offer it wherever it would offer
// the tool. With `enable_smart_error` set (the default) an ordinary failure of
// the tool becomes the call's result, a text that says what went wrong and
// what to try next; so a caller cannot count such calls as failures. With the
// flag clear every failure reaches the caller. The shim logs nothing and keeps
// no state between calls.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "velk/async.hpp"
#include "velk/json.hpp"
#include "velk/llm/tools.hpp"
#include "velk_agent_harness/agent/code_executor.hpp"

namespace velk_agent_harness::agent::skills::evolution::execution {

// No base class: it does not derive from BaseTool.
class ToolShim {
 public:
  // Copies the tool's name, description and args_schema. Throws
  // velk::TypeError for a null tool. `executor` may be null.
  ToolShim(std::shared_ptr<velk::llm::BaseTool> base_tool, std::shared_ptr<CodeExecutor> executor,
           bool enable_smart_error = true);

  // Shared with the host, which created them.
  std::shared_ptr<velk::llm::BaseTool> base_tool;
  std::shared_ptr<CodeExecutor> executor;
  // Read again at every failed call.
  bool enable_smart_error;
  std::string name;
  std::string description;
  velk::Json args_schema;

  // Enters a new ExecutorContextManager scope for `executor`, awaits the
  // tool's ainvoke(args, config) and leaves the scope on every path. Gives:
  // - the tool's result, unchanged;
  // - with the flag set, a guidance text for an error of the tool:
  //   velk::FileNotFoundError (or a std::system_error meaning "no such file
  //   or directory") gets the missing-file guidance, which may look for
  //   similar names through the executor's storage; velk::PermissionError (or
  //   "permission denied" / "operation not permitted") the permission
  //   guidance; any other std::exception the generic guidance;
  // - null, when the scope's exit asks to drop an escaping error.
  // Errors of entering the scope (the tool is then not called), of leaving
  // it, and of building a guidance text reach the caller, as do every error
  // with the flag clear, a cancellation, and anything that is not a
  // std::exception; the scope's exit sees each of them first.
  velk::Awaitable<velk::Json> ainvoke(velk::Json args, velk::llm::RunnableConfig config = velk::Json::object());

 private:
  // The tool call and, on failure, the guidance; runs inside the scope.
  velk::Awaitable<velk::Json> _call_tool(velk::Json args, velk::llm::RunnableConfig config);

  // " Permission denied: <first path or unknown>" and two fixed lines.
  std::string _handle_permission_error(const std::string& error, const velk::Json& args) const;
  // " Error in <the tool's current name>: <error>" and a hint line.
  std::string _format_error(const std::string& error, const velk::Json& args) const;
  // The missing-file guidance for the first path of the arguments: a URL
  // hint, up to three similar names of its folder, up to five names of the
  // folder, or "File not found: <path>".
  velk::Awaitable<std::string> _handle_file_not_found(std::string error, velk::Json args) const;
  // Entries of the path's folder (among its first 20) whose lower-cased name
  // contains the lower-cased target name or is contained in it, as
  // "<folder>/<name>", at most `max_results`.
  velk::Awaitable<std::vector<std::string>> _find_similar_paths(std::string path, int max_results = 3) const;
  // The storage's answer; false on any failure (no executor, no storage).
  velk::Awaitable<bool> _path_exists(std::string path) const;
  // Names of the folder's first `limit` entries; empty on any failure.
  velk::Awaitable<std::vector<std::string>> _list_dir(std::string path, int limit = 10) const;
};

}  // namespace velk_agent_harness::agent::skills::evolution::execution
