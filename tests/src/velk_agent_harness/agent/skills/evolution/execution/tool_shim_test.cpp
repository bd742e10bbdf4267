/*
 * Checks how ToolShim runs a tool: it enters the executor's scope with bind, awaits the tool and
 * leaves with unbind. With the flag set, a tool's error becomes a text result while the scope is
 * still open, so unbind sees no error; with the flag clear, the error goes through unbind to the
 * caller. The fake tool and executor push to one shared event list, which shows their relative
 * order, and the fake storage keeps its own list of the lookups made for the missing-file text.
 * The last test swaps the fakes for a real executor and a temporary folder.
 */
#include "velk_agent_harness/agent/skills/evolution/execution/tool_shim.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "fakes/subprocess.hpp"
#include "velk/async.hpp"
#include "velk/errors.hpp"
#include "velk_agent_harness/agent/storage.hpp"

namespace velk_agent_harness::agent::skills::evolution::execution {
namespace {

using velk::Json;
using velk::run;
using Events = std::vector<std::string>;

// A tool whose behaviour the test sets; it records what it was given.
class ScriptedTool : public velk::llm::BaseTool {
 public:
  using Body = std::function<velk::Awaitable<Json>(Json args)>;

  // The event list is borrowed, so it must outlive the tool.
  ScriptedTool(Body body, Events* events)
      : BaseTool("fetch_notes", "Reads notes.", Json{{"type", "object"}}), body_(std::move(body)), events_(events) {}

  // Not a coroutine itself: the event and the config are recorded at the call, and the body's
  // awaitable is handed straight to the caller.
  velk::Awaitable<Json> ainvoke(Json input, velk::llm::RunnableConfig config) override {
    events_->push_back("tool");
    configs.push_back(config);
    return body_(std::move(input));
  }

  std::vector<velk::llm::RunnableConfig> configs;

 private:
  Body body_;
  Events* events_;
};

// Fails with `error` when called.
ScriptedTool::Body failing(std::exception_ptr error) {
  // The captured error lives in the lambda object, not in the coroutine frame, so the lambda must
  // outlive the call. The tool's body_ member keeps it alive.
  return [error](Json) -> velk::Awaitable<Json> {
    std::rethrow_exception(error);
    // Not reached, but without a co_return this lambda would not be a coroutine, and the error
    // would be thrown by the call itself and not by the await.
    co_return Json();
  };
}

// Wraps an error by its static type, so pass the exact type the shim should see. An argument that
// is already an exception_ptr picks the non-template overload above and is not wrapped twice.
template <class E>
ScriptedTool::Body failing(const E& error) {
  return failing(std::make_exception_ptr(error));
}

// An executor that records its scopes; it can fail on entry, drop errors,
// and wait a moment on exit (showing that the exit may await).
class RecordingExecutor : public CodeExecutor {
 public:
  RecordingExecutor(Events* events, std::shared_ptr<StorageProvider> storage = nullptr)
      : CodeExecutor(std::move(storage)), events_(events) {}

  velk::Awaitable<void> bind() override {
    // Recorded before the possible failure, so a refused entry still leaves "bind" in the list,
    // while the base class is not entered.
    events_->push_back("bind");
    if (fail_bind) throw velk::RuntimeError("no sandbox");
    co_await CodeExecutor::bind();
  }

  velk::Awaitable<bool> unbind(std::exception_ptr error) override {
    // Stored before the wait, and for successful calls too, where the entry is null.
    exit_errors.push_back(error);
    if (wait_on_exit) co_await velk::sleep_for(std::chrono::milliseconds(1));
    // Pushed after the wait, so this event proves that the await in the exit ran to its end and
    // was not cut short.
    events_->push_back(error ? "unbind(error)" : "unbind");
    co_await CodeExecutor::unbind(error);
    // True asks the shim to drop the error it passed in.
    co_return drop_errors;
  }

  bool fail_bind = false;
  bool drop_errors = false;
  bool wait_on_exit = false;
  std::vector<std::exception_ptr> exit_errors;

