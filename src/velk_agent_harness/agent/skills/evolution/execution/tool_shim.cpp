/*
 * Runs a wrapped tool inside an executor scope and turns its exceptions into text the caller can
 * act on. ainvoke opens the scope and hands over to _call_tool, which stores a caught exception,
 * classifies it and, if the flag allows, picks one of three guidance builders. The missing-file
 * builder asks the executor's storage for similar names, then for a plain listing, and settles for
 * a bare message when both give nothing. The storage helpers swallow ordinary errors but let a
 * cancellation through, so a failed lookup only makes the answer poorer. Catch blocks here only
 * store the exception, because C++ forbids co_await inside a handler.
 */
#include "velk_agent_harness/agent/skills/evolution/execution/tool_shim.hpp"

#include <algorithm>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "velk/errors.hpp"
#include "velk/fs.hpp"
#include "velk/py.hpp"
#include "velk_agent_harness/agent/skills/evolution/execution/executor_context.hpp"
#include "velk_agent_harness/agent/storage.hpp"

namespace velk_agent_harness::agent::skills::evolution::execution {

namespace {

// How a failed tool call is answered.
enum class Failure { missing_file, permission, other, not_handled };

Failure classify(const std::exception& error) {
  // Tested before the other cases, so that a cancellation is never answered with text, whatever
  // else its type would match.
  if (velk::is_cancellation(error)) return Failure::not_handled;
  if (dynamic_cast<const velk::FileNotFoundError*>(&error) != nullptr) return Failure::missing_file;
  if (dynamic_cast<const velk::PermissionError*>(&error) != nullptr) return Failure::permission;
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    const std::error_code& code = system->code();
    // Comparing with std::errc asks the error category for equivalence, so a platform code that
    // maps to the generic condition matches too.
    if (code == std::errc::no_such_file_or_directory) return Failure::missing_file;
    if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted) return Failure::permission;
  }
  return Failure::other;
}

std::string concat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (std::string_view piece : pieces) out.append(piece);
  return out;
}

// The first path named by the arguments: the entry "paths" where present
// (even empty or null), else "path". A text stands for a list of one; a value
// Python reads as false means none; a list gives its first item.
std::optional<velk::Json> first_path(const velk::Json& args) {
  // Reached only from the missing-file and permission guidance. The TypeError then leaves ainvoke
  // in place of the tool's own error.
  if (!args.is_object()) {
    throw velk::TypeError(std::string("tool arguments must be a map, not ").append(args.type_name()));
  }
  // Presence decides, not content: {"paths": [], "path": "a.txt"} selects "paths" and yields no
  // path, and "path" is not consulted.
  const char* key = args.contains("paths") ? "paths" : "path";
  const velk::Json value = args.contains(key) ? args.at(key) : velk::Json::array();
  // Must come before the truthiness test, so that an empty string counts as a path and not as
  // none.
  if (value.is_string()) return value;
  if (!velk::py::truthy(value)) return std::nullopt;
  // The truthiness test has already removed the empty list, so front() has an element. Its type is
  // left to the callers: one prints it whatever it is, the other insists on text.
  if (value.is_array()) return value.front();
  throw velk::TypeError(std::string("'").append(key).append("' must be a path or a list of paths, not ").append(
      value.type_name()));
}

// A path split by pure POSIX rules: empty and "." components dropped, ".."
// kept. The name is the last component ("" for the root and the empty
// path); the parent is the rest as text: "/" for the root, "." for a
// relative path with nothing left.
struct PathParts {
  std::string parent;
  std::string name;
};

// "/a/b.txt" gives parent "/a" and name "b.txt"; "/b.txt" gives "/" and "b.txt"; a bare "b.txt"
// gives "." and "b.txt". The segments are views into the argument, so the results are built as
// owning strings.
PathParts split_path(std::string_view path) {
  std::vector<std::string_view> parts = velk::fs::path_segments(path);
  PathParts out;
  if (!parts.empty()) {
    out.name = std::string(parts.back());
    parts.pop_back();
  }
  const bool absolute = !path.empty() && path.front() == '/';
  if (absolute) {
    out.parent = concat({"/", velk::py::join("/", parts)});
  } else {
    out.parent = parts.empty() ? std::string(".") : velk::py::join("/", parts);
  }
  return out;
}

