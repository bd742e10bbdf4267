// The catalog queries run against the host's SQLite skill store, the store
// they are mixed into.
#include "velk_agent_harness/agent/skills/evolution/db/catalog_search.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fakes/clock.hpp"
#include "fakes/embedding.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/skill_vector_store.hpp"
#include "fakes/subprocess.hpp"
#include "velk/async.hpp"
#include "velk/errors.hpp"
#include "velk/time.hpp"
#include "velk_agent_harness/agent/skills/evolution/db/store.hpp"
#include "velk_agent_harness/toolkits/memory/embeddings/feature_hashing.hpp"
#include "velk_agent_harness/toolkits/memory/stores/sqlite_vector_store.hpp"

namespace {

namespace fs = std::filesystem;
using velk::Json;
using velk::time::DateTime;
using velk_agent_harness::agent::skills::evolution::core::EnvironmentFingerprint;
using velk_agent_harness::agent::skills::evolution::core::EvolutionType;
using velk_agent_harness::agent::skills::evolution::core::ExecutionAnalysis;
using velk_agent_harness::agent::skills::evolution::core::SkillLineage;
using velk_agent_harness::agent::skills::evolution::core::SkillMetrics;
using velk_agent_harness::agent::skills::evolution::core::SkillRecord;
using velk_agent_harness::agent::skills::evolution::db::SkillStore;
using velk_agent_harness::agent::skills::evolution::db::SkillSearchOptions;
using velk_agent_harness::agent::skills::evolution::db::SkillStoreBase;
using velk_agent_harness::agent::skills::evolution::db::SkillStoreOptions;

// The minute sets updated_at to 03:minute on a fixed day, which lets a test decide the
// newest-first order. Records built without it share one timestamp.
SkillRecord skill(const std::string& id, int minute = 0) {
  SkillRecord r{.skill_id = id,
                .name = id,
                .description = "does " + id,
                .content = "# " + id,
                .path = "/skills/" + id + ".md",
                .lineage = SkillLineage{.evolution_type = EvolutionType::CAPTURED}};
  r.updated_at = DateTime::make(2026, 1, 2, 3, minute);
  return r;
}

// Takes Json and not a string so that a test can store a null or a number as the agent tag.
EnvironmentFingerprint scoped(Json agent_id) {
  return EnvironmentFingerprint{.os_platform = "linux", .custom_tags = {{"scope_agent_id", std::move(agent_id)}}};
}

std::vector<std::string> ids(const std::vector<SkillRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.skill_id);
  return out;
}

class CatalogSearchTest : public ::testing::Test {
 protected:
  // The store is created without a vector store or a model, so the searches in this fixture are
  // text searches.
  void SetUp() override {
    dir_ = velk::testing::make_temp_dir("velk-catalog");
    store_ = SkillStore::create(fs::path(dir_) / "skills.db");
  }
  void TearDown() override {
    store_.reset();
    fs::remove_all(dir_);
  }
  void save(SkillRecord r) { velk::run(store_->save_skill(std::move(r))); }
  // The queries as the evolution components reach them.
  SkillStoreBase& base() { return *store_; }

  std::string dir_;
  std::shared_ptr<SkillStore> store_;
};