 private:
  Events* events_;
};

// Folders of entry paths, in listing order; records every call and can fail.
class ScriptedStorage : public StorageProvider {
 public:
  std::map<std::string, std::vector<std::string>> folders;
  std::exception_ptr fail_exists;
  std::exception_ptr fail_list;
  Events calls;

  velk::Awaitable<bool> path_exists(std::string path) override {
    calls.push_back("exists " + path);
    if (fail_exists) std::rethrow_exception(fail_exists);
    co_return folders.contains(path);
  }

  velk::Awaitable<std::vector<std::string>> list_files(std::string path, bool recursive) override {
    calls.push_back("list " + path + (recursive ? " recursive" : ""));
    if (fail_list) std::rethrow_exception(fail_list);
    // Throws std::out_of_range for an unknown folder, so the shim has to ask path_exists first.
    co_return folders.at(path);
  }
};

const std::string kPermissionTail =
    "\n This file may be protected or require elevated permissions.\n Evolution Agent operates in read-only mode "
    "for safety.";

// The event list is declared first and so destroyed last, because the executor holds a pointer to
// it. Each call to missing builds a new shim on the same executor and storage, so recorded events
// and storage calls add up until a test clears them.
struct Fixture {
  Events events;
  std::shared_ptr<ScriptedStorage> storage = std::make_shared<ScriptedStorage>();
  std::shared_ptr<RecordingExecutor> executor = std::make_shared<RecordingExecutor>(&events, storage);

