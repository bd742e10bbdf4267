#include "velk_agent_harness/agent/context_management/infra/tool_output_persister.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fakes/subprocess.hpp"
#include "velk/async.hpp"
#include "velk/errors.hpp"
#include "velk_agent_harness/agent/context_management/infra/workspace.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velk_agent_harness::agent::context_management::infra;

class PersisterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = get_workspace_dir();
    dir_ = velk::testing::make_temp_dir("velk-persister");
    set_workspace_dir(dir_);
  }
  void TearDown() override {
    set_workspace_dir(saved_);
    fs::remove_all(dir_);
  }
  // Every file below the workspace, as paths relative to it.
  std::set<std::string> files() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_))
      if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir_).string());
    return out;
  }

  fs::path saved_;
  std::string dir_;
};

TEST(SafeFileNamePart, KeepsOnlyLettersDigitsDashAndUnderscore) {
  const std::pair<std::string, std::string> cases[] = {
      {"read_file", "read_file"},
      {"mcp-server.search", "mcp-server_search"},
      {"../../etc/passwd", "etc_passwd"},
      {"..", "tool"},
      {"a/b\\c", "a_b_c"},
      {"", "tool"},
      {"---", "tool"},
      {"-rf", "rf"},
      {"名前", "tool"},
      {"tool 名前 x", "tool_x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safe_file_name_part(in), want) << in;
  EXPECT_EQ(safe_file_name_part(std::string("a\0b", 3)), "a_b");
  const std::string longest = safe_file_name_part(std::string(200, 'x'));
  EXPECT_EQ(longest.size(), MAX_TOOL_NAME_PART);
  // A cut never ends on a separator.
  EXPECT_EQ(safe_file_name_part(std::string(63, 'y') + "_z"), std::string(63, 'y'));
}

TEST_F(PersisterTest, WritesTheWholeOutputInsideTheWorkspace) {
  std::string content;
  for (int i = 0; i < 20000; ++i) content += "line " + std::to_string(i) + " ünïcødé\n";
  const std::string path = velk::run(persist_large_tool_output(content, "../../outside/evil"));

  const fs::path p(path);
  EXPECT_TRUE(p.is_absolute());
  EXPECT_EQ(p.parent_path(), fs::path(dir_) / "tool_outputs");
  EXPECT_EQ(p.filename().string().rfind("outside_evil_", 0), 0u) << path;
  EXPECT_EQ(velk::testing::read_file(path), content);
  // Only the final file: no temporary left behind, nothing outside tool_outputs.
  EXPECT_EQ(files(), std::set<std::string>{fs::relative(p, dir_).string()});
}

TEST_F(PersisterTest, EachCallGetsItsOwnFile) {
  const std::string a = velk::run(persist_large_tool_output("first", "t"));
  const std::string b = velk::run(persist_large_tool_output("second", "t"));
  const std::string c = velk::run(persist_large_tool_output("", ""));
  EXPECT_NE(a, b);
  EXPECT_EQ(velk::testing::read_file(a), "first");
  EXPECT_EQ(velk::testing::read_file(b), "second");
  EXPECT_EQ(velk::testing::read_file(c), "");
  EXPECT_EQ(fs::path(c).filename().string().rfind("tool_", 0), 0u);
}

TEST_F(PersisterTest, ABatchWritesAtOnceAndFlushesAtItsEnd) {
  PersistBatch batch;
  std::vector<std::string> paths;
  for (int i = 0; i < 6; ++i)
    paths.push_back(velk::run(persist_large_tool_output("out " + std::to_string(i), "t", std::nullopt, &batch)));
  // Written in full under their final names before the flush.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(velk::testing::read_file(paths[i]), "out " + std::to_string(i));
  EXPECT_EQ(batch.pending(), 6u);
  velk::run(batch.sync());
  EXPECT_EQ(batch.pending(), 0u);
  EXPECT_EQ(files().size(), 6u);
  velk::run(batch.sync());  // nothing left to flush

  // A file that cannot be flushed fails the flush, by its own error kind,
  // once the others are done; it is not left behind.
  const std::string kept = velk::run(persist_large_tool_output("kept", "t", std::nullopt, &batch));
  const std::string lost = velk::run(persist_large_tool_output("lost", "t", std::nullopt, &batch));
  fs::remove(lost);
  fs::create_symlink(kept, lost);  // a link is never flushed through
  EXPECT_THROW(velk::run(batch.sync()), velk::OSError);
  EXPECT_FALSE(fs::exists(fs::symlink_status(lost)));
  EXPECT_EQ(velk::testing::read_file(kept), "kept");
  EXPECT_EQ(batch.pending(), 0u);
}

TEST_F(PersisterTest, ANamedFileIsFlushedButNeverRemoved) {
  // Another writer's file the pass only names: its flush failing fails the
  // batch, but the file is not the pass's to remove.
  const fs::path other = fs::path(dir_) / "other.txt";
  velk::testing::write_file(other, "theirs");
  const fs::path named = fs::path(dir_) / "named.txt";
  fs::create_symlink(other, named);  // a link is never flushed through
  PersistBatch batch;
  batch.add_named(named);
  batch.add_named(other);
  EXPECT_TRUE(batch.holds(named));
  EXPECT_FALSE(batch.holds(fs::path(dir_) / "elsewhere.txt"));
  EXPECT_THROW(velk::run(batch.sync()), velk::OSError);
  EXPECT_TRUE(fs::is_symlink(named));
  EXPECT_FALSE(batch.holds(named));

  // A file the pass wrote stays its own when it is named again (or named
  // first and then written): it counts once and is removed when its flush fails.
  const std::string written = velk::run(persist_large_tool_output("mine", "t", std::nullopt, &batch));
  batch.add_named(written);
  batch.add_named(other);
  batch.add_written(other);
  EXPECT_EQ(batch.pending(), 2u);
  fs::remove(written);
  fs::create_symlink(other, written);
  fs::rename(other, fs::path(dir_) / "moved.txt");  // `other` is gone: its flush fails as well
  EXPECT_THROW(velk::run(batch.sync()), velk::OSError);
  EXPECT_FALSE(fs::exists(fs::symlink_status(written)));
  EXPECT_EQ(velk::testing::read_file(fs::path(dir_) / "moved.txt"), "theirs");
}

TEST_F(PersisterTest, UnwritableWorkspaceThrowsAndLeavesNothing) {
  // tool_outputs exists as a file, so the folder cannot be made.
  velk::testing::write_file(dir_ + "/tool_outputs", "in the way");
  EXPECT_THROW(velk::run(persist_large_tool_output("data", "t")), velk::OSError);
  EXPECT_EQ(files(), std::set<std::string>{"tool_outputs"});
}

}  // namespace