TEST_F(CatalogSearchTest, ActiveSkillsFollowTheAgentScope) {
  // The minutes rise from 1 to 7 in the order of declaration, so each expected list below reads in
  // reverse of it.
  SkillRecord global = skill("global", 1);
  SkillRecord untagged = skill("untagged", 2);
  untagged.environment = EnvironmentFingerprint{.os_platform = "linux"};
  SkillRecord null_tag = skill("null_tag", 3);
  null_tag.environment = scoped(nullptr);
  SkillRecord own = skill("own", 4);
  own.environment = scoped("A");
  SkillRecord other = skill("other", 5);
  other.environment = scoped("B");
  SkillRecord numeric = skill("numeric", 6);
  // The tag is the number 7, while the agent id is passed as a string. The last case expects "7"
  // to match it.
  numeric.environment = scoped(7);
  SkillRecord retired = skill("retired", 7);
  retired.is_active = false;
  for (auto* r : {&global, &untagged, &null_tag, &own, &other, &numeric, &retired}) save(*r);

  struct Case {
    std::optional<std::string> agent_id;
    std::vector<std::string> mounted;
    std::vector<std::string> expected;  // newest updated_at first
  };
  // No agent id means no scoping, so every active skill comes back. With an agent id, skills
  // without a scope tag or with a null one stay visible to everybody, and mounting adds another
  // agent's skill but does not bring back the inactive "retired". An empty id is still a scope: it
  // matches none of the tags here, so only the unscoped skills remain.
  const std::vector<Case> cases = {
      {std::nullopt, {}, {"numeric", "other", "own", "null_tag", "untagged", "global"}},
      {std::nullopt, {"other"}, {"numeric", "other", "own", "null_tag", "untagged", "global"}},
      {"A", {}, {"own", "null_tag", "untagged", "global"}},
      {"A", {"other", "retired"}, {"other", "own", "null_tag", "untagged", "global"}},
      {"", {}, {"null_tag", "untagged", "global"}},
      {"7", {}, {"numeric", "null_tag", "untagged", "global"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids(base().get_active_skills(c.agent_id, c.mounted)), c.expected)
        << "agent " << c.agent_id.value_or("<none>") << ", " << c.mounted.size() << " mounted";
  }
}

// The rule exists twice, as a query over the table and as should_trigger_fix on the metrics. This
// test runs both over the same rows so that a change to one of them without the other shows up.
TEST_F(CatalogSearchTest, FixQueryAgreesWithTheFixRule) {
  // The rows vary run count, success rate and failure streak separately, including rows with no
  // runs at all. Their position gives the id, so the first row is m0 and the last is m9.
  const std::vector<SkillMetrics> table = {
      {.applied_count = 0},
      {.applied_count = 2, .success_count = 0, .consecutive_failures = 2},
      {.applied_count = 2, .success_count = 0, .consecutive_failures = 3},
      {.applied_count = 3, .success_count = 1, .consecutive_failures = 0},
      {.applied_count = 3, .success_count = 2, .consecutive_failures = 1},
      {.applied_count = 4, .success_count = 1, .consecutive_failures = 1},
      {.applied_count = 4, .success_count = 2, .consecutive_failures = 0},
      {.applied_count = 10, .success_count = 10, .consecutive_failures = 0},
      {.applied_count = 0, .consecutive_failures = 5},
      {.applied_count = 8, .success_count = 2, .consecutive_failures = 4},
  };
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Not `"m" + std::to_string(i)`: GCC 12 at -O3 reports a false overlap there (-Wrestrict).
    SkillRecord r = skill(std::string("m").append(std::to_string(i)));
    r.metrics = table[i];
    save(r);
  }
  // The thresholds fall on rates in the table to catch a mix-up of "below" and "at or below": 0.5
  // is m6 (2 of 4), 0.25 is m5 (1 of 4) and m9 (2 of 8), and 1.0 is m7. 0.75 lies between m4 (2 of
  // 3) and m7.
  for (double threshold : {0.5, 0.25, 0.75, 1.0}) {
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (table[i].should_trigger_fix(threshold)) expected.push_back(std::string("m").append(std::to_string(i)));
    }
    std::vector<std::string> got = ids(base().get_skills_needing_fix(threshold));
    // Only membership matters here, so both lists are sorted; the query's own order has its own
    // test.
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected) << "threshold " << threshold;
  }
}

TEST_F(CatalogSearchTest, FixCandidatesComeByStreakThenUnratedThenLowestRate) {
  auto with = [](const std::string& id, SkillMetrics m, bool active = true) {
    SkillRecord r = skill(id);
    r.metrics = m;
    r.is_active = active;
    return r;
  };
  // The expected order follows from the numbers: "longest" leads with a streak of 6 despite its
  // rate of 8 out of 9. The three with a streak of 5 follow, the one without runs first, then
  // rates 0.1 and 0.2. "rate_only" has a streak of just 1 and qualifies by its rate of 0.25.
  save(with("rated_low", {.applied_count = 10, .success_count = 1, .consecutive_failures = 5}));
  save(with("unrated", {.applied_count = 0, .consecutive_failures = 5}));
  save(with("rated_mid", {.applied_count = 10, .success_count = 2, .consecutive_failures = 5}));
  save(with("longest", {.applied_count = 9, .success_count = 8, .consecutive_failures = 6}));
  save(with("rate_only", {.applied_count = 4, .success_count = 1, .consecutive_failures = 1}));
  // Its streak of 9 would put it first if the query did not leave out inactive skills.
  save(with("retired", {.applied_count = 0, .consecutive_failures = 9}, false));

  velk::testing::LogCapture logs;
  EXPECT_EQ(ids(base().get_skills_needing_fix()),
            (std::vector<std::string>{"longest", "unrated", "rated_low", "rated_mid", "rate_only"}));
  const auto debug = logs.texts(velk::LogLevel::debug);
  // One record is the dump of the table and the other the summary, in that order, which the index
  // checks below depend on.
  ASSERT_EQ(debug.size(), 2u) << velk::testing::describe(logs);
  // The dump lists every skill, the inactive one included.
  EXPECT_NE(debug[0].find("All skills in DB: [{'skill_id': "), std::string::npos) << debug[0];
  // The entry is matched as a whole, so key order, single quotes and is_active written as 0 are
  // all part of the expected text.
  EXPECT_NE(debug[0].find("{'skill_id': 'retired', 'consecutive_failures': 9, 'applied_count': 0, "
                          "'success_count': 0, 'is_active': 0}"),
            std::string::npos)
      << debug[0];
  EXPECT_EQ(debug[1], "Skills needing fix (threshold=0.5): 5 found");
  logs.clear();
  // The threshold is passed as an integer to check that the summary still prints it as 1.0.
  base().get_skills_needing_fix(1);
  EXPECT_TRUE(logs.contains("Skills needing fix (threshold=1.0): ", velk::LogLevel::debug));
}