  std::shared_ptr<ScriptedTool> tool(ScriptedTool::Body body) {
    return std::make_shared<ScriptedTool>(std::move(body), &events);
  }
  // The text a shim gives for a missing file, with `args`.
  std::string missing(Json args, bool flag = true) {
    // The message of this error shows up in the result only when the arguments name no path.
    ToolShim shim(tool(failing(velk::FileNotFoundError("[Errno 2] No such file"))), executor, flag);
    return run(shim.ainvoke(std::move(args))).get<std::string>();
  }
};

TEST(ToolShim, ASuccessGivesTheResultUnchangedAfterTheScopeIsLeft) {
  Fixture f;
  const Json result = {{"rows", {1, 2}}, {"more", nullptr}};
  // The result is built outside and captured, so the comparison below covers nested values and a
  // null member.
  auto tool = f.tool([result](Json) -> velk::Awaitable<Json> { co_return result; });
  ToolShim shim(tool, f.executor);
  EXPECT_EQ(shim.name, "fetch_notes");
  EXPECT_EQ(shim.description, "Reads notes.");
  EXPECT_EQ(shim.args_schema, (Json{{"type", "object"}}));

  const Json config = {{"tags", {"evolution"}}};
  EXPECT_EQ(run(shim.ainvoke({{"path", "a"}}, config)), result);
  EXPECT_EQ(f.events, (Events{"bind", "tool", "unbind"}));
  EXPECT_EQ(f.executor->active_scopes(), 0u);
  run(shim.ainvoke(Json::object()));
  ASSERT_EQ(tool->configs.size(), 2u);
  EXPECT_EQ(tool->configs[0], config);
  EXPECT_EQ(tool->configs[1], Json::object());  // BaseTool's own default

  // Without an executor the scope does nothing.
  ToolShim bare(tool, nullptr);
  EXPECT_EQ(run(bare.ainvoke(Json::object())), result);
}

TEST(ToolShim, PathArgumentsPickTheNamedPath) {
  // The permission guidance names the first path; the missing-file guidance
  // (here with no storage to search) names it too, or gives the error when
  // there is none.
  struct Case {
    Json args;
    std::optional<std::string> permission_path;  // nullopt: TypeError escapes
    std::optional<std::string> missing_text;     // nullopt: TypeError escapes
  };
  // The error's own message stands in for the path when none was given.
  const std::string no_path = "File not found: [Errno 2] No such file";
  // A "paths" key wins over "path" even when it is empty or null, so the f.txt cases still give
  // "unknown". The number 5 is accepted where the path is only printed, as in the permission text,
  // but the missing-file text has to take it apart as a string and raises TypeError.
  const Case cases[] = {
      {{{"path", "/data/x.txt"}}, "/data/x.txt", "File not found: /data/x.txt"},
      {{{"paths", {"a.txt", "b.txt"}}}, "a.txt", "File not found: a.txt"},
      {{{"paths", "one.txt"}}, "one.txt", "File not found: one.txt"},
      {{{"paths", Json::array()}, {"path", "f.txt"}}, "unknown", no_path},
      {{{"paths", nullptr}, {"path", "f.txt"}}, "unknown", no_path},
      {{{"path", nullptr}}, "unknown", no_path},
      {Json::object(), "unknown", no_path},
      {{{"paths", 0}}, "unknown", no_path},
      {{{"paths", ""}}, "", "File not found: "},  // one empty path, not none
      {{{"paths", {5}}}, "5", std::nullopt},
      {{{"paths", true}}, std::nullopt, std::nullopt},
      {{{"paths", {{"k", "v"}}}}, std::nullopt, std::nullopt},
      {Json::array({"a.txt"}), std::nullopt, std::nullopt},  // not a map
  };
  for (const Case& c : cases) {
    const std::string what = c.args.dump();
    Fixture f;
    // Without storage there are no suggestions, so the permission text depends on the arguments
    // alone.
    f.executor->storage = nullptr;
    ToolShim permission(f.tool(failing(velk::PermissionError("secret detail"))), f.executor);
    if (c.permission_path) {
      // The whole text is compared, which also shows that the error's own message, "secret
      // detail", is left out of it.
      EXPECT_EQ(run(permission.ainvoke(c.args)), Json(" Permission denied: " + *c.permission_path + kPermissionTail))
          << what;
    } else {
      EXPECT_THROW(run(permission.ainvoke(c.args)), velk::TypeError) << what;
      // The error passed through the scope's exit.
      ASSERT_FALSE(f.executor->exit_errors.empty()) << what;
      EXPECT_NE(f.executor->exit_errors.back(), nullptr) << what;
    }
    if (c.missing_text) {
      EXPECT_EQ(f.missing(c.args), *c.missing_text) << what;
    } else {
      EXPECT_THROW(f.missing(c.args), velk::TypeError) << what;
    }
  }
}

TEST(ToolShim, OtherErrorsGetTheGenericTextWithTheToolsCurrentName) {
  Fixture f;
  auto tool = f.tool(failing(velk::ValueError("bad offset")));
  ToolShim shim(tool, f.executor);
  EXPECT_EQ(run(shim.ainvoke({{"offset", -1}})), Json(" Error in fetch_notes: bad offset\n Check the arguments and try again."));
  EXPECT_EQ(f.events, (Events{"bind", "tool", "unbind"}));  // left as after a success

  // The error text reads the tool's name at the time of the failure, while the shim's own name was
  // copied when it was built. After the rename the two differ.
  tool->name = "read_notes";
  EXPECT_EQ(run(shim.ainvoke(Json::array())),  // args are not used here
            Json(" Error in read_notes: bad offset\n Check the arguments and try again."));
  EXPECT_EQ(shim.name, "fetch_notes");

  // An empty error message leaves nothing between the colon and the line break, and the rest of
  // the text is unchanged.
  ToolShim quiet(f.tool(failing(std::runtime_error(""))), f.executor);
  EXPECT_EQ(run(quiet.ainvoke(Json::object())), Json(" Error in fetch_notes: \n Check the arguments and try again."));
}

TEST(ToolShim, StandardErrorKindsAreRecognisedByTheirCondition) {
  struct Case {
    std::exception_ptr error;
    std::string starts;
  };
  // These errors are not velk types, so the shim has to judge them by their code. Both
  // permission_denied and operation_not_permitted count as permission errors, while a timeout gets
  // the generic text whether it comes from std or from Boost.
  const Case cases[] = {
      {std::make_exception_ptr(std::filesystem::filesystem_error(
           "cannot open", "notes.md", std::make_error_code(std::errc::no_such_file_or_directory))),
       "File not found: notes.md"},
      {std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::permission_denied))),
       " Permission denied: notes.md"},
      {std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::operation_not_permitted))),
       " Permission denied: notes.md"},
      {std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::timed_out))), " Error in fetch_notes: "},
      {std::make_exception_ptr(boost::system::system_error(boost::asio::error::timed_out)), " Error in fetch_notes: "},
  };
  for (const Case& c : cases) {
    Fixture f;
    ToolShim shim(f.tool(failing(c.error)), f.executor);
    const std::string text = run(shim.ainvoke({{"path", "notes.md"}})).get<std::string>();
    // Only the beginning is compared, since the wording of system messages differs between
    // platforms.
    EXPECT_EQ(text.rfind(c.starts, 0), 0u) << text;
  }
}

