/*
 * Checks the screening of skill evolution requests against a scripted model, a store that records
 * its calls and a fake clock, and ends with one run on a real SQLite store. A request passes the
 * gates in a set order: missing skill id, strategy, locks, cooldowns, static interception of clear
 * defects, then the model; the gate that decides names the phase of the result. The tests pin that
 * phase together with its traces: store calls, log lines, rejection events and metrics. The
 * metrics belong to the whole process, so they are read before and after a screening and compared.
 */
#include "velk_agent_harness/agent/skills/evolution/pipeline/screener.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/chat_model.hpp"
#include "fakes/clock.hpp"
#include "fakes/event_logger.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/skill_store.hpp"
#include "fakes/subprocess.hpp"
#include "velk/errors.hpp"
#include "velk/py.hpp"
#include "velk_agent_harness/agent/skills/evolution/db/store.hpp"
#include "velk_agent_harness/utils/event_logger.hpp"

namespace {

namespace evo = velk_agent_harness::agent::skills::evolution;
using evo::core::EvolutionRequest;
using evo::core::EvolutionType;
using evo::core::SkillRecord;
using evo::pipeline::ErrorSignals;
using evo::pipeline::EvolutionScreener;
using evo::pipeline::ScreeningResult;
using velk::LogLevel;
using velk::testing::FakeSkillStore;
using Op = FakeSkillStore::Op;

// The instant at which the fixture's clock starts. Ages are written as NOW minus seconds, so a
// message such as "1200s < 3600s" can be compared exactly.
constexpr double NOW = 1'700'000'000.0;

// What the three process-wide instruments hold; tests compare two readings.
struct MetricsReading {
  // Asks for each phase and result by name, so a phase missing from these lists would go unnoticed
  // by the tests. The counters keep what earlier tests added, which is why a single reading says
  // nothing about one screening.
  static MetricsReading take() {
    MetricsReading r;
    auto& total = evo::pipeline::get_screening_total();
    for (const char* phase : {"none", "strategy", "locked", "cooldown", "static_interception", "llm_confirmation"}) {
      for (const char* result : {"allowed", "blocked"}) {
        r.counts[std::string(phase) + "/" + result] = total.value({{"phase", phase}, {"result", result}});
      }
    }
    auto& duration = evo::pipeline::get_screening_duration();
    for (const char* phase : {"none", "strategy", "locked", "cooldown", "static_interception", "llm_confirmation",
                              "total"}) {
      r.durations[phase] = duration.sample({{"phase", phase}});
    }
    r.confidence = evo::pipeline::get_screening_confidence().sample();
    return r;
  }

  std::map<std::string, double> counts;
  std::map<std::string, velk_agent_harness::utils::metrics_registry::HistogramSample> durations;
  velk_agent_harness::utils::metrics_registry::HistogramSample confidence;
};

// The change between two readings: counter changes by "phase/result",
// observation counts and sums by phase, and the confidence observations.
struct MetricsChange {
  // Keeps just the entries that moved. Comparing the whole map with an expected one therefore also
  // proves that no other listed phase was counted. Both readings must come from take(), since at()
  // throws on a key the earlier one lacks.
  MetricsChange(const MetricsReading& before, const MetricsReading& after) {
    for (const auto& [key, value] : after.counts) {
      if (value != before.counts.at(key)) counted[key] = value - before.counts.at(key);
    }
    for (const auto& [phase, sample] : after.durations) {
      const auto& old = before.durations.at(phase);
      // Compares counts and not sums, because under a standing clock an observation adds zero
      // seconds and would otherwise look like none.
      if (sample.count != old.count) {
        timed[phase] = sample.count - old.count;
        timed_sum[phase] = sample.sum - old.sum;
      }
    }
    // The differences are kept in unsigned fields, so `before` has to be the earlier reading;
    // swapped, the result would wrap to a huge number.
    confidence_count = after.confidence.count - before.confidence.count;
    confidence_sum = after.confidence.sum - before.confidence.sum;
    for (std::size_t i = 0; i < after.confidence.bucket_counts.size(); ++i) {
      confidence_buckets.push_back(after.confidence.bucket_counts[i] - before.confidence.bucket_counts[i]);
    }
  }

  std::map<std::string, double> counted;
  std::map<std::string, std::uint64_t> timed;
  std::map<std::string, double> timed_sum;
  std::uint64_t confidence_count = 0;
  double confidence_sum = 0;
  std::vector<std::uint64_t> confidence_buckets;
};

// The age in seconds places a skill against the 3600-second change cooldown that the screeners
// here use: 7200 is past it and 10 is within it, so the age picks which gates a request can reach.
// The default content has no frontmatter and so no document lock.
SkillRecord make_skill(const std::string& id, double updated_seconds_ago, std::string content = "def run(): pass") {
  SkillRecord record{.skill_id = id, .name = id + "-name", .description = "d", .content = std::move(content),
                     .path = "/skills/" + id};
  record.updated_at = velk::time::DateTime::from_epoch_local(NOW - updated_seconds_ago);
  return record;
}

// Declares the default for force_retry, which the definition further down may not repeat.
EvolutionRequest fix_request(const std::string& id, std::string reason, bool force_retry = false);

// Screens `request` into `*out`; for screenings started without being awaited.
velk::Awaitable<void> screen_into(EvolutionScreener* screener, EvolutionRequest request,
                                  std::optional<ScreeningResult>* out) {
  *out = co_await screener->screen_request(std::move(request));
}

EvolutionRequest fix_request(const std::string& id, std::string reason, bool force_retry) {
  EvolutionRequest request{.evolution_type = EvolutionType::FIX, .skill_id = id, .reason = std::move(reason)};
  request.force_retry = force_retry;
  return request;
}

// Each test gets a new store, model, event logger and log capture, so lists of calls and events
// start empty; the metrics do not, as they outlive the fixture.
class ScreenerTest : public ::testing::Test {
 protected:
  ScreenerTest() : clock_(NOW) {}

  // A screener over the fake store; a model and an event logger by default.
  EvolutionScreener screener(std::string strategy = "balanced", bool with_model = true) {
    // Passing no model is a way to stop before the last gate: a FIX request that clears the others
    // then ends in phase "none", which shows that the cooldowns were passed without needing a
    // scripted reply.
    return EvolutionScreener(store_, with_model ? model_ : nullptr, 3600, events_, std::move(strategy));
  }

  ScreeningResult screen(EvolutionScreener& s, EvolutionRequest request) {
    return velk::run(s.screen_request(std::move(request)));
  }

