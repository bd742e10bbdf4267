// End-to-end: velk-pipeline places explicit prompt-cache markers for the model
// families that need them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/subprocess.hpp"
#include "velk/json.hpp"

namespace {

using velk::Json;
using velk::testing::run_command;

const std::string kExe = VELK_PIPELINE_EXE;
const std::string kSample = std::string(VELK_SOURCE_DIR) + "/examples/velk_pipeline/sample_conversation.json";

const Json kOneHour = {{"type", "ephemeral"}, {"ttl", "1h"}};

// Indexes of the messages that carry a "cache_control" entry.
std::vector<std::size_t> marked(const Json& context) {
  std::vector<std::size_t> out;
  const Json& messages = context.at("messages");
  for (std::size_t i = 0; i < messages.size(); ++i) {
    auto kwargs = messages[i].find("additional_kwargs");
    if (kwargs != messages[i].end() && kwargs->contains("cache_control")) out.push_back(i);
  }
  return out;
}

// A system prompt, then 15 rounds of question, tool call, 2000-character tool
// result and answer: 61 messages, five content blocks a round.
Json long_conversation(const std::string& model_name) {
  Json messages = Json::array();
  messages.push_back({{"type", "system"}, {"content", "You are an operations assistant.\r\n"}});
  for (int r = 0; r < 15; ++r) {
    const std::string id = "call_" + std::to_string(r);
    messages.push_back({{"type", "human"}, {"content", "What happened in run " + std::to_string(r) + "?"}});
    messages.push_back({{"type", "ai"},
                        {"content", ""},
                        {"tool_calls", Json::array({{{"name", "read_log"}, {"args", {{"run", r}}}, {"id", id}}})}});
    messages.push_back({{"type", "tool"}, {"content", std::string(2000, 'a' + r)}, {"tool_call_id", id}, {"name", "read_log"}});
    messages.push_back({{"type", "ai"}, {"content", "Run " + std::to_string(r) + " was fine."}});
  }
  return {{"chat_id", "cache-e2e"},
          {"metadata",
           {{"model_name", model_name}, {"base_url", "https://us-east5-aiplatform.googleapis.com"}, {"turn_count", 15}}},
          {"messages", messages}};
}

TEST(VelkPipelineCache, SampleGetsItsMarkerOnTidiedText) {
  auto r = run_command(kExe + " --processors normalize,explicit_cache --in '" + kSample + "'");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json out = Json::parse(r.out);
  // Six messages; only the last one closes a prefix long enough to cache.
  EXPECT_EQ(marked(out), std::vector<std::size_t>{5});
  EXPECT_EQ(out["messages"][5]["additional_kwargs"]["cache_control"], kOneHour);
  EXPECT_EQ(out["messages"][0]["content"], "You are an operations assistant.\nAnswer briefly.");
}

TEST(VelkPipelineCache, LongConversationGetsAtMostFourMarkersAtTheChosenBreakpoints) {
  // Intermediate breakpoints fall every 15 content blocks (messages 12, 24,
  // 36, 48), the last message is 60; the system prompt alone is too short to
  // cache, and of the five left the four nearest the end remain.
  auto r = run_command(kExe + " --processors normalize,explicit_cache", long_conversation("claude-sonnet-4").dump());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json out = Json::parse(r.out);
  EXPECT_EQ(marked(out), (std::vector<std::size_t>{24, 36, 48, 60}));
  for (std::size_t i : marked(out)) EXPECT_EQ(out["messages"][i]["additional_kwargs"]["cache_control"], kOneHour);
  EXPECT_EQ(out["messages"][0]["content"], "You are an operations assistant.");
}

TEST(VelkPipelineCache, DefaultPipelineKeepsTheProviderLimit) {
  const std::string dir = velk::testing::make_temp_dir("velk-pipeline-cache");
  for (const std::string& input : {long_conversation("claude-sonnet-4").dump(), velk::testing::read_file(kSample)}) {
    auto r = run_command(kExe + " --workspace '" + dir + "/ws' --report", input);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("explicit_cache   ran"), std::string::npos) << r.err;
    const Json out = Json::parse(r.out);
    const auto at = marked(out);
    EXPECT_LE(at.size(), 4u);
    for (std::size_t i : at) EXPECT_EQ(out["messages"][i]["additional_kwargs"]["cache_control"], kOneHour);
  }
  std::filesystem::remove_all(dir);
}

TEST(VelkPipelineCache, ModelsWithAutomaticCachingGetNoMarkers) {
  auto r = run_command(kExe + " --report", long_conversation("openai/gpt-4o").dump());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("explicit_cache   skipped"), std::string::npos) << r.err;
  EXPECT_TRUE(marked(Json::parse(r.out)).empty());
}

}  // namespace
