/*
 * Tests the processor that shortens old tool results once the provider's prompt cache has probably
 * expired. Its gate weighs expiry, how full the context is and how many tokens could be pruned,
 * against thresholds that past losses can raise. Its pass then walks the open tool results from
 * the oldest on, archives or soft-trims them until the ratio falls, and records the outcome in the
 * task metrics and the cache break detector. The fixtures build on one another: a base with a
 * manual clock and an estimator of one token a character, then others that add metrics, scripted
 * offloads or whole passes. With that estimator, token counts in the tests are sums of text
 * lengths.
 */
#include "velk_agent_harness/agent/context_management/pipeline/processors/expired_cache_trim_processor.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "fakes/chat_model.hpp"
#include "fakes/clock.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/subprocess.hpp"
#include "velk/async.hpp"
#include "velk/crypto.hpp"
#include "velk/errors.hpp"
#include "velk/py.hpp"
#include "velk_agent_harness/agent/context_management/infra/cache_break_detector.hpp"
#include "velk_agent_harness/agent/context_management/infra/workspace_offload.hpp"
#include "velk_agent_harness/utils/token_estimation.hpp"

namespace {

using namespace velk_agent_harness::agent::context_management::pipeline::processors;
namespace infra = velk_agent_harness::agent::context_management::infra;
namespace pl = velk_agent_harness::agent::context_management::pipeline;
namespace te = velk_agent_harness::utils::token_estimation;
namespace llm = velk::llm;
using velk::Json;
using velk::llm::MessageList;

// One token per character of content; a message costs its content only.
class ContentTokens : public te::TokenEstimator {
 public:
  std::int64_t text_tokens(std::string_view text) const override {
    return static_cast<std::int64_t>(velk::py::len(text));
  }
  // Roles, tool names and call ids cost nothing here, unlike in the processor's own fast estimate,
  // so a list's total can be added up from its texts.
  std::int64_t message_tokens(const llm::BaseMessage& m) const override { return content_tokens(m.content); }
};

// Trim tests hand the processor its services instead of changing the
// process-wide ones: contexts carry the estimator (one token per character)
// and a manual clock; processors built with make() get the fixture's task
// metrics registry and cache break detector.
class TrimTest : public ::testing::Test {
 protected:
  // The processor holds its configuration as shared and const, so a test that edits its own copy
  // later has to build a new processor for the change to count.
  static std::shared_ptr<const CacheTtlPruneConfig> config(CacheTtlPruneConfig c) {
    return std::make_shared<const CacheTtlPruneConfig>(std::move(c));
  }

  // Fills in only the services that the options leave empty, so a test can still pass its own.
  // Processors built directly, without this function, fall back to the process-wide services.
  ExpiredCacheTrimProcessor make(ExpiredCacheTrimProcessor::Options options) const {
    if (!options.task_metrics) options.task_metrics = registry;
    if (!options.cache_break_detector) options.cache_break_detector = detector;
    return ExpiredCacheTrimProcessor(std::move(options));
  }

  // The default chat id is the one that the derived fixtures start metrics for; a context with
  // another id, or none, finds no metrics in this registry.
  pl::ContextPtr context(MessageList messages, std::string chat_id = "chat") const {
    auto ctx = std::make_shared<pl::ProcessorContext>();
    *ctx->messages = std::move(messages);
    ctx->chat_id = std::move(chat_id);
    ctx->services.token_estimator = tokens;
    ctx->services.clock = clock;
    return ctx;
  }