  velk::testing::FakeClock clock_;
  std::shared_ptr<FakeSkillStore> store_ = std::make_shared<FakeSkillStore>();
  std::shared_ptr<velk::testing::ScriptedChatModel> model_ = velk::testing::ScriptedChatModel::make();
  std::shared_ptr<velk::testing::RecordingEventLogger> events_ =
      std::make_shared<velk::testing::RecordingEventLogger>();
  velk::testing::LogCapture logs_;
};

// ------------------------------------------------------------------ replies --

TEST(ScreenerParse, RepliesReadByTheirStartThenWordsWithTheModelsOwnConfidence) {
  // The rules are tried in order. A reply that is one JSON object is read by its fields. Other
  // text is read by its start (YES, NO), then by a negated confirmation, by CONFIRMED, by
  // REJECTED, and at last by keywords. So "not confirmed" refuses before CONFIRMED can approve,
  // and "REJECTED but then CONFIRMED" approves.
  struct Case {
    std::string reply;
    bool approved;
    std::string reason;
    double confidence;
  };
  // A text decided by its start or by CONFIRMED or REJECTED has 0.8, one left to the keywords 0.5.
  // A figure in the text counts when a keyword refuses: 90 becomes 0.9 and 250 becomes 2.5, but an
  // approval with "confidence: 95" stays at 0.5. "90." still reads as 90, while "0.9." is no
  // number and leaves 0.5.
  const std::vector<Case> cases = {
      // a reply that begins with YES / NO
      {"YES", true, "YES", 0.8},
      {"yes, the parser is wrong", true, "yes, the parser is wrong", 0.8},
      {"  \u3000Yes.\n", true, "Yes.", 0.8},
      {"No.", false, "No.", 0.8},
      {"NO, the upstream service is unavailable.", false, "NO, the upstream service is unavailable.", 0.8},
      // the start is read as text, not as a word: refusals that open with
      // "Nope" or "Not" refuse, and so do NOTE, NONE and NOW
      {"Nope, this is a network timeout.", false, "Nope, this is a network timeout.", 0.8},
      {"Not a code defect: the server returned 500", false, "Not a code defect: the server returned 500", 0.8},
      {"Not really a bug in the code", false, "Not really a bug in the code", 0.8},
      {"Note: the skill has a defect", false, "Note: the skill has a defect", 0.8},
      {"None of the steps handle the empty list", false, "None of the steps handle the empty list", 0.8},
      {"Now it fails on the skill's own loop", false, "Now it fails on the skill's own loop", 0.8},
      {"Yesterday the skill broke", true, "Yesterday the skill broke", 0.8},
      // negation before CONFIRMED
      {"The defect is not confirmed", false, "The defect is not confirmed", 0.8},
      {"Defect NOT\n APPROVED here", false, "Defect NOT\n APPROVED here", 0.8},
      {"Confirmed: the loop is wrong", true, "Confirmed: the loop is wrong", 0.8},
      {"Rejected: it is the network", false, "Rejected: it is the network", 0.8},
      {"It was REJECTED but then CONFIRMED", true, "It was REJECTED but then CONFIRMED", 0.8},
      {"UNCONFIRMED defect in the loop", true, "UNCONFIRMED defect in the loop", 0.5},
      // fallback: negative keywords as whole words, plural allowed
      {"It is an external timeout. Confidence: 90", false, "It is an external timeout. Confidence: 90", 0.9},
      {"An external outage, CONF\u0130DENCE: 90", false, "An external outage, CONF\u0130DENCE: 90", 0.9},
      // only a figure above 1 is a percentage: 1 is the fraction 1.0, not 0.01
      {"It is an external timeout. Confidence: 1", false, "It is an external timeout. Confidence: 1", 1.0},
      {"The upstream services fail", false, "The upstream services fail", 0.5},
      {"Their APIs time out, confidence 0.6", false, "Their APIs time out, confidence 0.6", 0.6},
      {"The skill fails on a rapid loop", true, "The skill fails on a rapid loop", 0.5},
      {"Uses capital letters wrongly", true, "Uses capital letters wrongly", 0.5},
      {"The microservice wrapper is wrong", true, "The microservice wrapper is wrong", 0.5},
      {"This is not a bug of the skill, confidence: 250", false, "This is not a bug of the skill, confidence: 250",
       2.5},
      {"Confidence: 90. An external outage", false, "Confidence: 90. An external outage", 0.9},
      {"External outage. Confidence: 0.9.", false, "External outage. Confidence: 0.9.", 0.5},
      {"The skill has a real defect, confidence: 95", true, "The skill has a real defect, confidence: 95", 0.5},
      {"", true, "", 0.5},
      // JSON form
      {R"({"approved": true, "reason": "bad loop", "confidence": 0.95})", true, "bad loop", 0.95},
      // the JSON confidence as given, neither rescaled nor clamped
      {R"({"approved": true, "reason": "bad loop", "confidence": 85})", true, "bad loop", 85.0},
      {R"({"approved": false, "confidence": 8})", false, R"({"approved": false, "confidence": 8})", 8.0},
      {R"({"approved": false, "reason": "r", "confidence": 100})", false, "r", 100.0},
      {R"({"approved": false, "reason": "r", "confidence": 250})", false, "r", 250.0},
      {R"({"approved": false, "reason": "r", "confidence": -3})", false, "r", -3.0},
      {R"({"approved": false, "reason": "r", "confidence": "0.3"})", false, "r", 0.3},
      {R"({"approved": true, "reason": "r", "confidence": true})", true, "r", 1.0},
      {R"({"approved": true, "reason": "r"})", true, "r", 0.8},
      {R"({"approved": false, "decision": true, "reason": "r"})", false, "r", 0.8},
      {R"({"decision": "no", "reason": "r"})", false, "r", 0.8},
      {R"({"decision": " Rejected ", "reason": "r"})", false, "r", 0.8},
      {R"({"approved": "FALSE", "reason": "r"})", false, "r", 0.8},
      {R"({"decision": "yes", "reason": "r"})", true, "r", 0.8},
      {R"({"decision": "maybe"})", true, R"({"decision": "maybe"})", 0.8},
      {R"({"reason": "r"})", false, "r", 0.8},
      {R"({"approved": true, "reason": ["a", 1]})", true, "['a', 1]", 0.8},
      // JSON abandoned: bad confidence, non-finite, trailing text
      {R"({"approved": true, "reason": "r", "confidence": "high"})", true,
       R"({"approved": true, "reason": "r", "confidence": "high"})", 0.5},
      {R"({"approved": true, "confidence": NaN})", true, R"({"approved": true, "confidence": NaN})", 0.5},
      {R"({"approved": false, "confidence": "inf", "reason": "api down"})", false,
       R"({"approved": false, "confidence": "inf", "reason": "api down"})", 0.5},
      {R"({"approved": true} and it is confirmed)", true, R"({"approved": true} and it is confirmed)", 0.8},
      {R"({"approved": true} YES)", true, R"({"approved": true} YES)", 0.5},
  };
  EvolutionScreener screener(std::make_shared<FakeSkillStore>());
  for (const Case& c : cases) {
    // In the JSON cases `approved` goes before `decision`, an object with neither refuses, and an
    // unknown word such as "maybe" approves. A missing reason is replaced by the whole reply. A
    // confidence that is no finite number drops the JSON reading altogether, and the reply is then
    // judged as text: the "inf" case refuses because "api" is a keyword, not because `approved` is
    // false.
    const auto [approved, reason, confidence] = screener._parse_llm_response(c.reply);
    EXPECT_EQ(approved, c.approved) << c.reply;
    EXPECT_EQ(reason, c.reason) << c.reply;
    EXPECT_DOUBLE_EQ(confidence, c.confidence) << c.reply;
  }
}

// ------------------------------------------------------------------ signals --

TEST(ScreenerSignals, ExtractsStatusesExceptionsAndKeywords) {
  // The first three matches are taken before duplicates go. "ValueError ValueError KeyError
  // TypeError" keeps three names, which come down to "ValueError, KeyError", and TypeError is not
  // seen. Keywords follow the extractor's own order and not the text's: "Unavailable: RATE LIMIT"
  // gives "rate limit, unavailable".
  struct Case {
    std::string log;
    ErrorSignals signals;
  };
  // A status is three digits standing alone or right after HTTP, and even the 123 of a line number
  // counts; 5030 is too long and 600 is too high. Exception names are case-sensitive and need
  // something before "Error". The invalid byte in the last case must not keep TypeError from being
  // found.
  const std::vector<Case> cases = {
      {"", {}},
      {"HTTP 404 then 404 and again HTTP 404", {{"http_status", "HTTP 404, 404"}}},
      {"at line 123", {{"http_status", "123"}}},
      {"HTTP/1.1 404", {{"http_status", "404"}}},
      {"http404 and 5030 and 600", {{"http_status", "http404"}}},
      {"ValueError ValueError KeyError TypeError", {{"exception_types", "ValueError, KeyError"}}},
      {"valueerror and a bare Error", {}},
      {"CustomTypeError: x", {{"exception_types", "CustomTypeError"}}},
      {"Permission denied", {{"error_keywords", "permission, denied"}}},
      {"TimeoutError on connection: permission denied, forbidden",
       {{"exception_types", "TimeoutError"}, {"error_keywords", "timeout, connection, permission"}}},
      {"Service Unavailable: RATE LIMIT", {{"error_keywords", "rate limit, unavailable"}}},
      {"bad byte \xff TypeError", {{"exception_types", "TypeError"}}},
  };
  EvolutionScreener screener(std::make_shared<FakeSkillStore>());
  for (const Case& c : cases) EXPECT_EQ(screener._extract_error_signals(c.log), c.signals) << c.log;
}

TEST(ScreenerPrompt, IsExactAndCutsByCharacters) {
  EvolutionScreener screener(std::make_shared<FakeSkillStore>());
  // The signals are passed with the keywords ahead of the status and with an unknown key. The
  // prompt must still put the status first and leave the unknown key out.
  const std::string with_signals = screener._build_confirmation_prompt(
      "def run(): pass", "HTTP 503 upstream timeout",
      {{"error_keywords", "timeout"}, {"http_status", "HTTP 503"}, {"other", "ignored"}});
  EXPECT_EQ(with_signals,
            "Analyze if the skill code has a real defect that requires modification.\n\n"
            "Error Log:\nHTTP 503 upstream timeout\n\n"
            "Error Signals:\n- HTTP Status: HTTP 503\n- Keywords: timeout\n\n"
            "Skill Code (first 2000 chars):\ndef run(): pass\n\n"
            "Decision Criteria:\n"
            "- CONFIRM (YES) if: Skill logic is incorrect, outdated API usage, missing error handling, or syntax "
            "error\n"
            "- REJECT (NO) if: External service error (404, 500, timeout), user input error, API rate limit, or "
            "network issue\n\n"
            "Please answer YES or NO, then explain your reasoning in one sentence.\n\n"
            "Answer:");

  // "é" takes two bytes and "中" three, so cuts by bytes would end well before 1000 and 2000
  // characters. The expected text is cut with slice, which counts characters, and its tail
  // "Decision Criteria" fixes where the code must end. Without signals the whole signals block
  // falls away.
  std::string long_log;
  for (int i = 0; i < 1100; ++i) long_log += "é";
  std::string long_code;
  for (int i = 0; i < 2100; ++i) long_code += "中";
  const std::string cut = screener._build_confirmation_prompt(long_code, long_log, {});
  const std::string expected_start = "Analyze if the skill code has a real defect that requires modification.\n\n"
                                     "Error Log:\n" +
                                     velk::py::slice(long_log, 0, 1000) + "\n\nSkill Code (first 2000 chars):\n" +
                                     velk::py::slice(long_code, 0, 2000) + "\n\nDecision Criteria:\n";
  EXPECT_EQ(cut.substr(0, expected_start.size()), expected_start);
  EXPECT_NE(screener._build_confirmation_prompt("code", "", {}).find("Error Log:\n\n\nSkill Code"), std::string::npos);
}

// ---------------------------------------------------------------- strategy --

TEST_F(ScreenerTest, RequestWithoutSkillIdIsAllowedWithoutTouchingTheStore) {
  auto s = screener();
  const MetricsReading before = MetricsReading::take();
  // An absent id and an empty one are treated alike, as a request that concerns no stored skill.
  for (std::optional<std::string> id : {std::optional<std::string>(), std::optional<std::string>("")}) {
    EvolutionRequest request{.evolution_type = EvolutionType::FIX, .skill_id = id};
    EXPECT_EQ(screen(s, request), (ScreeningResult{true, "No skill ID provided", "none", 1.0}));
  }
  const MetricsChange change(before, MetricsReading::take());
  EXPECT_EQ(change.counted, (std::map<std::string, double>{{"none/allowed", 2.0}}));
  // An allowance in phase "none" is counted and adds to the total time, but has no duration of its
  // own and no confidence observation, although the result carries 1.0.
  EXPECT_EQ(change.timed, (std::map<std::string, std::uint64_t>{{"total", 2}}));
  EXPECT_EQ(change.confidence_count, 0u);
  EXPECT_TRUE(store_->calls().empty());
  EXPECT_TRUE(events_->events().empty());
}

TEST_F(ScreenerTest, StrategyFilterBlocksTypesOutsideTheStrategy) {
  store_->put_skill(make_skill("s1", 7200));
  struct Case {
    std::string strategy;
    EvolutionType type;
    std::optional<std::string> blocked_reason;
  };
  // A name that is no known strategy, like "experimental", does not block: CAPTURED passes. The
  // message lists the allowed types, so adding a type to a strategy changes these texts.
  const std::vector<Case> cases = {
      {"repair-only", EvolutionType::DERIVED,
       "Evolution type 'derived' blocked by strategy 'repair-only' (allowed: fix)"},
      {"harden", EvolutionType::DERIVED,
       "Evolution type 'derived' blocked by strategy 'harden' (allowed: fix, optimize_description)"},
      {"harden", EvolutionType::OPTIMIZE_DESCRIPTION, std::nullopt},
      {"balanced", EvolutionType::SLICE_EXTRACTION, std::nullopt},
      {"experimental", EvolutionType::CAPTURED, std::nullopt},
  };
  for (const Case& c : cases) {
    auto s = screener(c.strategy);
    EvolutionRequest request{.evolution_type = c.type, .skill_id = "s1", .reason = "r"};
    request.force_retry = true;  // does not bypass the strategy
    store_->clear_calls();
    const MetricsReading before = MetricsReading::take();
    const std::size_t events_before = events_->events().size();
    const ScreeningResult result = screen(s, request);
    const MetricsChange change(before, MetricsReading::take());
    if (c.blocked_reason) {
      EXPECT_EQ(result, (ScreeningResult{false, *c.blocked_reason, "strategy", 1.0})) << c.strategy;
      // The strategy decides before the lock check, so a blocked type costs no store access at
      // all.
      EXPECT_TRUE(store_->calls().empty());
      ASSERT_EQ(events_->events().size(), events_before + 1);
      // Compared as text, which fixes the order of the keys and the form 1.0, not 1, for anyone
      // who reads the event log.
      EXPECT_EQ(velk::py::json_dumps(events_->events().back().data),
                R"({"skill_id": "s1", "phase": "strategy", "reason": ")" + *c.blocked_reason +
                    R"(", "confidence": 1.0})");
      EXPECT_EQ(change.counted, (std::map<std::string, double>{{"strategy/blocked", 1.0}}));
      EXPECT_EQ(change.timed, (std::map<std::string, std::uint64_t>{{"strategy", 1}, {"total", 1}}));
      EXPECT_NEAR(change.confidence_sum, 1.0, 1e-9);
    } else {
      // These types pass with a model at hand and still end in "none", so the model is not asked
      // about them. An allowed request writes no event.
      EXPECT_TRUE(result.allowed) << c.strategy;
      EXPECT_EQ(result.phase, "none");
      EXPECT_EQ(events_->events().size(), events_before);
    }
  }
}

