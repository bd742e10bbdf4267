/*
 * Drives the background job that asks a chat model for a summary of an archived tool output and
 * writes it to the archive path plus ".summary.md". Dispatch only queues work on the io_context,
 * so nothing happens until io.run(), which returns once no work is left. Results are therefore
 * checked after it, or inside a coroutine that awaits drain or stop. Failures of a job do not
 * reach the caller: they appear as one warning in the log, which is why several tests capture it.
 */
#include "velk_agent_harness/agent/context_management/infra/archive_summary_service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/chat_model.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/subprocess.hpp"
#include "velk/errors.hpp"

namespace {

using namespace velk_agent_harness::agent::context_management::infra;
namespace fs = std::filesystem;

// Gives every test its own temporary folder, removed afterwards, so an existence check cannot be
// satisfied by a file from another test.
class ArchiveSummary : public ::testing::Test {
 protected:
  void SetUp() override { dir = velk::testing::make_temp_dir("velk-summary"); }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(ArchiveSummary, WritesTheSummaryBesideTheArchiveInTheBackground) {
  boost::asio::io_context io;
  ArchiveSummaryService service(io.get_executor());
  // The padding around the reply is deliberate: the file must hold the trimmed text followed by a
  // single newline.
  auto model = velk::testing::ScriptedChatModel::make({"  Import log: 3 slow batches.  "});
  const std::string archive = (dir / "a.txt").string();
  service.dispatch({.tool_name = "read_log", .content = "batch 1 slow", .archive_path = archive,
                    .chat_id = "c", .summarizer_llm = model, .runnable_config = velk::Json{{"tags", {"x"}}}});
  EXPECT_EQ(model->call_count(), 0u);  // nothing ran yet: dispatch returned at once
  io.run();
  ASSERT_EQ(model->call_count(), 1u);
  EXPECT_NE(model->last_call().text(0).find("batch 1 slow"), std::string::npos);
  // The runnable config has to reach the model call unchanged.
  EXPECT_EQ(model->last_call().config, (velk::Json{{"tags", {"x"}}}));
  EXPECT_EQ(velk::testing::read_file(archive + ".summary.md"), "Import log: 3 slow batches.\n");
}

TEST_F(ArchiveSummary, NoModelNothingDoneAndFailuresAreLogged) {
  boost::asio::io_context io;
  ArchiveSummaryService service(io.get_executor());
  velk::testing::LogCapture logs;
  // Without a summarizer the dispatch is a quiet no-op: no file and no exception.
  service.dispatch({.archive_path = (dir / "a.txt").string()});
  auto model = velk::testing::ScriptedChatModel::make();
  model->fail_next(velk::RuntimeError("model down"));
  // The scripted model throws inside the job, so the error surfaces as a logged warning naming the
  // archive, while io.run() returns normally.
  service.dispatch({.archive_path = (dir / "b.txt").string(), .summarizer_llm = model});
  io.run();
  EXPECT_FALSE(fs::exists(dir / "a.txt.summary.md"));
  EXPECT_FALSE(fs::exists(dir / "b.txt.summary.md"));
  EXPECT_TRUE(logs.contains("[ArchiveSummary] summary failed for " + (dir / "b.txt").string() + ": model down",
                            velk::LogLevel::warning))
      << velk::testing::describe(logs);
}

TEST_F(ArchiveSummary, NoSummaryGoesThroughALinkInPlaceOfTheArchiveFolder) {
  // The archive's folder was swapped for a link after the archive was
  // written: the summary is not written where the link leads.
  fs::create_directories(dir / "outside");
  fs::create_directories(dir / "ws");
  // tool_archives is itself the link, so a plain open of the summary path would land in "outside".
  // The write has to refuse a link in the folder part of the path, not just in the last component.
  fs::create_directory_symlink(dir / "outside", dir / "ws" / "tool_archives");
  const std::string archive = (dir / "ws" / "tool_archives" / "a.txt").string();
  boost::asio::io_context io;
  ArchiveSummaryService service(io.get_executor());
  velk::testing::LogCapture logs;
  service.dispatch({.archive_path = archive, .summarizer_llm = velk::testing::ScriptedChatModel::make({"A log."})});
  io.run();
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  // The error names the folder that is a link, not the summary file. Comparing the whole list also
  // proves that one warning was logged and no more.
  EXPECT_EQ(logs.texts(velk::LogLevel::warning),
            (std::vector<std::string>{"[ArchiveSummary] summary failed for " + archive +
                                      ": [Errno 40] Too many levels of symbolic links: '" +
                                      (dir / "ws" / "tool_archives").string() + "'"}));
}

TEST_F(ArchiveSummary, AModelCallPastTheTimeLimitFailsLikeAnyOther) {
  boost::asio::io_context io;
  // The limit is in seconds, so the hanging call is given up after 20 ms.
  ArchiveSummaryService service(io.get_executor(), {.model_timeout = 0.02});
  velk::testing::LogCapture logs;
  auto model = velk::testing::ScriptedChatModel::make();
  model->hang_next();
  const std::string archive = (dir / "a.txt").string();
  service.dispatch({.archive_path = archive, .summarizer_llm = model});
  io.run();  // would last the 60 s default if the limit were not applied
  EXPECT_EQ(model->call_count(), 1u);
  EXPECT_FALSE(fs::exists(archive + ".summary.md"));
  // The timeout error carries no message, so the warning ends right after the colon and space.
  EXPECT_EQ(logs.texts(velk::LogLevel::warning),
            (std::vector<std::string>{"[ArchiveSummary] summary failed for " + archive + ": "}));
}

TEST_F(ArchiveSummary, RunsAtMostTheBoundAtOnceAndDrains) {
  boost::asio::io_context io;
  ArchiveSummaryService service(io.get_executor(), {.max_concurrent = 2});
  auto model = velk::testing::ScriptedChatModel::make();
  // The delay keeps calls open long enough to overlap; with instant replies the bound might never
  // be reached and the test would prove nothing.
  model->delay_always(std::chrono::milliseconds(5));
  // When a reply is made, the calls started and not yet answered are in flight.
  std::size_t answered = 0;
  std::size_t most_in_flight = 0;
  model->reply_with([&](const velk::llm::MessageList&) {
    // With two calls started and none answered this gives 2 - 0 = 2. If all five jobs started at
    // once, the first reply would see 5.
    most_in_flight = std::max(most_in_flight, model->call_count() - answered);
    ++answered;
    return std::string("summary");
  });
  bool drained = false;
  // The lambda stays in a named local because its coroutine reads the captures through that
  // object, which must outlive io.run().
  auto scenario = [&]() -> velk::Awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      service.dispatch({.archive_path = (dir / std::to_string(i)).string(), .summarizer_llm = model});
    }
    // Drain has to wait for jobs still queued behind the bound as well as the running ones, since
    // all five files are checked right after it.
    co_await service.drain();
    drained = true;
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(fs::exists(dir / (std::to_string(i) + ".summary.md"))) << i;
  };
  velk::spawn_detached(io.get_executor(), scenario());
  io.run();
  EXPECT_TRUE(drained);
  EXPECT_EQ(answered, 5u);
  EXPECT_EQ(most_in_flight, 2u);
}