TEST(ToolShim, WithTheFlagClearEveryErrorReachesTheCallerThroughTheExit) {
  Fixture f;
  ToolShim missing(f.tool(failing(velk::FileNotFoundError("gone"))), f.executor, false);
  EXPECT_THROW(run(missing.ainvoke({{"path", "a/b.txt"}})), velk::FileNotFoundError);
  EXPECT_TRUE(f.storage->calls.empty());  // no guidance was built
  ToolShim denied(f.tool(failing(velk::PermissionError("no"))), f.executor, false);
  EXPECT_THROW(run(denied.ainvoke(Json::object())), velk::PermissionError);
  ToolShim other(f.tool(failing(velk::ValueError("bad"))), f.executor, false);
  EXPECT_THROW(run(other.ainvoke(Json::object())), velk::ValueError);
  // Each of the three calls reports its error to unbind, in contrast to the plain "unbind" after
  // an error that became text.
  EXPECT_EQ(f.events, (Events{"bind", "tool", "unbind(error)", "bind", "tool", "unbind(error)", "bind", "tool",
                              "unbind(error)"}));

  // The flag is read when a call fails.
  other.enable_smart_error = true;
  EXPECT_TRUE(run(other.ainvoke(Json::object())).is_string());

  // Something that is not a std::exception is never handled.
  ToolShim odd(f.tool(failing(std::make_exception_ptr(42))), f.executor, true);
  // The flag is set here, so it is the type of the thrown value, an int, that keeps it from
  // becoming text.
  EXPECT_THROW(run(odd.ainvoke(Json::object())), int);
}

TEST(ToolShim, AFailedEntryStopsTheCall) {
  Fixture f;
  f.executor->fail_bind = true;
  ToolShim shim(f.tool([](Json) -> velk::Awaitable<Json> { co_return 1; }), f.executor);
  EXPECT_THROW(run(shim.ainvoke(Json::object())), velk::RuntimeError);
  // Neither the tool nor unbind runs: a scope that was not entered must not be left.
  EXPECT_EQ(f.events, Events{"bind"});
}

TEST(ToolShim, AnExitThatDropsTheErrorGivesNothing) {
  Fixture f;
  f.executor->drop_errors = true;
  ToolShim clear(f.tool(failing(velk::ValueError("bad"))), f.executor, false);
  // With the error dropped there is no tool result to return, so the caller gets a JSON null.
  EXPECT_EQ(run(clear.ainvoke(Json::object())), Json(nullptr));
  // An error while the guidance is built is dropped as well.
  ToolShim guided(f.tool(failing(velk::PermissionError("no"))), f.executor);
  // The array arguments make the permission text itself fail with TypeError, and that second error
  // reaches the exit and is dropped there.
  EXPECT_EQ(run(guided.ainvoke(Json::array())), Json(nullptr));
  // A success stays a success whatever the exit answers.
  ToolShim fine(f.tool([](Json) -> velk::Awaitable<Json> { co_return "ok"; }), f.executor);
  EXPECT_EQ(run(fine.ainvoke(Json::object())), Json("ok"));
}