TEST_F(ScreenerTest, StrategyPropertyKeepsConstructorNameAndSetterFallsBack) {
  // The constructor keeps a name as given, with no warning; the setter checks it. So the same
  // "experimental" that the constructor accepted is turned into "balanced" when it is set later,
  // with a warning that names both.
  auto s = screener("experimental");
  EXPECT_EQ(s.evolution_strategy(), "experimental");
  s.set_evolution_strategy("harden");
  EXPECT_EQ(s.evolution_strategy(), "harden");
  EXPECT_FALSE(logs_.contains("Unknown evolution strategy"));
  s.set_evolution_strategy("experimental");
  EXPECT_EQ(s.evolution_strategy(), "balanced");
  EXPECT_EQ(logs_.texts(LogLevel::warning),
            std::vector<std::string>{"Unknown evolution strategy 'experimental', falling back to 'balanced'"});
}

// -------------------------------------------------------------------- locks --

TEST_F(ScreenerTest, StoreLockBlocksBeforeReadingTheSkill) {
  store_->put_skill(make_skill("s1", 7200));
  store_->set_evolution_locked("s1", true);
  auto s = screener();
  const ScreeningResult result = screen(s, fix_request("s1", "NameError", /*force_retry=*/true));
  EXPECT_EQ(result, (ScreeningResult{false, "Skill is locked from auto-evolution (user-protected in DB)", "locked", 1.0}));
  // A single call: the block comes before get_skill, and before update_metrics too, so a forced
  // retry on a locked skill counts no correction.
  EXPECT_EQ(store_->call_names(), std::vector<std::string>{"is_evolution_locked"});
  ASSERT_EQ(events_->events().size(), 1u);
  EXPECT_EQ(events_->events()[0].event_type, "EVOLUTION_REJECTED");
}

