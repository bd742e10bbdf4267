/*
 * Pins how a forgetting strategy turns a memory's age, accesses, importance, relations and rating
 * into a weighted retention score, and when a low score makes the memory a candidate. Ages are
 * built by counting back from the same instant that the fixture's fake clock holds, so expected
 * values can be worked out by hand. The early tests score single memories, first for the
 * arithmetic and then for the protections that can overrule a low score. Later ones run whole
 * lists through selection, then cover failing configurations and defaults. Configurations are
 * shared pointers, so a test can change one after the strategy has been built.
 */
#include "velk_agent_harness/toolkits/memory/strategies/forgetting.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/clock.hpp"
#include "velk/errors.hpp"
#include "velk/time.hpp"

namespace {

using namespace velk_agent_harness::toolkits::memory;
using namespace velk_agent_harness::toolkits::memory::strategies;
using velk::time::DateTime;

constexpr double kNow = 1'750'000'000.0;
constexpr double kDay = 86'400.0;
constexpr double kHour = 3'600.0;

// A negative argument gives a moment after kNow, which the test of a memory created ahead of the
// clock relies on.
DateTime ago(double seconds) { return DateTime::from_epoch(kNow - seconds); }

// Fields not named here keep their defaults, so a test sets only what it wants to influence the
// score, such as access_count or pinned, on the returned copy.
SemanticMemory semantic(std::string id, double age_seconds, double importance = 0.5) {
  return SemanticMemory{.id = std::move(id), .importance = importance, .created_at = ago(age_seconds)};
}

// The generic lambda lets one function read the id from whichever memory type the variant holds;
// an alternative without an id member would fail to compile.
std::string id_of(const ForgettableMemory& m) {
  return std::visit([](const auto& x) { return x.id; }, m);
}

// The strategy receives no clock argument, so the fixture keeps a fake one alive at kNow for the
// length of each test. Without it, ages would drift with the machine's time and the exact scores
// would not hold.
class ForgettingTest : public ::testing::Test {
 protected:
  velk::testing::FakeClock clock_{kNow};
};

TEST_F(ForgettingTest, ScoresFollowTheFiveDimensions) {
  ForgettingStrategy strategy;
  struct Case {
    const char* name;
    ForgettableMemory memory;
    std::int64_t relations;
    double time, access, relation, rating, total;
  };
  SemanticMemory rated = semantic("rated", 0);
  // A rating is taken as given, so 2.0 contributes 2.0 * 0.15 = 0.3 to the total, twice what a
  // rating of 1.0 would.
  rated.user_rating = 2.0;
  SemanticMemory accessed5 = semantic("a5", 0);
  accessed5.access_count = 5;
  SemanticMemory accessed40 = semantic("a40", 0);
  accessed40.access_count = 40;
  // A time without zone is read as UTC: these fields are exactly 90 days back.
  const DateTime utc90 = ago(90 * kDay);
  SemanticMemory naive = semantic("naive", 0);
  naive.created_at = DateTime::make(utc90.year(), utc90.month(), utc90.day(), utc90.hour(), utc90.minute(),
                                    utc90.second(), utc90.microsecond());
  // Age is counted in whole days rounded down, so one hour ahead becomes day -1 and not day 0. The
  // exponent turns positive and the time score rises slightly above 1, which shows that it is not
  // capped.
  const double future_time = std::pow(0.5, -1.0 / 90.0);
  const std::vector<Case> cases = {
      {"fresh", semantic("m", 0), 0, 1.0, 0.0, 0.0, 0.5, 0.5},
      {"23 hours is day 0", semantic("m", 23 * kHour), 0, 1.0, 0.0, 0.0, 0.5, 0.5},
      {"half-life", semantic("m", 90 * kDay), 0, 0.5, 0.0, 0.0, 0.5, 0.325},
      {"naive half-life", naive, 0, 0.5, 0.0, 0.0, 0.5, 0.325},
      {"an hour ahead is day -1", semantic("m", -kHour), 0, future_time, 0.0, 0.0, 0.5,
       future_time * 0.35 + 0.075 + 0.075},
      {"5 accesses", accessed5, 0, 1.0, 0.25, 0.0, 0.5, 0.35 + 0.0625 + 0.075 + 0.075},
      {"40 accesses cap", accessed40, 0, 1.0, 1.0, 0.0, 0.5, 0.35 + 0.25 + 0.075 + 0.075},
      {"25 relations cap", semantic("m", 0), 25, 1.0, 0.0, 1.0, 0.5, 0.35 + 0.075 + 0.1 + 0.075},
      {"rating unclamped", rated, 0, 1.0, 0.0, 0.0, 2.0, 0.35 + 0.075 + 0.3},
      {"rule without rating", ProceduralMemory{.created_at = ago(0)}, 0, 1.0, 0.0, 0.0, 0.5, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RetentionScore s = strategy.calculate_retention_score(c.memory, c.relations);
    EXPECT_EQ(s.memory_id, id_of(c.memory));
    EXPECT_NEAR(s.time_score, c.time, 1e-12);
    EXPECT_NEAR(s.access_score, c.access, 1e-12);
    EXPECT_EQ(s.importance_score, 0.5);
    EXPECT_NEAR(s.relation_score, c.relation, 1e-12);
    EXPECT_EQ(s.rating_score, c.rating);
    EXPECT_NEAR(s.total_score, c.total, 1e-12);
    // The lowest total in the table, 0.325, is still above the default threshold, so the reason
    // stays empty even for the memories at their half-life.
    EXPECT_FALSE(s.should_forget);
    EXPECT_EQ(s.reason, "");
  }
  EXPECT_NEAR(future_time, 1.0077, 1e-4);
}

TEST_F(ForgettingTest, AnOldUnimportantMemoryIsACandidateUnlessPinned) {
  ForgettingStrategy strategy;
  // After 365 days the time score is 0.5^(365/90), about 0.0601. The total is 0.35 * 0.0601 + 0.15
  // * 0.1 + 0.15 * 0.5, about 0.111, which the reason shows with three decimals.
  SemanticMemory m = semantic("old", 365 * kDay, 0.1);
  RetentionScore s = strategy.calculate_retention_score(m);
  EXPECT_NEAR(s.time_score, 0.0601, 1e-4);
  EXPECT_NEAR(s.total_score, 0.1110, 1e-4);
  EXPECT_TRUE(s.should_forget);
  EXPECT_EQ(s.reason, "Low retention score: 0.111");

  m.pinned = true;
  const RetentionScore pinned = strategy.calculate_retention_score(m);
  EXPECT_FALSE(pinned.should_forget);
  EXPECT_EQ(pinned.reason, "Protected: user-pinned");
  // A protection changes the verdict and the reason but leaves the score itself as it was.
  EXPECT_EQ(pinned.total_score, s.total_score);

  // Protections are only tried below the threshold.
  SemanticMemory fresh = semantic("fresh", 0);
  fresh.pinned = true;
  EXPECT_EQ(strategy.calculate_retention_score(fresh).reason, "");
}

// Limits are checked from both sides in whole days: 6 days 23 hours counts as 6 and is protected,
// while exactly 7 days is not. The pinned one-day-old memory would qualify under two rules and
// reports the pin, so the order in which protections are tried shows in the reason.
TEST_F(ForgettingTest, EachProtectionHoldsUpToItsBoundary) {
  struct Case {
    const char* name;
    ForgettableMemory memory;
    const char* reason;  // nullptr: still a candidate
    void (*tune)(ForgettingConfig&) = nullptr;
  };
  // Takes the memory by value, so the shared base memory below stays unchanged from one table row
  // to the next.
  auto with = [](SemanticMemory m, auto change) {
    change(m);
    return ForgettableMemory(m);
  };
  // Thirty days and importance 0.2 put this memory outside the age and importance protections,
  // leaving access time as the thing under test.
  const auto old = semantic("m", 30 * kDay, 0.2);
  const std::vector<Case> cases = {
      {"6 days", semantic("m", 6 * kDay + 23 * kHour), "Protected: younger than 7 days"},
      {"7 days", semantic("m", 7 * kDay), nullptr},
      {"pinned and young", with(semantic("m", kDay), [](auto& m) { m.pinned = true; }), "Protected: user-pinned"},
      {"own retention days", semantic("m", 9 * kDay), "Protected: younger than 10 days",
       [](ForgettingConfig& c) { c.min_retention_days = 10; }},
      {"importance 0.9", semantic("m", 30 * kDay, 0.9), "Protected: high importance"},
      {"importance 0.89", semantic("m", 30 * kDay, 0.89), nullptr},
      {"importance protection off", semantic("m", 30 * kDay, 0.9), nullptr,
       [](ForgettingConfig& c) { c.protect_high_importance = false; }},
      {"accessed 6 d 23 h ago", with(old, [](auto& m) { m.last_accessed_at = ago(6 * kDay + 23 * kHour); }),
       "Protected: recently accessed"},
      {"naive access time", with(old, [](auto& m) { m.last_accessed_at = DateTime::make(2025, 6, 14); }),
       "Protected: recently accessed"},
      {"accessed 7 days ago", with(old, [](auto& m) { m.last_accessed_at = ago(7 * kDay); }), nullptr},
      {"never accessed", old, nullptr},
      {"rule without access field", ProceduralMemory{.importance = 0.2, .created_at = ago(30 * kDay)}, nullptr},
      {"access protection off", with(old, [](auto& m) { m.last_accessed_at = ago(kDay); }), nullptr,
       [](ForgettingConfig& c) { c.protect_recent_access = false; }},
  };
  // 2025-06-14T00:00 lies within a week of the clock's now (2025-06-15T15:06 UTC).
  ASSERT_EQ(DateTime::from_epoch(kNow).day(), 15);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = std::make_shared<ForgettingConfig>();
    // Puts the scores of these cases below the threshold so that only the protections decide. The
    // 6-day case, for example, scores about 0.334 + 0.075 + 0.075 = 0.484 and would not be a
    // candidate under the default threshold.
    config->retention_threshold = 1.0;
    if (c.tune) c.tune(*config);
    const RetentionScore s = ForgettingStrategy(config).calculate_retention_score(c.memory);
    if (c.reason) {
      EXPECT_FALSE(s.should_forget);
      EXPECT_EQ(s.reason, c.reason);
    } else {
      EXPECT_TRUE(s.should_forget);
      // Searching from position 0 makes this a prefix check; the digits after it differ from case
      // to case.
      EXPECT_EQ(s.reason.rfind("Low retention score: ", 0), 0u) << s.reason;
    }
  }
}

// B totals 0.05, A and C tie at 0.12, and "keep" at 0.5 stays above the threshold. The tie must
// keep input order, so A comes before C. At 365 days old, none of these memories falls under the
// age protection.
TEST_F(ForgettingTest, CandidatesComeLowestFirstInAStableOrderUpToTheCap) {
  // Only importance and relations count, so the totals are exact.
  auto config = std::make_shared<ForgettingConfig>(ForgettingConfig{
      .time_weight = 0, .access_weight = 0, .importance_weight = 1, .relation_weight = 1, .rating_weight = 0});
  ForgettingStrategy strategy(config);
  const std::vector<ForgettableMemory> memories = {
      semantic("A", 365 * kDay, 0.12), semantic("keep", 365 * kDay, 0.5), semantic("B", 365 * kDay, 0.05),
      semantic("linked", 365 * kDay, 0.01), semantic("C", 365 * kDay, 0.12)};
  // Ten relations lift "linked" from 0.01 to above the threshold. The count for "absent" belongs
  // to no memory in the list and must have no effect.
  const std::unordered_map<std::string, std::int64_t> relations = {{"linked", 10}, {"absent", 3}};

  auto ids = [&](const std::vector<std::pair<ForgettableMemory, RetentionScore>>& got) {
    std::vector<std::string> out;
    for (const auto& [memory, score] : got) {
      // Each score must stay paired with its own memory through filtering and sorting.
      EXPECT_EQ(score.memory_id, id_of(memory));
      out.push_back(id_of(memory));
    }
    return out;
  };
  EXPECT_EQ(ids(strategy.select_candidates(memories, relations)), (std::vector<std::string>{"B", "A", "C"}));
  // Without counts, the linked memory is the weakest.
  EXPECT_EQ(ids(strategy.select_candidates(memories)), (std::vector<std::string>{"linked", "B", "A", "C"}));
  // The strategy reads the caller's configuration at each call.
  config->max_forget_per_run = 2;
  EXPECT_EQ(ids(strategy.select_candidates(memories, relations)), (std::vector<std::string>{"B", "A"}));
  // A cap of zero means that nothing is selected, not that the number is unlimited.
  config->max_forget_per_run = 0;
  EXPECT_TRUE(strategy.select_candidates(memories).empty());
  // The cap is raised again so that the empty result below comes from the empty input alone.
  config->max_forget_per_run = 100;
  EXPECT_TRUE(strategy.select_candidates({}).empty());
}

// The memory has no accesses and no relations and is zero days old, so the failure comes from the
// divisor itself and not from a large count. Selection passes the error on instead of leaving out
// the memory that could not be scored.
TEST_F(ForgettingTest, AZeroDivisorFailsInsteadOfScoring) {
  const std::vector<void (*)(ForgettingConfig&)> breaks = {
      [](ForgettingConfig& c) { c.time_decay_half_life_days = 0; },
      [](ForgettingConfig& c) { c.max_access_score = 0; },
      [](ForgettingConfig& c) { c.max_relation_score = 0; },
  };
  for (auto broken : breaks) {
    auto config = std::make_shared<ForgettingConfig>();
    broken(*config);
    ForgettingStrategy strategy(config);
    EXPECT_THROW(strategy.calculate_retention_score(semantic("m", 0)), velk::ValueError);
    const std::vector<ForgettableMemory> one = {semantic("m", 0)};
    EXPECT_THROW(strategy.select_candidates(one), velk::ValueError);
  }
}

TEST_F(ForgettingTest, EachStrategyWithoutConfigurationHasItsOwnDefaults) {
  ForgettingStrategy a;
  ForgettingStrategy b;
  ASSERT_NE(a.config, nullptr);
  // Compares the pointers, while the next check compares the contents. If the default object were
  // shared, tuning one strategy would silently change the other.
  EXPECT_NE(a.config, b.config);
  EXPECT_EQ(*a.config, ForgettingConfig{});
  EXPECT_EQ(a.config->mode, ForgettingMode::ARCHIVE);
  EXPECT_EQ(to_string(ForgettingMode::DELETE), "delete");
  EXPECT_EQ(to_string(ForgettingMode::ARCHIVE), "archive");
  EXPECT_EQ(to_string(ForgettingMode::MARK), "mark");
  // With weights that add up to 1, a memory whose five scores lie between 0 and 1 also has a total
  // in that range.
  EXPECT_DOUBLE_EQ(a.config->time_weight + a.config->access_weight + a.config->importance_weight +
                a.config->relation_weight + a.config->rating_weight,
            1.0);
}

}  // namespace
