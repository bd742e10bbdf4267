// velk-pipeline's command line: a bad argument is a usage error (one line,
// exit 2) found before any input is read or any file is written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "examples/usage_checks.hpp"
#include "fakes/subprocess.hpp"
#include "velk/json.hpp"
#include "velk/py.hpp"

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

// Descriptor `fd` of the running program `pid` once it is /dev/null, or what
// it is after 20 s.
std::string once_dev_null(pid_t pid, int fd) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string target = velk::testing::descriptor_target(pid, fd);
  while (target != "/dev/null" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    target = velk::testing::descriptor_target(pid, fd);
  }
  return target;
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

// A standard descriptor that starts closed is given /dev/null before anything
// is opened, so that nothing the program opens (its input, the event loop's
// descriptors, the workspace's files) takes its number and receives log lines
// or the output. With standard error closed the run writes its output and
// the workspace's file, whole; a closed standard input or output fails as a
// closed stream does.
TEST_F(VelkPipelineCli, StandardDescriptorsFoundClosedStayClearOfWhatTheRunOpens) {
  const std::string input = input_that_fills_the_workspace();
  const std::string in = dir_ + "/in.json";
  velk::testing::write_file(in, input);
  const std::string rows = velk::Json::parse(input)["messages"][2]["content"];
  struct Case {
    std::vector<int> closed;
    bool from_file;     // --in FILE, else standard input
    int exit_code;
    std::string error;  // the error line, if standard error is open
  };
  const Case cases[] = {
      {{2}, false, 0, ""},
      {{1}, false, 1, "velk-pipeline: error: standard output: Bad file descriptor"},
      {{1, 2}, false, 1, ""},
      {{0}, true, 0, ""},
      {{0}, false, 2, "velk-pipeline: error: input: Bad file descriptor"},
      {{0, 1, 2}, true, 1, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string ws = dir_ + "/ws" + std::to_string(++n);
    std::string closed = "closed:";
    for (const int fd : c.closed) closed.append(" ").append(std::to_string(fd));
    SCOPED_TRACE(closed + (c.from_file ? " with --in" : ""));
    std::vector<std::string> argv = {kExe, "--workspace", ws, "--report"};
    if (c.from_file) argv.insert(argv.end(), {"--in", in});
    const bool reads_standard_input = !c.from_file && c.closed.front() != 0;
    std::vector<std::string> seen;
    auto r = velk::testing::run_with_closed(argv, c.closed, input, [&](pid_t pid) {
      // While the program waits for its input.
      if (!reads_standard_input) return;
      for (const int fd : c.closed) seen.push_back(once_dev_null(pid, fd));
    });
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    if (reads_standard_input) {
      EXPECT_EQ(seen, std::vector<std::string>(c.closed.size(), "/dev/null"));
    }
    if (!c.error.empty()) {
      EXPECT_EQ(velk::py::split(velk::py::rstrip(r.err, "\n"), "\n").back(), c.error) << r.err;
      EXPECT_EQ(r.err.find("error:"), r.err.rfind("error:")) << r.err;
    } else if (c.closed.back() != 2) {
      EXPECT_EQ(r.err.find("error:"), std::string::npos) << r.err;
    }
    if (c.exit_code != 0) continue;
    // The output is the context alone, and the tool output moved to the
    // workspace is whole.
    EXPECT_EQ(velk::Json::parse(r.out)["messages"].size(), 3u);
    std::vector<fs::path> kept;
    for (const auto& entry : fs::recursive_directory_iterator(ws))
      if (entry.is_regular_file()) kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(velk::testing::read_file(kept[0].string()) == rows) << kept[0];
  }
}

// -h and --help print the usage; a usage that cannot be written is a failed write.
TEST_F(VelkPipelineCli, AUsageThatCannotBeWrittenIsAFailedWrite) {
  velk::testing::expect_usage_and_its_failed_writes(kExe, "velk-pipeline", "usage: velk-pipeline [--in FILE] ");
}

TEST_F(VelkPipelineCli, EmptyProcessorListGivesTheSameErrorAsAComma) {
  auto empty = run_command(kExe + " --processors ''", "{}");
  auto comma = run_command(kExe + " --processors ,", "{}");
  EXPECT_EQ(empty.exit_code, 2);
  EXPECT_EQ(empty.err, comma.err);
}

}  // namespace