TEST_F(ScreenerTest, DocumentLockBlocksAlsoOnForcedRetryAndABadHeaderIsOnlyLogged) {
  const std::string locked = "---\nname: s\nevolution_locked: yes\n---\nbody";
  for (bool force : {false, true}) {
    // The skill is 10 seconds old, so the unforced request would end in "cooldown" if the lock
    // were not checked first. The word yes counts as true here.
    store_->put_skill(make_skill("s1", 10, locked));
    auto s = screener();
    EXPECT_EQ(screen(s, fix_request("s1", "NameError", force)),
              (ScreeningResult{false, "Skill is locked from auto-evolution (user-protected in SKILL.md)", "locked", 1.0}));
  }
  EXPECT_EQ(events_->events().size(), 2u);

  // A header that never closes: the debug line, then the cooldown decides.
  store_->put_skill(make_skill("s2", 10, "---\nevolution_locked: true\nno end"));
  auto s = screener();
  // The lock inside the unclosed header has no effect. As the skill changed 10 seconds ago, the
  // cooldown stops the request instead.
  EXPECT_EQ(screen(s, fix_request("s2", "NameError")).phase, "cooldown");
  EXPECT_EQ(logs_.texts(LogLevel::debug),
            std::vector<std::string>{
                "Failed to parse frontmatter during evolution screening: Unclosed frontmatter block in skill 's2'"});
}

// ------------------------------------------------------------- forced retry --