  const std::shared_ptr<const ContentTokens> tokens = std::make_shared<const ContentTokens>();
  // Starts at 10000 so that tests can write a last activity as an offset, for instance 10000 - 301
  // for a cache idle one second beyond a limit of 300.
  const std::shared_ptr<velk::testing::ManualClock> clock = std::make_shared<velk::testing::ManualClock>(10'000.0);
  const std::shared_ptr<infra::TaskMetricsRegistry> registry = std::make_shared<infra::TaskMetricsRegistry>();
  // Shares the manual clock with the contexts, so one advance ages both the detector's last call
  // and the metadata's timestamp. It has to be declared after the clock that its initialiser
  // reads.
  const std::shared_ptr<infra::CacheBreakDetector> detector = std::make_shared<infra::CacheBreakDetector>(clock);
};

std::string text_of(std::size_t n, char c = 'x') { return std::string(n, c); }

// Moves the file at `path` aside and leaves a link to it in its place.
void swap_for_link(const std::string& path) {
  // The content stays readable through the link, so only a check of the path itself can tell that
  // it is no longer a plain file.
  std::filesystem::rename(path, path + ".aside");
  std::filesystem::create_symlink(path + ".aside", path);
}

// ------------------------------------------------------------ the class --

TEST_F(TrimTest, ConstructorKeepsTheSharedDefaultsThemselves) {
  ExpiredCacheTrimProcessor p;
  EXPECT_EQ(p.name(), "cache_ttl_prune");
  // Raw pointers are compared, so an equal copy of the default configuration would fail here: the
  // processor must share the one object.
  EXPECT_EQ(p.config().get(), infra::DEFAULT_CACHE_TTL_PRUNE_CONFIG.get());
  EXPECT_EQ(p.protection_config().get(), infra::TOOL_PROTECTION_CONFIG.get());
  EXPECT_EQ(p.max_context_tokens(), 128000);
  EXPECT_FALSE(p.on_prune_offload());
  EXPECT_EQ(p.archive_summary_service(), nullptr);
  EXPECT_EQ(p.task_metrics(), nullptr);          // the process-wide registry at each use
  EXPECT_EQ(p.cache_break_detector(), nullptr);  // the process-wide detector at each use
  EXPECT_TRUE(p.offload_cache_keys().empty());

  auto c = config({.ttl_seconds = 1});
  auto protection = std::make_shared<const infra::ToolProtectionConfig>();
  ExpiredCacheTrimProcessor given(c, protection, 0);
  EXPECT_EQ(given.config(), c);
  EXPECT_EQ(given.protection_config(), protection);
  EXPECT_EQ(given.max_context_tokens(), 0);  // taken as is
  EXPECT_EQ(given.name(), "cache_ttl_prune");
  // The options form and the positional form both take the window unchecked; zero and negative
  // values are dealt with where the ratio is computed.
  ExpiredCacheTrimProcessor by_options({.max_context_tokens = -5});
  EXPECT_EQ(by_options.max_context_tokens(), -5);
  EXPECT_EQ(by_options.config().get(), infra::DEFAULT_CACHE_TTL_PRUNE_CONFIG.get());
  const auto with_services = make({});
  EXPECT_EQ(with_services.task_metrics(), registry);
  EXPECT_EQ(with_services.cache_break_detector(), detector);
}

// ------------------------------------------------------------ estimates --

TEST_F(TrimTest, FastEstimatesAboveTheGuard) {
  // No estimator passed: the process-wide one, the reference estimator (ceil(ascii / 4)).
  ExpiredCacheTrimProcessor p(config({.large_payload_fast_guard_chars = 2}));
  struct Case {
    std::string text;
    std::int64_t tokens;
  };
  // Above the guard: max(1, int(len / 3.5)).
  for (const Case& c : {Case{"abc", 1}, Case{text_of(7), 2}, Case{text_of(10), 2}, Case{text_of(35), 10}}) {
    // With the guard at 2, lengths 3, 7, 10 and 35 are all above it. Divided by 3.5 and cut to
    // whole numbers they give 0, 2, 2 and 10, and the first is raised to 1 so that text above the
    // guard costs at least one token.
    EXPECT_TRUE(p._is_large_payload(Json(c.text)));
    EXPECT_EQ(p._estimate_content_tokens_for_pruning(Json(c.text)), c.tokens) << c.text.size();
  }
  // At the guard, and any list of blocks, the host estimator counts.
  EXPECT_FALSE(p._is_large_payload(Json("ab")));
  // The list holds 400 characters, far above the guard of 2, but the fast path looks at plain text
  // only.
  const Json blocks = Json::array({Json{{"type", "text"}, {"text", text_of(400)}}});
  EXPECT_FALSE(p._is_large_payload(blocks));
  EXPECT_EQ(p._estimate_content_tokens_for_pruning(blocks), te::estimate_content_tokens(blocks));
  // The guard counts characters, not bytes.
  ExpiredCacheTrimProcessor guard3(config({.large_payload_fast_guard_chars = 3}));
  // Three characters in six bytes: measured in bytes this would be above the guard of 3.
  EXPECT_FALSE(guard3._is_large_payload(Json("äöü")));
  EXPECT_TRUE(guard3._is_large_payload(Json("äöüx")));

  ExpiredCacheTrimProcessor off(config({.large_payload_fast_guard_chars = 0}));
  EXPECT_FALSE(off._is_large_payload(Json(text_of(100000))));
  // A guard of 0 turns the fast path off instead of sending all text through it, so the reference
  // estimator counts: 100 / 4 = 25.
  EXPECT_EQ(off._estimate_content_tokens_for_pruning(Json(text_of(100))), 25);
  // A passed estimator wins below the guard and changes nothing above it.
  EXPECT_EQ(off._estimate_content_tokens_for_pruning(Json(text_of(100)), tokens.get()), 100);
  // The passed estimator would give 35. Above the guard its answer isn't used, so the cost of
  // large text depends on its length alone.
  EXPECT_EQ(p._estimate_content_tokens_for_pruning(Json(text_of(35)), tokens.get()), 10);
}

TEST_F(TrimTest, FastMessageEstimate) {
  ExpiredCacheTrimProcessor p(config({.large_payload_fast_guard_chars = 100}));
  const auto estimate = [&](const llm::BaseMessage& m) {
    return p._estimate_message_tokens_for_pruning(m, tokens.get());
  };
  // 700 characters: 200 + 4 + name "read_file" (9 characters: 2).
  EXPECT_EQ(estimate(llm::ToolMessage(Json(text_of(700)), "", "read_file")), 206);
  EXPECT_EQ(estimate(llm::ToolMessage(Json(text_of(700)), "c1", "read_file")), 207);
  EXPECT_EQ(estimate(llm::ToolMessage(Json(text_of(700)), "", "")), 204);
  EXPECT_EQ(estimate(llm::HumanMessage(Json(text_of(700)))), 204);
  // Below the guard the estimator decides.
  EXPECT_EQ(estimate(llm::ToolMessage(Json(text_of(50)), "c1", "read_file")), 50);

  MessageList list{llm::human(text_of(700)), llm::ai(text_of(10))};
  // Each message takes its own path: 204 from the fast one and 10 from the estimator.
  EXPECT_EQ(p._estimate_messages_tokens_for_pruning(list, tokens.get()), 214);
  EXPECT_EQ(p._estimate_messages_tokens_for_pruning({}, tokens.get()), 0);
}

TEST_F(TrimTest, BytesForTheBudget) {
  ExpiredCacheTrimProcessor p(config({.large_payload_fast_guard_chars = 999}));
  std::string ascii = text_of(1000);
  // 1000 characters in 1001 bytes. Above the guard, text that isn't pure ASCII is charged four
  // bytes a character, the most UTF-8 can need, which gives 4000; pure ASCII is charged its 1000.
  // At a guard of 1000 the text is not above it, so the real 1001 is used.
  std::string mixed = text_of(999) + "é";
  EXPECT_EQ(p._estimate_content_bytes_for_budget(ascii), 1000);
  EXPECT_EQ(p._estimate_content_bytes_for_budget(mixed), 4000);
  ExpiredCacheTrimProcessor exact(config({.large_payload_fast_guard_chars = 1000}));
  EXPECT_EQ(exact._estimate_content_bytes_for_budget(ascii), 1000);
  EXPECT_EQ(exact._estimate_content_bytes_for_budget(mixed), 1001);
}

TEST_F(TrimTest, ContextRatioAndEmergency) {
  // 300 + 600 = 900 tokens. In a window of 1000 that is 0.9, and being exactly at the emergency
  // ratio is enough; in a window of 500 it is 1.8, as the ratio isn't capped.
  MessageList messages{llm::human(text_of(300)), llm::tool(text_of(600), "c", "t")};
  ExpiredCacheTrimProcessor p(config({.emergency_prune_ratio = 0.9, .large_payload_fast_guard_chars = 0}), nullptr,
                              1000);
  EXPECT_DOUBLE_EQ(p._estimate_context_ratio(messages, tokens.get()), 0.9);
  EXPECT_TRUE(p._is_emergency_prune(*context(messages)));

  ExpiredCacheTrimProcessor small(config({.emergency_prune_ratio = 0.9, .large_payload_fast_guard_chars = 0}),
                                  nullptr, 500);
  EXPECT_DOUBLE_EQ(small._estimate_context_ratio(messages, tokens.get()), 1.8);  // may exceed 1

  // A window of 0 can't be divided by, so the ratio is given as 0.0 and the emergency doesn't
  // arise, though its threshold is only 0.1.
  ExpiredCacheTrimProcessor no_window(config({.emergency_prune_ratio = 0.1}), nullptr, 0);
  EXPECT_EQ(no_window._estimate_context_ratio(messages, tokens.get()), 0.0);
  EXPECT_FALSE(no_window._is_emergency_prune(*context(messages)));

  // An emergency ratio of 0 switches the emergency off. Taken as a plain threshold it would hold
  // for every context, and here the window of 1 makes the real ratio huge.
  ExpiredCacheTrimProcessor off(config({.emergency_prune_ratio = 0.0}), nullptr, 1);
  EXPECT_FALSE(off._is_emergency_prune(*context(messages)));
}

// ------------------------------------------------------------- expiry --

TEST_F(TrimTest, UsageFeedbackVerdict) {
  // The verdict has three values: false for a cache still in use, true for one that has gone cold,
  // and none when the figures settle nothing and the next source must decide. Hot needs no minimum
  // of evidence, as the first case shows with one call and 10 input tokens. Cold does: one call,
  // or 3999 input tokens, is too little, while two calls with 4000 are enough at a rate of 0.1.
  ExpiredCacheTrimProcessor p;
  struct Case {
    CacheUsageFeedback feedback;
    std::optional<bool> verdict;
  };
  const Case cases[] = {
      // Hot: cached tokens and a rate at or above 0.35, stable or not.
      {{.calls = 1, .input_tokens = 10, .cached_tokens = 5, .cache_hit_rate = 0.35}, false},
      // No cached tokens is never hot.
      {{.calls = 3, .input_tokens = 5000, .cached_tokens = 0, .cache_hit_rate = 0.9}, std::nullopt},
      {{.calls = 3, .input_tokens = 5000, .cached_tokens = 0, .cache_hit_rate = 0.0}, true},
      // Exactly at the cold rate settles nothing.
      {{.calls = 2, .input_tokens = 4000, .cached_tokens = 480, .cache_hit_rate = 0.12}, std::nullopt},
      {{.calls = 2, .input_tokens = 4000, .cached_tokens = 400, .cache_hit_rate = 0.1}, true},
      // Too little evidence.
      {{.calls = 1, .input_tokens = 9000, .cached_tokens = 0, .cache_hit_rate = 0.0}, std::nullopt},
      {{.calls = 5, .input_tokens = 3999, .cached_tokens = 0, .cache_hit_rate = 0.0}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(p._cache_feedback_expired(c.feedback), c.verdict) << c.feedback.cache_hit_rate;
  EXPECT_EQ(p._cache_feedback_expired(std::nullopt), std::nullopt);
}

// Three sources are asked in turn: usage feedback, the break detector, then the last activity in
// the metadata. Each step below changes one source while the later ones would give the other
// answer, so the result shows which one decided.
TEST_F(TrimTest, ExpirySourcesInOrder) {
  const auto p = make({.config = config({.ttl_seconds = 300})});
  auto ctx = context({});

  EXPECT_FALSE(p._is_cache_expired(*ctx));  // nothing known
  ctx->metadata.set("last_activity_time", 10'000.0 - 301);
  EXPECT_TRUE(p._is_cache_expired(*ctx));
  // The idle time must exceed the limit: 300 seconds against 300 isn't expired yet, and 301 above
  // is.
  ctx->metadata.set("last_activity_time", 10'000 - 300);  // integer epoch, exactly the TTL
  EXPECT_FALSE(p._is_cache_expired(*ctx));
  // Text, a boolean and null aren't taken as times, and 20000 lies ahead of the clock, so the idle
  // time would be negative. Each counts as not known to be expired.
  for (const Json& odd : {Json("9000"), Json(true), Json(nullptr), Json(20'000.0)}) {
    ctx->metadata.set("last_activity_time", odd);
    EXPECT_FALSE(p._is_cache_expired(*ctx)) << odd.dump();
  }

  // A detector that knows the idle time decides, whatever the metadata says.
  ctx->metadata.set("last_activity_time", 0.0);
  EXPECT_TRUE(p._is_cache_expired(*ctx));  // knows of no call: metadata decides
  // From here the detector knows an idle time, first 0, then 300, then 301. The metadata's time of
  // 0 would mean expired throughout, so the false at 300 can come only from the detector.
  detector->record_call();
  clock->advance(300);
  EXPECT_FALSE(p._is_cache_expired(*ctx));
  clock->advance(1);
  EXPECT_TRUE(p._is_cache_expired(*ctx));

  // Feedback that settles it comes first.
  ctx->metadata.set("cache_usage_feedback", Json{{"calls", 3}, {"input_tokens", 9000}, {"cached_tokens", 5000}});
  EXPECT_FALSE(p._is_cache_expired(*ctx));
  ctx->metadata.set("cache_usage_feedback", Json{{"calls", 3}, {"input_tokens", 9000}, {"cached_tokens", 0}});
  // Sets the detector's idle time back to 0, so the expired verdict that follows can come only
  // from the feedback with no cached tokens. It also makes the detector's own answer false for the
  // last check, where the feedback can't be read.
  detector->record_call();
  EXPECT_TRUE(p._is_cache_expired(*ctx));
  ctx->metadata.set("cache_usage_feedback", "unreadable");
  EXPECT_FALSE(p._is_cache_expired(*ctx));  // the detector again
}

// ------------------------------------------------------ decision to run --

struct DecisionFixture {
  // tool(50) human(50) ai(1) tool(500, "read") ai(1) tool(300, "keep") ai(100): 1002 tokens.
  static MessageList conversation() {
    return {llm::tool(text_of(50), "c0", "early"), llm::human(text_of(50)), llm::ai("a"),
            llm::tool(text_of(500), "c1", "read"), llm::ai("b"), llm::tool(text_of(300), "c2", "keep"),
            llm::ai(text_of(100))};
  }
};

TEST_F(TrimTest, DecisionToRun) {
  const MessageList conversation = DecisionFixture::conversation();
  // An activity time of 1 against a clock at 10000 leaves 9999 idle seconds, far beyond the limit
  // of 300, so expiry doesn't decide the cases that use this.
  auto expired = [&] {
    auto ctx = context(conversation);
    ctx->metadata.set("last_activity_time", 1.0);
    return ctx;
  };
  // The emergency and the fast guard are switched off, which leaves expiry, ratio and minimum as
  // the only tests and makes the token counts exact. Cases copy this record and change one field.
  CacheTtlPruneConfig base{.ttl_seconds = 300,
                           .emergency_prune_ratio = 0.0,
                           .soft_trim_ratio = 0.5,
                           .hard_clear_ratio = 0.8,
                           .min_prunable_tokens = 800,
                           .keep_last_assistant_turns = 1,
                           .large_payload_fast_guard_chars = 0};
  auto decide = [&](const CacheTtlPruneConfig& c, pl::ContextPtr ctx, std::int64_t window = 2000,
                    std::shared_ptr<const infra::ToolProtectionConfig> protection = nullptr) {
    auto p = make({.config = config(c), .protection_config = std::move(protection), .max_context_tokens = window});
    return velk::run(p.should_process(ctx));
  };

  // Prunable: the two tool results between the human message and the last AI message (800).
  EXPECT_TRUE(decide(base, expired()));
  auto more = base;
  // One more than the 500 + 300 tokens open to pruning. The first result, 50 tokens, stands before
  // the human message and isn't counted; with it there would be 850, enough for this minimum.
  more.min_prunable_tokens = 801;
  EXPECT_FALSE(decide(more, expired()));
  // The ratio exactly at the soft-trim ratio goes on; just above it stops.
  EXPECT_TRUE(decide(base, expired(), 2004));
  EXPECT_FALSE(decide(base, expired(), 2005));
  // Not expired.
  EXPECT_FALSE(decide(base, context(conversation)));
  // A protected tool, or one looked up as "unknown", counts nothing.
  auto keep = std::make_shared<const infra::ToolProtectionConfig>(
      infra::ToolProtectionConfig{.protected_tools = {"keep"}});
  // With "keep" protected only the 500 tokens of "read" are left, below the minimum of 800.
  EXPECT_FALSE(decide(base, expired(), 2000, keep));
  auto unknown = std::make_shared<const infra::ToolProtectionConfig>(
      infra::ToolProtectionConfig{.protected_tools = {"unknown"}});
  // The second result loses its name and is looked up as "unknown", which this protection covers,
  // so 500 tokens remain. The named conversation under the same protection still passes below.
  auto nameless = expired();
  (*nameless->messages)[5] = llm::tool(text_of(300), "c2", "");
  EXPECT_FALSE(decide(base, nameless, 2000, unknown));
  EXPECT_TRUE(decide(base, expired(), 2000, unknown));
  // More protected turns shrink the range: only the tool before "b" is left (500).
  auto two_turns = base;
  // The AI messages stand at 2, 4 and 6. Keeping two of them moves the cutoff from 6 to 4, so the
  // result at 5 is now kept and only the one at 3 can go.
  two_turns.keep_last_assistant_turns = 2;
  EXPECT_FALSE(decide(two_turns, expired()));
  two_turns.min_prunable_tokens = 500;
  EXPECT_TRUE(decide(two_turns, expired()));
  // No human message: nothing is prunable.
  auto headless = expired();
  headless->messages->erase(headless->messages->begin() + 1);
  EXPECT_FALSE(decide(base, headless));
  auto zero = base;
  // Without the human message 952 tokens are left, 952 / 2000 = 0.476, so the soft-trim ratio has
  // to come down to 0.4 as well. With a minimum of 0, having nothing to prune is enough for the
  // gate; whether there is a range to work on is left to the pass.
  zero.min_prunable_tokens = 0;
  zero.soft_trim_ratio = 0.4;
  EXPECT_TRUE(decide(zero, headless));
}

TEST_F(TrimTest, CachePreservationAndEmergency) {
  const MessageList conversation = DecisionFixture::conversation();
  int preservation_calls = 0;
  CacheTtlPruneConfig c{.emergency_prune_ratio = 0.5,
                        .soft_trim_ratio = 0.3,
                        .min_prunable_tokens = 100,
                        .keep_last_assistant_turns = 1,
                        .large_payload_fast_guard_chars = 0};
  auto hot = context(conversation);
  // 5000 of 9000 tokens came from the cache, so feedback calls it hot. This context therefore has
  // two reasons against pruning, the feedback and the preservation rule, and the emergency has to
  // override both.
  hot->metadata.set("cache_usage_feedback", Json{{"calls", 3}, {"input_tokens", 9000}, {"cached_tokens", 5000}});
  hot->services.cache_preservation_rule = [&](const pl::ProcessorContext&) {
    ++preservation_calls;
    return true;
  };

  // Context at 1002 / 2000 = 0.501: an emergency overrides preservation and a hot cache.
  auto emergency = make({.config = config(c), .max_context_tokens = 2000});
  EXPECT_TRUE(velk::run(emergency.should_process(hot)));
  // The rule is asked once in each gate, in an emergency too, so a rule with side effects sees
  // every one of these decisions.
  EXPECT_EQ(preservation_calls, 1);
  // Below the emergency ratio the cache is preserved.
  auto calm = make({.config = config(c), .max_context_tokens = 4000});
  EXPECT_FALSE(velk::run(calm.should_process(hot)));
  EXPECT_EQ(preservation_calls, 2);
  // Without preservation a hot cache still says no.
  hot->services.cache_preservation_rule = [](const pl::ProcessorContext&) { return false; };
  EXPECT_FALSE(velk::run(calm.should_process(hot)));
  // An emergency still needs the ratio and the minimum.
  hot->services.cache_preservation_rule = [](const pl::ProcessorContext&) { return true; };
  // Above the 0.501 that the context reaches, so the gate refuses although the emergency ratio of
  // 0.5 is met. The earlier processors keep their own copies of the configuration; only the one
  // built next sees this value.
  c.soft_trim_ratio = 0.6;
  auto high_bar = make({.config = config(c), .max_context_tokens = 2000});
  EXPECT_FALSE(velk::run(high_bar.should_process(hot)));
}

// ------------------------------------------------------ policy and backoff --

class BackoffTest : public TrimTest {
 protected:
  void SetUp() override {
    TrimTest::SetUp();
    // Holds the same metrics object that the registry gives the processor for "chat", so events
    // pushed here are its evidence for the next policy.
    metrics = registry->start("chat");
  }

  void prune(double at, std::int64_t tokens_saved, std::string type = "cache_ttl_prune") {
    infra::CompressionEvent e;
    e.compression_type = std::move(type);
    e.tokens_saved = tokens_saved;
    e.timestamp = at;
    metrics->compression_events.push_back(e);
  }
  // The default reason is the one that the backoff counts as a refetch; another reason puts an
  // event in the list that the ratio must ignore.
  void refetch(double at, std::int64_t tokens, std::string reason = "archive_reference_read") {
    metrics->refetch_events.push_back({at, std::move(reason), tokens});
  }
  void restore(double at, std::int64_t tokens) { metrics->archive_restore_result_events.push_back({at, tokens}); }

  // The window depends on the configuration and the metrics alone, so a throwaway processor is
  // enough, and two calls on the same events may differ only through their settings.
  detail::BackoffWindow window(CacheTtlPruneConfig c) { return ExpiredCacheTrimProcessor(config(c))._backoff_window(*metrics); }

  // The first argument limits how many recent prunes are judged, the second is how many are needed
  // before they are judged at all, and the third is how many clean ones end a backoff already in
  // force. The three ratios are halves and a fifth so that the tests can hit them exactly.
  static CacheTtlPruneConfig roi(std::int64_t window, std::int64_t min_samples, std::int64_t recovery) {
    return {.roi_backoff_window_size = window,
            .roi_backoff_min_samples = min_samples,
            .roi_backoff_recovery_samples = recovery,
            .roi_refetch_ratio_backoff = 0.5,
            .roi_restore_cost_ratio_backoff = 0.5,
            .roi_restore_roi_ratio_backoff = 0.2};
  }

  std::shared_ptr<infra::TaskMetrics> metrics;
};

TEST_F(BackoffTest, PolicyWithoutChatOrMetricsIsTheConfiguredOne) {
  const CacheTtlPruneConfig c{.soft_trim_ratio = 0.3, .hard_clear_ratio = 0.6, .min_prunable_tokens = 70};
  const auto p = make({.config = config(c)});
  const EffectivePrunePolicy configured{.soft_trim_ratio = 0.3, .hard_clear_ratio = 0.6, .min_prunable_tokens = 70};
  prune(1, 10);
  // The flag belongs to the metrics of "chat". Neither context leads to them, one having no chat
  // id and the other an id without metrics, so the configured thresholds come back unchanged.
  metrics->pruning_backoff_applied = true;  // would back off under hysteresis
  EXPECT_EQ(p._effective_policy(*context({}, "")), configured);
  EXPECT_EQ(p._effective_policy(*context({}, "other-chat")), configured);
}

TEST_F(BackoffTest, SamplesAreRecentCacheTtlPrunesThatSavedTokens) {
  EXPECT_EQ(window(roi(5, 1, 1)), detail::BackoffWindow{});
  // Three events that must not count: another compression type, a prune that saved nothing and one
  // that made the context larger. Dividing by their savings would make no sense, so the window
  // stays empty.
  prune(1, 100, "compress");
  prune(2, 0);
  prune(3, -5);
  EXPECT_EQ(window(roi(5, 1, 1)), detail::BackoffWindow{});
  prune(4, 100);
  prune(5, 100);
  EXPECT_EQ(window(roi(5, 1, 1)).sample_count, 2);
  // A window size below 1 judges the most recent prune alone.
  EXPECT_EQ(window(roi(0, 1, 1)).sample_count, 1);
  EXPECT_EQ(window(roi(-3, 1, 1)).sample_count, 1);
}

TEST_F(BackoffTest, TooFewSamplesAndHysteresis) {
  prune(1, 100);
  prune(2, 100);
  // Two samples are fewer than the three required, so nothing is judged: the count is reported,
  // with no reasons and no recovery samples.
  EXPECT_EQ(window(roi(10, 3, 5)), (detail::BackoffWindow{.sample_count = 2}));
  // Marks a backoff as already in force from an earlier pass. From now on the same two samples
  // give a reason, because 2 of 5 recovery samples aren't enough to end it.
  metrics->pruning_backoff_applied = true;
  EXPECT_EQ(window(roi(10, 3, 5)),
            (detail::BackoffWindow{.reasons = {"recovery_hysteresis"}, .sample_count = 2, .recovery_sample_count = 2}));
  // Enough clean samples release it; a recovery setting of 1 or less never holds it.
  EXPECT_EQ(window(roi(10, 3, 2)), (detail::BackoffWindow{.sample_count = 2}));
  // Here one sample is enough to judge, so the two clean ones are also reported as recovery
  // samples. The case before it was released as well, but with too few samples to judge it reports
  // none.
  EXPECT_EQ(window(roi(10, 1, 0)), (detail::BackoffWindow{.sample_count = 2, .recovery_sample_count = 2}));
  prune(3, 100);
  // Three samples are now enough to judge and are clean, yet the backoff holds until five have
  // been seen. With a recovery setting of 3 the same samples release it.
  EXPECT_EQ(window(roi(10, 3, 5)),
            (detail::BackoffWindow{.reasons = {"recovery_hysteresis"}, .sample_count = 3, .recovery_sample_count = 3}));
  EXPECT_EQ(window(roi(10, 3, 3)), (detail::BackoffWindow{.sample_count = 3, .recovery_sample_count = 3}));
  // A window smaller than the recovery samples can never release it.
  for (int i = 0; i < 10; ++i) prune(10 + i, 100);
  // At most two samples fit in the window and three are needed, however many clean prunes there
  // are.
  EXPECT_EQ(window(roi(2, 1, 3)).reasons, std::vector<std::string>{"recovery_hysteresis"});
}

// The start of the window is the time of its oldest sample, here 10. Refetches from that moment on
// count against its samples, and earlier ones belong to prunes no longer judged.
TEST_F(BackoffTest, RefetchesCountFromTheOldestSampleOn) {
  prune(1, 50);  // falls out of a window of 4
  prune(10, 100);
  prune(11, 100);
  prune(12, 100);
  prune(13, 100);
  refetch(9.5, 10);                     // before the window
  refetch(10, 10);                      // exactly at its start
  refetch(12, 10, "other_reason");      // another reason
  EXPECT_EQ(window(roi(4, 2, 1)), (detail::BackoffWindow{.sample_count = 4, .recovery_sample_count = 4}));  // 1 / 4
  // The second counted refetch makes 2 / 4 = 0.5, which is at the threshold and therefore bad. The
  // recovery count drops to 0, because a window with a bad signal has no clean samples to offer.
  refetch(13, 10);
  EXPECT_EQ(window(roi(4, 2, 1)),
            (detail::BackoffWindow{.reasons = {"high_refetch_ratio"}, .sample_count = 4, .bad_signal_count = 1}));  // 2 / 4
}

TEST_F(BackoffTest, NetSavingsAndRestoreRatios) {
  prune(10, 100);
  prune(11, 100);
  // Net saving exactly 0 is not negative; 1 refetch in 2 samples hits 0.5.
  refetch(10, 200);
  EXPECT_EQ(window(roi(4, 2, 1)).reasons, std::vector<std::string>{"high_refetch_ratio"});
  auto lenient = roi(4, 2, 1);
  // Raised out of the way so that net savings can be seen alone: two refetches over two samples
  // give 1.0, still below 1.2. One more token spent makes the net -1, which is the only reason
  // then reported.
  lenient.roi_refetch_ratio_backoff = 1.2;
  EXPECT_EQ(window(lenient), (detail::BackoffWindow{.sample_count = 2, .recovery_sample_count = 2}));
  // Without restores only net savings and refetches are judged.
  refetch(11, 1);
  EXPECT_EQ(window(lenient).reasons, std::vector<std::string>{"negative_net_savings"});
  refetch(12, 1);  // 3 refetches in 2 samples: 1.5
  EXPECT_EQ(window(lenient), (detail::BackoffWindow{.reasons = {"negative_net_savings", "high_refetch_ratio"},
                                             .sample_count = 2,
                                             .bad_signal_count = 2}));
}

TEST_F(BackoffTest, RestoreCostAtItsThresholdBacksOffRoiAtItsThresholdDoesNot) {
  prune(10, 500);
  prune(11, 500);
  auto c = roi(4, 2, 1);
  // Moved far above any ratio reached here, so the refetch count stays out of the first checks.
  c.roi_refetch_ratio_backoff = 9;
  // restore 500 of 1000: cost 0.5 (at the threshold), roi 0.5.
  restore(10, 500);
  EXPECT_EQ(window(c).reasons, std::vector<std::string>{"high_restore_cost_ratio"});
  // roi exactly at 0.2 is not low: net 200 of 1000 after restores of 800.
  c.roi_restore_cost_ratio_backoff = 0.9;
  // Restores now total 800 of 1000: the cost is 0.8, below 0.9, and the return is 200 / 1000 =
  // 0.2, which isn't below its threshold.
  restore(11, 300);
  EXPECT_EQ(window(c), (detail::BackoffWindow{.sample_count = 2, .recovery_sample_count = 2}));
  // A single token more takes the return to 199 / 1000 = 0.199 and so under the limit, while the
  // cost of 0.801 still passes.
  restore(12, 1);
  EXPECT_EQ(window(c).reasons, std::vector<std::string>{"low_restore_roi_ratio"});
  // All four, in order.
  c.roi_restore_cost_ratio_backoff = 0.5;
  // Refetches of 301 and restores of 801 together exceed the 1000 saved, a net of -102. Neither
  // does so alone, so the negative net shows that both costs are subtracted.
  refetch(12, 300);
  refetch(12, 1);
  EXPECT_EQ(window(c), (detail::BackoffWindow{.reasons = {"negative_net_savings", "high_restore_cost_ratio",
                                                    "low_restore_roi_ratio"},
                                        .sample_count = 2,
                                        .bad_signal_count = 3}));
  // Two refetches over two samples are exactly 1.0, so the fourth reason joins, in second place.
  // The order of reasons is fixed and doesn't follow the order in which the events came.
  c.roi_refetch_ratio_backoff = 1.0;
  EXPECT_EQ(window(c).reasons, (std::vector<std::string>{"negative_net_savings", "high_refetch_ratio",
                                                         "high_restore_cost_ratio", "low_restore_roi_ratio"}));
  EXPECT_EQ(window(c).recovery_sample_count, 0);
}

TEST_F(BackoffTest, EffectivePolicyRaisesThresholds) {
  prune(10, 100);
  // A refetch of 1000 after a saving of 100 gives both a negative net and a refetch ratio of 1 /
  // 1, the two reasons expected in the policy.
  refetch(10, 1000);
  auto c = roi(4, 1, 1);
  c.soft_trim_ratio = 0.7;
  c.hard_clear_ratio = 0.95;
  c.min_prunable_tokens = 300;
  // 0.7 + 0.5 and 0.95 + 0.5 both pass 1, so both ratios are held at 1.0; the minimum doubles from
  // 300 to 600.
  c.roi_soft_trim_ratio_bump = 0.5;
  const auto policy = make({.config = config(c)})._effective_policy(*context({}));
  EXPECT_EQ(policy, (EffectivePrunePolicy{.soft_trim_ratio = 1.0,
                                          .hard_clear_ratio = 1.0,
                                          .min_prunable_tokens = 600,
                                          .backoff_applied = true,
                                          .backoff_reasons = {"negative_net_savings", "high_refetch_ratio"},
                                          .backoff_sample_count = 1,
                                          .backoff_bad_signal_count = 2,
                                          .backoff_recovery_sample_count = 0}));
  // A negative bump counts as 0: only the minimum doubles; a negative minimum stays.
  c.roi_soft_trim_ratio_bump = -0.1;
  // Doubling -40 would give -80 and lower the bar, the reverse of what a backoff is for, so a
  // minimum below zero is left as it is.
  c.min_prunable_tokens = -40;
  const auto flat = make({.config = config(c)})._effective_policy(*context({}));
  EXPECT_EQ(flat.soft_trim_ratio, 0.7);
  EXPECT_EQ(flat.hard_clear_ratio, 0.95);
  EXPECT_EQ(flat.min_prunable_tokens, -40);
  EXPECT_TRUE(flat.backoff_applied);
  // The extremes neither wrap nor overflow: the lowest minimum stays, the highest saturates.
  for (const std::int64_t extreme :
       {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    // Twice the lowest value doesn't fit in 64 bits, but it is negative and so isn't doubled.
    // Twice the highest doesn't fit either and stays at the highest.
    c.min_prunable_tokens = extreme;
    EXPECT_EQ(make({.config = config(c)})._effective_policy(*context({})).min_prunable_tokens, extreme);
  }
  // A clean window reports its evidence without backing off.
  metrics->refetch_events.clear();
  c.min_prunable_tokens = 300;
  const auto clean = make({.config = config(c)})._effective_policy(*context({}));
  EXPECT_EQ(clean, (EffectivePrunePolicy{.soft_trim_ratio = 0.7,
                                         .hard_clear_ratio = 0.95,
                                         .min_prunable_tokens = 300,
                                         .backoff_sample_count = 1,
                                         .backoff_recovery_sample_count = 1}));
}

TEST_F(BackoffTest, BackoffRaisesTheBarOfTheDecision) {
  auto c = roi(4, 1, 1);
  c.soft_trim_ratio = 0.4;
  c.min_prunable_tokens = 500;
  c.keep_last_assistant_turns = 1;
  c.large_payload_fast_guard_chars = 0;
  c.emergency_prune_ratio = 0;
  auto ctx = context(DecisionFixture::conversation());
  ctx->metadata.set("last_activity_time", 1);
  // The same processor is used before and after the events, which shows that the policy is worked
  // out anew for each gate and not kept from the first one.
  auto p = make({.config = config(c), .max_context_tokens = 2000});
  EXPECT_TRUE(velk::run(p.should_process(ctx)));  // 800 prunable >= 500
  prune(9000, 100);
  refetch(9000, 500);  // every prune read back at a loss: minimum doubles to 1000
  EXPECT_FALSE(velk::run(p.should_process(ctx)));
}

// ------------------------------------------------------------- archiving --

// An offload callback that records each request and answers from a script:
// each step gives the raw result or throws; without a step it archives to
// "/archive/<n>" and reports the content's bytes.
struct FakeOffload {
  using Step = std::function<Json(const infra::ContextOffloadRequest&)>;
  // Holds copies, so a test can look at a request after the pass that sent it has ended.
  std::vector<infra::ContextOffloadRequest> requests;
  std::deque<Step> script;
  // Borrowed. It has to be the clock that the context carries, or the time spent offloading
  // doesn't show in the pass's wall-time budget.
  velk::testing::ManualClock* clock = nullptr;  // advanced by `seconds_per_call` on each call
  double seconds_per_call = 0.0;

  ContextCompressOffloadCallback callback() {
    return [this](infra::ContextOffloadRequest request) -> velk::Awaitable<Json> {
      // Puts the pointer in the coroutine's own frame, so the statements after it don't read it
      // through the lambda object.
      FakeOffload* self = this;
      self->requests.push_back(request);
      if (self->clock) self->clock->advance(self->seconds_per_call);
      if (!self->script.empty()) {
        // The step leaves the script before it runs, so one that throws is used up too and the
        // next call gets the next step.
        Step step = std::move(self->script.front());
        self->script.pop_front();
        co_return step(request);
      }
      const auto bytes = static_cast<std::int64_t>(request.content.size());
      co_return Json{{"succeeded", true},
                     {"path", "/archive/" + std::to_string(self->requests.size())},
                     {"original_bytes", bytes},
                     {"stored_bytes", bytes}};
    };
  }
};

class RecordingSummaries : public infra::ArchiveSummaryService {
 public:
  RecordingSummaries() = default;
  void dispatch(infra::ArchiveSummaryRequest request) override {
    // Recorded before the throw, so a test can tell a dispatch that failed from one that wasn't
    // made.
    requests.push_back(request);
    if (fail) throw velk::RuntimeError("summary queue full");
  }
  std::vector<infra::ArchiveSummaryRequest> requests;
  bool fail = false;
};

Json raw(const std::string& text) { return Json::parse(text); }

class ArchiveTest : public TrimTest {
 protected:
  ArchiveAttempt attempt(ExpiredCacheTrimProcessor& p, const llm::ToolMessage& msg, const pl::ProcessorContext& ctx) {
    // The text is kept in a local because the attempt is handed it along with references to the
    // message and the context, and all three must last until the run is over.
    const std::string content = content_to_text(msg.content);
    return velk::run(p._try_archive_tool_message({.msg = msg, .content = content, .context = ctx}));
  }
};

TEST_F(ArchiveTest, BudgetsInOrder) {
  PruneStats stats;
  // Two archives already made in this pass are what the count budget is compared with: a limit of
  // 2 refuses the next, a limit of 3 lets it through.
  stats.archived = 2;
  struct Case {
    // The limit is in milliseconds and the elapsed time in seconds, so 0.005 is exactly 5 ms. Zero
    // turns the wall-time budget off, while for archives and bytes -1 does so and 0 is a real
    // limit. Bytes already used and the new content are added: 60 + 40 fits in 100, 60 + 41
    // doesn't.
    double wall_ms;
    std::int64_t archives;
    std::int64_t bytes;
    double elapsed_s;
    std::int64_t used;
    std::int64_t content;
    ArchiveBudgetDecision expected;
  };
  const Case cases[] = {
      {0, -1, -1, 100.0, 0, 0, {.allowed = true}},                                    // every budget off
      {5, -1, -1, 0.005, 0, 0, {.allowed = false, .reason = "wall_time_budget"}},     // exactly at the limit
      {5, -1, -1, 0.004, 0, 0, {.allowed = true}},
      {5, 2, -1, 0.005, 0, 0, {.allowed = false, .reason = "wall_time_budget"}},      // wall time decides first
      {0, 2, -1, 0, 0, 0, {.allowed = false, .reason = "archive_count_budget"}},
      {0, 3, -1, 0, 0, 0, {.allowed = true}},
      {0, -1, 100, 0, 60, 40, {.allowed = true}},                                      // exactly the budget
      {0, -1, 100, 0, 60, 41, {.allowed = false, .reason = "offload_bytes_budget"}},
      {0, -1, 0, 0, 0, 0, {.allowed = true}},
      {0, -1, 0, 0, 0, 1, {.allowed = false, .reason = "offload_bytes_budget"}},
  };
  for (const Case& c : cases) {
    ExpiredCacheTrimProcessor p(config({.max_prune_wall_ms = c.wall_ms,
                                        .max_archives_per_pass = c.archives,
                                        .max_offload_bytes_per_pass = c.bytes}));
    // Taken before the clock moves, so the elapsed time is just this case's advance, although the
    // clock keeps running on from case to case.
    const double started = clock->monotonic();
    clock->advance(c.elapsed_s);
    EXPECT_EQ(p._archive_budget_decision({.stats = stats,
                                          .offload_bytes_used = c.used,
                                          .content_bytes = c.content,
                                          .started_at = started,
                                          .clock = clock.get()}),
              c.expected)
        << c.wall_ms << " " << c.archives << " " << c.bytes;
  }
  // With a limit of 0 even the first archive is refused. No clock or start time is passed, which
  // works because the wall-time budget is off.
  ExpiredCacheTrimProcessor none_allowed(config({.max_prune_wall_ms = 0, .max_archives_per_pass = 0}));
  EXPECT_EQ(none_allowed._archive_budget_decision({.stats = PruneStats{}}).reason, "archive_count_budget");
}

TEST_F(ArchiveTest, FailuresBecomeFailedAttempts) {
  const llm::ToolMessage msg(Json("output"), "call_1", "read_log");
  auto ctx = context({});
  velk::testing::LogCapture logs;

  ExpiredCacheTrimProcessor no_callback;
  // No callback is a matter of configuration and not an error, so the attempt fails as
  // "unsupported" and logs nothing.
  EXPECT_EQ(attempt(no_callback, msg, *ctx), (ArchiveAttempt{.archived = false, .failure_kind = "unsupported"}));
  EXPECT_TRUE(logs.records().empty());

  FakeOffload offload;
  ExpiredCacheTrimProcessor p(nullptr, nullptr, 128000, offload.callback());
  struct Case {
    FakeOffload::Step step;
    std::string kind;
    std::string log;  // "" for none
  };
  // A callback that throws or gives a value of the wrong kind counts as a temporary failure. A
  // denial keeps the kind it names, and falls back to a temporary failure when the kind is missing
  // or empty; the log still shows the missing one as None. A null result means that offloading
  // isn't supported.
  const Case cases[] = {
      {[](const auto&) -> Json { throw velk::OSError("disk full"); }, "temporary_failure",
       "[CacheTtlPrune] offload failed for tool=read_log: disk full"},
      {[](const auto&) { return Json(42); }, "temporary_failure",
       "[CacheTtlPrune] offload failed for tool=read_log: offload result must be a path, a map or null"},
      {[](const auto&) { return raw(R"({"succeeded": false, "failure_kind": "quota", "message": "over quota"})"); },
       "quota", "[CacheTtlPrune] offload denied for tool=read_log kind=quota: over quota"},
      {[](const auto&) { return raw(R"({"succeeded": false, "message": "nope"})"); }, "temporary_failure",
       "[CacheTtlPrune] offload denied for tool=read_log kind=None: nope"},
      {[](const auto&) { return raw(R"({"succeeded": false, "failure_kind": "", "message": ""})"); },
       "temporary_failure", ""},
      {[](const auto&) { return Json(nullptr); }, "unsupported", ""},
      // Success without a path names no archive: a failure, never a placeholder.
      {[](const auto&) { return raw(R"({"succeeded": true, "path": ""})"); }, "temporary_failure",
       "[CacheTtlPrune] offload failed for tool=read_log: the offload reported success without an archive path"},
  };
  for (const Case& c : cases) {
    logs.clear();
    // One step for each attempt, so the script is empty again afterwards and the fake's default
    // success can't hide a failure.
    offload.script.push_back(c.step);
    EXPECT_EQ(attempt(p, msg, *ctx), (ArchiveAttempt{.archived = false, .failure_kind = c.kind})) << c.log;
    if (c.log.empty()) {
      EXPECT_TRUE(logs.records().empty()) << velk::testing::describe(logs);
    } else {
      EXPECT_EQ(logs.texts(velk::LogLevel::warning), std::vector<std::string>{c.log}) << velk::testing::describe(logs);
    }
  }
  EXPECT_TRUE(p.offload_cache_keys().empty());  // failures are never remembered
  EXPECT_EQ(offload.requests.back().content, "output");
  EXPECT_EQ(offload.requests.back().tool_name, "read_log");
  EXPECT_EQ(offload.requests.back().scope_id, "chat");
}

TEST_F(ArchiveTest, CancellationIsNotAFailure) {
  FakeOffload offload;
  offload.script.push_back([](const auto&) -> Json {
    // Raised as a system error with the cancellation code. Other exceptions from a callback turn
    // into failed attempts; this one has to leave the attempt so that the cancelled pass stops.
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  });
  ExpiredCacheTrimProcessor p(nullptr, nullptr, 128000, offload.callback());
  const llm::ToolMessage msg(Json("output"), "call_1", "t");
  EXPECT_THROW(attempt(p, msg, *context({})), boost::system::system_error);
}

TEST_F(ArchiveTest, SuccessReuseAndSummaries) {
  FakeOffload offload;
  auto summaries = std::make_shared<RecordingSummaries>();
  ExpiredCacheTrimProcessor p(nullptr, nullptr, 128000, offload.callback(), summaries);
  auto ctx = context({});
  auto llm_model = velk::testing::ScriptedChatModel::make();
  ctx->llm = llm_model;
  ctx->metadata.set("runnable_config", Json{{"tags", {"a"}}});
  // Twelve characters in 14 bytes, as "ü" and "ß" take two each. The byte counts below are
  // therefore 14 while tokens and characters are 12. The empty tool name is reported as "unknown".
  const llm::ToolMessage msg(Json("Grüße output"), "call_1", "");

  const ArchiveAttempt first = attempt(p, msg, *ctx);
  ASSERT_TRUE(first.archived);
  EXPECT_FALSE(first.offload_reused);
  EXPECT_EQ(first.original_bytes, 14);
  EXPECT_EQ(first.replacement_content,
            build_archived_placeholder({.tool_name = "unknown", .archive_path = "/archive/1",
                                        .content = "Grüße output", .original_tokens = 12, .original_chars = 12}));
  ASSERT_EQ(summaries->requests.size(), 1u);
  const auto& job = summaries->requests[0];
  EXPECT_EQ(job.tool_name, "unknown");
  EXPECT_EQ(job.content, "Grüße output");
  EXPECT_EQ(job.archive_path, "/archive/1");
  EXPECT_EQ(job.chat_id, "chat");
  EXPECT_EQ(job.summarizer_llm, llm_model);  // no summariser: the context's model
  EXPECT_EQ(job.tool_call_id, "call_1");
  EXPECT_EQ(job.runnable_config, (Json{{"tags", {"a"}}}));
  ASSERT_EQ(p.offload_cache_keys().size(), 1u);
  // Chat, tool, call id, length in characters and content hash, joined by NUL. The explicit '\0'
  // characters are needed: inside a C string literal a NUL would end the text that is appended.
  EXPECT_EQ(p.offload_cache_keys()[0],
            std::string("chat") + '\0' + "unknown" + '\0' + "call_1" + '\0' + "12" + '\0' +
                velk::sha256_hex("Grüße output"));

  // Again: reused from the cache, no offload, no summary.
  const ArchiveAttempt again = attempt(p, msg, *ctx);
  EXPECT_TRUE(again.offload_reused);
  EXPECT_EQ(again.replacement_content, first.replacement_content);
  // The byte count comes from the remembered result, so a reuse reports the size of the archive
  // without asking the callback again.
  EXPECT_EQ(again.stored_bytes, 14);
  EXPECT_EQ(offload.requests.size(), 1u);
  EXPECT_EQ(summaries->requests.size(), 1u);

  // Another call id, another chat or no chat: another key.
  attempt(p, llm::ToolMessage(Json("Grüße output"), "call_2", ""), *ctx);
  auto other_chat = context({}, "chat-2");
  attempt(p, msg, *other_chat);
  // The first archive, the one for "call_2" and the one for "chat-2"; the repeated attempt added
  // none.
  EXPECT_EQ(offload.requests.size(), 3u);
  auto no_chat = context({}, "");
  attempt(p, msg, *no_chat);
  attempt(p, msg, *no_chat);
  // Without a chat id there is no key, so both attempts go to the callback and neither is
  // remembered. That is also why only three keys exist after five offloads.
  EXPECT_EQ(offload.requests.size(), 5u);
  EXPECT_EQ(offload.requests.back().scope_id, "");
  EXPECT_EQ(p.offload_cache_keys().size(), 3u);

  // A summariser wins over the model; a non-map run configuration is dropped.
  auto summarizer = velk::testing::ScriptedChatModel::make();
  other_chat->summarizer_llm = summarizer;
  other_chat->metadata.set("runnable_config", "not a map");
  attempt(p, llm::ToolMessage(Json("fresh"), "call_9", "t"), *other_chat);
  EXPECT_EQ(summaries->requests.back().summarizer_llm, summarizer);
  EXPECT_EQ(summaries->requests.back().runnable_config, std::nullopt);
  // With neither a summariser nor a model the summary is still dispatched, with a null model, and
  // it is for the service to deal with that.
  no_chat->llm = nullptr;
  attempt(p, llm::ToolMessage(Json("fresh"), "call_9", "t"), *no_chat);
  EXPECT_EQ(summaries->requests.back().summarizer_llm, nullptr);
}

TEST_F(ArchiveTest, OffloadReportedReuseAndAFailingSummary) {
  FakeOffload offload;
  offload.script.push_back([](const auto&) {
    // The callback says it reused an archive, gives 9 original bytes for a text of 6, and stores
    // none. The attempt passes these figures on as they are instead of measuring the content.
    return raw(R"({"succeeded": true, "path": "/a", "reused": true, "original_bytes": 9, "stored_bytes": 0})");
  });
  auto summaries = std::make_shared<RecordingSummaries>();
  summaries->fail = true;
  ExpiredCacheTrimProcessor p(nullptr, nullptr, 128000, offload.callback(), summaries);
  auto ctx = context({});
  const llm::ToolMessage msg(Json("output"), "c", "t");
  velk::testing::LogCapture logs;
  const ArchiveAttempt first = attempt(p, msg, *ctx);
  EXPECT_TRUE(first.archived);
  EXPECT_TRUE(first.offload_reused);
  EXPECT_EQ(first.original_bytes, 9);
  EXPECT_EQ(first.stored_bytes, 0);
  EXPECT_EQ(summaries->requests.size(), 1u);  // a reported reuse is still a fresh offload
  EXPECT_TRUE(logs.contains("[CacheTtlPrune] archive summary dispatch failed for tool=t: summary queue full",
                            velk::LogLevel::warning))
      << velk::testing::describe(logs);
  // The offload was remembered before the summary failed: no second archive.
  EXPECT_TRUE(attempt(p, msg, *ctx).archived);
  EXPECT_EQ(offload.requests.size(), 1u);
}

TEST_F(ArchiveTest, IdsHoldingNulAreNeverShared) {
  FakeOffload offload;
  ExpiredCacheTrimProcessor p(nullptr, nullptr, 128000, offload.callback());
  // Joined plainly these two would give one key.
  auto a = context({}, std::string("x\0y", 3));
  auto b = context({}, "x");
  const llm::ToolMessage from_a(Json("same"), "c", "t");
  const llm::ToolMessage from_b(Json("same"), std::string("c", 1), std::string("y\0t", 3));
  EXPECT_EQ(p._offload_cache_key({.msg = from_a, .tool_name = "t", .content = "same", .context = *a}), std::nullopt);
  EXPECT_EQ(p._offload_cache_key({.msg = from_b, .tool_name = from_b.name, .content = "same", .context = *b}),
            std::nullopt);
  attempt(p, from_a, *a);
  attempt(p, from_a, *a);
  // Having no key only costs the reuse: the content is still archived, once for each attempt.
  EXPECT_EQ(offload.requests.size(), 2u);
  EXPECT_TRUE(p.offload_cache_keys().empty());
}

TEST_F(ArchiveTest, ReuseCacheKeepsTheMostRecent512) {
  ExpiredCacheTrimProcessor p;
  const ContextOffloadResult ok{.succeeded = true, .path = "/p"};
  // Not `"k" + std::to_string(i)`: GCC 12 at -O3 reports a false overlap there (-Wrestrict).
  for (int i = 0; i < 512; ++i) p._remember_successful_offload(std::string("k").append(std::to_string(i)), ok);
  // A lookup changes the order of eviction. Without this hit "k0" would be the oldest and would go
  // when "k512" arrives; with it "k1" goes instead, "k2" is the oldest and "k0" stands just before
  // the new key.
  EXPECT_TRUE(p._get_cached_offload_result("k0"));  // a hit makes it the most recent
  p._remember_successful_offload("k512", ok);
  const auto keys = p.offload_cache_keys();
  ASSERT_EQ(keys.size(), 512u);
  EXPECT_EQ(keys.front(), "k2");
  EXPECT_EQ(keys[keys.size() - 2], "k0");
  EXPECT_EQ(keys.back(), "k512");
  EXPECT_FALSE(p._get_cached_offload_result("k1"));
  // Storing under an existing key replaces the result and adds no entry, so the size stays at the
  // limit and nothing is evicted.
  p._remember_successful_offload("k2", {.succeeded = true, .path = "/new"});
  EXPECT_EQ(p._get_cached_offload_result("k2")->path, "/new");
  EXPECT_EQ(p.offload_cache_keys().size(), 512u);
  EXPECT_TRUE(ExpiredCacheTrimProcessor().offload_cache_keys().empty());  // never shared
}

// ---------------------------------------------------------------- metrics --

TEST_F(BackoffTest, PassMetrics) {
  const auto p = make({});
  PruneStats stats;
  stats.archived = 2;
  stats.soft_trimmed = 1;
  stats.original_tokens = 900;
  stats.archive_written = 2;
  stats.archive_bytes_written = 4000;
  // A refused archive that was then soft-trimmed takes both calls, which is why the details show 1
  // for archive_deferred and 1 for archive_deferred_soft_trimmed while unmodified_deferred stays
  // 0.
  stats.record_archive_deferred("offload_bytes_budget");
  stats.record_archive_deferred_soft_trimmed("offload_bytes_budget");
  const EffectivePrunePolicy clean{.soft_trim_ratio = 0.3, .hard_clear_ratio = 0.5, .min_prunable_tokens = 10};

  p._record_metrics(*context({}, ""), 100, stats, clean);                 // no chat id
  p._record_metrics(*context({}, "chat"), 0, PruneStats{}, clean);        // nothing worth recording
  p._record_metrics(*context({}, "no-metrics"), 100, stats, clean);       // no metrics for the chat
  EXPECT_TRUE(metrics->compression_events.empty());

  p._record_metrics(*context({}, "chat"), 700, stats, clean);
  ASSERT_EQ(metrics->compression_events.size(), 1u);
  const auto& e = metrics->compression_events[0];
  EXPECT_EQ(e.tokens_saved, 700);
  EXPECT_EQ(e.compression_type, "cache_ttl_prune");
  EXPECT_EQ(e.details,
            "Cache TTL prune archived=2, soft_trimmed=1, offload_failed=0, archive_written=2, archive_reused=0, "
            "unmodified_deferred=0, archive_deferred=1, archive_deferred_soft_trimmed=1, original_tokens=900, "
            "backoff=False, backoff_reasons=, backoff_samples=0, backoff_bad_signals=0, backoff_recovery_samples=0");
  // Archived and soft-trimmed results together: 2 + 1.
  EXPECT_EQ(e.group_count, 3);
  EXPECT_EQ(e.archive_count, 2);
  EXPECT_EQ(e.soft_trimmed_count, 1);
  EXPECT_EQ(e.archive_deferred_reasons, (infra::CountMap{{"offload_bytes_budget", 1}}));
  EXPECT_EQ(e.archive_bytes_written, 4000);
  EXPECT_EQ(e.effective_soft_trim_ratio, 0.3);
  EXPECT_EQ(e.effective_min_prunable_tokens, 10);
  // The flag follows the policy of the recorded pass and is what the next backoff window reads for
  // its hysteresis.
  EXPECT_FALSE(metrics->pruning_backoff_applied);

  // Nothing was saved, but a deferral is worth recording, unlike the empty statistics above. Such
  // an event has no savings, so it isn't taken as a backoff sample later.
  PruneStats deferred_only;
  deferred_only.record_deferred("wall_time_budget");
  const EffectivePrunePolicy backing_off{.soft_trim_ratio = 0.4,
                                         .hard_clear_ratio = 0.6,
                                         .min_prunable_tokens = 20,
                                         .backoff_applied = true,
                                         .backoff_reasons = {"high_refetch_ratio", "negative_net_savings"},
                                         .backoff_sample_count = 4,
                                         .backoff_bad_signal_count = 2};
  p._record_metrics(*context({}, "chat"), 0, deferred_only, backing_off);
  ASSERT_EQ(metrics->compression_events.size(), 2u);
  const auto& d = metrics->compression_events[1];
  EXPECT_EQ(d.tokens_saved, 0);
  EXPECT_TRUE(velk::py::endswith(d.details, ", backoff=True, backoff_reasons=high_refetch_ratio,negative_net_savings, "
                                            "backoff_samples=4, backoff_bad_signals=2, backoff_recovery_samples=0"));
  EXPECT_EQ(d.deferred_reasons, (infra::CountMap{{"wall_time_budget", 1}}));
  EXPECT_EQ(d.backoff_reasons, (std::vector<std::string>{"high_refetch_ratio", "negative_net_savings"}));
  EXPECT_TRUE(metrics->pruning_backoff_applied);
}

// ------------------------------------------------------------------ pass --

class PassTest : public TrimTest {
 protected:
  void SetUp() override {
    TrimTest::SetUp();
    // Pointer to the metrics that a pass on the chat "chat" writes to; tests read the recorded
    // event from it.
    metrics = registry->start("chat");
  }

  // Soft trim keeps 20 + 10 characters of a result longer than 100.
  static CacheTtlPruneConfig pass_config() {
    // The three budgets, the emergency and the fast guard are off, so each test switches on just
    // the one it is about. Below the ratio of 0.3 nothing happens, from there on results are
    // soft-trimmed, and from 0.6 on they are archived.
    return {.emergency_prune_ratio = 0,
            .soft_trim_ratio = 0.3,
            .hard_clear_ratio = 0.6,
            .min_prunable_tokens = 0,
            .keep_last_assistant_turns = 1,
            .large_payload_fast_guard_chars = 0,
            .max_prune_wall_ms = 0,
            .max_archives_per_pass = -1,
            .max_offload_bytes_per_pass = -1,
            .soft_trim_min_chars = 100,
            .soft_trim_head_chars = 20,
            .soft_trim_tail_chars = 10};
  }

  // human ai [tool] ai [tool] ai [tool] ai(end): 3016 tokens, candidates at 2, 4 and 6.
  static MessageList conversation(const std::string& tool = "read") {
    // 10 + 1 + 1000 + 1 + 1000 + 1 + 1000 + 3 = 3016. Each result has its own letter, so the
    // contents hash to different archives and a misplaced replacement would show.
    return {llm::human(text_of(10)), llm::ai("a"), llm::tool(text_of(1000, 'p'), "c1", tool), llm::ai("b"),
            llm::tool(text_of(1000, 'q'), "c2", tool), llm::ai("c"), llm::tool(text_of(1000, 'r'), "c3", tool),
            llm::ai("end")};
  }

  // Goes straight to the pass without the gate, so these tests need no activity time.
  pl::ContextPtr run_pass(ExpiredCacheTrimProcessor& p, pl::ContextPtr ctx) { return velk::run(p.process(ctx)); }

  // Counts with the processor's own method, fast path included, so savings can be compared exactly
  // with what the pass reports.
  std::int64_t estimate(const ExpiredCacheTrimProcessor& p, const MessageList& m) {
    return p._estimate_messages_tokens_for_pruning(m, tokens.get());
  }

  std::shared_ptr<infra::TaskMetrics> metrics;
};

TEST_F(PassTest, ArchivesThenSoftTrimsOldestFirstUntilTheRatioDrops) {
  FakeOffload offload;
  // 3016 / 4200 is about 0.72, so the oldest result is archived. Its placeholder of some 380
  // characters brings the ratio to about 0.57, below 0.6, so the second is soft-trimmed; that
  // leaves about 0.36, still above 0.3, and the third is soft-trimmed too.
  auto p = make({.config = config(pass_config()), .max_context_tokens = 4200, .on_prune_offload = offload.callback()});
  auto ctx = context(conversation());
  ctx->tokens_saved = 5;
  const auto old_list = ctx->messages;
  // Copies the message pointers, so the checks below can show both that the old list is unchanged
  // and that the untouched messages in the new list are the very same objects.
  const MessageList old_messages = *old_list;
  velk::testing::LogCapture logs;

  ASSERT_EQ(run_pass(p, ctx), ctx);
  ASSERT_NE(ctx->messages, old_list);
  EXPECT_EQ(*old_list, old_messages);  // the old list and its messages are untouched
  EXPECT_EQ(old_messages[2]->content, text_of(1000, 'p'));

  const MessageList& m = *ctx->messages;
  ASSERT_EQ(m.size(), 8u);
  EXPECT_TRUE(velk::py::startswith(m[2]->text(), "[Archived tool result: read]"));
  EXPECT_TRUE(velk::py::contains(m[2]->text(), "/archive/1"));
  EXPECT_EQ(m[4]->text(), *soft_trim_content(text_of(1000, 'q'), pass_config()));
  EXPECT_EQ(m[6]->text(), *soft_trim_content(text_of(1000, 'r'), pass_config()));
  EXPECT_EQ(std::static_pointer_cast<llm::ToolMessage>(m[4])->tool_call_id, "c2");
  for (std::size_t i : {0u, 1u, 3u, 5u, 7u}) EXPECT_EQ(m[i], old_messages[i]);
  EXPECT_EQ(offload.requests.size(), 1u);

  const std::int64_t saved = 3016 - estimate(p, m);
  // Savings are added to what earlier processors have already saved, here 5.
  EXPECT_EQ(ctx->tokens_saved, 5 + saved);
  EXPECT_EQ(logs.texts(velk::LogLevel::warning),
            std::vector<std::string>{"[CacheTtlPrune] soft_trimmed=2, archived=1, offload_failed=0, archive_deferred=0, " +
                                     std::to_string(saved) + " tokens saved"});
  EXPECT_EQ(detector->compaction_count(), 1);
  ASSERT_EQ(metrics->compression_events.size(), 1u);
  const auto& e = metrics->compression_events[0];
  EXPECT_EQ(e.tokens_saved, saved);
  EXPECT_EQ(e.archive_count, 1);
  EXPECT_EQ(e.soft_trimmed_count, 2);
  EXPECT_EQ(e.archive_written_count, 1);
  EXPECT_EQ(e.archive_bytes_written, 1000);
  // The tokens of the three results that were replaced, before replacement; the rest of the
  // conversation isn't in it.
  EXPECT_EQ(e.original_tokens, 3000);
}

TEST_F(PassTest, ThresholdsAreInclusive) {
  // 10 + 1000 + 3 = 1013 tokens in a window of 2026: a ratio of exactly 0.5.
  const MessageList m{llm::human(text_of(10)), llm::tool(text_of(1000), "c", "t"), llm::ai("end")};
  FakeOffload offload;
  auto at_hard = pass_config();
  at_hard.hard_clear_ratio = 0.5;
  auto archiving =
      make({.config = config(at_hard), .max_context_tokens = 2026, .on_prune_offload = offload.callback()});
  auto archived = context(m);
  run_pass(archiving, archived);
  EXPECT_EQ(offload.requests.size(), 1u);
  EXPECT_TRUE(velk::py::startswith((*archived->messages)[1]->text(), "[Archived tool result: t]"));

  auto at_soft = pass_config();
  at_soft.hard_clear_ratio = 0.9;
  at_soft.soft_trim_ratio = 0.5;
  // The same ratio of 0.5 is now at the soft-trim limit and below the hard-clear one. The shared
  // offload therefore keeps its single request from the first pass.
  auto trimming = make({.config = config(at_soft), .max_context_tokens = 2026, .on_prune_offload = offload.callback()});
  auto trimmed = context(m);
  run_pass(trimming, trimmed);
  EXPECT_EQ(offload.requests.size(), 1u);
  EXPECT_TRUE(velk::py::contains((*trimmed->messages)[1]->text(), "characters trimmed"));
}

TEST_F(PassTest, GatesLeaveTheContextAlone) {
  FakeOffload offload;
  auto p = make({.config = config(pass_config()), .max_context_tokens = 4200, .on_prune_offload = offload.callback()});
  // Compares the list pointer and not just its content: a pass that changes nothing must not even
  // swap in an equal copy.
  auto check_untouched = [&](pl::ContextPtr ctx) {
    const auto list = ctx->messages;
    run_pass(p, ctx);
    EXPECT_EQ(ctx->messages, list);
    EXPECT_EQ(ctx->tokens_saved, 0);
  };
  const auto preserve = [](const pl::ProcessorContext&) { return true; };
  auto preserved = context(conversation());
  preserved->services.cache_preservation_rule = preserve;
  check_untouched(preserved);
  MessageList headless = conversation();
  headless.erase(headless.begin());
  check_untouched(context(headless));
  auto keep_all = pass_config();
  // The AI messages stand at 1, 3, 5 and 7, so keeping four puts the cutoff at 1, directly after
  // the human message, and no tool result lies between the two.
  keep_all.keep_last_assistant_turns = 4;  // cutoff at the first AI message
  auto keeps = make({.config = config(keep_all), .max_context_tokens = 4200, .on_prune_offload = offload.callback()});
  auto ctx = context(conversation());
  const auto list = ctx->messages;
  velk::run(keeps.process(ctx));
  EXPECT_EQ(ctx->messages, list);
  EXPECT_TRUE(offload.requests.empty());
  EXPECT_TRUE(metrics->compression_events.empty());
  EXPECT_EQ(detector->compaction_count(), 0);

  // In an emergency the preserved cache gives way, without any expiry test.
  auto emergency = pass_config();
  // 3016 / 4200 is about 0.72, above 0.7. No activity time and no feedback are set, so nothing
  // here says that the cache has expired.
  emergency.emergency_prune_ratio = 0.7;
  auto urgent = make({.config = config(emergency), .max_context_tokens = 4200, .on_prune_offload = offload.callback()});
  auto urgent_ctx = context(conversation());
  urgent_ctx->services.cache_preservation_rule = preserve;
  velk::run(urgent.process(urgent_ctx));
  EXPECT_GT(urgent_ctx->tokens_saved, 0);
}

TEST_F(PassTest, ModesAndSkippedResults) {
  // This tool may be soft-trimmed only. The contents at 4 and 6 are then made unfit for trimming,
  // and the insertion below moves all results on by one, which is why the checks use 3, 5 and 7.
  MessageList m = conversation("shell");
  m[4] = llm::tool(Json::object({{"odd", 1}}), "c2", "shell");  // neither text nor list
  m[6] = llm::tool("", "c3", "shell");                              // empty text
  auto protection = std::make_shared<const infra::ToolProtectionConfig>(
      infra::ToolProtectionConfig{.protected_tools = {"unknown"}, .soft_trim_only_tools = {"shell"}});
  FakeOffload offload;
  auto p = make({.config = config(pass_config()),
                 .protection_config = protection,
                 .max_context_tokens = 1500,
                 .on_prune_offload = offload.callback()});
  m.insert(m.begin() + 2, llm::tool(text_of(500), "c0", ""));  // looked up as "unknown": protected
  auto ctx = context(m);
  run_pass(p, ctx);
  // A soft-trim-only tool is never archived, however full the context.
  EXPECT_TRUE(offload.requests.empty());
  EXPECT_EQ((*ctx->messages)[2]->content, text_of(500));
  EXPECT_EQ((*ctx->messages)[3]->text(), *soft_trim_content(text_of(1000, 'p'), pass_config()));
  // Pointers again: content that is neither text nor a list, and empty text, keep their message
  // objects and count as neither trimmed nor deferred.
  EXPECT_EQ((*ctx->messages)[5], m[5]);
  EXPECT_EQ((*ctx->messages)[7], m[7]);
  ASSERT_EQ(metrics->compression_events.size(), 1u);
  EXPECT_EQ(metrics->compression_events[0].soft_trimmed_count, 1);
  EXPECT_EQ(metrics->compression_events[0].deferred_count, 0);

  // Block lists are archived as their JSON text.
  const Json block_list = Json::array({Json{{"type", "text"}, {"text", text_of(600)}}});
  auto blocks = context({llm::human("h"), llm::tool(block_list, "c", "t"), llm::ai("end")});
  auto archiver =
      make({.config = config(pass_config()), .max_context_tokens = 400, .on_prune_offload = offload.callback()});
  run_pass(archiver, blocks);
  ASSERT_EQ(offload.requests.size(), 1u);
  EXPECT_EQ(offload.requests[0].content, content_to_text(block_list));
  // The message held a list before the pass; its replacement is the placeholder, which is plain
  // text.
  EXPECT_TRUE((*blocks->messages)[1]->content_is_text());
}

TEST_F(PassTest, FailedOffloadWithoutSoftTrimOnlyCounts) {
  FakeOffload offload;
  offload.script.push_back([](const auto&) { return raw(R"({"succeeded": false})"); });
  auto c = pass_config();
  c.soft_trim_ratio = 0.9;  // at or above the hard-clear ratio, below the soft-trim one
  c.hard_clear_ratio = 0.5;
  // 3016 / 5000 is about 0.6, between the two limits, and stays there because nothing shrinks. So
  // all three results are tried, each using one of the three scripted refusals.
  auto p = make({.config = config(c), .max_context_tokens = 5000, .on_prune_offload = offload.callback()});
  auto ctx = context(conversation());
  const auto list = ctx->messages;
  velk::testing::LogCapture logs;
  offload.script.push_back([](const auto&) { return raw(R"({"succeeded": false})"); });
  offload.script.push_back([](const auto&) { return raw(R"({"succeeded": false})"); });
  run_pass(p, ctx);
  EXPECT_EQ(ctx->messages, list);
  EXPECT_EQ(ctx->tokens_saved, 0);
  // The refusals carry neither a kind nor a message, so there is nothing to log for them, and
  // without savings the pass's own summary line is left out too.
  EXPECT_TRUE(logs.texts(velk::LogLevel::warning).empty()) << velk::testing::describe(logs);
  EXPECT_EQ(detector->compaction_count(), 0);
  ASSERT_EQ(metrics->compression_events.size(), 1u);
  EXPECT_EQ(metrics->compression_events[0].tokens_saved, 0);
  EXPECT_EQ(metrics->compression_events[0].offload_failed_count, 3);
  EXPECT_EQ(metrics->compression_events[0].offload_failure_kinds, (infra::CountMap{{"temporary_failure", 3}}));
}

TEST_F(PassTest, FailedOffloadFallsBackToSoftTrim) {
  // The attempt on the first result fails and it is soft-trimmed, which takes the ratio from 0.72
  // to about 0.51. The second is soft-trimmed without an attempt and leaves about 0.295, just
  // under 0.3, so the third keeps its text.
  auto p = make({.config = config(pass_config()), .max_context_tokens = 4200});  // no callback: "unsupported"
  auto ctx = context(conversation());
  run_pass(p, ctx);
  for (std::size_t i : {2u, 4u})
    EXPECT_TRUE(velk::py::contains((*ctx->messages)[i]->text(), "characters trimmed"));
  EXPECT_EQ((*ctx->messages)[6]->content, text_of(1000, 'r'));  // by then below the soft-trim ratio
  const auto& e = metrics->compression_events.at(0);
  // After the first soft trim the ratio is below the hard-clear ratio: no further attempt.
  EXPECT_EQ(e.offload_failure_kinds, (infra::CountMap{{"unsupported", 1}}));
  EXPECT_EQ(e.soft_trimmed_count, 2);
  EXPECT_EQ(e.archive_count, 0);
}

TEST_F(PassTest, BudgetRefusals) {
  FakeOffload offload;
  auto c = pass_config();
  // With this limit at 0 the first result, due for archiving at a ratio of 0.72, is refused before
  // the callback is reached.
  c.max_archives_per_pass = 0;
  auto p = make({.config = config(c), .max_context_tokens = 4200, .on_prune_offload = offload.callback()});
  auto ctx = context(conversation());
  run_pass(p, ctx);
  EXPECT_TRUE(offload.requests.empty());
  const auto& e = metrics->compression_events.at(0);
  // A refusal followed by a soft trim counts in both archive tallies, never in `deferred`;
  // the second result is below the hard-clear ratio and only soft-trimmed.
  EXPECT_EQ(e.archive_deferred_count, 1);
  EXPECT_EQ(e.archive_deferred_soft_trimmed_count, 1);
  EXPECT_EQ(e.archive_deferred_soft_trimmed_reasons, (infra::CountMap{{"archive_count_budget", 1}}));
  EXPECT_EQ(e.soft_trimmed_count, 2);
  EXPECT_EQ(e.deferred_count, 0);

  // A refusal that is not followed by a soft trim counts as deferred too.
  auto no_trim = c;
  // At 0.72 the context is above the hard-clear limit of 0.5 and below the soft-trim one of 0.95,
  // so no result has a fallback. Nothing shrinks, the ratio stays, and all three are refused.
  no_trim.soft_trim_ratio = 0.95;
  no_trim.hard_clear_ratio = 0.5;
  auto q = make({.config = config(no_trim), .max_context_tokens = 4200, .on_prune_offload = offload.callback()});
  auto untouched = context(conversation());
  const auto list = untouched->messages;
  run_pass(q, untouched);
  EXPECT_EQ(untouched->messages, list);
  const auto& d = metrics->compression_events.at(1);
  EXPECT_EQ(d.archive_deferred_count, 3);
  EXPECT_EQ(d.deferred_count, 3);
  EXPECT_EQ(d.deferred_reasons, (infra::CountMap{{"archive_count_budget", 3}}));
}

TEST_F(PassTest, ReusedArchivesDoNotSpendTheByteBudget) {
  FakeOffload offload;
  for (int i = 0; i < 3; ++i) {
    offload.script.push_back([](const auto& r) {
      return Json{{"succeeded", true}, {"path", "/shared"}, {"reused", true}, {"stored_bytes", 0},
                  {"original_bytes", static_cast<std::int64_t>(r.content.size())}};
    });
  }
  auto c = pass_config();
  // With both limits at 0 every result is due for archiving, however small the context gets, so
  // only the byte budget could stop one. Each holds 1000 bytes: were a reuse charged, the second
  // would need 2000 of the 1000 allowed.
  c.hard_clear_ratio = 0.0;
  c.soft_trim_ratio = 0.0;
  c.max_offload_bytes_per_pass = 1000;  // room for one fresh archive only
  auto p = make({.config = config(c), .max_context_tokens = 4200, .on_prune_offload = offload.callback()});
  auto ctx = context(conversation());
  run_pass(p, ctx);
  const auto& e = metrics->compression_events.at(0);
  EXPECT_EQ(e.archive_count, 3);
  EXPECT_EQ(e.archive_reused_count, 3);
  EXPECT_EQ(e.archive_bytes_reused, 3000);  // stored_bytes 0: the estimated bytes instead
  EXPECT_EQ(e.archive_deferred_count, 0);
}

TEST_F(PassTest, WallTimeBudgetEndsThePass) {
  FakeOffload offload;
  offload.clock = clock.get();
  // Ten milliseconds against a budget of one. The budget is checked before a result is handled, so
  // the first archive goes through and is kept, and the check for the second fails.
  offload.seconds_per_call = 0.01;  // a slow first offload
  auto c = pass_config();
  c.max_prune_wall_ms = 1;
  auto p = make({.config = config(c), .max_context_tokens = 4200, .on_prune_offload = offload.callback()});
  auto ctx = context(conversation());
  run_pass(p, ctx);
  EXPECT_EQ(offload.requests.size(), 1u);
  EXPECT_TRUE(velk::py::startswith((*ctx->messages)[2]->text(), "[Archived tool result"));
  EXPECT_EQ((*ctx->messages)[4]->content, text_of(1000, 'q'));
  const auto& e = metrics->compression_events.at(0);
  EXPECT_EQ(e.archive_count, 1);
  // Two results were left but only one deferral is counted: the pass stops at the first refusal by
  // wall time and doesn't go on to the third.
  EXPECT_EQ(e.deferred_count, 1);
  EXPECT_EQ(e.deferred_reasons, (infra::CountMap{{"wall_time_budget", 1}}));
}

// The workspace offload; while `*swap` is set it then swaps the new archive
// for a link to a copy of it, which no flush goes through.
velk::Awaitable<Json> offload_then_swap(ContextCompressOffloadCallback inner, infra::ContextOffloadRequest request,
                                        std::shared_ptr<bool> swap) {
  // The parameters are taken by value, so they live in this coroutine's frame across the await.
  // That is why this is a function of its own, which the test's plain lambda merely calls.
  const Json raw = co_await inner(std::move(request));
  if (*swap) swap_for_link(raw.at("path").get<std::string>());
  co_return raw;
}

TEST_F(PassTest, ArchivesLeaveThePassOnlyOnceFlushed) {
  const std::filesystem::path dir = velk::testing::make_temp_dir("velk-trim");
  // Shared with the callback, so the test can switch the swapping off after the processor has been
  // built.
  auto swap = std::make_shared<bool>(true);
  ContextCompressOffloadCallback workspace = infra::make_workspace_offload_callback(dir);
  auto callback = [workspace, swap](infra::ContextOffloadRequest request) {
    return offload_then_swap(workspace, std::move(request), swap);
  };
  auto p = make({.config = config(pass_config()), .max_context_tokens = 4200, .on_prune_offload = callback});
  // The archive's file name is the hash of its content, so the path is known before the pass runs
  // and the same text always goes to the same file in this folder.
  const std::string archive =
      (std::filesystem::absolute(dir) / "tool_archives" / (velk::sha256_hex(text_of(1000, 'p')) + ".txt")).string();

  // The archive cannot be flushed: nothing of the pass is handed on or
  // remembered, and the pass's own file is gone.
  auto failed = context(conversation());
  const auto list = failed->messages;
  const MessageList messages = *list;
  // The offload itself succeeds; the error comes from the flush at the end of the pass. New
  // messages, savings, metrics and the remembered key all have to wait for that flush, since a
  // placeholder for a lost archive would lose the result.
  EXPECT_THROW(run_pass(p, failed), velk::OSError);
  EXPECT_EQ(failed->messages, list);
  EXPECT_EQ(*failed->messages, messages);
  EXPECT_EQ(messages[2]->text(), text_of(1000, 'p'));
  EXPECT_EQ(failed->tokens_saved, 0);
  EXPECT_TRUE(p.offload_cache_keys().empty());
  EXPECT_TRUE(metrics->compression_events.empty());
  // symlink_status doesn't follow links, so this also proves that the link left in the archive's
  // place is gone; exists() on the path alone would call a dangling link missing.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(archive)));

  *swap = false;
  auto ctx = context(conversation());
  run_pass(p, ctx);
  EXPECT_TRUE(velk::py::contains((*ctx->messages)[2]->text(), archive));
  EXPECT_EQ(velk::testing::read_file(archive), text_of(1000, 'p'));
  // Only the oldest result is archived at this window size, the others being soft-trimmed, so one
  // key is remembered.
  ASSERT_EQ(p.offload_cache_keys().size(), 1u);

  // A pass that reuses the remembered archive flushes it again; failing, it
  // drops the entry but leaves the file, which it did not write.
  swap_for_link(archive);
  auto reusing = context(conversation());
  const auto reused_list = reusing->messages;
  EXPECT_THROW(run_pass(p, reusing), velk::OSError);
  EXPECT_EQ(reusing->messages, reused_list);
  EXPECT_EQ((*reusing->messages)[2]->text(), text_of(1000, 'p'));
  // The entry has to go with the failure. If it stayed, each later pass would reuse the same path
  // and fail at the same flush.
  EXPECT_TRUE(p.offload_cache_keys().empty());
  EXPECT_TRUE(std::filesystem::is_symlink(archive));
  // The next pass archives afresh.
  auto again = context(conversation());
  run_pass(p, again);
  EXPECT_TRUE(velk::py::contains((*again->messages)[2]->text(), archive));
  // With no entry to reuse the callback was asked again and put a plain file where the link had
  // been. Two events are recorded in all, one for each pass that succeeded.
  EXPECT_FALSE(std::filesystem::is_symlink(archive));
  EXPECT_EQ(metrics->compression_events.size(), 2u);
  std::filesystem::remove_all(dir);
}

TEST_F(PassTest, NoArchiveGoesThroughALinkedArchiveFolder) {
  // tool_archives is a link to a folder outside the workspace: no archive is
  // written there, the results stay whole and each refusal is a warning.
  const std::filesystem::path dir = velk::testing::make_temp_dir("velk-trim");
  const std::filesystem::path outside = dir / "outside";
  const std::filesystem::path workspace = dir / "ws";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(workspace);
  // Made absolute because the expected warning quotes the full path of the link.
  const std::filesystem::path link = std::filesystem::absolute(workspace / "tool_archives");
  std::filesystem::create_directory_symlink(outside, link);
  auto c = pass_config();
  c.soft_trim_ratio = 0.9;  // at or above the hard-clear ratio, below the soft-trim one
  c.hard_clear_ratio = 0.5;
  auto p = make({.config = config(c),
                 .max_context_tokens = 5000,
                 .on_prune_offload = infra::make_workspace_offload_callback(workspace)});
  auto ctx = context(conversation());
  const auto list = ctx->messages;
  velk::testing::LogCapture logs;
  run_pass(p, ctx);
  EXPECT_EQ(ctx->messages, list);
  EXPECT_EQ(ctx->tokens_saved, 0);
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  // One warning for each of the three results: at about 0.6 the ratio is above 0.5 and below 0.9,
  // and with nothing shrunk it stays there. Error 40 is Linux's number for a path with too many
  // links, the error given when a link is met where none is allowed.
  EXPECT_EQ(logs.count("[CacheTtlPrune] offload denied for tool=read kind=permission_denied: [Errno 40] Too many "
                       "levels of symbolic links: '" + link.string() + "'",
                       velk::LogLevel::warning),
            3u)
      << velk::testing::describe(logs);
  ASSERT_EQ(metrics->compression_events.size(), 1u);
  EXPECT_EQ(metrics->compression_events[0].offload_failure_kinds, (infra::CountMap{{"permission_denied", 3}}));
  std::filesystem::remove_all(dir);
}

TEST_F(PassTest, ReplacementsThatWouldNotShrinkAreNeverMade) {
  // 100 results of 91 characters: any placeholder (about 380 characters) or
  // soft trim (head, tail and a note) would be longer than the result itself.
  FakeOffload offload;
  auto c = pass_config();
  // With both limits and the minimum length at 0 nothing but the comparison of lengths can spare
  // these results. A hundred of them in a window of 100 keep the context overfull throughout.
  c.hard_clear_ratio = 0.0;
  c.soft_trim_ratio = 0.0;
  c.soft_trim_min_chars = 0;
  auto p = make({.config = config(c), .max_context_tokens = 100, .on_prune_offload = offload.callback()});
  MessageList m{llm::human("h")};
  for (int i = 0; i < 100; ++i) {
    // Not `"c" + std::to_string(i)`: GCC 12 at -O3 reports a false overlap there (-Wrestrict).
    m.push_back(llm::tool(text_of(91, static_cast<char>('a' + i % 26)), std::string("c").append(std::to_string(i)), "t"));
    m.push_back(llm::ai("a"));
  }
  m.push_back(llm::ai("end"));
  auto ctx = context(m);
  const auto list = ctx->messages;
  velk::testing::LogCapture logs;
  run_pass(p, ctx);
  EXPECT_EQ(ctx->messages, list);
  EXPECT_EQ(*ctx->messages, m);
  // The length is judged ahead of the offload, so no archive file is left behind that no message
  // refers to.
  EXPECT_TRUE(offload.requests.empty());  // decided before any archive is written
  EXPECT_EQ(ctx->tokens_saved, 0);
  EXPECT_EQ(detector->compaction_count(), 0);
  EXPECT_TRUE(logs.texts(velk::LogLevel::warning).empty()) << velk::testing::describe(logs);
  EXPECT_TRUE(metrics->compression_events.empty());

  // Soft trim only: 20 + 10 characters kept around a note of 81 characters
  // when 81 are left out, so a result of 111 characters trims to as many.
  c.hard_clear_ratio = 1.0;
  c.soft_trim_min_chars = 100;
  auto trimming = make({.config = config(c), .max_context_tokens = 200});
  struct Case {
    std::size_t chars;
    bool trimmed;
  };
  for (const Case t : {Case{111, false}, Case{112, true}}) {
    SCOPED_TRACE(t.chars);
    const std::string original = text_of(t.chars, 'k');
    // At 111 characters 81 are left out and the note takes 81, so the length is the same and the
    // trim is dropped. At 112 the note still takes 81, the result has 30 + 81 = 111, and one token
    // is saved.
    ASSERT_EQ(velk::py::len(*soft_trim_content(original, c)), t.trimmed ? t.chars - 1 : t.chars);
    auto one = context({llm::human("h"), llm::tool(original, "c", "t"), llm::ai("end")});
    run_pass(trimming, one);
    EXPECT_EQ((*one->messages)[1]->text() != original, t.trimmed);
    EXPECT_EQ(one->tokens_saved, t.trimmed ? 1 : 0);
  }
}

TEST_F(PassTest, APlaceholderMadeTooLongByItsPathIsNotUsed) {
  // The archive is written, but its long path makes the placeholder longer than the result.
  FakeOffload offload;
  // At 909 characters the path alone nearly equals the result's 1000, and the placeholder's other
  // text takes it beyond. This can't be known before the offload has named the path.
  const std::string long_path = "/archive/" + text_of(900, 'd');
  for (int i = 0; i < 3; ++i) {
    offload.script.push_back([long_path](const auto& r) {
      const auto bytes = static_cast<std::int64_t>(r.content.size());
      return Json{{"succeeded", true}, {"path", long_path}, {"original_bytes", bytes}, {"stored_bytes", bytes}};
    });
  }
  auto c = pass_config();
  c.hard_clear_ratio = 0.0;
  c.soft_trim_ratio = 0.9;  // no soft trim at this ratio
  // The first archive spends 1000 bytes of the 1500. The second would bring the total to 2000, so
  // it and the third are refused, which gives the two deferrals below.
  c.max_offload_bytes_per_pass = 1500;
  auto p = make({.config = config(c), .max_context_tokens = 4200, .on_prune_offload = offload.callback()});
  auto ctx = context(conversation());
  const auto list = ctx->messages;
  run_pass(p, ctx);
  EXPECT_EQ(offload.requests.size(), 1u);
  EXPECT_EQ(ctx->messages, list);
  EXPECT_EQ(ctx->tokens_saved, 0);
  // Nothing shrank, so no archive counts; the written archive still spent the byte budget.
  const auto& e = metrics->compression_events.at(0);
  EXPECT_EQ(e.tokens_saved, 0);
  EXPECT_EQ(e.archive_count, 0);
  EXPECT_EQ(e.archive_written_count, 0);
  EXPECT_EQ(e.archive_bytes_written, 0);
  // Counts only results that were really replaced, and here none was.
  EXPECT_EQ(e.original_tokens, 0);
  EXPECT_EQ(e.offload_failed_count, 0);
  EXPECT_EQ(e.archive_deferred_reasons, (infra::CountMap{{"offload_bytes_budget", 2}}));

  // Where the soft trim applies, the result falls back to it like any result not archived.
  c.soft_trim_ratio = 0.0;
  c.max_offload_bytes_per_pass = -1;
  // A new processor starts with an empty reuse cache, so the same content is offloaded once more;
  // the third scripted step is left over.
  auto q = make({.config = config(c), .max_context_tokens = 4200, .on_prune_offload = offload.callback()});
  auto trimmed = context({llm::human(text_of(10)), llm::tool(text_of(1000, 'p'), "c1", "read"), llm::ai("end")});
  run_pass(q, trimmed);
  EXPECT_EQ(offload.requests.size(), 2u);
  EXPECT_EQ((*trimmed->messages)[1]->text(), *soft_trim_content(text_of(1000, 'p'), c));
  const auto& t = metrics->compression_events.at(1);
  EXPECT_EQ(t.archive_count, 0);
  EXPECT_EQ(t.soft_trimmed_count, 1);
  EXPECT_EQ(t.original_tokens, 1000);
}

TEST_F(PassTest, TokensSavedHoldAtTheLimit) {
  FakeOffload offload;
  auto p = make({.config = config(pass_config()), .max_context_tokens = 4200, .on_prune_offload = offload.callback()});
  auto ctx = context(conversation());
  // One below the highest value, so any saving above 1 would overflow a plain addition. The total
  // is held at the maximum, while the event still reports the real saving.
  ctx->tokens_saved = std::numeric_limits<std::int64_t>::max() - 1;
  run_pass(p, ctx);
  EXPECT_GT(metrics->compression_events.at(0).tokens_saved, 1);
  EXPECT_EQ(ctx->tokens_saved, std::numeric_limits<std::int64_t>::max());
}

TEST_F(PassTest, RunningTotalMatchesAFullEstimateOnLargePayloads) {
  // Above the guard tokens come from lengths; the saving must equal a fresh estimate of the new list.
  FakeOffload offload;
  auto c = pass_config();
  c.large_payload_fast_guard_chars = 700;
  auto p = make({.config = config(c), .max_context_tokens = 1500, .on_prune_offload = offload.callback()});
  auto ctx = context(conversation());
  const std::int64_t before = estimate(p, *ctx->messages);
  // Each result costs int(1000 / 3.5) = 285 for its content, 4 for the message, and 1 each for the
  // name "read" and the call id. The short messages are below the guard and cost their characters.
  // The sum is 889.
  EXPECT_EQ(before, 10 + 1 + 3 * (285 + 4 + 1 + 1) + 1 + 1 + 3);
  run_pass(p, ctx);
  // Trimmed results are short enough to fall below the guard, so their count changes from the fast
  // formula to the estimator. The running total has to follow that change to agree with a fresh
  // count.
  EXPECT_EQ(ctx->tokens_saved, before - estimate(p, *ctx->messages));
  EXPECT_EQ(metrics->compression_events.at(0).original_tokens, 3 * 285);  // int(1000 / 3.5) each
}

// ------------------------------------------------------------ services --

// Sets every process-wide service a trim pass reads, and puts them back.
struct ProcessWideServices {
  // A chat id of its own, so the process-wide registry can't mix this test's metrics with those of
  // another.
  static constexpr const char* kChat = "trim-process-wide-chat";
  ProcessWideServices() {
    te::set_token_estimator(std::make_shared<ContentTokens>());
    infra::set_cache_break_detector(detector);
    metrics = infra::start_task_metrics(kChat);
  }
  // Runs even when an assertion ends the test early, so no later test in the process inherits
  // these services.
  ~ProcessWideServices() {
    te::set_token_estimator(nullptr);
    infra::reset_cache_break_detector();
    pl::set_cache_preservation_rule(nullptr);
    infra::clear_task_metrics(kChat);
  }
  // Declared before the detector, so it exists when the detector is built without a clock of its
  // own, and it is destroyed after it.
  velk::testing::FakeClock clock{10'000.0};
  std::shared_ptr<infra::CacheBreakDetector> detector = std::make_shared<infra::CacheBreakDetector>();
  std::shared_ptr<infra::TaskMetrics> metrics;
};

TEST_F(PassTest, ProcessWideServicesServeWhenNoneArePassed) {
  ProcessWideServices global;
  FakeOffload offload;
  ExpiredCacheTrimProcessor bare(config({.ttl_seconds = 300}), nullptr, 4200, offload.callback());
  auto c = pass_config();
  c.ttl_seconds = 300;
  ExpiredCacheTrimProcessor p(config(c), nullptr, 4200, offload.callback());
  // Made by hand and not by the fixture's context(), so it carries no services; both processors
  // likewise skip make(). Each lookup has to fall through to the process-wide service.
  auto ctx = std::make_shared<pl::ProcessorContext>();
  *ctx->messages = conversation();
  ctx->chat_id = ProcessWideServices::kChat;

  // The process-wide clock and detector decide the expiry; the rule, whether to hold back.
  ctx->metadata.set("last_activity_time", 10'000.0 - 299);
  EXPECT_FALSE(velk::run(p.should_process(ctx)));
  // Takes the idle time from 299 to 301 seconds, across the limit of 300.
  global.clock.advance(2);
  EXPECT_TRUE(velk::run(p.should_process(ctx)));
  // From here the process-wide detector knows a call and takes precedence over the activity time,
  // which alone would say expired.
  global.detector->record_call();
  EXPECT_FALSE(bare._is_cache_expired(*ctx));
  global.clock.advance(301);
  EXPECT_TRUE(bare._is_cache_expired(*ctx));
  pl::set_cache_preservation_rule([](const pl::ProcessorContext&) { return true; });
  EXPECT_FALSE(velk::run(p.should_process(ctx)));
  pl::set_cache_preservation_rule(nullptr);

  // The process-wide estimator counts; its metrics and detector hear of the pass.
  run_pass(p, ctx);
  const std::int64_t saved = 3016 - estimate(p, *ctx->messages);
  EXPECT_GT(saved, 0);
  EXPECT_EQ(ctx->tokens_saved, saved);
  ASSERT_EQ(global.metrics->compression_events.size(), 1u);
  EXPECT_EQ(global.metrics->compression_events[0].tokens_saved, saved);
  EXPECT_EQ(global.detector->compaction_count(), 1);
  // The fixture's registry and detector were not passed to this processor, so they must have heard
  // nothing.
  EXPECT_TRUE(metrics->compression_events.empty());
  EXPECT_EQ(detector->compaction_count(), 0);
}

TEST_F(PassTest, PassedServicesWinOverTheProcessWideOnes) {
  ProcessWideServices global;
  te::set_token_estimator(nullptr);  // the reference estimator would find too little to prune
  pl::set_cache_preservation_rule([](const pl::ProcessorContext&) { return true; });
  FakeOffload offload;
  auto c = pass_config();
  c.ttl_seconds = 300;
  auto p = make({.config = config(c), .max_context_tokens = 4200, .on_prune_offload = offload.callback()});
  auto ctx = context(conversation());
  ctx->chat_id = ProcessWideServices::kChat;
  // The same chat id now has metrics in both registries. The event's place, and not the lack of
  // metrics on one side, shows which registry was used.
  metrics = registry->start(ProcessWideServices::kChat);
  // The rule set process-wide above would hold the pass back, and the emergency that could
  // override it is off. That the gate passes shows that the context's own rule is asked instead.
  ctx->services.cache_preservation_rule = [](const pl::ProcessorContext&) { return false; };
  // Expired by the context's clock (10000), not by the process-wide one (20000).
  global.clock.set_wall(20'000.0);
  ctx->metadata.set("last_activity_time", 10'000.0 - 301);
  EXPECT_TRUE(velk::run(p.should_process(ctx)));
  // The context's clock now reads 9700 against an activity at 9699, an idle time of one second. By
  // the process-wide clock it would be 10301 seconds and the cache expired, so the refusal comes
  // from the context's clock.
  clock->set_wall(10'000.0 - 300);
  EXPECT_FALSE(velk::run(p.should_process(ctx)));

  // Only the gate looks at expiry, so the pass still prunes although the gate has just said no.
  run_pass(p, ctx);
  const std::int64_t saved = 3016 - estimate(p, *ctx->messages);
  EXPECT_GT(saved, 0);
  EXPECT_EQ(ctx->tokens_saved, saved);
  ASSERT_EQ(metrics->compression_events.size(), 1u);
  EXPECT_EQ(detector->compaction_count(), 1);
  EXPECT_TRUE(global.metrics->compression_events.empty());
  EXPECT_EQ(global.detector->compaction_count(), 0);
}

}  // namespace