// items[:n], as Python slices it.
std::vector<std::string> head(std::vector<std::string> items, int n) {
  // The size is made signed so that adding a negative n can fall below zero and be clamped. With 5
  // items, n = 3 keeps 3, n = 9 keeps 5, n = -2 keeps 3 and n = -7 keeps none.
  const auto size = static_cast<long long>(items.size());
  const long long keep = n >= 0 ? std::min<long long>(n, size) : std::max<long long>(size + n, 0);
  items.resize(static_cast<std::size_t>(keep));
  return items;
}

}  // namespace

ToolShim::ToolShim(std::shared_ptr<velk::llm::BaseTool> base_tool_, std::shared_ptr<CodeExecutor> executor_,
                   bool enable_smart_error_)
    : base_tool(std::move(base_tool_)), executor(std::move(executor_)), enable_smart_error(enable_smart_error_) {
  // Has to precede the copies below, which dereference the tool.
  if (!base_tool) throw velk::TypeError("ToolShim needs a tool");
  name = base_tool->name;
  description = base_tool->description;
  args_schema = base_tool->args_schema;
}

velk::Awaitable<velk::Json> ToolShim::ainvoke(velk::Json args, velk::llm::RunnableConfig config) {
  // The scope lives in this coroutine's frame, so the reference held by the exit callback stays
  // valid until async_with has finished.
  ExecutorContextManager scope(executor);
  velk::ScopeExit exit = [&scope](std::exception_ptr error) { return scope.exit(std::move(error)); };
  std::optional<velk::Json> result =
      co_await velk::async_with(scope.enter(), _call_tool(std::move(args), std::move(config)), std::move(exit));
  co_return result ? std::move(*result) : velk::Json(nullptr);
}

velk::Awaitable<velk::Json> ToolShim::_call_tool(velk::Json args, velk::llm::RunnableConfig config) {
  std::exception_ptr failure;
  Failure kind = Failure::not_handled;
  std::string error;
  try {
    // The arguments are not moved, because the guidance builders read them after a failure; the
    // config is not needed again. An exception that is not a std::exception passes this handler by
    // untouched.
    co_return co_await base_tool->ainvoke(args, std::move(config));
  } catch (const std::exception& e) {
    failure = std::current_exception();
    kind = classify(e);
    error = e.what();
  }
  // Rethrowing the stored pointer keeps the original exception object and its type. The flag is
  // read after the tool has ended, so a change made during the call counts.
  if (kind == Failure::not_handled || !enable_smart_error) std::rethrow_exception(failure);
  switch (kind) {
    case Failure::missing_file:
      co_return velk::Json(co_await _handle_file_not_found(std::move(error), std::move(args)));
    case Failure::permission:
      co_return velk::Json(_handle_permission_error(error, args));
    // Only Failure::other arrives here, since not_handled was rethrown above.
    default:
      co_return velk::Json(_format_error(error, args));
  }
}

std::string ToolShim::_handle_permission_error(const std::string& /*error*/, const velk::Json& args) const {
  const std::optional<velk::Json> first = first_path(args);
  // The item is printed whatever its type: {"paths": [5]} reads "5". The missing-file guidance
  // throws for such an item instead.
  const std::string path = first ? velk::py::str(*first) : std::string("unknown");
  return concat({" Permission denied: ", path,
                 "\n This file may be protected or require elevated permissions.\n Evolution Agent operates in "
                 "read-only mode for safety."});
}

std::string ToolShim::_format_error(const std::string& error, const velk::Json& /*args*/) const {
  return concat({" Error in ", base_tool->name, ": ", error, "\n Check the arguments and try again."});
}