TEST_F(ScreenerTest, ForcedRetryCountsACorrectionAndSkipsBothCooldowns) {
  SkillRecord record = make_skill("s1", 10);
  record.metrics.user_correction_count = 2;
  store_->put_skill(record);
  // Changed 10 seconds ago and rejected 60 seconds ago: without the flag, either would block
  // within the 3600 seconds.
  store_->add_rejection("s1", "earlier", velk::time::DateTime::from_epoch_local(NOW - 60));
  auto s = screener("balanced", /*with_model=*/false);
  EvolutionRequest request{.evolution_type = EvolutionType::DERIVED, .skill_id = "s1", .reason = "again"};
  request.force_retry = true;
  EXPECT_EQ(screen(s, request), (ScreeningResult{true, "No screening applied (DERIVED/CAPTURED or no LLM)", "none", 1.0}));
  // The list lacks load_rejections, as a forced retry does not look at the rejection cooldown. The
  // count goes from 2 to 3, and the skill is read a second time after the write.
  EXPECT_EQ(store_->calls(), (std::vector<FakeSkillStore::Call>{{"is_evolution_locked", {"s1"}},
                                                                {"get_skill", {"s1"}},
                                                                {"update_metrics", {"s1", "3"}},
                                                                {"get_skill", {"s1"}}}));
  EXPECT_EQ(store_->skill("s1")->metrics.user_correction_count, 3);
  EXPECT_TRUE(logs_.contains(
      "Intent-aware cooldown override triggered by GUI force_retry flag for skill 's1'", LogLevel::info));
}

TEST_F(ScreenerTest, ForcedRetryGoesOnWhenTheCorrectionCannotBeStored) {
  store_->put_skill(make_skill("s1", 10));
  store_->fail(Op::update_metrics, velk::OSError("disk full"));
  auto s = screener("balanced", /*with_model=*/false);
  // Counting the correction is secondary to the retry: the write fails, a warning is logged, and
  // the screening still goes past the cooldown for a skill 10 seconds old.
  EXPECT_EQ(screen(s, fix_request("s1", "KeyError", true)).phase, "none");
  EXPECT_EQ(logs_.texts(LogLevel::warning), std::vector<std::string>{"Failed to persist user_correction_count: disk full"});
  EXPECT_EQ(store_->skill("s1")->metrics.user_correction_count, 0);
}

// ---------------------------------------------------------------- cooldowns --

TEST_F(ScreenerTest, ChangeCooldownComparesTimesOfTheSameKind) {
  // The same instant as an aware time at +02:00.
  auto aware_ago = [](double seconds) {
    // Writes the UTC clock time two hours ahead and labels it +02:00, which names the same
    // instant: for 100 seconds the text shows NOW + 7100, and the offset takes 7200 off again. The
    // replace relies on the text ending in a six-character offset.
    std::string text = velk::time::DateTime::from_epoch(NOW - seconds + 7200).isoformat();
    text.replace(text.size() - 6, 6, "+02:00");
    return velk::time::DateTime::fromisoformat(text);
  };
  struct Case {
    velk::time::DateTime updated_at;
    std::optional<std::string> blocked_reason;
  };
  // The comparison uses the exact age and the message a rounded one, hence "3600s < 3600s" for
  // 3599.6 seconds, while exactly 3600 passes. A time in the future has a negative age and blocks,
  // -5 being below 3600.
  const std::vector<Case> cases = {
      {velk::time::DateTime::from_epoch_local(NOW - 3599.6), "Skill recently evolved (3600s < 3600s)"},
      {velk::time::DateTime::from_epoch_local(NOW - 3600), std::nullopt},
      {velk::time::DateTime::from_epoch_local(NOW + 5), "Skill recently evolved (-5s < 3600s)"},
      {velk::time::DateTime::from_epoch_local(NOW - 1200), "Skill recently evolved (1200s < 3600s)"},
      {aware_ago(100), "Skill recently evolved (100s < 3600s)"},
      {aware_ago(4000), std::nullopt},
  };
  auto s = screener("balanced", /*with_model=*/false);
  for (const Case& c : cases) {
    SkillRecord record = make_skill("s1", 0);
    record.updated_at = c.updated_at;
    store_->put_skill(record);
    const ScreeningResult result = screen(s, fix_request("s1", "KeyError"));
    if (c.blocked_reason) {
      EXPECT_EQ(result, (ScreeningResult{false, *c.blocked_reason, "cooldown", 1.0})) << c.updated_at.isoformat();
    } else {
      EXPECT_EQ(result.phase, "none") << c.updated_at.isoformat();
    }
  }
}

TEST_F(ScreenerTest, RejectionCooldownBlocksRecentRejectionsAndSkipsUnreadableOnes) {
  struct Case {
    velk::Json rejection;
    std::optional<std::string> blocked_reason;
  };
  // A rejection blocks while it is younger than 3600 seconds. A text that is no date, a number or
  // a missing time is passed over without a log line, so a damaged entry cannot hold a skill back.
  const std::vector<Case> cases = {
      {{{"skill_id", "s1"}, {"reason", "r"}, {"rejected_at", velk::time::DateTime::from_epoch_local(NOW - 1800).isoformat()}},
       "Skill recently rejected (1800s < 3600s)"},
      {{{"skill_id", "s1"}, {"reason", "r"}, {"rejected_at", velk::time::DateTime::from_epoch_local(NOW - 3700).isoformat()}},
       std::nullopt},
      {{{"skill_id", "s1"}, {"reason", "r"}, {"rejected_at", "yesterday"}}, std::nullopt},
      {{{"skill_id", "s1"}, {"reason", "r"}, {"rejected_at", 12}}, std::nullopt},
      {{{"skill_id", "s1"}, {"reason", "no time at all"}}, std::nullopt},
  };
  store_->put_skill(make_skill("s1", 7200));
  auto s = screener("balanced", /*with_model=*/false);
  for (const Case& c : cases) {
    // Rejections are added to one store and not cleared. The 3700-second case passes although the
    // 1800-second one was added before it, so the entry added last decides.
    store_->add_rejection(c.rejection);
    const ScreeningResult result = screen(s, fix_request("s1", "KeyError"));
    if (c.blocked_reason) {
      EXPECT_EQ(result, (ScreeningResult{false, *c.blocked_reason, "cooldown", 1.0}));
    } else {
      EXPECT_EQ(result.phase, "none") << c.rejection.dump();
    }
  }
  EXPECT_TRUE(logs_.texts(LogLevel::debug).empty());
  EXPECT_TRUE(logs_.texts(LogLevel::warning).empty());
}

TEST_F(ScreenerTest, StoreReadErrorsReachTheCaller) {
  for (Op op : {Op::is_evolution_locked, Op::get_skill, Op::load_rejections}) {
    auto store = std::make_shared<FakeSkillStore>();
    // The skill is past its cooldown, so the screening gets as far as the failing read in each
    // case. A new store per operation keeps one failure from hiding the next.
    store->put_skill(make_skill("s1", 7200));
    store->fail(op, velk::OSError("database is locked"));
    EvolutionScreener s(store, model_);
    // The error of a store read goes up to the caller, unlike that of a failing model, which lets
    // the request pass, or of a correction that cannot be written, which is just logged.
    EXPECT_THROW(velk::run(s.screen_request(fix_request("s1", "KeyError"))), velk::OSError)
        << FakeSkillStore::op_name(op);
  }
  EXPECT_EQ(model_->call_count(), 0u);
}

