#include "velk_agent_harness/agent/context_management/infra/archive_summary_service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>

#include "fakes/chat_model.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/subprocess.hpp"
#include "velk/errors.hpp"

namespace {

using namespace velk_agent_harness::agent::context_management::infra;
namespace fs = std::filesystem;

class ArchiveSummary : public ::testing::Test {
 protected:
  void SetUp() override { dir = velk::testing::make_temp_dir("velk-summary"); }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(ArchiveSummary, WritesTheSummaryBesideTheArchiveInTheBackground) {
  boost::asio::io_context io;
  ArchiveSummaryService service(io.get_executor());
  auto model = velk::testing::ScriptedChatModel::make({"  Import log: 3 slow batches.  "});
  const std::string archive = (dir / "a.txt").string();
  service.dispatch({.tool_name = "read_log", .content = "batch 1 slow", .archive_path = archive,
                    .chat_id = "c", .summarizer_llm = model, .runnable_config = velk::Json{{"tags", {"x"}}}});
  EXPECT_EQ(model->call_count(), 0u);  // nothing ran yet: dispatch returned at once
  io.run();
  ASSERT_EQ(model->call_count(), 1u);
  EXPECT_NE(model->last_call().text(0).find("batch 1 slow"), std::string::npos);
  EXPECT_EQ(model->last_call().config, (velk::Json{{"tags", {"x"}}}));
  EXPECT_EQ(velk::testing::read_file(archive + ".summary.md"), "Import log: 3 slow batches.\n");
}

TEST_F(ArchiveSummary, NoModelNothingDoneAndFailuresAreLogged) {
  boost::asio::io_context io;
  ArchiveSummaryService service(io.get_executor());
  velk::testing::LogCapture logs;
  service.dispatch({.archive_path = (dir / "a.txt").string()});
  auto model = velk::testing::ScriptedChatModel::make();
  model->fail_next(velk::RuntimeError("model down"));
  service.dispatch({.archive_path = (dir / "b.txt").string(), .summarizer_llm = model});
  io.run();
  EXPECT_FALSE(fs::exists(dir / "a.txt.summary.md"));
  EXPECT_FALSE(fs::exists(dir / "b.txt.summary.md"));
  EXPECT_TRUE(logs.contains("[ArchiveSummary] summary failed for " + (dir / "b.txt").string() + ": model down",
                            velk::LogLevel::warning))
      << velk::testing::describe(logs);
}

}  // namespace