velk::Awaitable<std::string> ToolShim::_handle_file_not_found(std::string error, velk::Json args) const {
  const std::optional<velk::Json> first = first_path(args);
  // Without a path there is nothing to look up, so the tool's own message is the only detail to
  // give.
  if (!first) co_return concat({"File not found: ", error});
  if (!first->is_string()) {
    throw velk::TypeError(std::string("a path must be text, not ").append(first->type_name()));
  }
  // Refers into `first`, which stays in the coroutine frame, so the reference holds across the
  // awaits below.
  const std::string& path = first->get_ref<const std::string&>();
  // Comes before the storage steps, so that a web address is not split and looked up as a folder.
  if (velk::py::startswith(path, "http://") || velk::py::startswith(path, "https://")) {
    co_return concat({" Cannot read URL: ", path, "\n Use web_search_tool or web_fetch_tool instead."});
  }

  std::exception_ptr failure;
  try {
    const std::vector<std::string> suggestions = co_await _find_similar_paths(path);
    if (!suggestions.empty()) {
      std::string text = concat({"File not found: ", path, "\n Did you mean: ", suggestions[0], "?"});
      if (suggestions.size() >= 2) {
        // The first suggestion already stands in the question, so this takes the second and third.
        // The min keeps the end inside the vector: with 2 suggestions the range is [1, 2), with 3
        // it is [1, 3).
        const std::vector<std::string> more(suggestions.begin() + 1,
                                            suggestions.begin() + std::min<std::ptrdiff_t>(3, static_cast<std::ptrdiff_t>(suggestions.size())));
        text.append("\n Or: ").append(velk::py::join(", ", more));
      }
      co_return text;
    }
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  // A cancellation ends the call here; any other error falls through to the folder listing.
  velk::rethrow_if_cancelled(failure);

  // Cleared so that the second check judges only what the listing step threw.
  failure = nullptr;
  try {
    const std::string parent = split_path(path).parent;
    if (co_await _path_exists(parent)) {
      const std::vector<std::string> names = co_await _list_dir(parent, 5);
      if (!names.empty()) {
        co_return concat(
            {"File not found: ", path, "\n Available files in ", parent, ":\n   ", velk::py::join(", ", names)});
      }
    }
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  velk::rethrow_if_cancelled(failure);

  // Reached when the folder is absent or empty, when there is no storage, or when the lookups
  // failed.
  co_return concat({"File not found: ", path});
}

velk::Awaitable<std::vector<std::string>> ToolShim::_find_similar_paths(std::string path, int max_results) const {
  const PathParts parts = split_path(path);
  if (!co_await _path_exists(parts.parent)) co_return std::vector<std::string>();
  const std::vector<std::string> names = co_await _list_dir(parts.parent, 20);
  const std::string target = velk::py::lower(parts.name);
  std::vector<std::string> suggestions;
  for (const std::string& entry : names) {
    const std::string lowered = velk::py::lower(entry);
    // Tested both ways: a wanted "config" finds "config.yaml", and a wanted "config.yaml.bak"
    // finds it too.
    if (velk::py::contains(lowered, target) || velk::py::contains(target, lowered)) {
      suggestions.push_back(concat({parts.parent, "/", entry}));
    }
  }
  // Cut only after the whole listing was compared, so the survivors are the first matches in
  // listing order, not the closest ones.
  co_return head(std::move(suggestions), max_results);
}

velk::Awaitable<bool> ToolShim::_path_exists(std::string path) const {
  // The local copies keep the executor and its storage alive across the await, even if the public
  // member is replaced meanwhile.
  const std::shared_ptr<CodeExecutor> bound = executor;
  const std::shared_ptr<StorageProvider> storage = bound ? bound->storage : nullptr;
  if (!storage) co_return false;
  std::exception_ptr failure;
  try {
    co_return co_await storage->path_exists(std::move(path));
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  velk::rethrow_if_cancelled(failure);
  co_return false;
}

velk::Awaitable<std::vector<std::string>> ToolShim::_list_dir(std::string path, int limit) const {
  const std::shared_ptr<CodeExecutor> bound = executor;
  const std::shared_ptr<StorageProvider> storage = bound ? bound->storage : nullptr;
  if (!storage) co_return std::vector<std::string>();
  std::exception_ptr failure;
  try {
    // The storage returns its full list first; the limit only cuts what is processed here.
    const std::vector<std::string> entries = head(co_await storage->list_files(std::move(path), false), limit);
    std::vector<std::string> names;
    names.reserve(entries.size());
    // Reduces each entry to its last component, so "a/b.txt" becomes "b.txt" and a trailing slash
    // does no harm.
    for (const std::string& entry : entries) names.push_back(split_path(entry).name);
    co_return names;
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  velk::rethrow_if_cancelled(failure);
  co_return std::vector<std::string>();
}

}  // namespace velk_agent_harness::agent::skills::evolution::execution
