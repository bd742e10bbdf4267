// velk-pipeline's command line: a bad argument is a usage error (one line,
// exit 2) found before any input is read or any file is written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/subprocess.hpp"

namespace {

namespace fs = std::filesystem;
using velk::testing::run_command;

const std::string kExe = VELK_PIPELINE_EXE;

// A context whose tool result is large enough for the default pipeline to
// move it into the workspace.
std::string input_that_fills_the_workspace() {
  std::string rows;
  for (int i = 0; rows.size() < 300000; ++i) rows += "row " + std::to_string(i) + " ok\n";
  std::string escaped;
  for (char c : rows) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  return R"({"messages": [{"type": "human", "content": "rows?"},)"
         R"( {"type": "ai", "content": "", "tool_calls": [{"name": "rows", "args": {}, "id": "c1"}]},)"
         R"( {"type": "tool", "content": ")" +
         escaped + R"(", "tool_call_id": "c1", "name": "rows"}]})";
}

class VelkPipelineCli : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = velk::testing::make_temp_dir("velk-pipeline-cli"); }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }

  std::string dir_;
};

TEST_F(VelkPipelineCli, SampleInputFillsTheWorkspace) {
  // The usage-error cases below rely on this input writing to the workspace.
  auto r = run_command(kExe + " --workspace '" + dir_ + "/ws' --out '" + dir_ + "/out.json'",
                       input_that_fills_the_workspace());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir_ + "/out.json"));
  EXPECT_FALSE(fs::is_empty(dir_ + "/ws"));
}

TEST_F(VelkPipelineCli, BadArgumentsAreUsageErrorsBeforeAnythingIsReadOrWritten) {
  const std::string ws = dir_ + "/ws";
  const std::string out = dir_ + "/out.json";
  velk::testing::write_file(dir_ + "/file", "a file");
  ASSERT_EQ(::mkfifo((dir_ + "/pipe").c_str(), 0600), 0);
  fs::create_directory(dir_ + "/locked");
  fs::permissions(dir_ + "/locked", fs::perms::owner_read | fs::perms::owner_exec);
  const bool can_lock = ::access((dir_ + "/locked").c_str(), W_OK) != 0;  // not as root

  struct Case {
    std::string args;
    std::string error;  // the whole line after "velk-pipeline: error: "
  };
  std::vector<Case> cases = {
      {"--processors ''", "--processors: unknown processor '' (known: "},
      {"--processors ,", "--processors: unknown processor '' (known: "},
      {"--processors normalize,", "--processors: unknown processor '' (known: "},
      {"--processors nosuch", "--processors: unknown processor 'nosuch' (known: "},
      {"--bogus", "unknown argument: --bogus"},
      {"--out", "--out: missing value"},
      {"--out '" + dir_ + "/missing/out.json'", "--out " + dir_ + "/missing/out.json: no folder " + dir_ + "/missing"},
      {"--out '" + dir_ + "/file/out.json'", "--out " + dir_ + "/file/out.json: no folder " + dir_ + "/file"},
      {"--out '" + dir_ + "'", "--out " + dir_ + ": is a folder"},
      {"--out '" + dir_ + "/pipe'", "--out " + dir_ + "/pipe: is not a regular file"},
      {"--workspace '" + dir_ + "/file'", "--workspace " + dir_ + "/file: " + dir_ + "/file is not a folder"},
      {"--workspace '" + dir_ + "/file/ws'", "--workspace " + dir_ + "/file/ws: " + dir_ + "/file is not a folder"},
      {"--in '" + dir_ + "'", "--in " + dir_ + ": is a folder"},
      {"--in ''", "--in: empty path"},
      // A path the user gave is echoed escaped.
      {"--in '" + dir_ + "/no\x1b[31mRED'", "--in " + dir_ + "/no\\x1b[31mRED: No such file or directory"},
      {"--in '" + dir_ + "/a\\n\u202egnp.exe'", "--in " + dir_ + "/a\\\\n\\u202egnp.exe: No such file or directory"},
      {"--out ''", "--out: empty path"},
      {"--workspace ''", "--workspace: empty path"},
  };
  if (can_lock) {
    cases.push_back({"--out '" + dir_ + "/locked/out.json'",
                     "--out " + dir_ + "/locked/out.json: folder " + dir_ + "/locked is not writable"});
  }

  // The tool runs in a folder of its own, so that what an empty path might
  // write relative to it is seen too.
  const std::string cwd = dir_ + "/cwd";
  fs::create_directory(cwd);
  for (const Case& c : cases) {
    // Valid input shows nothing is written; input that is not JSON shows the
    // arguments are checked before it is read.
    for (const std::string& input : {input_that_fills_the_workspace(), std::string("not json")}) {
      SCOPED_TRACE(c.args + (input.size() < 20 ? " with bad input" : " with good input"));
      // Defaults come first so a later argument in the case overrides them.
      auto r = run_command("cd '" + cwd + "' && " + kExe + " --workspace '" + ws + "' --out '" + out + "' " + c.args,
                           input);
      EXPECT_EQ(r.exit_code, 2);
      EXPECT_EQ(r.err.rfind("velk-pipeline: error: " + c.error, 0), 0u) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
      EXPECT_TRUE(r.out.empty());
      EXPECT_FALSE(fs::exists(ws));
      EXPECT_FALSE(fs::exists(out));
      EXPECT_TRUE(fs::is_empty(cwd));
    }
  }
  EXPECT_TRUE(fs::is_fifo(dir_ + "/pipe")) << "the pipe named by --out was replaced";
}

TEST_F(VelkPipelineCli, EmptyProcessorListGivesTheSameErrorAsAComma) {
  auto empty = run_command(kExe + " --processors ''", "{}");
  auto comma = run_command(kExe + " --processors ,", "{}");
  EXPECT_EQ(empty.exit_code, 2);
  EXPECT_EQ(empty.err, comma.err);
}

}  // namespace