// Awaits `op`, records the error that ended it and whether awaits still
// throw on a pending cancellation afterwards, then rethrows.
struct Observed {
  std::exception_ptr error;
  bool throw_if_cancelled = false;
};

// Runs between the shim and the timeout, because with_timeout turns the cancellation into a
// TimeoutError and the original error could not be seen from outside. The state is read after the
// catch block, since C++ does not allow co_await inside a handler.
velk::Awaitable<void> observe(velk::Awaitable<Json> op, Observed* seen) {
  try {
    co_await std::move(op);
  } catch (...) {
    seen->error = std::current_exception();
  }
  seen->throw_if_cancelled = co_await boost::asio::this_coro::throw_if_cancelled();
  if (seen->error) std::rethrow_exception(seen->error);
}

TEST(ToolShim, ACancelledCallStillLeavesTheScopeAndStaysCancelled) {
  for (bool drop : {false, true}) {
    Fixture f;
    f.executor->wait_on_exit = true;  // the exit awaits despite the cancellation
    f.executor->drop_errors = drop;   // and cannot drop it
    // Sleeps far longer than the 20 ms limit below, so the call ends by cancellation and not by
    // finishing.
    ToolShim shim(f.tool([](Json) -> velk::Awaitable<Json> {
                    co_await velk::sleep_for(std::chrono::seconds(10));
                    co_return 1;
                  }),
                  f.executor);
    Observed seen;
    EXPECT_THROW(run(velk::with_timeout(observe(shim.ainvoke({{"path", "x"}}), &seen), std::chrono::milliseconds(20))),
                 velk::TimeoutError);
    EXPECT_TRUE(velk::is_cancellation(seen.error)) << drop;
    // The exit could await although a cancellation was pending; afterwards awaits must throw on it
    // again, or the caller would carry on as if it had not been cancelled.
    EXPECT_TRUE(seen.throw_if_cancelled) << drop;
    ASSERT_EQ(f.executor->exit_errors.size(), 1u) << drop;
    // Even with drop_errors set the exit is told about the cancellation, but its answer must not
    // turn the call into a null result.
    EXPECT_TRUE(velk::is_cancellation(f.executor->exit_errors[0])) << drop;
    EXPECT_EQ(f.events, (Events{"bind", "tool", "unbind(error)"})) << drop;
    EXPECT_EQ(f.executor->active_scopes(), 0u);
    // A cancellation is not treated as a tool failure, so no guidance is looked up for it.
    EXPECT_TRUE(f.storage->calls.empty());
  }
}

// A name is similar when it contains the wanted file name, ignoring case. For config.yaml that
// accepts app_config.yaml, Config.yaml and config.yaml.bak but not notes.txt. Matches keep listing
// order, so Config.yaml is not moved ahead although it differs only in case.
TEST(ToolShim, MissingFileGuidanceSuggestsSimilarNames) {
  Fixture f;
  f.storage->folders["settings"] = {"settings/app_config.yaml", "settings/notes.txt", "settings/Config.yaml",
                                    "settings/config.yaml.bak"};
  EXPECT_EQ(f.missing({{"path", "settings/config.yaml"}}),
            "File not found: settings/config.yaml\n"
            " Did you mean: settings/app_config.yaml?\n"
            " Or: settings/Config.yaml, settings/config.yaml.bak");
  // One check and one flat listing are enough when a similar name is found.
  EXPECT_EQ(f.storage->calls, (Events{"exists settings", "list settings"}));

  // One match: no second line. Four: the first three.
  EXPECT_EQ(f.missing({{"path", "settings/NOTES"}}), "File not found: settings/NOTES\n Did you mean: settings/notes.txt?");
  f.storage->folders["settings"].push_back("settings/config.yaml.old");
  EXPECT_EQ(f.missing({{"path", "settings/config.yaml"}}),
            "File not found: settings/config.yaml\n"
            " Did you mean: settings/app_config.yaml?\n"
            " Or: settings/Config.yaml, settings/config.yaml.bak");

  // Parents that are the root or the current folder are written as given.
  f.storage->folders["/"] = {"/Readme.md"};
  // The parent, a slash and the name are joined as they are, so a root parent gives two slashes.
  EXPECT_EQ(f.missing({{"path", "/README.md"}}), "File not found: /README.md\n Did you mean: //Readme.md?");
  f.storage->folders["."] = {"./a.md", "./b.md", "./c.md", "./d.md"};
  EXPECT_EQ(f.missing({{"path", "A.MD"}}), "File not found: A.MD\n Did you mean: ./a.md?");
  // An empty name matches every entry.
  EXPECT_EQ(f.missing({{"path", ""}}), "File not found: \n Did you mean: ./a.md?\n Or: ./b.md, ./c.md");
  // Splitting drops repeated separators and "." components.
  f.storage->calls.clear();
  // The parent still comes out as "settings", although the path has a doubled slash, a "." part
  // and a slash at the end.
  f.missing({{"path", "settings//./config.yaml/"}});
  EXPECT_EQ(f.storage->calls.front(), "exists settings");
}