TEST_F(CatalogSearchTest, NameAndVersionLookup) {
  // Version 4 is the newest but inactive, and version 2 is absent, so "newest" and "newest active"
  // give different answers.
  for (int v : {1, 3, 4}) {
    SkillRecord r = skill("deploy-v" + std::to_string(v));
    r.name = "deploy";
    r.lineage.version = v;
    r.is_active = v != 4;
    save(r);
  }
  // Without a version the lookup takes the highest active one, so 3 wins over the inactive 4.
  EXPECT_EQ(base().get_skill_by_name_version("deploy")->skill_id, "deploy-v3");
  const auto v4 = base().get_skill_by_name_version("deploy", 4);
  ASSERT_TRUE(v4);
  // Asking for a version by number ignores the active flag.
  EXPECT_FALSE(v4->is_active);
  // Zero is looked up as a version like any other and is not taken to mean "no version given".
  EXPECT_EQ(base().get_skill_by_name_version("deploy", 0), std::nullopt);
  EXPECT_EQ(base().get_skill_by_name_version("unknown"), std::nullopt);
}

TEST_F(CatalogSearchTest, LineageWalksParentsRootFirstAndStopsOnACycle) {
  auto child_of = [](const std::string& id, std::optional<std::string> parent) {
    SkillRecord r = skill(id);
    r.lineage.parent_id = std::move(parent);
    return r;
  };
  save(child_of("A", std::nullopt));
  save(child_of("B", "A"));
  save(child_of("C", "B"));
  // A parent id is not required to exist when the skill is saved. The cycle further down needs
  // this too, since X is saved before its parent Z.
  save(child_of("orphan", "gone"));
  save(child_of("empty_parent", ""));
  // The walk goes up from C through B to A, and the result is turned round so that the root comes
  // first.
  EXPECT_EQ(ids(base().get_skill_lineage("C")), (std::vector<std::string>{"A", "B", "C"}));
  // A parent that is not in the table ends the chain at the last skill found.
  EXPECT_EQ(ids(base().get_skill_lineage("orphan")), (std::vector<std::string>{"orphan"}));
  // An empty parent id counts as having no parent.
  EXPECT_EQ(ids(base().get_skill_lineage("empty_parent")), (std::vector<std::string>{"empty_parent"}));
  EXPECT_TRUE(base().get_skill_lineage("unknown").empty());

  // X -> Y -> Z -> X, and a skill that is its own parent.
  save(child_of("X", "Z"));
  save(child_of("Y", "X"));
  save(child_of("Z", "Y"));
  save(child_of("self", "self"));
  velk::testing::LogCapture logs;
  // From X the walk reads X, then its parent Z, then Z's parent Y, whose parent is X again. It
  // stops there, and the three skills read come back reversed as Y, Z, X.
  EXPECT_EQ(ids(base().get_skill_lineage("X")), (std::vector<std::string>{"Y", "Z", "X"}));
  EXPECT_EQ(logs.texts(velk::LogLevel::warning),
            (std::vector<std::string>{"Skill lineage of 'X' loops back to 'X'; returning the chain read so far"}));
  // A skill that is its own parent is caught at the first step, so it is listed once and warned
  // about once.
  EXPECT_EQ(ids(base().get_skill_lineage("self")), (std::vector<std::string>{"self"}));
  EXPECT_EQ(logs.count("loops back to 'self'", velk::LogLevel::warning), 1u);
}

class AnalysisQueriesTest : public CatalogSearchTest {
 protected:
  // Saves one analysis dated days_ago before the current time. The error text is built from the
  // task id, so a row can be traced to the call that made it; a success has an empty one.
  void analysis(const std::string& skill_id, const std::string& task_id, bool success, double days_ago) {
    // One day is 86,400,000,000 microseconds. Working in microseconds lets fractions of a day be
    // passed as well.
    const auto ago = std::chrono::microseconds(static_cast<std::int64_t>(days_ago * 86'400'000'000.0));
    velk::run(store_->save_analysis(ExecutionAnalysis{.skill_id = skill_id,
                                                      .task_id = task_id,
                                                      .success = success,
                                                      .error_message = success ? "" : "boom " + task_id,
                                                      .analyzed_at = DateTime::now_local() - ago}));
  }
  // Created with the fixture, before any analysis is stamped, so that stamps and query cut-offs
  // are taken from the same clock. With real time passing between save and query, an analysis made
  // exactly seven days ago would already lie outside the window.
  velk::testing::FakeClock clock_{1'750'000'000.25};
};

TEST_F(AnalysisQueriesTest, WindowsGroupAndCount) {
  analysis("b", "b-new", true, 1);
  analysis("b", "b-old", false, 6);
  analysis("a", "a-edge", false, 7);  // exactly at the 7-day cut-off: inside
  analysis("a", "a-mid", true, 2);
  analysis("a", "a-8days", false, 8);
  analysis("c", "c-40days", false, 40);
  analysis("ok", "ok-1", true, 1);

  // The default window is seven days. "c" has nothing inside it and so gets no group at all, not
  // an empty one.
  const auto groups = base().get_recent_analyses_grouped();
  ASSERT_EQ(groups.size(), 3u);
  // Groups are ordered by skill id, although "b" was saved first.
  EXPECT_EQ(groups[0].first, "a");
  EXPECT_EQ(groups[1].first, "b");
  EXPECT_EQ(groups[2].first, "ok");
  std::vector<std::string> a_tasks;
  for (const Json& row : groups[0].second) a_tasks.push_back(row["task_id"]);
  // Within a group the newest comes first: a-mid is two days old and a-edge seven, in reverse of
  // how they were saved. The eight-day-old row is out.
  EXPECT_EQ(a_tasks, (std::vector<std::string>{"a-mid", "a-edge"}));
  const Json& row = groups[0].second[1];
  std::vector<std::string> keys;
  for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
  // The keys are compared in iteration order, so the order of the fields in a row is fixed along
  // with their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"skill_id", "task_id", "success", "error_message", "root_cause",
                                            "suggested_fix", "task_context", "analyzed_at"}));
  // The flag is handed over as a number, not as a JSON boolean.
  EXPECT_EQ(row["success"], 0);
  EXPECT_EQ(row["error_message"], "boom a-edge");

