#include "velk_agent_harness/agent/context_management/pipeline/processors/sieve_processor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <filesystem>
#include <limits>
#include <set>

#include "fakes/chat_model.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/subprocess.hpp"
#include "fakes/token_estimator.hpp"
#include "velk/async.hpp"
#include "velk/errors.hpp"
#include "velk/py.hpp"
#include "velk_agent_harness/agent/context_management/infra/tool_output_persister.hpp"
#include "velk_agent_harness/agent/context_management/infra/workspace.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/processors/expired_cache_trim_helpers.hpp"
#include "velk_agent_harness/agent/context_management/strategies/filter.hpp"

namespace {

namespace fs = std::filesystem;
namespace infra = velk_agent_harness::agent::context_management::infra;
namespace strategies = velk_agent_harness::agent::context_management::strategies;
namespace llm = velk::llm;
using namespace velk_agent_harness::agent::context_management::pipeline;
using namespace velk_agent_harness::agent::context_management::pipeline::processors;
using velk::LogLevel;
using velk::testing::ScriptedChatModel;

constexpr std::int64_t kCharsPerToken = 10;

// Tool output of exactly `tokens` tokens (ten characters each).
std::string output(std::int64_t tokens, char fill = 'r') {
  std::string out;
  for (std::int64_t i = 0; i < tokens; ++i) out += std::string(1, fill) + velk::py::str(i % 10) + "-line..\n";
  return out;
}

llm::MessagePtr result(std::int64_t tokens, std::string name = "search", char fill = 'r') {
  return llm::tool(output(tokens, fill), "call-" + std::to_string(tokens), std::move(name));
}

// Ten characters a token: what every sieve test counts with.
std::shared_ptr<const velk::testing::CharTokenEstimator> tokens() {
  static const auto estimator = std::make_shared<const velk::testing::CharTokenEstimator>(kCharsPerToken);
  return estimator;
}

// The tokens of the preview the sieve makes, without a model, for `content`,
// a result of tool `name` saved under `workspace`: it names a file path as
// long as the one the sieve will pick.
std::int64_t estimate_after(const std::string& content, const std::string& name, const fs::path& workspace) {
  strategies::FilteredResultRequest request;
  request.content = content;
  request.token_estimator = tokens();
  const strategies::FilteredResult result = velk::run(strategies::create_filtered_result(std::move(request)));
  const fs::path path = infra::new_tool_output_path(name, workspace);
  return tokens()->text_tokens(strategies::format_filtered_message(result, path.string()));
}

// The path a preview refers to.
std::string saved_path(const std::string& preview) {
  const std::string key = "Full output saved to: ";
  auto at = preview.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return preview.substr(at, preview.find('\n', at) - at);
}

// The sieve gets its workspace folder through its options and the context
// carries the estimator: no process-wide setting is touched.
class SieveTest : public ::testing::Test {
 protected:
  SieveTest() {
    workspace_ = velk::testing::make_temp_dir("velk-sieve");
    model->reply_with([](const llm::MessageList&) { return std::string("Log lines of a batch run."); });
    ctx->llm = model;
    ctx->user_query = "what failed?";
    ctx->services.token_estimator = tokens();
  }
  ~SieveTest() override { fs::remove_all(workspace_); }

  SieveProcessor sieve_with(std::int64_t per_result, std::int64_t aggregate,
                            std::vector<std::string> protected_tools = {}) {
    auto context = std::make_shared<infra::ContextConfig>();
    context->tool_result_evict_threshold = per_result;
    context->turn_aggregate_evict_threshold = aggregate;
    auto protection = std::make_shared<infra::ToolProtectionConfig>();
    protection->protected_tools = std::move(protected_tools);
    return SieveProcessor({.protection_config = protection, .context_config = context, .workspace_dir = workspace_});
  }