TEST_F(ArchiveSummary, StopCancelsTheJobsAndRefusesNewOnes) {
  boost::asio::io_context io;
  // With a bound of one and a model that never answers, the first job holds the only slot and the
  // second stays queued, so stop meets one job in each state.
  ArchiveSummaryService service(io.get_executor(), {.max_concurrent = 1});
  velk::testing::LogCapture logs;
  auto model = velk::testing::ScriptedChatModel::make();
  model->hang_always();
  bool stopped = false;
  auto scenario = [&]() -> velk::Awaitable<void> {
    service.dispatch({.archive_path = (dir / "a.txt").string(), .summarizer_llm = model});
    service.dispatch({.archive_path = (dir / "b.txt").string(), .summarizer_llm = model});
    // Gives the first job time to reach the model; stopping straight away could cancel it before
    // any call was made.
    co_await velk::sleep_for(std::chrono::milliseconds(10));
    co_await service.stop();
    stopped = true;
  };
  velk::spawn_detached(io.get_executor(), scenario());
  io.run();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(model->call_count(), 1u);  // the second job never got its turn
  // Cancellation by stop is not a failure, so it must not produce the warning that a failed
  // summary does.
  EXPECT_TRUE(logs.texts(velk::LogLevel::warning).empty()) << velk::testing::describe(logs);
  // Refusal is thrown straight from dispatch to the caller, unlike errors inside a job, which are
  // logged.
  EXPECT_THROW(service.dispatch({.archive_path = (dir / "c.txt").string(), .summarizer_llm = model}),
               velk::RuntimeError);
}

}  // namespace