  using Counts = std::vector<std::pair<std::string, std::int64_t>>;
  // The default window here is wider than for the groups: it takes in the failures of "a" at 7 and
  // 8 days, but not the one of "c" at 40. Skills with successes only, such as "ok", are not listed
  // with a zero.
  EXPECT_EQ(base().get_trend_failure_counts(), (Counts{{"a", 2}, {"b", 1}}));
  // At seven days "a" keeps only a-edge, which sits on the cut-off.
  EXPECT_EQ(base().get_trend_failure_counts(7), (Counts{{"a", 1}, {"b", 1}}));
  EXPECT_EQ(base().get_trend_failure_counts(60), (Counts{{"a", 2}, {"b", 1}, {"c", 1}}));
  // A window of zero days is accepted and is empty, since every analysis here is at least one day
  // old.
  EXPECT_TRUE(base().get_recent_analyses_grouped(0).empty());
}

// ---- Text search --------------------------------------------------------------

TEST_F(CatalogSearchTest, TextSearchMatchesNameDescriptionAndTraps) {
  SkillRecord by_name = skill("Deploy-Service");
  SkillRecord by_description = skill("x1");
  by_description.description = "restarts the DEPLOY pipeline";
  SkillRecord by_trap = skill("x2");
  // "deploy" appears only in the mitigation, so a match on it shows that the search covers more of
  // a trap than its description.
  by_trap.traps = {Json{{"description", "部署失败"}, {"mitigation", "retry deploy later"}}};
  SkillRecord unrelated = skill("x3");
  // Matches by name, so only its inactive state can keep it out of the results.
  SkillRecord retired = skill("deploy-old");
  retired.is_active = false;
  for (auto* r : {&by_name, &by_description, &by_trap, &unrelated, &retired}) save(*r);

  // Sorted because this test is about which skills match, not how they rank.
  auto found = [this](const std::string& query, SkillSearchOptions options = {}) {
    std::vector<std::string> got = ids(base()._search_skills_sync(query, options));
    std::sort(got.begin(), got.end());
    return got;
  };
  // The match ignores case: the lower-case query finds "Deploy-Service" and "DEPLOY".
  EXPECT_EQ(found("deploy", {.limit = 10}), (std::vector<std::string>{"Deploy-Service", "x1", "x2"}));
  EXPECT_EQ(found("部署"), (std::vector<std::string>{"x2"}));
  // Only the number is checked, as nothing here determines which two of the three are kept.
  EXPECT_EQ(found("deploy", {.limit = 2}).size(), 2u);
  // A limit of zero means no results; it is not read as "no limit".
  EXPECT_TRUE(found("deploy", {.limit = 0}).empty());
}

TEST_F(CatalogSearchTest, TextSearchWildcardsMatchOnlyThemselves) {
  // The decoy: if the underscore in "a_c" acted as a LIKE wildcard, the query would find this
  // skill too.
  SkillRecord abc = skill("abc");
  SkillRecord underscore = skill("a_c");
  SkillRecord percent = skill("p");
  percent.description = "50% faster";
  SkillRecord backslash = skill("b");
  // The stored text has a single backslash, C:\temp. A search that escapes wildcards with a
  // backslash must also escape the backslashes in the query itself.
  backslash.description = "C:\\temp";
  for (auto* r : {&abc, &underscore, &percent, &backslash}) save(*r);
  struct Case {
    std::string query;
    std::vector<std::string> expected;
  };
  // Each query contains a character that is special in a LIKE pattern, or in its escaping. An
  // unescaped "%" would match all four skills instead of the one that has a percent sign.
  for (const Case& c : std::vector<Case>{{"a_c", {"a_c"}},
                                         {"%", {"p"}},
                                         {"0%", {"p"}},
                                         {"_", {"a_c"}},
                                         {"C:\\t", {"b"}},
                                         {"\\", {"b"}}}) {
    EXPECT_EQ(ids(base()._search_skills_sync(c.query)), c.expected) << c.query;
  }
}