  void set_messages(llm::MessageList messages) {
    *ctx->messages = messages;
    original_texts_.clear();
    for (const auto& m : messages) original_texts_.push_back(m->text());
  }
  bool replaced(std::size_t i) const { return (*ctx->messages)[i]->text() != original_texts_[i]; }
  // The preview size of a result of tool `name` saved in this workspace.
  std::int64_t after(const std::string& content, const std::string& name) const {
    return estimate_after(content, name, workspace_);
  }
  std::size_t file_count() const { return file_count_in(workspace_); }
  static std::size_t file_count_in(const fs::path& workspace) {
    const fs::path dir = workspace / "tool_outputs";
    if (!fs::exists(dir)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }

  std::shared_ptr<ScriptedChatModel> model = ScriptedChatModel::make();
  ContextPtr ctx = std::make_shared<ProcessorContext>();
  velk::testing::LogCapture logs;
  std::string workspace_;
  std::vector<std::string> original_texts_;
};

TEST(SieveProcessorShell, NameAndSharedConfigurations) {
  SieveProcessor plain;
  EXPECT_EQ(plain.name(), "filter");
  EXPECT_EQ(plain.protection_config, infra::TOOL_PROTECTION_CONFIG);
  EXPECT_EQ(plain.context_config, infra::DEFAULT_CONTEXT_CONFIG);
  auto context = std::make_shared<const infra::ContextConfig>();
  SieveProcessor only_context({.context_config = context});
  EXPECT_EQ(only_context.context_config, context);
  EXPECT_EQ(only_context.protection_config, infra::TOOL_PROTECTION_CONFIG);
  auto protection = std::make_shared<const infra::ToolProtectionConfig>();
  SieveProcessor only_protection({.protection_config = protection});
  EXPECT_EQ(only_protection.name(), "filter");
  EXPECT_EQ(only_protection.protection_config, protection);
  EXPECT_EQ(only_protection.context_config, infra::DEFAULT_CONTEXT_CONFIG);
  EXPECT_EQ(plain.workspace_dir, std::nullopt);  // the host's folder at each eviction
  EXPECT_EQ(SieveProcessor({.workspace_dir = "/w"}).workspace_dir, fs::path("/w"));
}

TEST(SieveProcessorShell, LatestTurnToolMessages) {
  auto t1 = llm::tool("a", "1");
  auto t2 = llm::tool("b", "2");
  auto t3 = llm::tool("c", "3");
  const llm::MessageList empty;
  EXPECT_TRUE(SieveProcessor::_get_latest_turn_tool_messages(empty).empty());
  EXPECT_TRUE(SieveProcessor::_get_latest_turn_tool_messages({t1, llm::ai("x")}).empty());
  EXPECT_EQ(SieveProcessor::_get_latest_turn_tool_messages({t1, llm::ai("x"), t2, t3}), (llm::MessageList{t2, t3}));
  EXPECT_EQ(SieveProcessor::_get_latest_turn_tool_messages({t1, t2}), (llm::MessageList{t1, t2}));
}

TEST_F(SieveTest, ShouldProcessGate) {
  struct Case {
    const char* what;
    llm::MessageList messages;
    bool want;
  };
  const Case cases[] = {
      {"no tool message", {llm::human(output(5000)), llm::ai("a")}, false},
      {"one result above the per-result threshold, anywhere",
       {result(1001), llm::ai("a"), llm::human("q")}, true},
      {"protected results count too", {result(1001, "memory"), llm::ai("a")}, true},
      {"trailing run above the budget", {result(700), result(600)}, true},
      {"trailing run equal to the budget", {result(700), result(500)}, false},
      {"only the trailing run is summed", {result(900), llm::ai("a"), result(700), result(200)}, false},
      {"a list of text blocks counts as its text",
       {llm::tool(velk::Json::array({{{"type", "text"}, {"text", output(2000)}}}), "c")}, true},
      {"a list holding an image counts as empty text",
       {llm::tool(velk::Json::array({{{"type", "text"}, {"text", output(2000)}},
                                     {{"type", "image_url"}, {"image_url", {{"url", "data:x"}}}}}),
                  "c")},
       false},
  };
  SieveProcessor sieve = sieve_with(1000, 1200, {"memory"});
  for (const auto& c : cases) {
    *ctx->messages = c.messages;
    EXPECT_EQ(velk::run(sieve.should_process(ctx)), c.want) << c.what;
  }
  EXPECT_TRUE(logs.records().empty());  // the gate logs nothing
}

TEST_F(SieveTest, OversizedResultIsPersistedAndReplacedByAPreview) {
  set_messages({llm::human("run it"), result(3000), llm::ai("done"), llm::human("what failed?")});
  const std::string original = original_texts_[1];
  ctx->summarizer_llm = ScriptedChatModel::make();
  auto summarizer = std::static_pointer_cast<ScriptedChatModel>(ctx->summarizer_llm);
  summarizer->reply("A batch log.");
  const auto list = ctx->messages;
  const auto message = (*ctx->messages)[1];

  auto out = velk::run(sieve_with(1000, 100000).process(ctx));

  EXPECT_EQ(out, ctx);
  EXPECT_EQ(ctx->messages, list);          // the list is kept
  EXPECT_EQ((*ctx->messages)[1], message);  // the message object is rewritten in place
  const std::string preview = message->text();
  EXPECT_NE(preview.find("LARGE OUTPUT TRUNCATED"), std::string::npos);
  EXPECT_NE(preview.find("A batch log."), std::string::npos);
  const std::string path = saved_path(preview);
  ASSERT_FALSE(path.empty()) << preview;
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(workspace_) / "tool_outputs");
  EXPECT_EQ(velk::testing::read_file(path), original);
  // The summariser is preferred to the chat model and sees the user's request.
  EXPECT_EQ(model->call_count(), 0u);
  ASSERT_EQ(summarizer->call_count(), 1u);
  EXPECT_NE(summarizer->last_call().text(1).find("what failed?"), std::string::npos);

