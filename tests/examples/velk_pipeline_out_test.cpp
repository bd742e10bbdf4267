// velk-pipeline --out: the output file is replaced atomically and never
// written through a link planted beside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "fakes/subprocess.hpp"
#include "velk/json.hpp"

namespace {

namespace fs = std::filesystem;
using velk::Json;
using velk::testing::read_file;
using velk::testing::run_command;
using velk::testing::write_file;

const std::string kExe = VELK_PIPELINE_EXE;
const std::string kInput = R"({"messages": [{"type": "human", "content": "hi"}]})";

// Keeps two folders apart: the output goes to dir_, while the planted links point at a file in
// outside_, so a write through a link shows up as a changed victim and not as an extra name in
// dir_.
class VelkPipelineOut : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = velk::testing::make_temp_dir("velk-pipeline-out");
    outside_ = velk::testing::make_temp_dir("velk-pipeline-victim");
    write_file(outside_ + "/victim", "precious");
  }
  void TearDown() override {
    fs::remove_all(dir_);
    fs::remove_all(outside_);
  }
  // Lists entries by their own names, links included and not followed. A set makes the comparison
  // independent of directory_iterator's unspecified order.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }

  std::string dir_;
  std::string outside_;
};

TEST_F(VelkPipelineOut, LinkAtATemporaryNameIsNeverWrittenThrough) {
  const std::string out = dir_ + "/out.json";
  // Opening either of these two links for plain writing would follow it and truncate the victim.
  fs::create_symlink(outside_ + "/victim", out + ".tmp-velk-pipeline");
  fs::create_symlink(outside_ + "/victim", dir_ + "/.out.json.tmp");

  auto r = run_command(kExe + " --processors none --out '" + out + "'", kInput);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(outside_ + "/victim"), "precious");
  EXPECT_EQ(Json::parse(read_file(out))["messages"][0]["content"], "hi");
  // Only the output and the planted links: nothing left behind.
  EXPECT_EQ(names(), (std::set<std::string>{"out.json", "out.json.tmp-velk-pipeline", ".out.json.tmp"}));
}

TEST_F(VelkPipelineOut, OutputReplacesAnOldFileAndALinkInItsPlace) {
  const std::string out = dir_ + "/out.json";
  write_file(out, "old");
  auto first = run_command(kExe + " --processors none --out '" + out + "'", kInput);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(Json::parse(read_file(out))["messages"][0]["content"], "hi");

  // The path must be free first, since create_symlink fails when something already exists there.
  fs::remove(out);
  fs::create_symlink(outside_ + "/victim", out);
  auto second = run_command(kExe + " --processors none --out '" + out + "'", kInput);
  ASSERT_EQ(second.exit_code, 0) << second.err;
  // is_symlink looks at the entry itself, so this holds only if the link gave way to a real file;
  // reading the output back would succeed through a link too.
  EXPECT_FALSE(fs::is_symlink(out));
  EXPECT_EQ(Json::parse(read_file(out))["messages"][0]["content"], "hi");
  EXPECT_EQ(read_file(outside_ + "/victim"), "precious");
  EXPECT_EQ(names(), std::set<std::string>{"out.json"});
}

}  // namespace