TEST_F(CatalogSearchTest, TextSearchKeepsGoodOrUnratedSkillsBestFirst) {
  // All records share one description, so the query matches each of them and only the metrics
  // decide which are kept and in what order.
  auto rated = [](const std::string& id, std::int64_t applied, std::int64_t successes) {
    SkillRecord r = skill(id);
    r.description = "backup task";
    r.metrics.applied_count = applied;
    r.metrics.success_count = successes;
    return r;
  };
  save(rated("new", 0, 0));
  save(rated("two_failures", 2, 0));  // too few runs to judge
  save(rated("three_failures", 3, 0));  // enough runs to judge: left out
  save(rated("poor", 4, 1));          // 0.25 over 4 runs
  save(rated("good", 10, 8));
  save(rated("best", 10, 10));
  save(rated("edge", 10, 7));  // exactly the minimum
  // At the default minimum rate "three_failures" (0 of 3) and "poor" (1 of 4) drop out, which
  // leaves five of the seven.
  const auto got = ids(base()._search_skills_sync("backup", {.limit = 10}));
  ASSERT_EQ(got.size(), 5u);
  // Rates fall from 1.0 through 0.8 and 0.7 to 0. "two_failures" has a rate of 0 but is kept,
  // because two runs are below the count at which the minimum applies.
  EXPECT_EQ((std::vector<std::string>(got.begin(), got.begin() + 4)),
            (std::vector<std::string>{"best", "good", "edge", "two_failures"}));
  // A skill that was never applied ranks after all rated ones, even one with a rate of 0.
  EXPECT_EQ(got.back(), "new");
  // Lowering the minimum to 0.2 lets in "poor" with 0.25, while "three_failures" stays out at 0.
  // That makes six.
  EXPECT_EQ(ids(base()._search_skills_sync("backup", {.limit = 10, .min_effective_rate = 0.2})).size(), 6u);
}

TEST_F(CatalogSearchTest, PlatformAndAgentFilters) {
  // Has no environment at all, so no platform filter excludes it.
  SkillRecord anywhere = skill("anywhere");
  SkillRecord mac = skill("mac");
  mac.environment = EnvironmentFingerprint{.os_platform = "darwin"};
  SkillRecord tagged = skill("tagged");
  // A Linux skill whose tag value happens to be "darwin". It shows how wide the platform match is.
  tagged.environment = EnvironmentFingerprint{.os_platform = "linux", .custom_tags = {{"also", "darwin"}}};
  SkillRecord linux_only = skill("linux_only");
  linux_only.environment = EnvironmentFingerprint{.os_platform = "linux"};
  SkillRecord mine = skill("mine");
  mine.environment = EnvironmentFingerprint{.os_platform = "darwin", .custom_tags = {{"scope_agent_id", "A"}}};
  for (auto* r : {&anywhere, &mac, &tagged, &linux_only, &mine}) {
    r->description = "shared words";
    save(*r);
  }
  // The limit is raised above the five saved skills so that a missing id can only be the work of a
  // filter.
  auto found = [this](SkillSearchOptions options) {
    options.limit = 10;
    std::vector<std::string> got = ids(base()._search_skills_sync("shared", options));
    std::sort(got.begin(), got.end());
    return got;
  };
  const EnvironmentFingerprint darwin{.os_platform = "darwin"};
  // A quoted "darwin" anywhere in the environment passes (left as the host has it).
  EXPECT_EQ(found({.env_fingerprint = darwin}), (std::vector<std::string>{"anywhere", "mac", "mine", "tagged"}));
  // The percent sign must match only itself. As a wildcard, "dar%" would let the darwin skills
  // through.
  EXPECT_EQ(found({.env_fingerprint = EnvironmentFingerprint{.os_platform = "dar%"}}),
            (std::vector<std::string>{"anywhere"}));
  // An empty platform switches the platform filter off, so the Linux skill is back too.
  EXPECT_EQ(found({.env_fingerprint = EnvironmentFingerprint{}}).size(), 5u);
  // "mine" belongs to agent A and disappears for agent B, although its platform fits.
  EXPECT_EQ(found({.env_fingerprint = darwin, .agent_id = "B"}), (std::vector<std::string>{"anywhere", "mac", "tagged"}));
  // Mounting lifts the agent scope for "mine", but the platform filter still holds: "linux_only"
  // remains excluded.
  EXPECT_EQ(found({.env_fingerprint = darwin, .agent_id = "B", .mounted_skill_ids = {"mine"}}),
            (std::vector<std::string>{"anywhere", "mac", "mine", "tagged"}));
}

// ---- Hybrid search ------------------------------------------------------------