// --------------------------------------------------------- static / model ----

TEST_F(ScreenerTest, StaticInterceptionAllowsClearDefectsWithoutTheModel) {
  store_->put_skill(make_skill("s1", 7200));
  struct Case {
    std::string reason;
    std::string phase;
  };
  // NameError is a clear defect and KeyError is not, but one clear name among several is enough.
  // "CustomTypeError" counts through the TypeError in it. In the last case three ValueErrors use
  // up the three matches that are looked at, so the TypeError is missed and the model decides.
  const std::vector<Case> cases = {
      {"NameError: name 'x' is not defined", "static_interception"},
      {"KeyError then NameError", "static_interception"},
      {"CustomTypeError: bad", "static_interception"},
      {"KeyError: 'k'", "llm_confirmation"},
      {"ValueError, ValueError, ValueError, TypeError", "llm_confirmation"},
  };
  model_->reply_with([](const velk::llm::MessageList&) { return "YES, the skill is wrong"; });
  auto s = screener();
  for (const Case& c : cases) {
    const std::size_t calls_before = model_->call_count();
    const ScreeningResult result = screen(s, fix_request("s1", c.reason));
    EXPECT_EQ(result.phase, c.phase) << c.reason;
    EXPECT_EQ(model_->call_count() - calls_before, c.phase == "llm_confirmation" ? 1u : 0u) << c.reason;
  }
  // The reason lists the extracted names, KeyError included, and not just the one that decided.
  EXPECT_EQ(screen(s, fix_request("s1", "KeyError then NameError")).reason,
            "Static interception: Clear code defect detected (KeyError, NameError)");
  EXPECT_TRUE(logs_.contains("Static interception allowed evolution for skill 's1-name': Static interception: Clear "
                             "code defect detected (NameError)",
                             LogLevel::info));

  // Without a model, or for another type, the default decides.
  auto no_model = screener("balanced", false);
  EXPECT_EQ(screen(no_model, fix_request("s1", "KeyError")).phase, "none");
  // The reason holds KeyError, which for a FIX goes to the model; the type alone keeps CAPTURED
  // away from it.
  EvolutionRequest captured{.evolution_type = EvolutionType::CAPTURED, .skill_id = "s1", .reason = "KeyError"};
  const std::size_t calls_before = model_->call_count();
  EXPECT_EQ(screen(s, captured), (ScreeningResult{true, "No screening applied (DERIVED/CAPTURED or no LLM)", "none", 1.0}));
  EXPECT_EQ(model_->call_count(), calls_before);
  // An unknown skill: the default for every type.
  EXPECT_EQ(screen(s, fix_request("ghost", "KeyError")).phase, "none");
}

TEST_F(ScreenerTest, ModelDecisionsFollowConfidenceAndStrategy) {
  const std::string long_reason(250, 'r');
  store_->put_skill(make_skill("s1", 7200, "def run(): return api()"));
  struct Case {
    std::string strategy;
    std::string reply;
    ScreeningResult expected;
    std::optional<std::string> constraint;
    bool event;
  };
  // In this table a refusal is stored as a constraint from 0.7 up, not at 0.6. Under "innovate" a
  // refusal at 0.5 turns into an allowance with no event and no constraint, while 0.7 stands.
  // "experimental" gets no such override, so its 0.5 blocks.
  const std::vector<Case> cases = {
      {"balanced", R"({"approved": true, "reason": "loop bug", "confidence": 0.9})",
       {true, "loop bug", "llm_confirmation", 0.9}, std::nullopt, false},
      {"balanced", "NO " + long_reason, {false, "NO " + long_reason, "llm_confirmation", 0.8},
       "LLM screener rejected FIX (conf=0.80): " + ("NO " + long_reason).substr(0, 200), true},
      {"balanced", R"({"approved": false, "reason": "outage", "confidence": 0.6})",
       {false, "outage", "llm_confirmation", 0.6}, std::nullopt, true},
      {"innovate", R"({"approved": false, "reason": "outage", "confidence": 0.5})",
       {true, "Innovate override (conf=0.50): outage", "llm_confirmation", 0.5}, std::nullopt, false},
      {"innovate", R"({"approved": false, "reason": "outage", "confidence": 0.7})",
       {false, "outage", "llm_confirmation", 0.7}, "LLM screener rejected FIX (conf=0.70): outage", true},
      // Firm refusals stay refusals under "innovate": a figure on another
      // scale is not shrunk into the override, and "NOT a defect" is a NO.
      {"innovate", R"({"approved": false, "confidence": 8})",
       {false, R"({"approved": false, "confidence": 8})", "llm_confirmation", 8.0},
       R"(LLM screener rejected FIX (conf=8.00): {"approved": false, "confidence": 8})", true},
      {"innovate", "NOT a defect in the skill; the disk is full.",
       {false, "NOT a defect in the skill; the disk is full.", "llm_confirmation", 0.8},
       "LLM screener rejected FIX (conf=0.80): NOT a defect in the skill; the disk is full.", true},
      {"experimental", R"({"approved": false, "reason": "outage", "confidence": 0.5})",
       {false, "outage", "llm_confirmation", 0.5}, std::nullopt, true},
  };
  for (const Case& c : cases) {
    auto s = screener(c.strategy);
    model_->reply(c.reply);
    const std::size_t events_before = events_->events().size();
    const std::size_t constraints_before = store_->constraints("s1").size();
    const MetricsReading before = MetricsReading::take();
    EXPECT_EQ(screen(s, fix_request("s1", "HTTP 503 upstream timeout")), c.expected) << c.reply;
    const MetricsChange change(before, MetricsReading::take());
    // An override counts as allowed in phase "llm_confirmation": the metrics show the final
    // decision, not the model's answer.
    EXPECT_EQ(change.counted, (std::map<std::string, double>{
                                  {std::string("llm_confirmation/") + (c.expected.allowed ? "allowed" : "blocked"), 1.0}}));
    EXPECT_EQ(change.timed, (std::map<std::string, std::uint64_t>{{"llm_confirmation", 1}, {"total", 1}}));
    // A difference of two running sums carries rounding from earlier observations, hence the
    // tolerance.
    EXPECT_NEAR(change.confidence_sum, c.expected.confidence, 1e-9);
    const auto constraints = store_->constraints("s1");
    if (c.constraint) {
      ASSERT_EQ(constraints.size(), constraints_before + 1) << c.reply;
      EXPECT_EQ(constraints.back(), *c.constraint);
    } else {
      EXPECT_EQ(constraints.size(), constraints_before) << c.reply;
    }
    ASSERT_EQ(events_->events().size(), events_before + (c.event ? 1 : 0)) << c.reply;
    if (c.event) {
      velk::Json expected = velk::Json::object();
      expected["skill_id"] = "s1";
      expected["phase"] = "llm_confirmation";
      expected["reason"] = c.expected.reason;
      expected["confidence"] = c.expected.confidence;
      // Both sides go through the same dump, so the event must carry the full confidence and not
      // the two decimals shown in the constraint.
      EXPECT_EQ(velk::py::json_dumps(events_->events().back().data), velk::py::json_dumps(expected));
    }
  }
  // The prompt the model saw, with the signals of the request's reason.
  EXPECT_NE(model_->last_call().text(0).find("Error Log:\nHTTP 503 upstream timeout\n\nError Signals:\n- HTTP "
                                             "Status: HTTP 503\n- Keywords: timeout\n\nSkill Code"),
            std::string::npos)
      << model_->last_call().text(0);
  EXPECT_TRUE(logs_.contains("LLM rejected evolution for skill 's1-name' (confidence=0.80): NO " +
                                 long_reason.substr(0, 97),
                             LogLevel::info));
  EXPECT_TRUE(logs_.contains("LLM confirmed evolution for skill 's1-name' (confidence=0.90): loop bug", LogLevel::info));
  EXPECT_TRUE(logs_.contains(
      "Innovate strategy override: allowing evolution for 's1-name' (LLM rejected with low confidence=0.50)",
      LogLevel::info));
}