  // Saved: the result's tokens before, less the size of its replacement.
  const std::int64_t saved = 3000 - tokens()->text_tokens(preview);
  EXPECT_EQ(ctx->tokens_saved, saved);
  EXPECT_TRUE(ctx->operations.empty());
  EXPECT_TRUE(logs.contains(" [Filter] 过滤 1 个，节省 ~" + std::to_string(saved) + " tokens", LogLevel::warning))
      << velk::testing::describe(logs);
}

TEST_F(SieveTest, ProtectedToolsAreCountedAndNeverTouched) {
  set_messages({result(3000, "memory"), llm::ai("a"), result(2000, "memory"), result(1500, "skills"),
                result(3000, "memory"), result(10, "")});
  velk::run(sieve_with(1000, 100000, {"memory", "skills", ""}).process(ctx));
  for (std::size_t i = 0; i < 5; ++i) EXPECT_FALSE(replaced(i)) << i;
  EXPECT_EQ(ctx->operations, std::vector<std::string>{"protected_tools:memory,skills"});
  EXPECT_EQ(ctx->tokens_saved, 0);
  EXPECT_EQ(logs.texts(LogLevel::warning), std::vector<std::string>{" [Filter] 保护 4 个关键工具"});
  EXPECT_EQ(logs.count(" [Filter] 跳过保护工具: memory", LogLevel::debug), 3u);
  EXPECT_EQ(file_count(), 0u);

  // A result without a name is never protected, even when "" is listed.
  set_messages({result(3000, "")});
  ctx->operations.clear();
  velk::run(sieve_with(1000, 100000, {""}).process(ctx));
  EXPECT_TRUE(replaced(0));
  EXPECT_TRUE(ctx->operations.empty());
}

TEST_F(SieveTest, SecondPassEvictsTheLargestUntilTheTurnFits) {
  ctx->llm = nullptr;  // structural previews only
  set_messages({llm::human("q"), llm::ai("calls"), result(600, "a", 'a'), result(900, "b", 'b'),
                result(500, "c", 'c')});
  const std::int64_t est_b = after(original_texts_[3], "b");
  const std::int64_t est_a = after(original_texts_[2], "a");
  // 2000 > 1100: B goes first (2000 - 900 + est_b is still above), then A, which brings it down.
  ASSERT_GT(2000 - 900 + est_b, 1100);
  ASSERT_LE(2000 - 900 + est_b - 600 + est_a, 1100);

  velk::run(sieve_with(100000, 1100).process(ctx));
  EXPECT_TRUE(replaced(3));
  EXPECT_TRUE(replaced(2));
  EXPECT_FALSE(replaced(4));
  EXPECT_EQ(ctx->tokens_saved, (900 - est_b) + (600 - est_a));
  EXPECT_EQ(file_count(), 2u);
  EXPECT_EQ(velk::testing::read_file(saved_path((*ctx->messages)[3]->text())), original_texts_[3]);
}

// A result is replaced only when its preview is the smaller: a short result's
// preview holds it whole, plus the notice and the file's path, and replacing
// it would grow the turn the pass is meant to shrink.
TEST_F(SieveTest, SecondPassNeverGrowsTheTurn) {
  ctx->llm = nullptr;
  const std::int64_t large_after = after(output(400), "t0");
  ASSERT_LT(large_after, 400);
  const std::int64_t large_saving = 400 - large_after;
  // A result exactly as large as its preview, whose size hardly depends on the result's.
  std::int64_t as_large = 0;
  for (std::int64_t n = 161; n < 400 && as_large == 0; ++n)
    if (after(output(n), "t0") == n) as_large = n;
  ASSERT_GT(as_large, 0);
  struct Shape {
    int count;
    std::int64_t tokens;  // ten characters a token
  };
  struct Case {
    std::string name;
    std::vector<Shape> shapes;
    std::int64_t budget;
    std::size_t replaced;  // all of them results of the first shape
  };
  const std::vector<Case> cases = {
      {"1,600 results of 80 characters", {{1600, 8}}, 3000, 0},
      {"400 results of 400 characters", {{400, 40}}, 3000, 0},
      {"10 results exactly as large as their previews", {{10, as_large}}, 10 * as_large - 1, 0},
      // 12,400 tokens: the largest first, until the turn is within 12,000.
      {"31 results of 4,000 characters", {{31, 400}}, 12000,
       static_cast<std::size_t>((31 * 400 - 12000 + large_saving - 1) / large_saving)},
      // Still above the budget once the large one is replaced: the small ones stay anyway.
      {"one large result among many small ones", {{1, 2000}, {400, 8}}, 3000, 1},
  };
  const auto turn_tokens = [this] {
    std::int64_t total = 0;
    for (const auto& m : *ctx->messages)
      if (llm::isinstance<llm::ToolMessage>(m)) total += tokens()->text_tokens(m->text());
    return total;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(fs::path(workspace_) / "tool_outputs");
    ctx->tokens_saved = 0;
    llm::MessageList messages = {llm::human("q"), llm::ai("calls")};
    for (const Shape& shape : c.shapes)
      // Not `"t" + std::to_string(i)`: GCC 12 at -O3 reports a false overlap there (-Wrestrict).
      for (int i = 0; i < shape.count; ++i)
        messages.push_back(result(shape.tokens, std::string("t").append(std::to_string(i))));
    set_messages(messages);
    const std::int64_t before = turn_tokens();
    ASSERT_GT(before, c.budget);

    velk::run(sieve_with(100000, c.budget).process(ctx));

    std::size_t replaced_count = 0;
    std::int64_t saved = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (!replaced(i)) continue;
      ++replaced_count;
      const std::int64_t size = tokens()->text_tokens(original_texts_[i]);
      EXPECT_EQ(size, c.shapes.front().tokens) << "replaced: message " << i;
      saved += size - after(original_texts_[i], messages[i]->name);
    }
    EXPECT_EQ(replaced_count, c.replaced);
    EXPECT_EQ(file_count(), c.replaced);
    EXPECT_EQ(ctx->tokens_saved, saved);
    EXPECT_EQ(ctx->tokens_saved, before - turn_tokens());
    if (c.replaced == 0) {
      EXPECT_EQ(turn_tokens(), before);
    } else {
      EXPECT_LT(turn_tokens(), before);
    }
  }
}

