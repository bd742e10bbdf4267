/*
 * Exercises the processor that chooses which messages of a conversation receive a cache_control
 * entry and puts that entry on copies of them. Candidate indexes are gathered from the message
 * list and the context's metadata, passed to a replaceable validator, sorted, and then marked,
 * after which a summary is logged and a snapshot is left pending. The tests check these stages one
 * at a time through the underscore methods and then together through process(). The validator and
 * the pending snapshot are process-wide state, so tests that touch them share a fixture that
 * resets both. Token estimates come from message names, which lets expected totals and percentages
 * be worked out by hand.
 */
#include "velk_agent_harness/agent/context_management/pipeline/processors/cache_breakpoint_marker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fakes/log_capture.hpp"
#include "fakes/token_estimator.hpp"
#include "velk/async.hpp"
#include "velk/errors.hpp"
#include "velk/py.hpp"
#include "velk_agent_harness/agent/context_management/infra/cache_metrics_collector.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/engine.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/processors/cache_breakpoint_validator.hpp"
#include "velk_agent_harness/utils/token_estimation.hpp"

namespace {

using velk::Json;
using velk::LogLevel;
using velk::llm::MessageList;
using velk::testing::LogCapture;
using namespace velk_agent_harness::agent::context_management;
using namespace velk_agent_harness::agent::context_management::pipeline;
using processors::ExplicitCacheProcessor;
using Indexes = std::vector<std::int64_t>;

// A message costs the number written in its name (1 when it has none), so
// tests choose the estimates.
class NamedTokens : public velk_agent_harness::utils::token_estimation::TokenEstimator {
 public:
  std::int64_t message_tokens(const velk::llm::BaseMessage& m) const override {
    // std::stoll throws on a name that does not start with a number, so a message counted by this
    // estimator needs a numeric name or none.
    return m.name.empty() ? 1 : std::stoll(m.name);
  }
};

// Messages by kind: "system", "human", "ai", "ai+N" (N tool calls), "tool".
MessageList conversation(const std::vector<std::string>& kinds) {
  MessageList out;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const std::string& k = kinds[i];
    // The text carries the index, so no two messages of a conversation have the same content, and
    // a mix-up of positions shows when contents are compared.
    const std::string text = "m" + std::to_string(i);
    if (k == "system") {
      out.push_back(velk::llm::system(text));
    } else if (k == "human") {
      out.push_back(velk::llm::human(text));
    } else if (k == "tool") {
      out.push_back(velk::llm::tool(text, "c"));
    } else {
      // Every kind not matched above ends here, so a misspelt kind silently becomes an assistant
      // message. For "ai+2", substr(3) is "2" and two calls are added; plain "ai" keeps the empty
      // array.
      Json calls = Json::array();
      if (k.rfind("ai+", 0) == 0)
        for (int c = 0; c < std::stoi(k.substr(3)); ++c) calls.push_back({{"name", "t"}, {"args", Json::object()}});
      out.push_back(velk::llm::ai(text, calls));
    }
  }
  return out;
}

// Fills the list a new context already owns instead of replacing its pointer. The list holds
// pointers, so a test that passes a copy of its own list still shares the message objects with the
// context and can check them afterwards.
ContextPtr context_of(MessageList messages) {
  auto ctx = std::make_shared<ProcessorContext>();
  *ctx->messages = std::move(messages);
  return ctx;
}

// Shared by the tests that install a validator or run process(). Both leave something behind in
// process-wide state that would otherwise leak into the next test.
class ExplicitCache : public ::testing::Test {
 protected:
  void TearDown() override {
    // The recording validator captures the fixture's `this`. Left installed, it would write into a
    // destroyed fixture the next time any test calculated breakpoints.
    processors::reset_breakpoint_validator();
    infra::reset_pending_explicit_cache_snapshot();
  }

  // A context whose estimates come from NamedTokens.
  ContextPtr named_context_of(MessageList messages) const {
    auto ctx = context_of(std::move(messages));
    ctx->services.token_estimator = named;
    return ctx;
  }

  // Installs a validator that records what it was given and answers `answer`
  // (or the candidates themselves).
  void record_candidates(std::optional<Indexes> answer = std::nullopt) {
    // With no answer given, the candidates come back unchanged. A given answer is returned without
    // being compared with the candidates, which lets tests feed in unsorted, repeated or
    // out-of-range indexes.
    processors::set_breakpoint_validator(
        [this, answer](const Indexes& candidates, const MessageList&, int gap, int max) {
          seen.push_back(candidates);
          seen_gap = gap;
          seen_max = max;
          return answer ? *answer : candidates;
        });
  }

  const std::shared_ptr<const NamedTokens> named = std::make_shared<const NamedTokens>();
  // Gains one entry per validator call, so an empty vector proves that the validator was never
  // reached, while seen_gap and seen_max keep the latest call's values alone.
  std::vector<Indexes> seen;
  int seen_gap = 0;
  int seen_max = 0;
};