TEST_F(ScreenerTest, FailedModelPhaseFailsOpenWithZeroConfidence) {
  store_->put_skill(make_skill("s1", 7200));
  auto s = screener();
  const MetricsReading before = MetricsReading::take();
  // A model that cannot answer must not stop the evolution: the request is allowed, and the
  // confidence 0.0 marks that no judgement was made.
  model_->fail_next(velk::RuntimeError("model down"));
  EXPECT_EQ(screen(s, fix_request("s1", "KeyError")),
            (ScreeningResult{true, "LLM confirmation unavailable: model down", "llm_confirmation", 0.0}));
  auto blocks = velk::Json::array();
  // The content is a list of blocks instead of a plain text. It says NO, yet that is not taken as
  // an answer: the reply is handled as a failed confirmation and the request passes.
  blocks.push_back({{"type", "text"}, {"text", "NO, external"}});
  model_->reply_message(std::make_shared<velk::llm::AIMessage>(blocks));
  const ScreeningResult list_reply = screen(s, fix_request("s1", "KeyError"));
  EXPECT_TRUE(list_reply.allowed);
  EXPECT_EQ(list_reply.phase, "llm_confirmation");
  EXPECT_EQ(list_reply.confidence, 0.0);
  EXPECT_TRUE(velk::py::startswith(list_reply.reason, "LLM confirmation unavailable: "));

  const MetricsChange change(before, MetricsReading::take());
  EXPECT_EQ(change.counted, (std::map<std::string, double>{{"llm_confirmation/allowed", 2.0}}));
  // Unlike an allowance in "none", a failed confirmation is observed, with the value 0.0, so it
  // lands in the lowest bucket.
  EXPECT_EQ(change.confidence_count, 2u);
  EXPECT_EQ(change.confidence_buckets.front(), 2u);  // both observed 0.0
  EXPECT_TRUE(events_->events().empty());
  EXPECT_EQ(logs_.count("LLM confirmation failed for skill 's1-name': ", LogLevel::error), 2u);
  EXPECT_TRUE(logs_.contains("LLM confirmation failed for skill 's1-name': model down", LogLevel::error));
}

TEST_F(ScreenerTest, LostConstraintAndFailedEventAreWarningsAndTheBlockStands) {
  store_->put_skill(make_skill("s1", 7200));
  // Both writes that follow a refusal are made to fail. At 0.8 the refusal is firm enough for a
  // constraint, so both are attempted.
  store_->fail(Op::add_evolution_constraint, velk::OSError("read-only database"));
  events_->fail(velk::OSError("event log full"));
  auto s = screener();
  model_->reply("NO, the upstream service is unavailable.");
  const MetricsReading before = MetricsReading::take();
  EXPECT_EQ(screen(s, fix_request("s1", "HTTP 503")),
            (ScreeningResult{false, "NO, the upstream service is unavailable.", "llm_confirmation", 0.8}));
  const MetricsChange change(before, MetricsReading::take());
  EXPECT_EQ(change.counted, (std::map<std::string, double>{{"llm_confirmation/blocked", 1.0}}));
  // The order shows that the event is written before the constraint, and that the failure of the
  // first does not prevent the second.
  EXPECT_EQ(logs_.texts(LogLevel::warning),
            (std::vector<std::string>{"Failed to log EVOLUTION_REJECTED event: event log full",
                                      "Failed to persist evolution constraint: read-only database"}));
  EXPECT_EQ(store_->count(Op::add_evolution_constraint), 1u);
}

TEST_F(ScreenerTest, WithoutEventLoggerBlocksSilently) {
  store_->put_skill(make_skill("s1", 10));
  EvolutionScreener s(store_, nullptr, 3600, nullptr);
  EXPECT_EQ(screen(s, fix_request("s1", "x")).phase, "cooldown");
  EXPECT_TRUE(logs_.texts(LogLevel::warning).empty());
  EXPECT_TRUE(logs_.texts(LogLevel::error).empty());
}

TEST_F(ScreenerTest, DurationsAreMeasuredFromTheStartAndTheStrategyIsReadAgainAfterTheModel) {
  store_->put_skill(make_skill("s1", 7200));
  auto s = screener("balanced");
  // While the model answers, time passes and the strategy changes.
  model_->reply_with([&](const velk::llm::MessageList&) {
    // Runs while the screening waits for its answer. The clock moves nowhere else, so the phase
    // and the total both last 2.5 seconds. Read once at the start, the strategy would still be
    // "balanced" and the refusal at 0.4 would block.
    clock_.advance(2.5);
    s.set_evolution_strategy("innovate");
    return std::string(R"({"approved": false, "reason": "flaky", "confidence": 0.4})");
  });
  const MetricsReading before = MetricsReading::take();
  EXPECT_EQ(screen(s, fix_request("s1", "KeyError")),
            (ScreeningResult{true, "Innovate override (conf=0.40): flaky", "llm_confirmation", 0.4}));
  const MetricsChange change(before, MetricsReading::take());
  EXPECT_NEAR(change.timed_sum.at("llm_confirmation"), 2.5, 1e-6);
  EXPECT_NEAR(change.timed_sum.at("total"), 2.5, 1e-6);
  EXPECT_TRUE(events_->events().empty());
}