// The preview names the saved file by its full path, and a long workspace
// path costs tokens of its own: 320 CJK characters make a preview of a result
// of 2,200 characters larger than the result.
TEST_F(SieveTest, ALongWorkspacePathCountsInThePreview) {
  ctx->llm = nullptr;
  ctx->services.token_estimator = std::make_shared<const velk_agent_harness::utils::token_estimation::TokenEstimator>();
  const auto& estimator = *ctx->services.token_estimator;
  std::string folder;
  for (int i = 0; i < 80; ++i) folder += "数";
  fs::path workspace = workspace_;
  for (int i = 0; i < 4; ++i) workspace /= folder;
  SieveProcessor sieve({.context_config = std::make_shared<const infra::ContextConfig>(),
                        .workspace_dir = workspace});
  struct Case {
    std::int64_t chars;  // of each of 60 results in one turn
    bool replaced;
  };
  for (const Case c : {Case{2200, false}, Case{4400, true}}) {
    SCOPED_TRACE(c.chars);
    llm::MessageList messages = {llm::human("q"), llm::ai("calls")};
    for (int i = 0; i < 60; ++i) messages.push_back(result(c.chars / kCharsPerToken, "read"));
    set_messages(messages);
    const auto turn_tokens = [&] {
      std::int64_t total = 0;
      for (std::size_t i = 2; i < messages.size(); ++i) total += estimator.text_tokens((*ctx->messages)[i]->text());
      return total;
    };
    const std::int64_t before = turn_tokens();
    ASSERT_EQ(before, 60 * c.chars / 4);
    ASSERT_GT(before, infra::ContextConfig{}.turn_aggregate_evict_threshold);
    ctx->tokens_saved = 0;

    velk::run(sieve.process(ctx));

    for (std::size_t i = 2; i < messages.size(); ++i) {
      EXPECT_EQ(replaced(i), c.replaced) << i;
      if (replaced(i)) {
        EXPECT_LT(estimator.text_tokens(messages[i]->text()), c.chars / 4) << i;
        EXPECT_EQ(velk::testing::read_file(saved_path(messages[i]->text())), original_texts_[i]);
      }
    }
    EXPECT_EQ(file_count_in(workspace), c.replaced ? 60u : 0u);
    EXPECT_EQ(ctx->tokens_saved, before - turn_tokens());
    fs::remove_all(workspace / "tool_outputs");
  }
}