// A store whose text search records the thread it ran on and can be held
// until the test lets it go.
class GatedStore : public SkillStore {
 public:
  // Held through a shared pointer by both the test and the store, so it remains usable after the
  // test has let go of its store. The mutex protects the flags and the thread id while a worker
  // may be running.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    // Set on the first text search and not cleared again, so it says that one has started, not
    // that one is running.
    bool entered = false;
    // Open from the start, so only a test that closes the gate makes the text search wait.
    bool open = true;
    // Stays a default-constructed id until a text search runs, which tests use to tell that none
    // did.
    std::thread::id thread;
  };
  GatedStore(fs::path path, SkillStoreOptions options, std::shared_ptr<Gate> gate)
      : SkillStore(std::move(path), std::move(options)), gate_(std::move(gate)) {}
  // Leaves its traces in the gate, waits until the gate is open, then does the real search.
  // Because the call is virtual, the fallback inside search_skills arrives here as well.
  std::vector<SkillRecord> _search_skills_sync(const std::string& query, const SkillSearchOptions& options) override {
    {
      std::unique_lock lock(gate_->mutex);
      gate_->thread = std::this_thread::get_id();
      gate_->entered = true;
      gate_->changed.notify_all();
      // The wait gives up the mutex while it blocks, so the test can read "entered" and open the
      // gate in the meantime. With the gate already open the condition holds at once and there is
      // no wait.
      gate_->changed.wait(lock, [this] { return gate_->open; });
    }
    // The lock's scope has ended by now, so the mutex is not held during the database work.
    return SkillStore::_search_skills_sync(query, options);
  }

 private:
  std::shared_ptr<Gate> gate_;
};

class HybridSearchTest : public ::testing::Test {
 protected:
  // The skills are saved through the store under test, with vectors on, so they are embedded and
  // mirrored as they are saved. Their descriptions run from "cleanup s1" to "cleanup s4", so
  // "cleanup" matches all four and the full text just one.
  void SetUp() override {
    dir_ = velk::testing::make_temp_dir("velk-hybrid");
    path_ = fs::path(dir_) / "skills.db";
    store_ = std::make_shared<GatedStore>(path_, SkillStoreOptions{.vector_store = vectors_, .embedding = embedding_},
                                          gate_);
    for (const std::string id : {"s1", "s2", "s3", "s4"}) {
      SkillRecord r = skill(id);
      r.description = "cleanup " + id;
      save(r);
    }
    // Drops the calls made by the saves above. The model's call list is not cleared, which is why
    // a test looks at its last entry.
    vectors_->calls.clear();
  }
  void TearDown() override {
    store_.reset();
    fs::remove_all(dir_);
  }
  void save(SkillRecord r) { velk::run(store_->save_skill(std::move(r))); }
  // Keeps the order of the results, since ranking is part of what these tests check.
  std::vector<std::string> search(const std::string& query, SkillSearchOptions options = {}) {
    return ids(velk::run(store_->search_skills(query, options)));
  }

  std::string dir_;
  fs::path path_;
  std::shared_ptr<velk::testing::RecordingSkillVectorStore> vectors_ =
      std::make_shared<velk::testing::RecordingSkillVectorStore>();
  std::shared_ptr<velk::testing::ScriptedEmbedding> embedding_ = std::make_shared<velk::testing::ScriptedEmbedding>(8);
  std::shared_ptr<GatedStore::Gate> gate_ = std::make_shared<GatedStore::Gate>();
  std::shared_ptr<GatedStore> store_;
};

TEST_F(HybridSearchTest, HitsKeepTheirOrderAndAreCutAtTheLimit) {
  vectors_->script_hits(std::vector<std::string>{"s3", "s1", "s2"});
  velk::testing::LogCapture logs;
  // No skill contains the word "anything", so the result can come only from the scripted hits, cut
  // from three to two.
  EXPECT_EQ(search("anything", {.limit = 2}), (std::vector<std::string>{"s3", "s1"}));
  const auto calls = vectors_->calls_of("search");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].collection, "skills_semantic");
  // More is requested from the vector store than the caller's limit of 2, so hits dropped by later
  // checks can be made up for by others.
  EXPECT_EQ(calls[0].limit, 20);
  // Only the active flag is filtered in the vector store. The other conditions are applied to the
  // rows read for the hits.
  EXPECT_EQ(calls[0].filters.dump(), R"({"is_active":1})");
  EXPECT_EQ(embedding_->calls().back(), (std::vector<std::string>{"anything"}));
  EXPECT_EQ(gate_->thread, std::thread::id());  // the text search never ran
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(HybridSearchTest, HitsAreCheckedAgainstTheTable) {
  // s2's row went inactive behind the mirror's back: its document still says active.
  {
    // Writing through a separate connection changes the rows without passing through save_skill,
    // so the mirrored documents keep their old state.
    SQLite::Database db(path_, SQLite::OPEN_READWRITE);
    db.exec("UPDATE skills SET is_active = 0 WHERE skill_id = 's2'");
    // 1 success in 5 runs is a rate of 0.2, too low for the default minimum.
    db.exec("UPDATE skills SET applied_count = 5, success_count = 1 WHERE skill_id = 's4'");
  }
  // Of these six, s2 is inactive in the table, "ghost" has no row, s4 has a poor rate and the
  // second s3 is a duplicate. That leaves s3 and s1, in hit order.
  vectors_->script_hits(std::vector<std::string>{"s2", "ghost", "s4", "s3", "s3", "s1"});
  EXPECT_EQ(search("cleanup", {.limit = 5}), (std::vector<std::string>{"s3", "s1"}));
  // Agent scope and platform apply to the hits as well.
  SkillRecord foreign = skill("s1");
  foreign.description = "cleanup s1";
  foreign.environment = EnvironmentFingerprint{.os_platform = "win32", .custom_tags = {{"scope_agent_id", "B"}}};
  // Saving under an existing id replaces the row, so s1 is now a win32 skill scoped to agent B.
  save(foreign);
  // Agent A may not see s1 any more. s3 has no environment and therefore no scope.
  EXPECT_EQ(search("cleanup", {.limit = 5, .agent_id = "A"}), (std::vector<std::string>{"s3"}));
  // No agent is given here, so it is the platform that removes s1.
  EXPECT_EQ(search("cleanup", {.env_fingerprint = EnvironmentFingerprint{.os_platform = "linux"}}),
            (std::vector<std::string>{"s3"}));
}

