// End to end: velk-pipeline moves a huge tool result into the workspace.
#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/subprocess.hpp"
#include "velk/json.hpp"

namespace {

namespace fs = std::filesystem;
using velk::Json;
using velk::testing::run_command;

const std::string kExe = VELK_PIPELINE_EXE;

// Adds whole lines until the text reaches 300000 bytes, so it ends just past that size and on a
// complete row. The accented letter and the tick take two and three bytes in UTF-8, so byte and
// character counts differ on every line.
std::string huge_output() {
  std::string out;
  for (int i = 0; out.size() < 300000; ++i)
    out += "{\"row\": " + std::to_string(i) + ", \"status\": \"ok\", \"note\": \"día ✓\"}\n";
  return out;
}

TEST(VelkPipelineSieve, HugeToolResultBecomesAPreviewOfAWorkspaceFile) {
  const std::string dir = velk::testing::make_temp_dir("velk-pipeline-sieve");
  const std::string workspace = dir + "/ws";
  const std::string original = huge_output();
  // The tool message answers the call with the same id, "call-1", and stands at index 3, where the
  // checks below look for it.
  Json input = {
      {"chat_id", "c1"},
      {"user_query", "how many rows failed?"},
      {"messages",
       Json::array({
           {{"type", "system"}, {"content", "You help with data."}},
           {{"type", "human"}, {"content", "how many rows failed?"}},
           {{"type", "ai"},
            {"content", ""},
            {"tool_calls", Json::array({{{"name", "export_rows"}, {"args", Json::object()}, {"id", "call-1"}}})}},
           {{"type", "tool"}, {"content", original}, {"tool_call_id", "call-1"}, {"name", "export_rows"}},
       })}};
  velk::testing::write_file(dir + "/in.json", input.dump());

  auto r = run_command(kExe + " --in '" + dir + "/in.json' --out '" + dir + "/out.json' --workspace '" + workspace +
                       "'");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json out = Json::parse(velk::testing::read_file(dir + "/out.json"));

  const std::string preview = out["messages"][3]["content"].get<std::string>();
  EXPECT_NE(preview.find("LARGE OUTPUT TRUNCATED"), std::string::npos);
  // The original is just over 300000 bytes, so the preview must stay below about 15000.
  EXPECT_LT(preview.size(), original.size() / 20);
  const std::string key = "Full output saved to: ";
  const auto at = preview.find(key);
  ASSERT_NE(at, std::string::npos) << preview;
  // Takes the rest of the line after the key. With the key at 10, its 22 characters end at 32; a
  // newline at 52 then gives a path of 52 - 10 - 22 = 20 characters. Without a newline the count
  // is huge and substr stops at the end of the text.
  const std::string path = preview.substr(at + key.size(), preview.find('\n', at) - at - key.size());

  // The file lies inside --workspace and holds the original output.
  const fs::path canonical_ws = fs::canonical(workspace);
  const fs::path canonical_file = fs::canonical(path);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // added slash keeps a sibling such as "/ws2" from passing as "/ws". Both paths are canonical, so
  // links and dots cannot disguise where the file lies.
  EXPECT_EQ(canonical_file.string().rfind(canonical_ws.string() + "/", 0), 0u) << path;
  EXPECT_EQ(velk::testing::read_file(path), original);
  EXPECT_GT(out["tokens_saved"].get<std::int64_t>(), 0);
  fs::remove_all(dir);
}

TEST(VelkPipelineSieve, ALinkedToolOutputsFolderInTheWorkspaceIsNotWrittenThrough) {
  // The sample's large tool result, with <workspace>/tool_outputs a link to a
  // folder elsewhere: nothing lands there, the result stays whole and the
  // run ends well, with a warning naming the link.
  const std::string sample = std::string(VELK_SOURCE_DIR) + "/examples/velk_pipeline/sample_conversation.json";
  const std::string dir = velk::testing::make_temp_dir("velk-pipeline-link");
  const std::string workspace = dir + "/ws";
  // The workspace has to exist before the link can be made inside it.
  fs::create_directories(workspace);
  fs::create_directories(dir + "/elsewhere");
  fs::create_directory_symlink(dir + "/elsewhere", workspace + "/tool_outputs");

  auto r = run_command(kExe + " --in '" + sample + "' --out '" + dir + "/out.json' --workspace '" + workspace + "'");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::is_empty(dir + "/elsewhere"));
  const Json in = Json::parse(velk::testing::read_file(sample));
  const Json out = Json::parse(velk::testing::read_file(dir + "/out.json"));
  EXPECT_TRUE(out["messages"][3]["content"] == in["messages"][3]["content"]) << "the tool result was replaced";
  EXPECT_NE(r.err.find("output not saved for tool=read_log"), std::string::npos) << r.err;
  // The wording is the Linux text for ELOOP, which open gives when O_NOFOLLOW meets a link as the
  // last part of a path. fs::absolute leaves links unresolved, so the expected path names the link
  // and not its target.
  EXPECT_NE(r.err.find("Too many levels of symbolic links: '" + fs::absolute(workspace).string() + "/tool_outputs'"),
            std::string::npos)
      << r.err;
  fs::remove_all(dir);
}

}  // namespace