TEST_F(SieveTest, SecondPassBoundaryAndTies) {
  ctx->llm = nullptr;
  // The aggregate equal to the budget starts nothing.
  set_messages({result(600), result(400)});
  velk::run(sieve_with(100000, 1000).process(ctx));
  EXPECT_FALSE(replaced(0));
  EXPECT_FALSE(replaced(1));

  // Equal sizes keep list order: the first of two equal results goes first.
  set_messages({result(600, "x", 'x'), result(600, "y", 'y')});
  velk::run(sieve_with(100000, 1000).process(ctx));
  EXPECT_TRUE(replaced(0));
  EXPECT_FALSE(replaced(1));
}

TEST_F(SieveTest, PreviewsAreNeverReplacedAgainAndSavingsNeverGoNegative) {
  ctx->llm = nullptr;
  // A large earlier preview: neither pass persists it again.
  const std::string old_preview = "[LARGE OUTPUT TRUNCATED] " + output(800);
  set_messages({llm::tool(old_preview, "p", "search"), result(300, "x", 'x'), result(160, "y", 'y')});
  const std::int64_t est_x = after(original_texts_[1], "x");
  const std::int64_t est_y = after(original_texts_[2], "y");
  ASSERT_GT(est_y, 160);  // y's replacement would be larger than y itself

  velk::run(sieve_with(500, 1000).process(ctx));
  EXPECT_FALSE(replaced(0));
  // The preview alone keeps the turn above budget, yet only x is worth replacing.
  EXPECT_TRUE(replaced(1));
  EXPECT_FALSE(replaced(2));
  EXPECT_EQ(ctx->tokens_saved, 300 - est_x);
  EXPECT_EQ(file_count(), 1u);

  // Run again: nothing left is worth replacing; nothing is persisted again.
  const std::int64_t before = ctx->tokens_saved;
  velk::run(sieve_with(1, 1).process(ctx));
  EXPECT_FALSE(replaced(2));
  EXPECT_EQ(file_count(), 1u);
  EXPECT_EQ(ctx->tokens_saved, before);
}