TEST(ExplicitCacheSettings, RangesAreCheckedInOrder) {
  // The arguments are interval, gap and maximum. This line takes the upper limit of all three and
  // the next line the lower limit, so the bad values in the table below sit just outside an
  // accepted range, apart from the rows with -1 and -3.
  EXPECT_NO_THROW(ExplicitCacheProcessor(19, 10, 4));
  EXPECT_NO_THROW(ExplicitCacheProcessor(1, 1, 1));
  const ExplicitCacheProcessor defaults;
  EXPECT_EQ(defaults.safe_block_interval, 15);
  EXPECT_EQ(defaults.min_message_gap, 6);
  EXPECT_EQ(defaults.max_breakpoints, 4);
  // Settings left out of the braces keep their defaults, so naming one does not disturb the
  // others.
  const ExplicitCacheProcessor named({.max_breakpoints = 2});
  EXPECT_EQ(named.safe_block_interval, 15);
  EXPECT_EQ(named.max_breakpoints, 2);

  struct Case {
    int interval, gap, max;
    std::string message;
  };
  // The last row breaks all three limits at once and still expects the interval's message, which
  // pins the interval check as the first one.
  const Case cases[] = {
      {0, 6, 4, "safe_block_interval 必须是 1-19 之间的整数（基于 20-block lookback window 限制），当前值: 0"},
      {20, 6, 4, "safe_block_interval 必须是 1-19 之间的整数（基于 20-block lookback window 限制），当前值: 20"},
      {15, 0, 4, "min_message_gap 必须是 1-10 之间的整数，当前值: 0"},
      {15, 11, 4, "min_message_gap 必须是 1-10 之间的整数，当前值: 11"},
      {15, 6, 0, "max_breakpoints 必须是 1-4 之间的整数（Anthropic/阿里云限制），当前值: 0"},
      {15, 6, 5, "max_breakpoints 必须是 1-4 之间的整数（Anthropic/阿里云限制），当前值: 5"},
      {15, 6, -1, "max_breakpoints 必须是 1-4 之间的整数（Anthropic/阿里云限制），当前值: -1"},
      // only the first bad setting is reported
      {-3, 99, 9, "safe_block_interval 必须是 1-19 之间的整数（基于 20-block lookback window 限制），当前值: -3"},
  };
  for (const Case& c : cases) {
    try {
      ExplicitCacheProcessor p(c.interval, c.gap, c.max);
      ADD_FAILURE() << "accepted " << c.interval << " " << c.gap << " " << c.max;
    } catch (const velk::ValueError& e) {
      // The whole text is compared, including the offending value at its end. An exception of
      // another type is not caught here and fails the test.
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(ExplicitCacheGate, OnlyFamiliesThatNeedMarkers) {
  ExplicitCacheProcessor p;
  EXPECT_EQ(p.name(), "explicit_cache");
  struct Case {
    Json model;
    bool wanted;
  };
  // Case is ignored, and a provider prefix such as "openai/" does not hide a qwen model behind it.
  // Merely containing a family name is not enough, as "my-claude-" shows, and values that are not
  // strings are turned down without an error.
  const Case cases[] = {
      {"Claude-3-5-Sonnet", true}, {"claude-sonnet-4", true}, {"qwen-max", true},
      {"dashscope/qwen-plus", true}, {"openai/qwen2.5", true}, {"anthropic/claude-x", true},
      {"ANTHROPIC/x", true},       {"openai/gpt-4o", false},  {"deepseek-chat", false},
      {"bedrock/anthropic.claude", false}, {"my-claude-", false}, {"", false},
      {nullptr, false},            {42, false},               {Json::array({"claude-x"}), false},
  };
  for (const Case& c : cases) {
    auto ctx = std::make_shared<ProcessorContext>();
    ctx->metadata.set("model_name", c.model);
    EXPECT_EQ(velk::run(p.should_process(ctx)), c.wanted) << c.model.dump();
  }
  // A context with no model_name at all must also be turned down, not just one with an unusable
  // value.
  EXPECT_FALSE(velk::run(p.should_process(std::make_shared<ProcessorContext>())));
}

TEST_F(ExplicitCache, CandidatesFollowBlocksAssistantsAndTheBoundary) {
  struct Case {
    std::vector<std::string> kinds;
    int interval, gap;
    // May be a number, text or a boolean, since metadata is loosely typed and a wrong type has to
    // be ignored.
    Json boundary;  // null: absent
    Indexes candidates;
  };
  const std::vector<std::string> mixed = {"system", "human", "ai", "human", "ai+2",
                                          "tool",   "tool",  "human", "ai", "human"};
  // In the first row 0 is the system message, 4 and 8 are assistants, 6 is the boundary and 9 is
  // the last message. The boundary lies 2 after candidate 4, so a gap of 2 admits it, while the
  // second row's gap of 3 drops it.
  const Case cases[] = {
      {mixed, 3, 2, 6, {0, 4, 8, 6, 9}},
      {mixed, 3, 3, 6, {0, 4, 8, 9}},
      // no system message; searches that find nothing keep the count growing
      {{"human", "ai", "human", "tool", "tool", "tool", "tool", "human"}, 3, 6, nullptr, {1, 7}},
      // the forward search may pick the last message, which is then not added twice
      {{"system", "human", "tool", "tool", "ai"}, 2, 6, nullptr, {0, 4}},
      // a boundary on the last message, or given as text, adds nothing
      {mixed, 3, 2, 9, {0, 4, 8, 9}},
      {mixed, 3, 2, "6", {0, 4, 8, 9}},
      {mixed, 3, 2, true, {0, 4, 8, 9}},
      // a boundary with no candidate before it is added whatever the gap
      {{"human", "ai", "human", "human"}, 15, 10, 1, {1, 3}},
      // a negative boundary has nothing before it and reaches the validator
      {{"human", "ai", "human"}, 15, 6, -4, {-4, 2}},
      // a boundary already present is not added twice
      {mixed, 3, 2, 4, {0, 4, 8, 9}},
  };
  for (const Case& c : cases) {
    // Cleared for each case, because the check below expects exactly one validator call.
    seen.clear();
    record_candidates();
    ExplicitCacheProcessor p(c.interval, c.gap, 4);
    auto ctx = context_of(conversation(c.kinds));
    if (!c.boundary.is_null()) ctx->metadata.set("last_compress_boundary_index", c.boundary);
    p._calculate_breakpoints(*ctx);
    ASSERT_EQ(seen.size(), 1u);
    // The order matters here: the validator receives candidates in the order they were gathered,
    // so the boundary 6 follows 8. Sorting is applied to the validator's answer, which the next
    // test checks.
    EXPECT_EQ(seen[0], c.candidates) << c.boundary.dump() << " interval " << c.interval;
    EXPECT_EQ(seen_gap, c.gap);
    EXPECT_EQ(seen_max, 4);
  }
}

TEST_F(ExplicitCache, StrategyLineAndSortedResult) {
  // Deliberately out of order, so the ascending result below can only come from sorting done after
  // the validator has answered.
  record_candidates(Indexes{9, 0, 6, 4});
  ExplicitCacheProcessor p(3, 2, 4);
  auto ctx = context_of(conversation({"system", "human", "ai", "human", "ai+2", "tool", "tool", "human", "ai", "human"}));
  ctx->metadata.set("last_compress_boundary_index", 6);
  LogCapture logs;
  EXPECT_EQ(p._calculate_breakpoints(*ctx), (Indexes{0, 4, 6, 9}));
  // Of the four kept indexes, 0 is the system message, 6 the boundary and 9 the last message. That
  // leaves 4 as the single one counted as block protection.
  EXPECT_EQ(logs.texts(LogLevel::info),
            std::vector<std::string>{" [ExplicitCache] 断点策略 | System: #0 | 20-block保护: 1 个 | 压缩边界: #6 | 最后消息: #9"})
      << velk::testing::describe(logs);

  // No system message, and a boundary at 0 shows as N/A.
  record_candidates(Indexes{3, 0});
  auto plain = context_of(conversation({"human", "ai", "human", "human"}));
  plain->metadata.set("last_compress_boundary_index", 0);
  logs.clear();
  // Index 0 is the boundary and 3 the last message, so nothing is left to count as block
  // protection. Zero is a valid index, yet as a boundary it is displayed like a missing one.
  EXPECT_EQ(ExplicitCacheProcessor()._calculate_breakpoints(*plain), (Indexes{0, 3}));
  EXPECT_EQ(logs.texts(LogLevel::info),
            std::vector<std::string>{" [ExplicitCache] 断点策略 | System: #N/A | 20-block保护: 0 个 | 压缩边界: #N/A | 最后消息: #3"});
}

TEST_F(ExplicitCache, ShortCutsSkipTheValidator) {
  record_candidates();
  ExplicitCacheProcessor p;
  LogCapture logs;

  auto empty = context_of({});
  EXPECT_TRUE(p._calculate_breakpoints(*empty).empty());
  EXPECT_TRUE(logs.contains(" [ExplicitCache] 消息列表为空，跳过断点计算", LogLevel::warning));

  auto resumed = context_of(conversation({"system", "human", "ai", "tool", "human"}));
  resumed->is_resume = true;
  // A resumed run marks the last message alone, even though this conversation has a system message
  // that would otherwise be a candidate.
  EXPECT_EQ(p._calculate_breakpoints(*resumed), Indexes{4});
  EXPECT_TRUE(logs.contains(" [ExplicitCache] Resume mode: only last message #4 (human)", LogLevel::info));

  auto single = context_of(conversation({"ai"}));
  EXPECT_EQ(p._calculate_breakpoints(*single), Indexes{0});
  EXPECT_TRUE(logs.contains(" [ExplicitCache] 单条消息，直接设置断点: #0 (ai)", LogLevel::info));

  // Both short cuts apply to this context now. The expected log line is the resume one, so the
  // resume check has to come before the single-message check.
  single->is_resume = true;
  logs.clear();
  EXPECT_EQ(p._calculate_breakpoints(*single), Indexes{0});
  EXPECT_TRUE(logs.contains("Resume mode: only last message #0 (ai)", LogLevel::info));
  // Covers all the calls above: none of the short cuts may consult the validator.
  EXPECT_TRUE(seen.empty());
}

TEST_F(ExplicitCache, ValidatorFailureFallsBackToTheLastMessage) {
  auto ctx = context_of(conversation({"system", "human", "ai", "human"}));
  ExplicitCacheProcessor p;
  LogCapture logs;

  // Whatever the validator throws is logged with its type and text, and the calculation returns
  // the last index instead of letting the exception out.
  processors::set_breakpoint_validator(
      [](const Indexes&, const MessageList&, int, int) -> Indexes { throw velk::RuntimeError("boom"); });
  EXPECT_EQ(p._calculate_breakpoints(*ctx), Indexes{3});
  EXPECT_EQ(logs.texts(LogLevel::error),
            std::vector<std::string>{" [ExplicitCache] 断点计算失败: RuntimeError: boom，使用降级策略（仅缓存最后一条消息）"});

  // A validator that cannot be looked up at all.
  processors::set_breakpoint_validator(nullptr);
  // Installing nullptr is different from resetting: it leaves no validator to call and is reported
  // as an ImportError, whereas the reset further down brings the default one back.
  logs.clear();
  EXPECT_EQ(p._calculate_breakpoints(*ctx), Indexes{3});
  ASSERT_EQ(logs.texts(LogLevel::error).size(), 1u);
  EXPECT_TRUE(velk::py::startswith(logs.texts(LogLevel::error)[0], " [ExplicitCache] 断点计算失败: ImportError: "));

  // A message missing from the list during the walk also falls back.
  processors::reset_breakpoint_validator();
  // The gap is made at index 1, so message 3, which the fallback names, is still there.
  auto broken = context_of(conversation({"system", "human", "ai", "human"}));
  (*broken->messages)[1] = nullptr;
  logs.clear();
  EXPECT_EQ(p._calculate_breakpoints(*broken), Indexes{3});
  EXPECT_EQ(logs.texts(LogLevel::error).size(), 1u);
}

TEST(ExplicitCacheSearch, NearestAssistant) {
  // Fifteen human messages with assistants at 9 and 13 alone, so each expected result below is one
  // of those two or -1 for nothing found.
  std::vector<std::string> kinds(15, "human");
  kinds[9] = "ai";
  kinds[13] = "ai";
  const MessageList messages = conversation(kinds);
  // forward wins over a nearer earlier assistant
  EXPECT_EQ(ExplicitCacheProcessor::_find_nearest_assistant(messages, 10), 13);
  // From 8 the assistant at 9 is one step ahead. From 10 the one at 13 is three steps ahead and is
  // preferred to 9, which is one step behind.
  EXPECT_EQ(ExplicitCacheProcessor::_find_nearest_assistant(messages, 8), 9);
  EXPECT_EQ(ExplicitCacheProcessor::_find_nearest_assistant(messages, 10, 9), 13);
  // Nothing lies ahead of 14, so the search turns back and finds 13.
  EXPECT_EQ(ExplicitCacheProcessor::_find_nearest_assistant(messages, 14), 13);
  // min_pos itself is never given
  EXPECT_EQ(ExplicitCacheProcessor::_find_nearest_assistant(messages, 14, 13), -1);
  // The assistant at 9 is four positions ahead of 5 and is not found, although 13 was found three
  // ahead of 10: the forward search has a limited reach.
  EXPECT_EQ(ExplicitCacheProcessor::_find_nearest_assistant(messages, 5, -1), -1);
  // With two system messages the first one counts, wherever it stands in the list.
  EXPECT_EQ(ExplicitCacheProcessor::_find_system_message_index(conversation({"human", "system", "system"})), 1);
  EXPECT_EQ(ExplicitCacheProcessor::_find_system_message_index(conversation({"human"})), -1);
  // A message counts as one block plus one for each tool call, so three calls make 4. Null in
  // place of the call list counts as no calls.
  EXPECT_EQ(ExplicitCacheProcessor::_estimate_content_blocks(*velk::llm::ai("x", nullptr)), 1);
  EXPECT_EQ(ExplicitCacheProcessor::_estimate_content_blocks(*conversation({"ai+3"})[0]), 4);
  EXPECT_EQ(ExplicitCacheProcessor::_estimate_content_blocks(*velk::llm::tool("x", "c")), 1);
}

TEST(ExplicitCacheMarker, LifetimeFollowsRetentionThenEndpointThenModel) {
  struct Case {
    Json retention, base_url, model;  // a discarded value means absent
    bool one_hour;
  };
  // A discarded value stands for absence because null is itself a case: a null base_url stops the
  // fallback to the model, while an absent one allows it.
  const Json absent = Json::value_t::discarded;
  // Retention decides first when it is usable: "long" wins on an unknown proxy and "none" loses on
  // an eligible host, though it still yields a plain marker. The number 5 is ignored. A base_url
  // that is present then settles the matter, except that an empty string passes the decision on to
  // the model, which needs the "anthropic/" prefix.
  const Case cases[] = {
      {"long", "https://my-proxy.example/v1", absent, true},
      {"none", "https://api.anthropic.com", "anthropic/claude", false},
      {"LONG", "https://api.anthropic.com", absent, true},
      {"short", "https://proxy.example", absent, false},
      {5, absent, "anthropic/claude", true},
      {absent, "https://API.ANTHROPIC.COM/v1", absent, true},
      {absent, "https://us-east5-aiplatform.googleapis.com/v1/projects/p", absent, true},
      // a proxy that only mentions the host in its path or query is not eligible
      {absent, "https://my-proxy.example/api.anthropic.com/v1", "anthropic/claude", false},
      {absent, "https://my-proxy.example/?upstream=aiplatform.googleapis.com", absent, false},
      {absent, "https://api.anthropic.com@evil.example/", absent, false},
      {absent, "api.anthropic.com", "anthropic/claude", false},
      {absent, Json::array({"https://api.anthropic.com"}), absent, false},
      {absent, nullptr, "anthropic/claude", false},
      {absent, "", "Anthropic/claude", true},
      {absent, absent, "ANTHROPIC/claude", true},
      {absent, absent, "claude-sonnet-4", false},
      {absent, absent, absent, false},
  };
  ExplicitCacheProcessor p;
  for (const Case& c : cases) {
    ProcessorContext ctx;
    if (!c.retention.is_discarded()) ctx.metadata.set("cache_retention", c.retention);
    if (!c.base_url.is_discarded()) ctx.metadata.set("base_url", c.base_url);
    if (!c.model.is_discarded()) ctx.metadata.set("model_name", c.model);
    const Json value = p._resolve_cache_control_value(ctx);
    const std::string expected = c.one_hour ? R"({"type":"ephemeral","ttl":"1h"})" : R"({"type":"ephemeral"})";
    // Comparing the dumped text pins the order of the keys as well as their values: type comes
    // before ttl.
    EXPECT_EQ(value.dump(), expected) << ctx.metadata.data_to_json().dump();
  }
}

TEST(ExplicitCacheMarker, EligibleEndpointsByHostOnly) {
  struct Case {
    std::string url;
    bool eligible;
  };
  const Case cases[] = {
      {"https://api.anthropic.com", true},
      {"https://api.anthropic.com:443/v1/messages", true},
      {"http://user:pw@API.Anthropic.com/", true},
      {"https://europe-west1-aiplatform.googleapis.com/v1", true},
      {"https://aiplatform.googleapis.com", true},
      {"https://proxy.example/api.anthropic.com", false},
      {"https://proxy.example/v1#api.anthropic.com", false},
      {"https://api.anthropic.com.attacker.example/", true},  // the host contains the name
      {"https://anthropic.com", false},
      {"api.anthropic.com", false},
      {"//api.anthropic.com/v1", false},
      {"https://", false},
      {"https://api.anthropic.com /v1", false},
      {"None", false},
      {"", false},
      // Bytes no URL may hold: a scheme followed by one of them trips the URL parser's own assertion.
      {"http:\x80", false},
      {"a:\xa1", false},
      {"a:<", false},
      {"https:\x01", false},
      {"https://api.anthropic.com/\xc3\xa9", false},
      {"http: ", false},
      // So does a scheme followed by one delimiter and nothing else.
      {"http:?", false},
      {"http:#", false},
      {"http:[", false},
      {"a:?", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ExplicitCacheProcessor::_is_long_ttl_eligible_endpoint(c.url), c.eligible) << c.url;
}

TEST(ExplicitCacheMarker, InjectionMarksCopiesOnly) {
  ExplicitCacheProcessor p;
  ProcessorContext ctx;
  ctx.metadata.set("base_url", "https://api.anthropic.com");
  auto messages = std::make_shared<MessageList>(conversation({"system", "human", "ai", "tool"}));
  const Json earlier = {{"type", "ephemeral"}, {"old", true}};
  (*messages)[1]->additional_kwargs["cache_control"] = earlier;
  (*messages)[2]->additional_kwargs["cache_control"] = earlier;
  // Copies the pointers and not the messages, so the comparisons below test identity: an equal
  // pointer means the message was not copied.
  const MessageList originals = *messages;

  // No breakpoints: the very same list, uncopied.
  EXPECT_EQ(p._inject_cache_control(messages, {}, ctx), messages);

  LogCapture logs;
  // In a list of four, -1 and 4 are out of range and must be skipped, while 2 appears twice.
  auto marked = p._inject_cache_control(messages, {-1, 0, 2, 2, 4}, ctx);
  ASSERT_NE(marked, messages);
  ASSERT_EQ(marked->size(), 4u);
  const Json one_hour = {{"type", "ephemeral"}, {"ttl", "1h"}};
  for (std::size_t i = 0; i < 4; ++i) {
    // Only the marked messages are copies; the others are the caller's own.
    if (i == 0 || i == 2) {
      EXPECT_NE((*marked)[i], originals[i]) << i;
    } else {
      EXPECT_EQ((*marked)[i], originals[i]) << i;
    }
    EXPECT_EQ((*marked)[i]->content, originals[i]->content);
    EXPECT_EQ((*marked)[i]->type(), originals[i]->type());
  }
  // The context's base_url is an eligible host, hence the one-hour form.
  EXPECT_EQ((*marked)[0]->additional_kwargs["cache_control"], one_hour);
  EXPECT_EQ((*marked)[1]->additional_kwargs["cache_control"], earlier);  // unmarked message keeps its entry
  EXPECT_EQ((*marked)[2]->additional_kwargs["cache_control"], one_hour);  // marked copy has it replaced
  EXPECT_FALSE((*marked)[3]->additional_kwargs.contains("cache_control"));
  // The caller's messages are untouched.
  EXPECT_FALSE(originals[0]->additional_kwargs.contains("cache_control"));
  EXPECT_EQ(originals[2]->additional_kwargs["cache_control"], earlier);
  EXPECT_EQ(*messages, originals);
  // Each marked copy owns its marker.
  (*marked)[0]->additional_kwargs["cache_control"]["ttl"] = "5m";
  EXPECT_EQ((*marked)[2]->additional_kwargs["cache_control"], one_hour);
  // The repeated index 2 is handled twice here, giving three lines for two marked messages.
  // Repeats are removed earlier, in process(), which is why a test of process() further down
  // expects a single line.
  EXPECT_EQ(logs.texts(LogLevel::debug), (std::vector<std::string>{" 在消息 #0 (system) 注入 cache_control",
                                                                    " 在消息 #2 (ai) 注入 cache_control",
                                                                    " 在消息 #2 (ai) 注入 cache_control"}));
}

TEST_F(ExplicitCache, ProcessMarksSummarisesAndStoresASnapshot) {
  // Fixes the breakpoints, so this test depends on marking and reporting and not on how candidates
  // are chosen.
  record_candidates(Indexes{0, 1});
  MessageList messages = conversation({"system", "human", "ai"});
  for (auto& m : messages) m->name = "1000";
  auto ctx = named_context_of(messages);
  ctx->metadata.set("turn_count", 3);
  ctx->metadata.set("compression_count", 2);
  ctx->metadata.set("model_name", "claude-sonnet-4");
  // Keeps the old list alive, so the test can show that process() gave the context a new list and
  // left this one as it was.
  const auto before = ctx->messages;

  LogCapture logs;
  EXPECT_EQ(velk::run(ExplicitCacheProcessor().process(ctx)), ctx);

  ASSERT_NE(ctx->messages, before);
  ASSERT_EQ(ctx->messages->size(), 3u);
  EXPECT_EQ(*before, messages);
  for (const auto& m : messages) EXPECT_FALSE(m->additional_kwargs.contains("cache_control"));
  const Json plain_marker = {{"type", "ephemeral"}};
  EXPECT_EQ((*ctx->messages)[0]->additional_kwargs["cache_control"], plain_marker);
  EXPECT_EQ((*ctx->messages)[1]->additional_kwargs["cache_control"], plain_marker);
  EXPECT_FALSE((*ctx->messages)[2]->additional_kwargs.contains("cache_control"));
  // Three messages of 1000 make 3000, and the prefix through index 1 is 2000. The rate of 66.67%
  // is cut to 66, not rounded.
  EXPECT_TRUE(logs.contains(
      " [ExplicitCache] Breakpoints: 2 at [0, 1] | Messages: 3 | Turns: 3 | Total: ~3000 tokens | Expected Cache: 66%",
      LogLevel::warning))
      << velk::testing::describe(logs);
  EXPECT_EQ(infra::get_pending_explicit_cache_snapshot(),
            (infra::PendingExplicitCacheSnapshot{.turn_count = 3,
                                                 .breakpoint_count = 2,
                                                 .message_count = 3,
                                                 .total_estimated_tokens = 3000,
                                                 .expected_cacheable_tokens = 2000,
                                                 .compression_count = 2}));
  // Marking removes nothing from the conversation, so it must not be reported as an operation or
  // as tokens saved.
  EXPECT_TRUE(ctx->operations.empty());
  EXPECT_EQ(ctx->tokens_saved, 0);
}

TEST_F(ExplicitCache, ExpectedHitRate) {
  struct Case {
    Json turn_count;
    std::vector<std::string> tokens;
    Indexes breakpoints;
    std::string rate;
    std::int64_t snapshot_turns;
  };
  // In the first row 29/100 times 100 is 28.999999999999996 in double arithmetic, and truncation
  // gives 28. A rate above zero needs at least two turns, and text or a boolean as turn_count
  // reads as 0. The last row has a total of zero, which must give 0% without a division by zero.
  const Case cases[] = {
      {2, {"29", "71"}, {0}, "Expected Cache: 28%", 2},  // 29/100 as Python computes it
      {1, {"29", "71"}, {0}, "Expected Cache: 0%", 1},
      {Json(Json::value_t::discarded), {"29", "71"}, {0}, "Expected Cache: 0%", 0},
      {"5", {"29", "71"}, {0}, "Expected Cache: 0%", 0},
      {true, {"29", "71"}, {0}, "Expected Cache: 0%", 0},
      {4, {"29", "71"}, {1}, "Expected Cache: 100%", 4},
      {4, {"0", "0"}, {1}, "Expected Cache: 0%", 4},
  };
  for (const Case& c : cases) {
    record_candidates(c.breakpoints);
    MessageList messages = conversation({"human", "ai"});
    for (std::size_t i = 0; i < messages.size(); ++i) messages[i]->name = c.tokens[i];
    auto ctx = named_context_of(messages);
    if (!c.turn_count.is_discarded()) ctx->metadata.set("turn_count", c.turn_count);
    // Text in place of a number, so the snapshot is expected to record 0 compressions.
    ctx->metadata.set("compression_count", "5");
    LogCapture logs;
    velk::run(ExplicitCacheProcessor().process(ctx));
    EXPECT_TRUE(logs.contains(c.rate, LogLevel::warning)) << c.turn_count.dump() << velk::testing::describe(logs);
    // Taking the snapshot also clears it, so a case that failed to store one cannot pass on its
    // predecessor's.
    auto snapshot = infra::take_pending_explicit_cache_snapshot();
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->turn_count, c.snapshot_turns);
    EXPECT_EQ(snapshot->compression_count, 0);
  }
}

TEST_F(ExplicitCache, OnlyMarkedBreakpointsAreCounted) {
  MessageList messages = conversation({"system", "human", "ai"});
  for (auto& m : messages) m->name = "10";

  // A validator that hands back indexes outside the list and repeats one.
  record_candidates(Indexes{-1, 1, 7, 1});
  auto ctx = named_context_of(messages);
  ctx->metadata.set("turn_count", 2);
  LogCapture logs;
  velk::run(ExplicitCacheProcessor().process(ctx));
  EXPECT_TRUE(logs.contains(" [ExplicitCache] Breakpoints: 1 at [1] | Messages: 3 | Turns: 2 | Total: ~30 tokens"
                            " | Expected Cache: 66%",
                            LogLevel::warning))
      << velk::testing::describe(logs);
  // Taken and not merely read, so that the last check of this test can show the second pass stored
  // nothing.
  auto snapshot = infra::take_pending_explicit_cache_snapshot();
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->breakpoint_count, 1);
  EXPECT_EQ(snapshot->expected_cacheable_tokens, 20);
  EXPECT_EQ(logs.count("注入 cache_control", LogLevel::debug), 1u);

  // Nothing inside the list: nothing to mark, no snapshot, the list kept.
  record_candidates(Indexes{-3, 3});
  // The same message objects can be used again because the first pass marked copies.
  auto none = named_context_of(messages);
  const auto list = none->messages;
  logs.clear();
  velk::run(ExplicitCacheProcessor().process(none));
  EXPECT_EQ(none->messages, list);
  EXPECT_TRUE(logs.contains(" [ExplicitCache] 无需设置断点", LogLevel::warning));
  EXPECT_FALSE(infra::get_pending_explicit_cache_snapshot().has_value());
}

TEST_F(ExplicitCache, EmptyListAndFallbackPasses) {
  LogCapture logs;
  auto empty = context_of({});
  const auto list = empty->messages;
  velk::run(ExplicitCacheProcessor().process(empty));
  EXPECT_EQ(empty->messages, list);
  // The calculation gives the first warning and process() the second, after it receives no
  // breakpoints.
  EXPECT_EQ(logs.texts(LogLevel::warning), (std::vector<std::string>{" [ExplicitCache] 消息列表为空，跳过断点计算",
                                                                      " [ExplicitCache] 无需设置断点"}));
  EXPECT_FALSE(infra::get_pending_explicit_cache_snapshot().has_value());

  // A failed calculation still marks the last message.
  processors::set_breakpoint_validator(
      [](const Indexes&, const MessageList&, int, int) -> Indexes { throw velk::ValueError("bad"); });
  // The fallback index 3 is the last message, so the cacheable prefix is the whole conversation
  // and the rate is 100% whichever estimator counts.
  auto ctx = context_of(conversation({"system", "human", "ai", "human"}));
  ctx->metadata.set("turn_count", 5);
  logs.clear();
  velk::run(ExplicitCacheProcessor().process(ctx));
  EXPECT_TRUE((*ctx->messages)[3]->additional_kwargs.contains("cache_control"));
  EXPECT_EQ(std::count_if(ctx->messages->begin(), ctx->messages->end(),
                          [](const auto& m) { return m->additional_kwargs.contains("cache_control"); }),
            1);
  EXPECT_TRUE(logs.contains("Breakpoints: 1 at [3] | Messages: 4 | Turns: 5", LogLevel::warning));
  EXPECT_TRUE(logs.contains("Expected Cache: 100%", LogLevel::warning));
  EXPECT_EQ(infra::get_pending_explicit_cache_snapshot()->breakpoint_count, 1);
}

TEST_F(ExplicitCache, ExpectedCacheableTokensAreThePrefixThroughTheLastBreakpoint) {
  MessageList messages = conversation({"system", "human", "ai"});
  messages[0]->name = "100";
  messages[1]->name = "20";
  messages[2]->name = "3";
  ExplicitCacheProcessor p;
  const auto expected = [&](const MessageList& list, const Indexes& breakpoints) {
    return p._calculate_expected_cacheable_tokens(list, breakpoints, named.get());
  };
  EXPECT_EQ(expected(messages, {}), 0);
  EXPECT_EQ(expected({}, {0}), 0);
  EXPECT_EQ(expected(messages, {0}), 100);
  EXPECT_EQ(expected(messages, {0, 1}), 120);
  // An index past the end is held to the list, giving 100 + 20 + 3. A negative one selects nothing
  // and gives 0.
  EXPECT_EQ(expected(messages, {9}), 123);
  EXPECT_EQ(expected(messages, {-1}), 0);
  // Without an estimator the process-wide (reference) one counts: 4 + 1 (text) + 1 (name) a message.
  EXPECT_EQ(p._calculate_expected_cacheable_tokens(messages, {1}), 12);
}

TEST_F(ExplicitCache, TheContextsEstimatorCountsElseTheProcessWideOne) {
  // Message 0 is a cacheable prefix by its name (1024 tokens), and no other
  // rule keeps it (its gap from the start is 1 < 6): the estimator alone
  // decides whether the reference validator keeps it. The last message is
  // kept by its gap (7) either way.
  MessageList messages = conversation({"system", "human", "ai", "human", "ai", "human", "ai"});
  messages[0]->name = "1024";
  // Not `name = "1"`: GCC 12 at -O3 reports a false overlap there (-Wrestrict).
  for (std::size_t i = 1; i < messages.size(); ++i) messages[i]->name.assign(1, '1');
  ExplicitCacheProcessor p;
  LogCapture logs;
  // Clears the log before each pass, so a line left by an earlier pass cannot satisfy a later
  // check.
  const auto run_on = [&](ContextPtr ctx) {
    ctx->metadata.set("turn_count", 2);
    logs.clear();
    velk::run(p.process(ctx));
  };
  // 1024 for message 0 and 1 for each of the other six make 1030. The text stops before the
  // expected rate because the log check accepts part of a line.
  const std::string counted_by_name =
      " [ExplicitCache] Breakpoints: 2 at [0, 6] | Messages: 7 | Turns: 2 | Total: ~1030 tokens";

  // The context's estimator counts, for the totals and for the validator.
  run_on(named_context_of(messages));
  EXPECT_TRUE(logs.contains(counted_by_name, LogLevel::warning)) << velk::testing::describe(logs);
  EXPECT_EQ(infra::take_pending_explicit_cache_snapshot()->total_estimated_tokens, 1030);
  // The process-wide one (the reference estimator here) when the context has none.
  run_on(context_of(messages));
  EXPECT_TRUE(logs.contains(" [ExplicitCache] Breakpoints: 1 at [6]", LogLevel::warning))
      << velk::testing::describe(logs);
  {
    velk::testing::ScopedTokenEstimator process_wide(std::make_shared<NamedTokens>());
    // This context carries no estimator, so the process-wide one has to supply both the total of
    // 1030 and the count that keeps message 0.
    run_on(context_of(messages));
    EXPECT_TRUE(logs.contains(counted_by_name, LogLevel::warning)) << velk::testing::describe(logs);
  }
  // A replaced validator is used as installed, whatever the context carries.
  record_candidates(Indexes{2});
  run_on(named_context_of(messages));
  EXPECT_TRUE(logs.contains(" [ExplicitCache] Breakpoints: 1 at [2]", LogLevel::warning))
      << velk::testing::describe(logs);
}

TEST(ExplicitCachePipeline, TidyRunsBeforeTheMarkers) {
  std::vector<std::string> names;
  for (const auto& p : build_default_processors()) names.emplace_back(p->name());
  auto tidy = std::find(names.begin(), names.end(), "normalize");
  auto marker = std::find(names.begin(), names.end(), "explicit_cache");
  ASSERT_NE(tidy, names.end());
  ASSERT_NE(marker, names.end());
  // The iterators point into one vector, so comparing them compares positions in the pipeline. The
  // marker's totals and snapshot describe the list as it stands at that moment, and a later change
  // to the messages would make them wrong.
  EXPECT_LT(tidy, marker);
  // Every processor that reduces the context runs before the markers are placed.
  for (const char* reducer : {"filter", "cache_ttl_prune", "pre_compact"}) {
    auto it = std::find(names.begin(), names.end(), reducer);
    // A reducer missing from the default pipeline is passed over, whereas the tidy step and the
    // marker must both be present.
    if (it != names.end()) {
      EXPECT_LT(it, marker) << reducer;
    }
  }
}

}  // namespace