TEST_F(HybridSearchTest, FallsBackToTheTextSearchOnAWorkerThread) {
  velk::testing::LogCapture logs;
  // Nothing found, or nothing kept: the text search, silently.
  vectors_->script_hits(std::vector<std::string>{});
  // The query is contained in the description of s2 alone, so a single result shows that the text
  // search answered.
  EXPECT_EQ(search("cleanup s2"), (std::vector<std::string>{"s2"}));
  EXPECT_NE(gate_->thread, std::thread::id());
  // The blocking database search must not run on the calling thread, which is the one that drives
  // the coroutine.
  EXPECT_NE(gate_->thread, std::this_thread::get_id());
  vectors_->script_hits(std::vector<std::string>{"ghost"});
  // The hit has no row, so nothing survives the table check and the text search takes over just as
  // it does for an empty answer.
  EXPECT_EQ(search("cleanup s4"), (std::vector<std::string>{"s4"}));
  EXPECT_TRUE(logs.records().empty()) << velk::testing::describe(logs);

  // A failure: one warning, then the text search.
  embedding_->fail_next(std::make_exception_ptr(velk::RuntimeError("model\nunavailable")));
  EXPECT_EQ(search("cleanup s1"), (std::vector<std::string>{"s1"}));
  vectors_->fail("search", std::make_exception_ptr(velk::ValueError("dimension mismatch")));
  EXPECT_EQ(search("cleanup s3"), (std::vector<std::string>{"s3"}));
  // Both failures lead to the same warning, whether the model or the vector store raised it. The
  // line break in the first message is escaped to keep the record on one line.
  EXPECT_EQ(logs.texts(), (std::vector<std::string>{
                              "Vector search failed, falling back to SQLite LIKE: model\\nunavailable",
                              "Vector search failed, falling back to SQLite LIKE: dimension mismatch",
                          }));
}

TEST_F(HybridSearchTest, WithoutVectorsItIsTheTextSearch) {
  // A second store on the same file, with neither a vector store nor a model.
  auto plain = SkillStore::create(path_);
  const std::vector<SkillSearchOptions> options = {
      {},
      {.limit = 1},
      {.min_effective_rate = 0.0, .agent_id = ""},
      {.env_fingerprint = EnvironmentFingerprint{.os_platform = "linux"}},
  };
  velk::testing::LogCapture logs;
  for (const auto& o : options) {
    // Compares whole records and their order, so the asynchronous search may not filter or rank
    // differently from the plain text search.
    EXPECT_EQ(velk::run(plain->search_skills("cleanup", o)), plain->_search_skills_sync("cleanup", o));
  }
  // A vector store without a model cannot turn the query into a vector, so the search goes
  // straight to the text and vectors_ sees no call.
  auto no_embedding = std::make_shared<GatedStore>(path_, SkillStoreOptions{.vector_store = vectors_}, gate_);
  EXPECT_EQ(ids(velk::run(no_embedding->search_skills("s4"))), (std::vector<std::string>{"s4"}));
  EXPECT_TRUE(vectors_->calls.empty());
  EXPECT_TRUE(logs.records().empty());
}