TEST_F(SieveTest, ResultsWithContentBlocksAreNeverEvicted) {
  ctx->llm = nullptr;
  const velk::Json blocks = velk::Json::array({{{"type", "text"}, {"text", output(3000)}},
                                               {{"type", "image_url"}, {"image_url", {{"url", "data:x"}}}}});
  auto block_result = llm::tool(blocks, "b", "screenshot");
  set_messages({block_result, result(300), llm::tool(blocks, "b2", "screenshot")});
  // Every text result passes a negative threshold; the block results must still stay.
  velk::run(sieve_with(-1, -1).process(ctx));
  EXPECT_EQ((*ctx->messages)[0]->content, blocks);
  EXPECT_EQ((*ctx->messages)[2]->content, blocks);
  EXPECT_TRUE(replaced(1));
  EXPECT_EQ(file_count(), 1u);
}

TEST_F(SieveTest, TextBlockListsAreEvictedAsTheirText) {
  ctx->llm = nullptr;
  const velk::Json big = velk::Json::array({{{"type", "text"}, {"text", output(1500, 'a')}},
                                            {{"type", "text"}, {"text", "é " + output(1500, 'b')}}});
  const std::string big_text = content_to_text(big);
  const velk::Json small = velk::Json::array({{{"type", "text"}, {"text", output(600, 's')}}});
  const std::int64_t big_tokens = tokens()->text_tokens(big_text);
  const std::int64_t small_tokens = tokens()->text_tokens(content_to_text(small));
  ASSERT_GT(big_tokens, 3000);
  ASSERT_LT(small_tokens, 1000);
  *ctx->messages = {llm::human("q"), llm::tool(big, "b", "mcp_fetch"), llm::tool(small, "s", "mcp_fetch")};
  const auto message = (*ctx->messages)[1];

  velk::run(sieve_with(1000, 100000).process(ctx));
  // The list gives way to one preview text; the file holds the list's text form.
  ASSERT_TRUE(message->content_is_text());
  const std::string path = saved_path(message->text());
  ASSERT_FALSE(path.empty()) << message->text();
  EXPECT_EQ(velk::testing::read_file(path), big_text);
  // Measured by that text: the small list stays below the threshold and the savings are the big one's.
  EXPECT_EQ((*ctx->messages)[2]->content, small);
  EXPECT_EQ(ctx->tokens_saved, big_tokens - after(big_text, "mcp_fetch"));
  EXPECT_EQ(file_count(), 1u);

  // The second pass counts a trailing list by its text too: one eviction brings the turn within budget.
  const std::int64_t small_after = after(content_to_text(small), "mcp_fetch");
  ASSERT_LT(small_after, small_tokens);
  *ctx->messages = {llm::ai("calls"), llm::tool(small, "s1", "mcp_fetch"), llm::tool(small, "s2", "mcp_fetch")};
  velk::run(sieve_with(100000, small_tokens + small_after).process(ctx));
  EXPECT_TRUE((*ctx->messages)[1]->content_is_text());
  EXPECT_EQ((*ctx->messages)[2]->content, small);
  EXPECT_EQ(file_count(), 2u);
}

TEST_F(SieveTest, FirstPassReplacementsCountWithTheirPreviewsInTheSecondPass) {
  ctx->llm = nullptr;
  set_messages({llm::ai("calls"), result(2000), result(100, "small", 's')});
  velk::run(sieve_with(1500, 500).process(ctx));
  EXPECT_TRUE(replaced(1));
  EXPECT_FALSE(replaced(2));
  EXPECT_EQ(file_count(), 1u);
}

TEST_F(SieveTest, TokensSavedHoldAtTheLimit) {
  ctx->llm = nullptr;
  set_messages({result(3000)});
  ctx->tokens_saved = std::numeric_limits<std::int64_t>::max() - 5;
  velk::run(sieve_with(1000, 100000).process(ctx));
  EXPECT_TRUE(replaced(0));
  EXPECT_EQ(ctx->tokens_saved, std::numeric_limits<std::int64_t>::max());
}