TEST(ToolShim, MissingFileGuidanceFallsBackToAListingThenToThePath) {
  Fixture f;
  std::vector<std::string> many;
  // Fills positions 0 to 19, so guide.md lands at position 20, just outside the part that is
  // searched for similar names.
  for (int i = 0; i < 20; ++i) many.push_back("docs/file" + std::to_string(i) + ".txt");
  many.push_back("docs/guide.md");  // similar, but past the first 20 entries
  f.storage->folders["docs"] = many;
  EXPECT_EQ(f.missing({{"path", "docs/guide.md"}}),
            "File not found: docs/guide.md\n Available files in docs:\n   file0.txt, file1.txt, file2.txt, file3.txt, "
            "file4.txt");
  // The search and the fallback listing each ask the storage on their own, so a single missing
  // file costs two checks and two listings. The fallback then shows the first five names without
  // their folder.
  EXPECT_EQ(f.storage->calls, (Events{"exists docs", "list docs", "exists docs", "list docs"}));

  f.storage->folders["empty"] = {};
  // An empty folder gives no "Available files" heading, and an absent one is not listed at all.
  EXPECT_EQ(f.missing({{"path", "empty/x"}}), "File not found: empty/x");
  EXPECT_EQ(f.missing({{"path", "absent/x"}}), "File not found: absent/x");

  // A URL is not looked for; only the exact lower-case schemes count.
  f.storage->calls.clear();
  EXPECT_EQ(f.missing({{"path", "https://example.com/a"}}),
            " Cannot read URL: https://example.com/a\n Use web_search_tool or web_fetch_tool instead.");
  EXPECT_EQ(f.missing({{"paths", {"http://example.com/a"}}}),
            " Cannot read URL: http://example.com/a\n Use web_search_tool or web_fetch_tool instead.");
  EXPECT_TRUE(f.storage->calls.empty());
  // The upper-case scheme is treated as an ordinary path, so the storage is asked about it.
  EXPECT_EQ(f.missing({{"path", "HTTP://example.com/a"}}), "File not found: HTTP://example.com/a");
  EXPECT_FALSE(f.storage->calls.empty());
}