TEST_F(ScreenerTest, CancellationIsNotAFailOpen) {
  store_->put_skill(make_skill("s1", 7200));
  model_->hang_always();
  auto s = screener();
  const MetricsReading before = MetricsReading::take();
  // The timeout cancels the screening in the middle of the model call. The cancellation must pass
  // by the handling that turns model errors into an allowance; caught there, it would be counted
  // as llm_confirmation/allowed and logged as a failure.
  EXPECT_THROW(velk::run(velk::with_timeout(s.screen_request(fix_request("s1", "KeyError")), 0.05)),
               velk::TimeoutError);
  const MetricsChange change(before, MetricsReading::take());
  EXPECT_TRUE(change.counted.empty());
  EXPECT_FALSE(logs_.contains("LLM confirmation failed"));
}

TEST_F(ScreenerTest, ScreeningWaitsOnASuspendedStoreWriteAndCanBeCancelledThere) {
  store_->put_skill(make_skill("s1", 10));
  auto gate = store_->suspend(Op::update_metrics);
  auto s = screener("balanced", false);
  std::optional<ScreeningResult> result;
  // The closure lives until the end of this full expression, so the references it captured hold
  // while run() drives the coroutine. The detached screening writes through pointers to `s` and
  // `result`, so both locals have to outlive it.
  velk::run([&]() -> velk::Awaitable<void> {
    co_await velk::spawn_detached(screen_into(&s, fix_request("s1", "x", true), &result));
    // Waits until the write has arrived at the gate. Without this the checks below could run
    // before the screening got that far.
    co_await gate->reached(1);
    EXPECT_EQ(gate->waiting(), 1u);
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(store_->skill("s1")->metrics.user_correction_count, 0);
    gate->open();
  }());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->phase, "none");
  EXPECT_EQ(store_->skill("s1")->metrics.user_correction_count, 1);

  // A screening cancelled while it waits at the gate ends with the cancellation.
  auto held = store_->suspend(Op::update_metrics);
  EXPECT_THROW(velk::run(velk::with_timeout(s.screen_request(fix_request("s1", "x", true)), 0.05)),
               velk::TimeoutError);
  // The write arrived once and nobody waits any longer, so the cancellation reached the suspended
  // call. It ends the screening and is not logged as a failed write, unlike a full disk.
  EXPECT_EQ(held->arrived(), 1u);
  EXPECT_EQ(held->waiting(), 0u);
  EXPECT_FALSE(logs_.contains("Failed to persist user_correction_count"));
}

// ------------------------------------------------------------- end to end ----

TEST(ScreenerEndToEnd, SqliteStoreFileEventsAndRegistry) {
  velk::testing::ScopedTempDir dir("screener_e2e");
  auto store = evo::db::SkillStore::create(dir.path() / "skills.db");
  SkillRecord record{.skill_id = "s1", .name = "fetcher", .description = "fetches", .content = "def run(): ...",
                     .path = "/skills/fetcher"};
  // No fake clock is set up here, so the age counts from the real time. Two hours puts the skill
  // past the one-hour cooldown.
  record.updated_at = velk::time::DateTime::now_local() - std::chrono::hours(2);
  velk::run(store->save_skill(record));
  auto model = velk::testing::ScriptedChatModel::make();
  auto events = std::make_shared<velk_agent_harness::utils::event_logger::FileEventLogger>(dir.path() / "events.jsonl");
  EvolutionScreener screener(store, model, 3600, events);

  const MetricsReading before = MetricsReading::take();
  const ScreeningResult intercepted =
      velk::run(screener.screen_request(fix_request("s1", "NameError: name 'client' is not defined")));
  EXPECT_EQ(intercepted.phase, "static_interception");
  EXPECT_TRUE(intercepted.allowed);
  EXPECT_EQ(model->call_count(), 0u);

  model->reply("NO, the upstream service is unavailable.");
  const ScreeningResult blocked = velk::run(screener.screen_request(fix_request("s1", "HTTP 503 upstream timeout")));
  EXPECT_EQ(blocked, (ScreeningResult{false, "NO, the upstream service is unavailable.", "llm_confirmation", 0.8}));
  EXPECT_EQ(store->get_evolution_constraints("s1"),
            std::vector<std::string>{"LLM screener rejected FIX (conf=0.80): NO, the upstream service is unavailable."});
  // The file ends with a line break, so the split leaves an empty last part: two parts mean one
  // event. The intercepted request before it was allowed and wrote none.
  const std::vector<std::string> lines =
      velk::py::split(velk::testing::read_file((dir.path() / "events.jsonl").string()), std::string("\n"));
  ASSERT_EQ(lines.size(), 2u);
  const velk::Json event = velk::py::json_loads(lines[0]);
  EXPECT_EQ(event["event_type"], "EVOLUTION_REJECTED");
  EXPECT_EQ(velk::py::json_dumps(event["data"]),
            R"({"skill_id": "s1", "phase": "llm_confirmation", "reason": "NO, the upstream service is unavailable.", )"
            R"("confidence": 0.8})");
  const MetricsChange change(before, MetricsReading::take());
  EXPECT_EQ(change.counted, (std::map<std::string, double>{{"static_interception/allowed", 1.0},
                                                           {"llm_confirmation/blocked", 1.0}}));

  // The host records the rejection; the next FIX within the hour waits.
  store->add_rejection("s1", blocked.reason);
  // The same request as before, but the model is not reached: the recorded rejection answers
  // first. The skill's own change is still two hours old, so the message is the one for
  // rejections.
  const ScreeningResult cooled = velk::run(screener.screen_request(fix_request("s1", "HTTP 503 upstream timeout")));
  EXPECT_EQ(cooled.phase, "cooldown");
  // The seconds depend on how long the run takes, so the comparison stops before them.
  EXPECT_TRUE(velk::py::startswith(cooled.reason, "Skill recently rejected (")) << cooled.reason;

  // The user forces a retry: it passes the cooldown and counts a correction.
  model->reply("YES, the retry loop ignores the status.");
  // The flag skips the rejection that has just blocked the same request, but not the model, which
  // is asked again and decides. The constraint stored by the earlier refusal does not block
  // either.
  const ScreeningResult forced =
      velk::run(screener.screen_request(fix_request("s1", "HTTP 503 upstream timeout", /*force_retry=*/true)));
  EXPECT_EQ(forced, (ScreeningResult{true, "YES, the retry loop ignores the status.", "llm_confirmation", 0.8}));
  // Read back from SQLite and not from `record`, which still holds the count it was saved with.
  EXPECT_EQ(store->get_skill("s1")->metrics.user_correction_count, 1);
}

}  // namespace