TEST_F(SieveTest, CachePreservationLeavesEverythingAlone) {
  set_messages({result(3000)});
  ctx->is_resume = true;
  ctx->tokens_saved = 7;
  SieveProcessor sieve = sieve_with(10, 10, {"search"});
  EXPECT_TRUE(velk::run(sieve.should_process(ctx)));  // the gate does not look
  velk::run(sieve.process(ctx));
  EXPECT_FALSE(replaced(0));
  EXPECT_EQ(ctx->tokens_saved, 7);
  EXPECT_TRUE(ctx->operations.empty());
  EXPECT_EQ(logs.texts(), std::vector<std::string>{
                              " [Filter] Skipped for Prompt Cache preservation (is_resume=True, "
                              "hitl_session_active=None)"});

  logs.clear();
  ctx->is_resume = false;
  ctx->merged_context = {{"hitl_session_active", "yes"}};
  velk::run(sieve.process(ctx));
  EXPECT_EQ(logs.texts(LogLevel::info), std::vector<std::string>{
                                            " [Filter] Skipped for Prompt Cache preservation (is_resume=False, "
                                            "hitl_session_active=yes)"});
  EXPECT_FALSE(replaced(0));
}

TEST_F(SieveTest, WithoutAnyModelItWarnsAndStillEvicts) {
  ctx->llm = nullptr;
  set_messages({result(3000)});
  velk::run(sieve_with(1000, 100000).process(ctx));
  EXPECT_EQ(logs.count(" [Filter] LLM unavailable, structural filtering only", LogLevel::warning), 1u);
  EXPECT_TRUE(replaced(0));

  // Nothing to do: no summary line, and 0 added.
  logs.clear();
  set_messages({llm::human("hi")});
  ctx->tokens_saved = 0;
  ctx->llm = model;
  velk::run(sieve_with(1000, 0).process(ctx));
  EXPECT_TRUE(logs.records().empty()) << velk::testing::describe(logs);
  EXPECT_EQ(ctx->tokens_saved, 0);
}

TEST_F(SieveTest, PersisterErrorReachesTheCallerAndLeavesTotalsAlone) {
  velk::testing::write_file(workspace_ + "/tool_outputs", "in the way");
  set_messages({result(100, "memory"), result(3000)});
  ctx->tokens_saved = 5;
  EXPECT_THROW(velk::run(sieve_with(1000, 100000, {"memory"}).process(ctx)), velk::OSError);
  EXPECT_FALSE(replaced(1));
  EXPECT_EQ(ctx->tokens_saved, 5);
  EXPECT_TRUE(ctx->operations.empty());
}

TEST_F(SieveTest, ALinkedToolOutputsFolderIsNeverWrittenThrough) {
  // tool_outputs is a link to a folder outside the workspace: in either pass
  // nothing is written there, every result stays whole, and each refusal is
  // a warning naming the link; the run itself goes on.
  const std::string outside = velk::testing::make_temp_dir("velk-sieve-outside");
  const std::string link = (fs::absolute(workspace_) / "tool_outputs").lexically_normal().string();
  fs::create_directory_symlink(outside, link);
  struct Case {
    std::string pass;
    std::int64_t per_result;
    std::int64_t aggregate;
  };
  const Case cases[] = {{"each result", 1000, 100000}, {"the latest turn", 100000, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pass);
    logs.clear();
    set_messages({result(3000), result(2500, "fetch", 'f')});
    ctx->tokens_saved = 5;
    velk::run(sieve_with(c.per_result, c.aggregate).process(ctx));
    EXPECT_FALSE(replaced(0));
    EXPECT_FALSE(replaced(1));
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(ctx->tokens_saved, 5);
    for (const std::string tool : {"search", "fetch"}) {
      EXPECT_EQ(logs.count(" [Filter] output not saved for tool=" + tool +
                               ", result kept whole: [Errno 40] Too many levels of symbolic links: '" + link + "'",
                           LogLevel::warning),
                1u)
          << velk::testing::describe(logs);
    }
  }

  // The workspace itself may be a link: the file lies in the folder it leads
  // to, under the path the sieve was given.
  fs::remove(link);
  const std::string linked_workspace = outside + "/workspace-link";
  fs::create_directory_symlink(workspace_, linked_workspace);
  set_messages({result(3000)});
  velk::run(SieveProcessor({.context_config = std::make_shared<const infra::ContextConfig>(
                                infra::ContextConfig{.tool_result_evict_threshold = 1000}),
                            .workspace_dir = linked_workspace})
                .process(ctx));
  ASSERT_TRUE(replaced(0));
  const std::string path = saved_path((*ctx->messages)[0]->text());
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(linked_workspace) / "tool_outputs");
  EXPECT_EQ(file_count(), 1u);
  EXPECT_EQ(velk::testing::read_file(path), original_texts_[0]);
  fs::remove_all(outside);
}