// The fallback runs on a worker thread that cannot be interrupted while it waits at the gate. The
// test gives up the search and then the last outside reference to the store, and checks that the
// running job keeps the store alive for as long as it needs it and no longer.
TEST_F(HybridSearchTest, CancellingTheSearchLeavesTheFallbackItsStore) {
  // No hits, so the search moves on to the text search.
  vectors_->script_hits(std::vector<std::string>{});
  // Closed before the search begins, so the text search is held as soon as it arrives.
  gate_->open = false;
  // Moved, not copied, so that the fixture does not keep a reference which would hide the effect
  // being tested.
  std::shared_ptr<GatedStore> store = std::move(store_);
  // Observes the store's lifetime without prolonging it.
  std::weak_ptr<GatedStore> watch = store;
  // Reads under the mutex because the worker sets the flag from its own thread.
  auto entered = [this] {
    const std::lock_guard lock(gate_->mutex);
    return gate_->entered;
  };
  bool timed_out = false;

  // A coroutine lambda keeps its captures in the lambda object, not in the coroutine. All three
  // lambdas here are therefore named variables that outlive the coroutines they start.
  auto scenario = [&]() -> velk::Awaitable<void> {
    auto search_until_cancelled = [&]() -> velk::Awaitable<void> {
      auto search = store->search_skills("cleanup");
      try {
        // The gate stays closed until after this wait, so the search cannot finish and the timeout
        // of 300 ms is certain to end it.
        co_await velk::with_timeout(std::move(search), std::chrono::milliseconds(300));
      } catch (const velk::TimeoutError&) {
        timed_out = true;
      }
    };
    // Once the text search runs, only the search and its job hold the store.
    auto drop_store = [&]() -> velk::Awaitable<void> {
      while (!entered()) co_await velk::sleep_for(std::chrono::milliseconds(1));
      // Waiting for "entered" first matters: by then the text search has its own hold on the
      // store, and this reset removes the test's.
      store.reset();
    };
    std::vector<velk::Awaitable<void>> ops;
    ops.push_back(search_until_cancelled());
    ops.push_back(drop_store());
    // Both run side by side, because the store has to be dropped while the search is still
    // waiting.
    co_await velk::gather(std::move(ops));
    // EXPECT and not ASSERT, since the plain return inside the ASSERT macros is not allowed in a
    // coroutine.
    EXPECT_TRUE(timed_out);
    EXPECT_FALSE(watch.expired());  // the job still runs on it
    {
      const std::lock_guard lock(gate_->mutex);
      // Opened only after the check above. Until this happens the worker stays blocked, and
      // velk::run below could not return.
      gate_->open = true;
    }
    gate_->changed.notify_all();
  };
  velk::run(scenario());  // returns once the worker's job has ended
  // The job held the last reference, so the store is gone once the job has ended.
  EXPECT_TRUE(watch.expired());
}

// ---- End to end, with the reference vector store and embedder ------------------

TEST(SkillSearchEndToEnd, FindsByMeaningForgetsDeactivatedSkillsAndPersists) {
  const std::string dir = velk::testing::make_temp_dir("velk-skill-e2e");
  using velk_agent_harness::toolkits::memory::embeddings::FeatureHashingEmbedding;
  using velk_agent_harness::toolkits::memory::stores::SQLiteSkillVectorStore;
  using velk_agent_harness::toolkits::memory::stores::SQLiteVectorStore;
  // Builds new store objects over the same two files on each call, so whatever a second call sees
  // must have come from disk.
  auto open = [&dir] {
    auto vectors = std::make_shared<SQLiteVectorStore>(fs::path(dir) / "vectors.db");
    SkillStoreOptions options{.vector_store = std::make_shared<SQLiteSkillVectorStore>(vectors),
                              .embedding = std::make_shared<FeatureHashingEmbedding>()};
    return velk::run(SkillStore::open(fs::path(dir) / "skills.db", options));
  };
  // The content is the same for all three skills and the names share no word with the queries, so
  // the descriptions make the difference.
  auto make = [](const std::string& id, const std::string& name, const std::string& description) {
    SkillRecord r = skill(id);
    r.name = name;
    r.description = description;
    r.content = "steps";
    return r;
  };
  {
    auto store = open();
    velk::run(store->save_skill(make("logs", "janitor", "Rotates log files every week and compresses old archives")));
    velk::run(store->save_skill(make("mail", "postman", "Sends the weekly newsletter to subscribers")));
    velk::run(store->save_skill(make("db", "keeper", "Backs up the production database every night")));

    velk::testing::LogCapture logs;
    // Shares words with the description, not the name, and is no substring of it.
    const auto hits = velk::run(store->search_skills("rotate the log files weekly"));
    ASSERT_FALSE(hits.empty());
    // "the" and "weekly" also occur in the description of "mail", so being first is a matter of
    // ranking and not of being the only match.
    EXPECT_EQ(hits.front().skill_id, "logs");
    // The text search looks for the whole query as one piece and finds nothing, which shows that
    // the hit above came from the vectors.
    EXPECT_TRUE(store->_search_skills_sync("rotate the log files weekly").empty());
    // A fallback caused by an error would have left a warning.
    EXPECT_TRUE(logs.records().empty()) << velk::testing::describe(logs);

    velk::run(store->set_skill_active("logs", false));
    // Other skills may still be returned for this query; only the deactivated one must be missing.
    for (const auto& r : velk::run(store->search_skills("rotate the log files weekly"))) EXPECT_NE(r.skill_id, "logs");
    // "log files" is part of the description word for word, so it is the active flag that keeps
    // the skill out.
    EXPECT_TRUE(store->_search_skills_sync("log files").empty());
  }
  {
    // The first store went out of scope with its block, so this one starts from the files alone.
    auto store = open();
    const auto hits = velk::run(store->search_skills("nightly production database backups"));
    ASSERT_FALSE(hits.empty());
    // The query is not a substring of any description, so the text search could not have found
    // "db". The vectors written before reopening must still be there.
    EXPECT_EQ(hits.front().skill_id, "db");
    // The deactivation has to survive reopening too.
    for (const auto& r : velk::run(store->search_skills("rotate the log files weekly"))) EXPECT_NE(r.skill_id, "logs");
  }
  fs::remove_all(dir);
}

}  // namespace