TEST(ToolShim, StorageFailuresAreSwallowedButCancellationIsNot) {
  Fixture f;
  f.storage->folders["docs"] = {"docs/a.md"};
  f.storage->fail_exists = std::make_exception_ptr(velk::OSError("storage down"));
  // A broken storage must not hide the real problem: the text falls back to the bare path and the
  // storage error is not mentioned.
  EXPECT_EQ(f.missing({{"path", "docs/A.md"}}), "File not found: docs/A.md");
  f.storage->fail_exists = nullptr;
  f.storage->fail_list = std::make_exception_ptr(std::runtime_error("listing failed"));
  EXPECT_EQ(f.missing({{"path", "docs/A.md"}}), "File not found: docs/A.md");

  // No storage, no executor: nothing to ask.
  f.storage->fail_list = nullptr;
  f.executor->storage = nullptr;
  EXPECT_EQ(f.missing({{"path", "docs/A.md"}}), "File not found: docs/A.md");
  ToolShim bare(f.tool(failing(velk::FileNotFoundError("gone"))), nullptr);
  EXPECT_EQ(run(bare.ainvoke({{"path", "docs/A.md"}})), Json("File not found: docs/A.md"));

  // The storage is read when the guidance runs, not when the shim is built.
  f.executor->storage = f.storage;
  EXPECT_EQ(f.missing({{"path", "docs/A.md"}}), "File not found: docs/A.md\n Did you mean: docs/a.md?");

  f.storage->fail_exists = std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
  // An aborted storage call means that the caller is being cancelled, so it has to escape and must
  // not end as a missing-file text.
  EXPECT_THROW(f.missing({{"path", "docs/A.md"}}), boost::system::system_error);
  EXPECT_TRUE(velk::is_cancellation(f.executor->exit_errors.back()));
}

// What a user sees: a tool that reads the file named in its arguments from a
// folder, shimmed with an executor whose storage is that folder.
class ReadFileTool : public velk::llm::BaseTool {
 public:
  explicit ReadFileTool(std::filesystem::path root) : BaseTool("read_file", "Reads a file."), root_(std::move(root)) {}

  velk::Awaitable<Json> ainvoke(Json input, velk::llm::RunnableConfig) override {
    const std::string path = input.at("path").get<std::string>();
    // For an absolute path the / operator drops root_, so such a path is opened as it stands on
    // the host.
    std::ifstream in(root_ / path);
    if (!in) throw velk::FileNotFoundError("[Errno 2] No such file or directory: '" + path + "'");
    std::ostringstream text;
    // For an empty file this sets the fail bit on the string stream, but str() still gives an
    // empty string.
    text << in.rdbuf();
    co_return text.str();
  }

 private:
  std::filesystem::path root_;
};

TEST(ToolShimEndToEnd, AMissingFileComesBackAsGuidanceFromTheWorkspace) {
  const std::filesystem::path base = velk::testing::make_temp_dir("velk-shim");
  const std::filesystem::path root = base / "workspace";
  std::filesystem::create_directories(root / "notes");
  std::filesystem::create_directories(base / "outside");
  velk::testing::write_file((root / "notes" / "Todo.md").string(), "- ship it\n");
  velk::testing::write_file((base / "outside" / "secret.txt").string(), "hunter2");

  auto tool = std::make_shared<ReadFileTool>(root);
  auto executor = std::make_shared<CodeExecutor>(std::make_shared<LocalStorageProvider>(root));
  ToolShim shim(tool, executor);

  EXPECT_EQ(run(shim.ainvoke({{"path", "notes/Todo.md"}})), Json("- ship it\n"));
  EXPECT_EQ(run(shim.ainvoke({{"path", "notes/todo.md"}})),
            Json("File not found: notes/todo.md\n Did you mean: notes/Todo.md?"));
  // The folder exists and holds secret.txt, but it lies outside the storage's root, so the text
  // neither suggests nor lists anything from it.
  EXPECT_EQ(run(shim.ainvoke({{"path", "../outside/secrets.txt"}})), Json("File not found: ../outside/secrets.txt"));
  EXPECT_EQ(run(shim.ainvoke({{"path", "/notes/x.md"}})),
            Json("File not found: /notes/x.md\n Available files in /notes:\n   Todo.md"));
  EXPECT_EQ(executor->active_scopes(), 0u);

  ToolShim plain(tool, executor, false);
  // Written as try and catch to compare the message too: with the flag clear the tool's error
  // arrives unchanged.
  try {
    run(plain.ainvoke({{"path", "notes/todo.md"}}));
    ADD_FAILURE() << "no error";
  } catch (const velk::FileNotFoundError& e) {
    EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory: 'notes/todo.md'");
  }
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace velk_agent_harness::agent::skills::evolution::execution