TEST_F(SieveTest, AnErrorMidRunKeepsEarlierReplacementsAndLeavesTotalsAlone) {
  // The second preview's model call is cancelled: the filter strategy lets
  // cancellation through, and so does the sieve.
  model->reply_with([this](const llm::MessageList&) {
    model->fail_next(boost::system::system_error(boost::asio::error::operation_aborted));
    return std::string("A log.");
  });
  set_messages({result(3000, "memory"), result(3000, "a", 'a'), result(3000, "b", 'b')});
  ctx->tokens_saved = 5;
  EXPECT_THROW(velk::run(sieve_with(1000, 100000, {"memory"}).process(ctx)), boost::system::system_error);
  EXPECT_TRUE(replaced(1));
  EXPECT_FALSE(replaced(2));
  EXPECT_EQ(file_count(), 1u);  // b's preview failed before its output was persisted
  EXPECT_EQ(ctx->tokens_saved, 5);
  EXPECT_TRUE(ctx->operations.empty());
}

TEST_F(SieveTest, ProcessWideWorkspaceAndEstimatorServeWhenNoneArePassed) {
  // The process-wide settings, put back at the end.
  struct ProcessWide {
    explicit ProcessWide(const std::string& dir) : saved(infra::get_workspace_dir()) { infra::set_workspace_dir(dir); }
    ~ProcessWide() { infra::set_workspace_dir(saved); }
    fs::path saved;
    velk::testing::ScopedTokenEstimator estimator{tokens()};
  };
  const auto sieve_for = [](std::int64_t per_result) {
    return SieveProcessor({.context_config = std::make_shared<const infra::ContextConfig>(
                               infra::ContextConfig{.tool_result_evict_threshold = per_result})});
  };
  const std::string host_dir = velk::testing::make_temp_dir("velk-sieve-host");
  ctx->llm = nullptr;
  std::string path;
  {
    ProcessWide host(host_dir);
    // Nothing passed: the host's estimator (1500 tokens; the reference one
    // would count 3750) and the host's folder.
    auto bare = std::make_shared<ProcessorContext>();
    *bare->messages = {result(1500)};
    EXPECT_FALSE(velk::run(sieve_for(2000).should_process(bare)));
    velk::run(sieve_for(1000).process(bare));
    path = saved_path((*bare->messages)[0]->text());
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(host_dir) / "tool_outputs");
    EXPECT_EQ(bare->tokens_saved, 1500 - estimate_after(output(1500), "search", host_dir));

    // Passed ones win: the sieve's own folder, and the context's estimator,
    // by which this result is small.
    set_messages({result(1500)});
    ctx->services.token_estimator = std::make_shared<const velk::testing::CharTokenEstimator>(100);
    EXPECT_FALSE(velk::run(sieve_with(1000, 100000).should_process(ctx)));
    ctx->services.token_estimator = tokens();
    velk::run(sieve_with(1000, 100000).process(ctx));
    EXPECT_EQ(fs::path(saved_path((*ctx->messages)[0]->text())).parent_path(), fs::path(workspace_) / "tool_outputs");
  }
  EXPECT_EQ(file_count(), 1u);
  EXPECT_EQ(velk::testing::read_file(path), output(1500));
  fs::remove_all(host_dir);
}

}  // namespace
