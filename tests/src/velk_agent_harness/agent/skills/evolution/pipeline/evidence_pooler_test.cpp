// The pooler reads the host's SQLite skill store, filled the way the host
// fills it (save_skill, save_analysis); rows the store would never write are
// put in with plain SQL.
#include "velk_agent_harness/agent/skills/evolution/pipeline/evidence_pooler.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fakes/clock.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/subprocess.hpp"
#include "velk/async.hpp"
#include "velk/errors.hpp"
#include "velk/json.hpp"
#include "velk/time.hpp"
#include "velk_agent_harness/agent/skills/evolution/db/store.hpp"
#include "velk_agent_harness/agent/skills/evolution/pipeline/analyzer.hpp"

namespace {

namespace fs = std::filesystem;
using velk::LogLevel;
using velk::time::DateTime;
using velk_agent_harness::agent::skills::evolution::core::EvolutionType;
using velk_agent_harness::agent::skills::evolution::core::ExecutionAnalysis;
using velk_agent_harness::agent::skills::evolution::core::SkillEvidenceGroup;
using velk_agent_harness::agent::skills::evolution::core::SkillLineage;
using velk_agent_harness::agent::skills::evolution::core::SkillMetrics;
using velk_agent_harness::agent::skills::evolution::core::SkillRecord;
using velk_agent_harness::agent::skills::evolution::db::SkillStore;
using velk_agent_harness::agent::skills::evolution::pipeline::analyze_skill_for_evolution;
using velk_agent_harness::agent::skills::evolution::pipeline::EvidencePooler;
using velk_agent_harness::agent::skills::evolution::pipeline::EvolutionRecommendation;

using Strings = std::vector<std::string>;

// The text fields are derived from the id, so a test can work out what a group should carry:
// skill("a") must come back under the name "name of a". Active is the default because a retired
// skill gets no group.
SkillRecord skill(const std::string& id, SkillMetrics metrics = {}, bool active = true) {
  SkillRecord r{.skill_id = id,
                .name = "name of " + id,
                .description = "does " + id,
                .content = "# " + id,
                .path = "/skills/" + id + ".md",
                .lineage = SkillLineage{.evolution_type = EvolutionType::CAPTURED}};
  r.metrics = metrics;
  r.is_active = active;
  return r;
}

Strings task_ids(const std::vector<ExecutionAnalysis>& cases) {
  Strings out;
  for (const auto& c : cases) out.push_back(c.task_id);
  return out;
}

Strings skill_ids(const std::vector<SkillEvidenceGroup>& groups) {
  Strings out;
  for (const auto& g : groups) out.push_back(g.skill_id);
  return out;
}

// Rebuilds the pooler's summary text word for word. The second number can be lower than the first:
// two groups with one or two readable recent analyses each give 2 and 0, while a group made of
// three trend failures alone gives 1 and 1.
std::string info_line(int groups, int sufficient) {
  return "Aggregated evidence for " + std::to_string(groups) + " skills (" + std::to_string(sufficient) +
         " with sufficient evidence)";
}

// Gives each test a new store file in its own temporary directory and a clock that stands still.
// Analyses are dated through ago() from that clock, so the edge of a window does not move between
// setup and aggregation, and a date worked out twice compares equal.
class EvidencePoolerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = velk::testing::make_temp_dir("velk-pooler");
    prepare_file(db_path());
    store_ = SkillStore::create(db_path());
  }
  void TearDown() override {
    store_.reset();
    fs::remove_all(dir_);
  }
  // A hook to lay out the file before the store opens it.
  virtual void prepare_file(const fs::path&) {}

  fs::path db_path() const { return fs::path(dir_) / "skills.db"; }
  void save(SkillRecord r) { velk::run(store_->save_skill(std::move(r))); }
  DateTime ago(double days) const {
    // One day is 86,400,000,000 microseconds, so ago(0.25) lies 21,600,000,000 of them, or six
    // hours, back. The cast drops what is left below one microsecond.
    return DateTime::now_local() - std::chrono::microseconds(static_cast<std::int64_t>(days * 86'400'000'000.0));
  }
  void analysis(const std::string& skill_id, const std::string& task_id, bool success, double days_ago,
                const std::string& error = "") {
    velk::run(store_->save_analysis(ExecutionAnalysis{.skill_id = skill_id,
                                                      .task_id = task_id,
                                                      .success = success,
                                                      .error_message = error,
                                                      .root_cause = success ? "" : "cause of " + task_id,
                                                      .suggested_fix = success ? "" : "fix for " + task_id,
                                                      .task_context = "context of " + task_id,
                                                      .analyzed_at = ago(days_ago)}));
  }
  // A row as another writer may have left it: every value bound as given.
  void raw_row(const velk::Json& skill_id, const velk::Json& task_id, const velk::Json& success,
               const velk::Json& error, const velk::Json& analyzed_at, const velk::Json& text = "") {
    // A connection of its own bypasses save_analysis, and with it the types that ExecutionAnalysis
    // imposes. No transaction is open, so the row is committed when exec returns.
    SQLite::Database db(db_path(), SQLite::OPEN_READWRITE);
    SQLite::Statement insert(db,
                             "INSERT INTO execution_analyses (skill_id, task_id, success, error_message, root_cause, "
                             "suggested_fix, task_context, analyzed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    // Follows the column list and not the parameter list: the one text fills root_cause,
    // suggested_fix and task_context, and the time, though passed before it, goes last.
    const velk::Json values[] = {skill_id, task_id, success, error, text, text, text, analyzed_at};
    for (int i = 0; i < 8; ++i) {
      const velk::Json& v = values[i];
      if (v.is_null()) {
        // SQLite numbers its parameters from 1, hence i + 1. A bind without a value stores NULL,
        // which is different from binding an empty text.
        insert.bind(i + 1);
      } else if (v.is_number_integer()) {
        insert.bind(i + 1, v.get<std::int64_t>());
      } else {
        insert.bind(i + 1, v.get<std::string>());
      }
    }
    insert.exec();
  }
  std::vector<SkillEvidenceGroup> aggregate(std::int64_t lookback_days = 7) {
    return EvidencePooler(store_, lookback_days).aggregate();
  }

  velk::testing::FakeClock clock_{1'750'000'000.0};
  std::string dir_;
  std::shared_ptr<SkillStore> store_;
};

TEST_F(EvidencePoolerTest, NoAnalysesGiveNoGroupsAndOnlyADebugLine) {
  // The skill exists, so the empty result comes from the lack of analyses. This early exit skips
  // the summary line; when failures are found but are too few, a summary with zero groups is
  // written instead.
  save(skill("a"));
  velk::testing::LogCapture logs;
  EXPECT_TRUE(aggregate().empty());
  EXPECT_EQ(logs.texts(LogLevel::debug), Strings{"No recent execution analyses to aggregate"})
      << velk::testing::describe(logs);
  EXPECT_TRUE(logs.texts(LogLevel::info).empty());
}

TEST_F(EvidencePoolerTest, GroupHoldsTheSkillsRecentCasesNewestFirst) {
  const SkillMetrics metrics{.applied_count = 9, .success_count = 5, .consecutive_failures = 2};
  save(skill("a", metrics));
  analysis("a", "ok-old", true, 5);
  // The signature is the last line that is not blank, with its outer spaces cut. This traceback
  // and the "retrying..." text both come down to "TimeoutError: slow", although the full texts
  // differ.
  analysis("a", "fail-old", false, 4, "Traceback (most recent call last):\n  File x\nTimeoutError: slow  \n\n");
  analysis("a", "ok-new", true, 1);
  analysis("a", "fail-new", false, 0.5, "retrying...\nTimeoutError: slow");
  analysis("a", "fail-quiet", false, 0.25);  // no error text: counted, never a pattern
  analysis("a", "fail-10days", false, 10, "OSError: disk");  // trend window only
  analysis("a", "fail-40days", false, 40, "OSError: disk");  // neither window

  velk::testing::LogCapture logs;
  const auto groups = aggregate();
  ASSERT_EQ(groups.size(), 1u);
  const SkillEvidenceGroup& g = groups[0];
  EXPECT_EQ(g.skill_id, "a");
  EXPECT_EQ(g.skill_name, "name of a");
  EXPECT_EQ(task_ids(g.success_cases), (Strings{"ok-new", "ok-old"}));
  EXPECT_EQ(task_ids(g.failure_cases), (Strings{"fail-quiet", "fail-new", "fail-old"}));
  EXPECT_EQ(g.common_error_patterns, Strings{"TimeoutError: slow"});
  EXPECT_EQ(g.metrics_snapshot, metrics);
  // Failures count here whether or not they fall in the 7-day window: those 0.25, 0.5, 4 and 10
  // days old make four. The one 40 days old is outside the 30 days, and successes do not count.
  EXPECT_EQ(g.trend_failure_count, 4);
  EXPECT_DOUBLE_EQ(g.confidence, 0.4 + 0.6 * 2 / 3);  // the quiet failure counts against the pattern

  // Index 1 is "fail-new" because the list runs from the newest. The case keeps the whole error
  // text; the cut to one line is made for the patterns alone.
  const ExecutionAnalysis& failure = g.failure_cases[1];
  EXPECT_EQ(failure, (ExecutionAnalysis{.skill_id = "a",
                                        .task_id = "fail-new",
                                        .success = false,
                                        .error_message = "retrying...\nTimeoutError: slow",
                                        .root_cause = "cause of fail-new",
                                        .suggested_fix = "fix for fail-new",
                                        .task_context = "context of fail-new",
                                        .analyzed_at = ago(0.5)}));
  EXPECT_EQ(logs.texts(LogLevel::info), Strings{info_line(1, 1)});
  EXPECT_TRUE(logs.texts(LogLevel::warning).empty()) << velk::testing::describe(logs);
}

TEST_F(EvidencePoolerTest, TrendFailuresAloneMakeAGroupFromThreeOn) {
  save(skill("slow", {.applied_count = 20, .success_count = 15}));
  save(skill("few"));
  // These days lie beyond the 7-day window and within the 30-day one, so neither skill has a
  // recent case and the outcome hangs on the number of failures, three against two.
  for (double day : {12.0, 18.0, 25.0}) analysis("slow", "s" + std::to_string(int(day)), false, day, "boom");
  for (double day : {12.0, 18.0}) analysis("few", "f" + std::to_string(int(day)), false, day, "boom");

  velk::testing::LogCapture logs;
  const auto groups = aggregate();
  ASSERT_EQ(groups.size(), 1u);
  // A group from the trend alone leaves out cases, patterns and metrics, even though "slow" was
  // saved with metrics. Its confidence does not follow the count: three failures give 0.5 here,
  // and five give the same in the forty-day test.
  EXPECT_EQ(groups[0], (SkillEvidenceGroup{.skill_id = "slow",
                                           .skill_name = "name of slow",
                                           .trend_failure_count = 3,
                                           .confidence = 0.5}));
  EXPECT_FALSE(groups[0].metrics_snapshot.has_value());
  EXPECT_EQ(logs.texts(LogLevel::info), Strings{info_line(1, 1)});

  // Two failures are not a trend: no group, but the summary line still comes.
  store_->close();
  // Runs on its own connection while the store is closed; the next aggregate uses the store again
  // without an explicit reopening. What remains are the two failures of "few", one short of a
  // group.
  SQLite::Database(db_path(), SQLite::OPEN_READWRITE).exec("DELETE FROM execution_analyses WHERE skill_id = 'slow'");
  logs.clear();
  EXPECT_TRUE(aggregate().empty());
  EXPECT_EQ(logs.texts(LogLevel::info), Strings{info_line(0, 0)});
}

TEST_F(EvidencePoolerTest, OnlyActiveKnownSkillsGetAGroup) {
  save(skill("active"));
  save(skill("retired", {}, false));
  // recent analyses and trend failures for every skill, and for one unknown id
  for (const std::string id : {"active", "retired", "unknown"}) {
    // Each id gets one recent failure and five more at 10 to 14 days, enough to qualify by either
    // route. A missing group can then come from the skill's state alone, and "active" must not
    // appear a second time through its trend count of 1 + 5 = 6.
    analysis(id, id + "-recent", false, 1, "E");
    for (int day = 10; day < 15; ++day) analysis(id, id + "-" + std::to_string(day), false, day, "E");
  }
  const auto groups = aggregate();
  EXPECT_EQ(skill_ids(groups), Strings{"active"});
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(task_ids(groups[0].failure_cases), Strings{"active-recent"});  // the group with cases, once
  EXPECT_EQ(groups[0].trend_failure_count, 6);
}

TEST_F(EvidencePoolerTest, GroupsComeInSkillOrderThenTrendOnlyOnes) {
  // Saved in an order unlike the expected one, so sorted output cannot come from insertion order.
  // A single success, as for "a" and "c", is enough for a group with cases.
  for (const std::string id : {"c", "b", "a", "t2", "t1"}) save(skill(id));
  analysis("c", "c1", true, 1);
  analysis("a", "a1", true, 2);
  analysis("b", "b1", false, 3, "x");
  for (const std::string id : {"t2", "t1"}) {
    for (int day = 8; day < 11; ++day) analysis(id, id + std::to_string(day), false, day, "x");
  }
  EXPECT_EQ(skill_ids(aggregate()), (Strings{"a", "b", "c", "t1", "t2"}));
}

TEST_F(EvidencePoolerTest, WindowsFollowTheSettings) {
  save(skill("a"));
  for (int day : {10, 12, 20}) analysis("a", "a" + std::to_string(day), false, day, "x");

  // The 7-day window holds none of them; the 30-day trend holds all three.
  auto groups = aggregate();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_TRUE(groups[0].failure_cases.empty());
  EXPECT_EQ(groups[0].trend_failure_count, 3);

  groups = aggregate(14);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(task_ids(groups[0].failure_cases), (Strings{"a10", "a12"}));

  // With 15 days the trend window keeps days 10 and 12 and loses day 20: two failures, one below
  // the limit, and the 7-day window is empty too. Putting the constant back brings the third
  // failure and the group back on the same pooler.
  EvidencePooler short_trend(store_);
  short_trend.trend_window_days = 15;
  EXPECT_TRUE(short_trend.aggregate().empty());
  short_trend.trend_window_days = EvidencePooler::TREND_WINDOW_DAYS;
  EXPECT_EQ(short_trend.aggregate().size(), 1u);
}

TEST_F(EvidencePoolerTest, AnUnreadableRowIsSkippedWithAWarning) {
  save(skill("a"));
  save(skill("b"));
  analysis("a", "a-fail", false, 1, "E1");
  analysis("a", "a-ok", true, 2);
  analysis("b", "b-fail", false, 1, "E2");
  // Texts that pass the window's text comparison but are no times.
  raw_row("a", "a-bad", 0, "E1", "yesterday");
  // Times are compared as text. "yesterday" sorts after an ISO date because its letters sort after
  // digits, and the year 2999 sorts after the present, so both rows reach the parser, where one
  // has no date form and the other has month 13.
  raw_row("b", "b-bad", 1, "", "2999-13-01T00:00:00");

  velk::testing::LogCapture logs;
  const auto groups = aggregate();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(task_ids(groups[0].failure_cases), Strings{"a-fail"});
  EXPECT_EQ(task_ids(groups[0].success_cases), Strings{"a-ok"});
  // One readable failure with its pattern gives 0.6. If "a-bad" had been counted, two failures
  // sharing "E1" would give 1.0, so the value shows that the skipped row is left out of the share.
  EXPECT_DOUBLE_EQ(groups[0].confidence, 0.6);
  EXPECT_EQ(task_ids(groups[1].failure_cases), Strings{"b-fail"});
  EXPECT_TRUE(groups[1].success_cases.empty());
  EXPECT_EQ(logs.texts(LogLevel::warning),
            (Strings{"Skipping unreadable execution analysis of skill 'a' (task 'a-bad'): "
                     "Invalid isoformat string: 'yesterday'",
                     "Skipping unreadable execution analysis of skill 'b' (task 'b-bad'): "
                     "month must be in 1..12"}))
      << velk::testing::describe(logs);
  EXPECT_EQ(logs.texts(LogLevel::info), Strings{info_line(2, 0)});
}

TEST_F(EvidencePoolerTest, StoreErrorsReachTheCaller) {
  save(skill("a"));
  analysis("a", "a1", false, 1, "E");
  EvidencePooler pooler(store_);
  // A skill row whose traps do not decode: get_skill fails.
  store_->close();
  // The text is no valid JSON, so the record cannot be built. Such an error must leave aggregate
  // as an exception; treated like an unknown skill, it would quietly drop the group.
  SQLite::Database(db_path(), SQLite::OPEN_READWRITE).exec("UPDATE skills SET traps = '{not json' WHERE skill_id = 'a'");
  EXPECT_THROW(pooler.aggregate(), velk::ValueError);
  // The analysis table goes while the store is open: the query fails.
  SQLite::Database(db_path(), SQLite::OPEN_READWRITE).exec("DROP TABLE execution_analyses");
  EXPECT_THROW(pooler.aggregate(), SQLite::Exception);
}

// A file whose analysis table another writer made without NOT NULL columns.
class LooseAnalysisTableTest : public EvidencePoolerTest {
 protected:
  // The table must be in place before the store opens the file, since the null rows below can be
  // inserted only if the store keeps the table it finds. OPEN_CREATE is needed because the file
  // does not exist yet, and db closes on return, ahead of the store's own opening.
  void prepare_file(const fs::path& path) override {
    SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(
        "CREATE TABLE execution_analyses (id INTEGER PRIMARY KEY AUTOINCREMENT, skill_id TEXT, task_id TEXT, "
        "success INTEGER, error_message TEXT, root_cause TEXT, suggested_fix TEXT, task_context TEXT, "
        "analyzed_at TEXT)");
  }
};

TEST_F(LooseAnalysisTableTest, NullTextsReadAsEmptyAndNullSuccessAsFailure) {
  save(skill("a"));
  raw_row("a", nullptr, 0, nullptr, ago(1).isoformat(), nullptr);
  raw_row("a", "t2", nullptr, nullptr, ago(2).isoformat(), nullptr);
  raw_row("a", "t3", 1, nullptr, ago(3).isoformat(), nullptr);

  const auto groups = aggregate();
  ASSERT_EQ(groups.size(), 1u);
  const SkillEvidenceGroup& g = groups[0];
  ASSERT_EQ(g.failure_cases.size(), 2u);
  for (const ExecutionAnalysis& failure : g.failure_cases) {
    EXPECT_EQ(failure.error_message, "");
    EXPECT_EQ(failure.root_cause, "");
    EXPECT_EQ(failure.suggested_fix, "");
    EXPECT_EQ(failure.task_context, "");
  }
  EXPECT_EQ(task_ids(g.failure_cases), (Strings{"", "t2"}));
  EXPECT_EQ(task_ids(g.success_cases), Strings{"t3"});
  // Null error texts make no "None" pattern: two failures without a shared cause.
  EXPECT_TRUE(g.common_error_patterns.empty());
  // Without a pattern nothing is added to the base of 0.4, however many failures there are.
  EXPECT_DOUBLE_EQ(g.confidence, 0.4);
}

TEST(EvidencePoolerPatternsTest, SignaturesAreLastLinesCountedAndCut) {
  const std::string long_line = std::string(200, 'x') + std::string(50, 'y');
  struct Case {
    Strings errors;
    int top_n;
    Strings expected;
  };
  // Signatures are trimmed, counted, then sorted by count with ties in order of appearance. In the
  // fourth case "often" and "mid" both occur twice and "often" came first, so the result is often,
  // mid, rare although "rare" leads the input.
  const std::vector<Case> cases = {
      {{}, 5, {}},
      {{"a\nSame", "b\n  Same  \n \n"}, 5, {"Same"}},
      {{"one", "two", "three"}, 5, {"one", "two", "three"}},  // ties keep the order of appearance
      {{"rare", "often", "often", "mid", "mid"}, 5, {"often", "mid", "rare"}},
      {{"1", "2", "3", "4", "5", "6", "7"}, 5, {"1", "2", "3", "4", "5"}},
      {{"1", "2", "3"}, 2, {"1", "2"}},
      {{"1", "2"}, 0, {}},
      {{"line\r\nlast\r\n"}, 5, {"last"}},
      {{"   "}, 5, {"   "}},  // a blank text stands for itself
      {{"head\n" + long_line}, 5, {std::string(200, 'x')}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EvidencePooler::_extract_common_error_patterns(c.errors, c.top_n), c.expected)
        << c.errors.size() << " errors, top " << c.top_n;
  }
  // The cut counts characters, not bytes.
  std::string wide;
  for (int i = 0; i < 250; ++i) wide += "ж";
  const Strings got = EvidencePooler::_extract_common_error_patterns({wide});
  ASSERT_EQ(got.size(), 1u);
  // The letter takes two bytes in UTF-8, so 200 kept characters are 400 bytes. A cut by bytes
  // would leave 200.
  EXPECT_EQ(got[0].size(), 400u);
}

TEST(EvidencePoolerPatternsTest, ConfidenceIsTheShareOfTheTopPattern) {
  auto failures = [](const Strings& errors) {
    std::vector<ExecutionAnalysis> out;
    for (const auto& e : errors) out.push_back(ExecutionAnalysis{.skill_id = "s", .task_id = "t", .error_message = e});
    return out;
  };
  const std::string long_line = std::string(200, 'x') + std::string(50, 'y');
  struct Case {
    Strings errors;
    double expected;
  };
  // Beyond one failure the value is 0.4 + 0.6 * share, where the share is the part of the failures
  // whose text contains the top pattern: three of four give 0.85 and one of five gives 0.52. No
  // failure at all gives 1.0. A single one gives 0.6 with or without a text, where the formula
  // would give 1.0 for "E".
  const std::vector<Case> cases = {
      {{}, 1.0},
      {{"E"}, 0.6},
      {{""}, 0.6},
      {{"", ""}, 0.4},
      {{"E", "F"}, 0.7},
      {{"E", "E", "F"}, 0.8},
      {{"E", "E", "E", ""}, 0.85},
      {{"first", "b", "c", "d", "e"}, 0.52},
      {{"a\nE", "b\nE"}, 1.0},
      // the cut signature is found inside a longer text too
      {{"head\n" + long_line, "prefix " + long_line, "other"}, 0.8},
  };
  for (const Case& c : cases) {
    const auto cases_ = failures(c.errors);
    Strings texts;
    for (const auto& e : c.errors) {
      // Empty texts are kept from the patterns but stay in cases_, so they still enlarge the
      // divisor: {"E", "E", "E", ""} has one pattern and four failures.
      if (!e.empty()) texts.push_back(e);
    }
    const Strings patterns = EvidencePooler::_extract_common_error_patterns(texts);
    EXPECT_DOUBLE_EQ(EvidencePooler::_compute_confidence(cases_, patterns), c.expected) << c.errors.size();
  }
}

// What a user sees: forty days of analyses in a store file become evidence
// groups, and the stored skills get their recommendations.
TEST_F(EvidencePoolerTest, FortyDaysOfAnalysesBecomeEvidenceAndRecommendations) {
  // "failing" broke this week; "stable" runs well and often; "degrading"
  // failed steadily earlier in the month and has not run since; "quiet" ran
  // once a month ago.
  save(skill("failing", {.applied_count = 8, .success_count = 3, .consecutive_failures = 4}));
  save(skill("stable", {.applied_count = 40, .success_count = 38}));
  save(skill("degrading", {.applied_count = 12, .success_count = 6, .consecutive_failures = 1}));
  save(skill("quiet", {.applied_count = 1, .success_count = 1}));
  for (int day = 0; day < 40; ++day) {
    const std::string d = std::to_string(day);
    // Fails on days 4, 13, 22 and 31. The half day puts the last of them 31.5 days back, outside
    // the trend window, and keeps the others away from the window edges.
    analysis("stable", "stable-" + d, day % 9 != 4, day + 0.5, "HTTP 503 from mirror");
    if (day < 6) {
      // Day 5 is the one success. The errors of odd and even days differ in their first line and
      // agree in the last, so they join into one pattern shared by all five failures.
      analysis("failing", "failing-" + d, day == 5,
               day + 0.25, day % 2 ? "Traceback:\nKeyError: 'path'" : "step 2\nKeyError: 'path'");
    }
    if (day >= 10 && day < 25 && day % 3 == 0) analysis("degrading", "degrading-" + d, false, day, "slow");
  }
  analysis("quiet", "quiet-31", true, 31);

  velk::testing::LogCapture logs;
  const auto groups = aggregate();
  // "degrading" would come first by id, but it has no case in the last seven days and so follows
  // the skills that have some. "quiet" ran 31 days ago, outside both windows, and gets no group.
  EXPECT_EQ(skill_ids(groups), (Strings{"failing", "stable", "degrading"}));
  ASSERT_EQ(groups.size(), 3u);

  const SkillEvidenceGroup& failing = groups[0];
  EXPECT_EQ(task_ids(failing.failure_cases),
            (Strings{"failing-0", "failing-1", "failing-2", "failing-3", "failing-4"}));
  EXPECT_EQ(task_ids(failing.success_cases), Strings{"failing-5"});
  EXPECT_EQ(failing.common_error_patterns, Strings{"KeyError: 'path'"});
  EXPECT_EQ(failing.trend_failure_count, 5);
  EXPECT_DOUBLE_EQ(failing.confidence, 1.0);

  const SkillEvidenceGroup& stable = groups[1];
  EXPECT_EQ(stable.success_cases.size(), 6u);  // days 0..6 but day 4
  EXPECT_EQ(task_ids(stable.failure_cases), Strings{"stable-4"});
  EXPECT_EQ(stable.trend_failure_count, 3);  // days 4, 13, 22
  EXPECT_DOUBLE_EQ(stable.confidence, 0.6);

  const SkillEvidenceGroup& degrading = groups[2];
  EXPECT_TRUE(degrading.failure_cases.empty());
  EXPECT_EQ(degrading.trend_failure_count, 5);  // days 12, 15, 18, 21, 24
  EXPECT_DOUBLE_EQ(degrading.confidence, 0.5);
  EXPECT_EQ(logs.texts(LogLevel::info), Strings{info_line(3, 3)});

  // The recommendation rests on the saved metrics, not on the groups: the reason says 4
  // consecutive failures, as saved, although five failing analyses were stored, and "degrading"
  // gets none despite its five trend failures. The id must be one of the saved ones, since the
  // result of get_skill is dereferenced directly.
  auto recommend = [this](const std::string& id) { return analyze_skill_for_evolution(*store_->get_skill(id)); };
  EXPECT_EQ(recommend("failing"), (EvolutionRecommendation{true, false, false, 0.9, {"Critical: 4 consecutive failures"}}));
  EXPECT_EQ(recommend("stable"), (EvolutionRecommendation{false, true, false, 0.6,
                                                          {"Skill is stable and popular, consider optimizations"}}));
  EXPECT_EQ(recommend("degrading"), (EvolutionRecommendation{false, false, false, 0.0, {}}));
  EXPECT_EQ(recommend("quiet").reasons, Strings{"Insufficient usage data for analysis"});
}

}  // namespace
