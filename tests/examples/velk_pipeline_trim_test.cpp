// End-to-end: velk-pipeline trims the old tool results of a conversation whose
// prompt cache has expired, archiving the oldest into the workspace.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fakes/subprocess.hpp"
#include "velk/json.hpp"
#include "velk/py.hpp"

namespace {

using velk::Json;
using velk::testing::run_command;

const std::string kExe = VELK_PIPELINE_EXE;

std::string log_output(int run) {
  std::string out;
  for (int line = 0; out.size() < 12000; ++line)
    out += "run " + std::to_string(run) + " batch " + std::to_string(line) + " rows=" + std::to_string(line * 7) + "\n";
  return out;
}

// 30 rounds of question, tool call, 12000-character result and answer; last
// active long ago. About 90000 tokens: past both the soft-trim and the
// hard-clear share of a 128000-token window, while no single result or turn is
// large enough for the sieve.
Json expired_conversation() {
  Json messages = Json::array();
  messages.push_back({{"type", "system"}, {"content", "You are an operations assistant."}});
  for (int r = 0; r < 30; ++r) {
    const std::string id = "call_" + std::to_string(r);
    messages.push_back({{"type", "human"}, {"content", "What happened in run " + std::to_string(r) + "?"}});
    messages.push_back({{"type", "ai"},
                        {"content", ""},
                        {"tool_calls", Json::array({{{"name", "read_log"}, {"args", {{"run", r}}}, {"id", id}}})}});
    messages.push_back({{"type", "tool"}, {"content", log_output(r)}, {"tool_call_id", id}, {"name", "read_log"}});
    messages.push_back({{"type", "ai"}, {"content", "Run " + std::to_string(r) + " was normal."}});
  }
  return {{"chat_id", "expired-chat"},
          {"metadata", {{"last_activity_time", 1700000000.0}}},
          {"messages", messages}};
}

TEST(VelkPipelineTrim, ExpiredConversationIsArchivedThenSoftTrimmed) {
  const std::string dir = velk::testing::make_temp_dir("velk-pipeline-trim");
  const Json input = expired_conversation();
  auto r = run_command(kExe + " --workspace '" + dir + "/ws' --out '" + dir + "/out.json'", input.dump());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[CacheTtlPrune] soft_trimmed="), std::string::npos) << r.err;
  const Json out = Json::parse(velk::testing::read_file(dir + "/out.json"));
  const Json& messages = out.at("messages");
  ASSERT_EQ(messages.size(), input["messages"].size());

  int archived = 0;
  int trimmed = 0;
  int whole = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i]["type"] != "tool") continue;
    const std::string text = messages[i]["content"].get<std::string>();
    const std::string original = input["messages"][i]["content"].get<std::string>();
    if (velk::py::startswith(text, "[Archived tool result: read_log]")) {
      ++archived;
      EXPECT_EQ(trimmed, 0) << "archives come first, oldest first";
      // The placeholder names the archive, and the archive holds the whole output.
      const auto lines = velk::py::split(text, std::string_view("\n"));
      ASSERT_GE(lines.size(), 3u);
      const std::filesystem::path path = lines[2];
      EXPECT_EQ(path.parent_path(), std::filesystem::absolute(dir + "/ws/tool_archives"));
      EXPECT_TRUE(velk::testing::read_file(path.string()) == original) << "archive of message " << i;
    } else if (velk::py::contains(text, "characters trimmed")) {
      ++trimmed;
      EXPECT_TRUE(velk::py::startswith(text, original.substr(0, 100)));
    } else {
      ++whole;
      // Only the tidy processor has been at it (trailing blank lines).
      EXPECT_TRUE(text == velk::py::strip(original)) << "message " << i << " changed";
    }
  }
  EXPECT_GT(archived, 0);
  EXPECT_GT(trimmed, 0);
  EXPECT_GT(whole, 0);  // the last turns stay as they were
  EXPECT_GT(out["tokens_saved"].get<std::int64_t>(), 20000);
  std::filesystem::remove_all(dir);
}

TEST(VelkPipelineTrim, FreshConversationIsLeftAlone) {
  Json input = expired_conversation();
  input["metadata"]["last_activity_time"] = 4102444800.0;  // in the future: not expired
  auto r = run_command(kExe + " --processors cache_ttl_prune", input.dump());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json out = Json::parse(r.out);
  ASSERT_EQ(out["messages"].size(), input["messages"].size());
  for (std::size_t i = 0; i < input["messages"].size(); ++i)
    EXPECT_TRUE(out["messages"][i]["content"] == input["messages"][i]["content"]) << "message " << i << " changed";
  EXPECT_EQ(out["tokens_saved"], 0);
}

}  // namespace
