/*
 * Checks how preference facets are scored, staged, merged and served, all against a fake clock so
 * that ages are exact. The first tests call the scorer and the record helpers directly: a score
 * comes from cue, evidence and age, and thresholds turn it into a lifecycle stage. The fixture
 * tests then send candidates through the strategy into a SQLite store in a temporary directory,
 * and read the store back to see what was really written. Facets planted straight in the store can
 * hold a stage or stability that disagrees with their score, which shows which operations rescore
 * and which trust the stored figures. The last test runs one story over sixty days and a reopened
 * database.
 */
#include "velk_agent_harness/toolkits/memory/strategies/preference_settling.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes/clock.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/subprocess.hpp"
#include "velk/async.hpp"
#include "velk/errors.hpp"
#include "velk/time.hpp"
#include "velk_agent_harness/toolkits/memory/strategies/preference_settling_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velk_agent_harness::toolkits::memory::strategies;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using velk::time::DateTime;
using Stage = PreferenceLifecycle;
using Category = PreferenceCategory;

constexpr double kDay = 86400.0;
constexpr double kInf = std::numeric_limits<double>::infinity();
// Log checks compare whole lists of messages, so records from other loggers have to be filtered
// out by this name.
constexpr const char* kLogger = "velk_agent_harness.toolkits.memory.strategies.preference_settling";

// 2026-03-02T09:00:00Z
const double kStart = DateTime::make(2026, 3, 2, 9, 0, 0, 0, 0).timestamp();

// Reads the same clock that the fake replaces, so a FakeClock must already be in place when this
// is called. A negative argument gives a time in the future.
DateTime days_ago(double days) { return DateTime::from_epoch(velk::time::epoch_seconds() - days * kDay); }

// Key, value, flags and stored stability keep their defaults, because the tests that use this
// helper vary the cue, evidence, category, age and user flags.
PreferenceFacet aged(CueFamily cue, std::int64_t evidence, Category category, double age_days) {
  return PreferenceFacet{.category = category, .cue = cue, .evidence_count = evidence, .last_seen = days_ago(age_days)};
}

std::vector<std::string> texts_of(const velk::testing::LogCapture& logs) {
  std::vector<std::string> texts;
  for (const auto& record : logs.records()) {
    if (record.logger == kLogger) texts.push_back(record.text);
  }
  return texts;
}

// ---------------------------------------------------------------------------
// Scoring

TEST(StabilityScorerTest, AFreshFacetScoresCueWeightTimesEvidenceLogTimesTheExplicitMultiplier) {
  // Must come before the facets are built: with the clock standing still, an age of 0 days is
  // exactly 0 and no decay enters the expected values.
  velk::testing::FakeClock clock(kStart);
  struct Case {
    CueFamily cue;
    std::int64_t evidence;
    double about;  // the score to three decimals
    Stage stage;
  };
  // The rows sit on both sides of the stage limits. With a weight of 0.8, five implicit sightings
  // give 0.8 * ln 6 = 1.433 and stay PROVISIONAL, while the sixth gives 0.8 * ln 7 = 1.557 and
  // passes 1.5. Inferred evidence weighs 0.6 and needs twelve: 0.6 * ln 13 = 1.539. No evidence
  // gives ln 1 = 0.
  const std::vector<Case> cases = {
      {CueFamily::EXPLICIT, 1, 1.386, Stage::PROVISIONAL}, {CueFamily::EXPLICIT, 2, 2.197, Stage::ACTIVE},
      {CueFamily::IMPLICIT, 1, 0.555, Stage::CANDIDATE},   {CueFamily::IMPLICIT, 2, 0.879, Stage::PROVISIONAL},
      {CueFamily::IMPLICIT, 5, 1.433, Stage::PROVISIONAL}, {CueFamily::IMPLICIT, 6, 1.557, Stage::ACTIVE},
      {CueFamily::INFERRED, 1, 0.416, Stage::CANDIDATE},   {CueFamily::INFERRED, 2, 0.659, Stage::CANDIDATE},
      {CueFamily::INFERRED, 3, 0.832, Stage::PROVISIONAL}, {CueFamily::INFERRED, 11, 1.491, Stage::PROVISIONAL},
      {CueFamily::INFERRED, 12, 1.539, Stage::ACTIVE},     {CueFamily::EXPLICIT, 0, 0.0, Stage::DROPPED},
  };
  for (const Case& c : cases) {
    const PreferenceFacet facet = aged(c.cue, c.evidence, Category::IDENTITY, 0);
    const double score = StabilityScorer::score(facet);
    // This expectation follows the CUE_WEIGHT table, so it checks the formula. The written-out
    // figures in the rows are what catch a changed weight.
    const double weight = CUE_WEIGHT.at(c.cue) * (c.cue == CueFamily::EXPLICIT ? 2.0 : 1.0);
    EXPECT_DOUBLE_EQ(score, weight * std::log(1.0 + static_cast<double>(c.evidence))) << c.cue << c.evidence;
    EXPECT_NEAR(score, c.about, 0.0005) << c.cue << c.evidence;
    EXPECT_EQ(StabilityScorer::classify(score), c.stage) << c.cue << c.evidence;
  }
}

TEST(StabilityScorerTest, TheScoreHalvesWithEveryHalfLifeOfTheCategory) {
  velk::testing::FakeClock clock(kStart);
  // The STYLE half-life is 14 days, so 2 * ln 2 = 1.386 halves to 0.693. That is just under 0.7,
  // hence CANDIDATE and not PROVISIONAL.
  const double explicit_style = StabilityScorer::score(aged(CueFamily::EXPLICIT, 1, Category::STYLE, 14));
  EXPECT_NEAR(explicit_style, std::log(2.0), 1e-12);
  EXPECT_EQ(StabilityScorer::classify(explicit_style), Stage::CANDIDATE);

  // With a 7-day half-life, a single day is enough to take a weak facet from 0.416 to 0.377, below
  // the 0.4 limit.
  const double inferred_channel = StabilityScorer::score(aged(CueFamily::INFERRED, 1, Category::CHANNEL, 1));
  EXPECT_NEAR(inferred_channel, 0.6 * std::log(2.0) * std::pow(2.0, -1.0 / 7), 1e-12);
  EXPECT_NEAR(inferred_channel, 0.377, 0.0005);
  EXPECT_EQ(StabilityScorer::classify(inferred_channel), Stage::DROPPED);

  // IDENTITY halves in 90 days: 0.8 * ln 4 = 1.109 becomes 0.555.
  const double implicit_identity = StabilityScorer::score(aged(CueFamily::IMPLICIT, 3, Category::IDENTITY, 90));
  EXPECT_NEAR(implicit_identity, 0.4 * std::log(4.0), 1e-12);
  EXPECT_EQ(StabilityScorer::classify(implicit_identity), Stage::CANDIDATE);

  // Half-lives per category: one half-life back always gives half the fresh score.
  for (const auto& [category, half_life] : HALF_LIFE_DAYS) {
    // The age is taken from the table itself, so this holds for whatever half-lives it lists; the
    // fixed cases above pin three of them.
    const double fresh = StabilityScorer::score(aged(CueFamily::IMPLICIT, 2, category, 0));
    EXPECT_NEAR(StabilityScorer::score(aged(CueFamily::IMPLICIT, 2, category, half_life)), fresh / 2, 1e-12)
        << category;
  }
}

TEST(StabilityScorerTest, TheClockIsReadOnceAsUtcAndLastSeenIsMeasuredAsAnInstant) {
  velk::testing::FakeClock clock(kStart);
  const PreferenceFacet fresh = aged(CueFamily::EXPLICIT, 2, Category::STYLE, 0);
  const double fresh_score = StabilityScorer::score(fresh);

  // An age below zero counts as zero. Without that limit, five days ahead would multiply a STYLE
  // score by 2^(5/14), about 1.28, and a wrong clock could promote a facet.
  PreferenceFacet future = fresh;
  future.last_seen = days_ago(-5);
  EXPECT_EQ(StabilityScorer::score(future), fresh_score);

  // Now in another zone is the same instant.
  PreferenceFacet zoned = fresh;
  // The last argument is the offset in seconds: 19800 is 5 h 30 min, so 14:30 there is 09:00 UTC,
  // the same instant as kStart.
  zoned.last_seen = DateTime::make(2026, 3, 2, 14, 30, 0, 0, 19800);
  EXPECT_EQ(StabilityScorer::score(zoned), fresh_score);

  // A zoneless time is UTC whatever the local zone says.
  PreferenceFacet naive = fresh;
  naive.last_seen = DateTime::make(2026, 3, 2, 9, 0, 0);
  const char* saved = std::getenv("TZ");
  // The text is copied because the pointer from getenv may no longer be valid once setenv changes
  // the variable.
  const std::optional<std::string> saved_tz = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  ::tzset();
  // Scored while the other zone is in force. The old zone is put back before the comparison, so
  // tests that run later in this process keep their own setting.
  const double naive_score = StabilityScorer::score(naive);
  if (saved_tz) {
    ::setenv("TZ", saved_tz->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  EXPECT_EQ(naive_score, fresh_score);

  // score(facet) is score(facet, now) with now read from the clock.
  const PreferenceFacet week_old = aged(CueFamily::IMPLICIT, 4, Category::GOAL, 7);
  // Exact equality is possible only because the clock stands still between the two calls.
  EXPECT_EQ(StabilityScorer::score(week_old), StabilityScorer::score(week_old, DateTime::now_utc()));
  // The clock is now at day 7 while the next line passes day 14, so a half score there proves that
  // the argument is used and not the clock. The call without an argument then sees 7 of 14 days, a
  // factor of 2^-0.5.
  clock.advance(7 * kDay);
  EXPECT_NEAR(StabilityScorer::score(fresh, DateTime::from_epoch(kStart + 14 * kDay)), fresh_score / 2, 1e-12);
  EXPECT_NEAR(StabilityScorer::score(fresh), fresh_score * std::pow(2.0, -0.5), 1e-12);
}

TEST(StabilityScorerTest, UserFlagsOverrideTheScoreAndNegativeEvidenceIsRefused) {
  velk::testing::FakeClock clock(kStart);
  // Without flags this facet would score 0, since it has no evidence and is 400 days old. Both
  // flags are set to show that the pin wins over the forget.
  PreferenceFacet facet = aged(CueFamily::INFERRED, 0, Category::CHANNEL, 400);
  facet.user_pinned = true;
  facet.user_forgotten = true;
  EXPECT_EQ(StabilityScorer::score(facet), kInf);
  EXPECT_EQ(StabilityScorer::classify(StabilityScorer::score(facet)), Stage::ACTIVE);

  // With only the forget flag left, even 50 fresh sightings count for nothing; unflagged they
  // would give 0.6 * ln 51, about 2.36, which is ACTIVE.
  facet.user_pinned = false;
  facet.evidence_count = 50;
  facet.last_seen = days_ago(0);
  EXPECT_EQ(StabilityScorer::score(facet), 0.0);

  // One less than zero would mean ln 0, so the scorer throws instead of returning minus infinity.
  facet.user_forgotten = false;
  facet.evidence_count = -1;
  EXPECT_THROW(StabilityScorer::score(facet), velk::ValueError);
  // The pin is looked at before the evidence count, so a pinned facet scores infinity even with a
  // count that would otherwise throw.
  facet.user_pinned = true;
  EXPECT_EQ(StabilityScorer::score(facet), kInf);
}

TEST(StabilityScorerTest, ClassifyUsesGreaterOrEqualThresholds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // nextafter gives the largest double below a limit, so these rows fail if a >= becomes a > or if
  // a tolerance is added. NaN compares false with every limit and therefore falls through to
  // DROPPED.
  const std::vector<std::pair<double, Stage>> cases = {
      {kInf, Stage::ACTIVE},
      {1.5, Stage::ACTIVE},
      {std::nextafter(1.5, 0.0), Stage::PROVISIONAL},
      {0.7, Stage::PROVISIONAL},
      {std::nextafter(0.7, 0.0), Stage::CANDIDATE},
      {0.4, Stage::CANDIDATE},
      {0.3999, Stage::DROPPED},
      {0.0, Stage::DROPPED},
      {-kInf, Stage::DROPPED},
      {nan, Stage::DROPPED},
  };
  for (const auto& [stability, stage] : cases) EXPECT_EQ(StabilityScorer::classify(stability), stage) << stability;
}

TEST(PreferenceRecordsTest, DefaultsAndTexts) {
  velk::testing::FakeClock clock(kStart);
  const PreferenceFacet a;
  const PreferenceFacet b;
  // Each default-constructed facet gets its own id; 36 characters is the length of a hyphenated
  // UUID.
  EXPECT_EQ(a.id.size(), 36u);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.category, Category::STYLE);
  EXPECT_EQ(a.cue, CueFamily::IMPLICIT);
  EXPECT_EQ(a.lifecycle, Stage::CANDIDATE);
  EXPECT_EQ(a.stability, 0.0);
  EXPECT_EQ(a.evidence_count, 1);
  EXPECT_TRUE(a.memory_ids.empty() && a.key.empty() && a.value.empty());
  EXPECT_FALSE(a.user_pinned || a.user_forgotten);
  EXPECT_EQ(a.first_seen.isoformat(), "2026-03-02T09:00:00+00:00");
  EXPECT_EQ(a.last_seen, a.first_seen);
  // The trailing content member is left out of the initializer on purpose, to check its default.
  const PreferenceCandidate candidate{"k", "v", Category::GOAL, CueFamily::INFERRED, 0.4, "m1"};
  EXPECT_EQ(candidate.content, "");

  EXPECT_EQ(to_string(Category::IDENTITY), "identity");
  EXPECT_EQ(to_string(CueFamily::INFERRED), "inferred");
  EXPECT_EQ(to_string(Stage::PROVISIONAL), "provisional");
  // Reading back the written text must give the same member. A new member has to be added to these
  // lists by hand to be covered.
  for (Category c : {Category::IDENTITY, Category::VETO, Category::TOOLING, Category::GOAL, Category::STYLE,
                     Category::CHANNEL}) {
    EXPECT_EQ(preference_category_from_string(to_string(c)), c);
  }
  for (CueFamily c : {CueFamily::EXPLICIT, CueFamily::IMPLICIT, CueFamily::INFERRED}) {
    EXPECT_EQ(cue_family_from_string(to_string(c)), c);
  }
  for (Stage s : {Stage::ACTIVE, Stage::PROVISIONAL, Stage::CANDIDATE, Stage::DROPPED}) {
    EXPECT_EQ(preference_lifecycle_from_string(to_string(s)), s);
  }
  try {
    // Matching is case-sensitive, and the error quotes the rejected text together with the name of
    // the type.
    preference_lifecycle_from_string("Active");
    FAIL() << "took a text that names no member";
  } catch (const velk::ValueError& e) {
    EXPECT_STREQ(e.what(), "'Active' is not a valid PreferenceLifecycle");
  }
  EXPECT_THROW(cue_family_from_string(""), velk::ValueError);
  EXPECT_THROW(preference_category_from_string("styles"), velk::ValueError);

  // Ranks rise in the same order as the score limits, so comparing two ranks tells whether a move
  // is up or down.
  EXPECT_EQ(_lifecycle_rank(Stage::DROPPED), 0);
  EXPECT_EQ(_lifecycle_rank(Stage::CANDIDATE), 1);
  EXPECT_EQ(_lifecycle_rank(Stage::PROVISIONAL), 2);
  EXPECT_EQ(_lifecycle_rank(Stage::ACTIVE), 3);
}

// ---------------------------------------------------------------------------
// Strategy, on a store in a temporary file

class PreferenceSettlingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = velk::testing::make_temp_dir("velk-settling");
    open();
  }
  // The strategy shares ownership of the store, so both pointers have to go before the directory
  // holding the database file is removed.
  void TearDown() override {
    strategy_.reset();
    store_.reset();
    fs::remove_all(dir_);
  }
  // Uses the same path each time, so a second call keeps the rows already written but starts with
  // a new strategy and store. The old strategy is dropped first so that it does not keep the old
  // store alive.
  void open() {
    strategy_.reset();
    store_ = std::make_shared<SQLitePreferenceFacetStore>((fs::path(dir_) / "prefs.db").string());
    strategy_ = std::make_unique<PreferenceSettlingStrategy>(store_);
  }

  PreferenceFacet submit(const std::string& key, const std::string& value, Category category, CueFamily cue,
                         const std::string& memory_id) {
    // The strength is fixed because the expected scores do not depend on it: a first explicit
    // sighting gives exactly 2 * ln 2, with no factor of 0.9.
    return velk::run(strategy_->submit_candidate(PreferenceCandidate{
        .key = key, .value = value, .category = category, .cue = cue, .strength = 0.9, .memory_id = memory_id}));
  }
  // A facet written straight to the store, as the host (pins, forgets) or an
  // earlier run would leave it.
  PreferenceFacet plant(const std::string& id, Stage stage, double stability, CueFamily cue, std::int64_t evidence,
                        double age_days, Category category = Category::STYLE, const std::string& key = "") {
    // Stage and stability are stored as given, not computed, so a test can plant figures that
    // disagree with the score. The key defaults to the id, which keeps planted facets from
    // competing with each other unless a shared key is passed.
    PreferenceFacet facet{.id = id,
                          .key = key.empty() ? id : key,
                          .value = id,
                          .category = category,
                          .cue = cue,
                          .lifecycle = stage,
                          .stability = stability,
                          .evidence_count = evidence,
                          .last_seen = days_ago(age_days)};
    velk::run(store_->upsert(facet));
    return facet;
  }
  // Reads the row, changes both flags and writes it back, so the other fields survive. Stage and
  // stability are left as they were until a later submit or rebuild acts on the flags. A missing
  // id ends only this helper, not the calling test.
  void set_flags(const std::string& id, bool pinned, bool forgotten) {
    std::optional<PreferenceFacet> facet = velk::run(store_->find_by_id(id));
    ASSERT_TRUE(facet.has_value()) << id;
    facet->user_pinned = pinned;
    facet->user_forgotten = forgotten;
    velk::run(store_->upsert(*facet));
  }
  std::optional<PreferenceFacet> stored(const std::string& id) { return velk::run(store_->find_by_id(id)); }
  std::vector<std::string> ids(const std::vector<PreferenceFacet>& facets) {
    std::vector<std::string> out;
    for (const auto& facet : facets) out.push_back(facet.id);
    return out;
  }
  std::vector<std::string> values_of_key(const std::string& key) {
    std::vector<std::string> out;
    for (const auto& facet : velk::run(store_->find_by_key(key))) out.push_back(facet.value);
    return out;
  }

  // Declared before the store and strategy, so the time is already fixed when they are created and
  // stays fixed until they are destroyed.
  velk::testing::FakeClock clock_{kStart};
  std::string dir_;
  std::shared_ptr<SQLitePreferenceFacetStore> store_;
  std::unique_ptr<PreferenceSettlingStrategy> strategy_;
};

TEST_F(PreferenceSettlingTest, EvidenceAccumulatesOnTheStoredFacetOfAKeyAndValue) {
  // One explicit sighting scores 2 * ln 2 = 1.386, short of the 1.5 needed for ACTIVE.
  const PreferenceFacet first = submit("tone", "concise", Category::STYLE, CueFamily::EXPLICIT, "m1");
  EXPECT_EQ(first.lifecycle, Stage::PROVISIONAL);
  EXPECT_EQ(first.evidence_count, 1);
  EXPECT_DOUBLE_EQ(first.stability, 2 * std::log(2.0));
  EXPECT_THAT(first.memory_ids, ElementsAre("m1"));
  EXPECT_EQ(stored(first.id), first);

  clock_.advance(3600);
  // The facet is found by key and value alone, so a different category and cue still add to it.
  // Keeping the explicit cue matters for the stage: 2 * ln 3 = 2.197 is ACTIVE, while the inferred
  // weight would give only 0.659.
  const PreferenceFacet second = submit("tone", "concise", Category::GOAL, CueFamily::INFERRED, "m1");
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.evidence_count, 2);
  EXPECT_EQ(second.lifecycle, Stage::ACTIVE);
  EXPECT_EQ(second.cue, CueFamily::EXPLICIT);      // a lighter cue never lowers it
  EXPECT_EQ(second.category, Category::STYLE);     // the stored category stays
  EXPECT_THAT(second.memory_ids, ElementsAre("m1"));  // the same memory once
  EXPECT_EQ(second.last_seen, DateTime::now_utc());
  EXPECT_EQ(second.first_seen, first.first_seen);

  const PreferenceFacet third = submit("tone", "concise", Category::STYLE, CueFamily::EXPLICIT, "m2");
  EXPECT_THAT(third.memory_ids, ElementsAre("m1", "m2"));
  EXPECT_EQ(stored(first.id), third);

  EXPECT_EQ(submit("editor", "vim", Category::TOOLING, CueFamily::INFERRED, "m3").lifecycle, Stage::CANDIDATE);
  const PreferenceFacet implicit = submit("lang", "en", Category::IDENTITY, CueFamily::IMPLICIT, "m4");
  EXPECT_EQ(implicit.lifecycle, Stage::CANDIDATE);
  // A heavier cue replaces the stored one and then weighs the whole count, including the earlier
  // implicit sighting: 2 * ln 3, not a sum of two differently weighted parts.
  const PreferenceFacet raised = submit("lang", "en", Category::IDENTITY, CueFamily::EXPLICIT, "m5");
  EXPECT_EQ(raised.cue, CueFamily::EXPLICIT);
  EXPECT_DOUBLE_EQ(raised.stability, 2 * std::log(3.0));
}

TEST_F(PreferenceSettlingTest, EvidenceForAForgottenFacetIsKeptButItStaysDropped) {
  const PreferenceFacet facet = submit("tone", "concise", Category::STYLE, CueFamily::EXPLICIT, "m1");
  set_flags(facet.id, false, true);
  // Two explicit sightings would be worth 2.197 and ACTIVE; the forget flag forces 0 while the
  // count and memory ids still grow.
  const PreferenceFacet again = submit("tone", "concise", Category::STYLE, CueFamily::EXPLICIT, "m2");
  EXPECT_EQ(again.lifecycle, Stage::DROPPED);
  EXPECT_EQ(again.stability, 0.0);
  EXPECT_EQ(again.evidence_count, 2);
  EXPECT_THAT(again.memory_ids, ElementsAre("m1", "m2"));
  EXPECT_EQ(stored(facet.id), again);
}

// A newcomer here has one explicit sighting, worth 1.386. The rival's score is worked out again at
// the time of the conflict: at 60 days old it is 2.197 * 2^(-60/14) = 0.113 and loses, while a
// fresh one is worth 2.197 and wins even if 0.1 is stored. A forgotten rival counts as 0.
TEST_F(PreferenceSettlingTest, KeyConflictsCompareScoresTakenNow) {
  const std::string fresh_loss =
      "Conflict resolution: dropped facet %ID% (tone=detailed, stab=1.386) in favor of tone=rival (stab=2.197)";
  struct Case {
    const char* name;
    Stage stage;
    double stored_stability;
    std::int64_t evidence;
    double age_days;
    bool forgotten;
    bool newcomer_survives;
    // A null here selects the message for a losing newcomer, which is the same for each such case.
    const char* log;  // %ID% stands for the loser's id
  };
  const std::vector<Case> cases = {
      // A value last confirmed two months ago has decayed far below its stored 2.197.
      {"decayed active rival", Stage::ACTIVE, 2.197, 2, 60, false, true,
       "Conflict resolution: dropped facet rival (tone=rival, stab=0.113) in favor of tone=detailed (stab=1.386)"},
      {"fresh stronger rival", Stage::ACTIVE, 2.197, 2, 0, false, false, nullptr},
      // A stale stored figure does not hide a fresh rival's real strength.
      {"rival stored low", Stage::CANDIDATE, 0.1, 2, 0, false, false, nullptr},
      {"forgotten rival", Stage::ACTIVE, 2.197, 2, 0, true, true,
       "Conflict resolution: dropped facet rival (tone=rival, stab=0.000) in favor of tone=detailed (stab=1.386)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    // Reopening keeps the file, so a rival that won the previous case is still there and has to be
    // removed. In the first case there is nothing to delete, and that is accepted.
    velk::run(store_->delete_("rival"));
    plant("rival", c.stage, c.stored_stability, CueFamily::EXPLICIT, c.evidence, c.age_days, Category::STYLE, "tone");
    if (c.forgotten) set_flags("rival", false, true);
    // Started after planting, and anew for each case, so it holds only what this submit logs.
    velk::testing::LogCapture logs;
    const PreferenceFacet newcomer = submit("tone", "detailed", Category::STYLE, CueFamily::EXPLICIT, "m9");
    EXPECT_EQ(newcomer.value, "detailed");  // returned even when it lost
    // The loser is deleted from the store, not merely marked DROPPED, so exactly one value remains
    // for the key.
    EXPECT_THAT(values_of_key("tone"), ElementsAre(c.newcomer_survives ? "detailed" : "rival"));
    std::string expected = c.log ? c.log : fresh_loss;
    // The newcomer's id is generated during the submit, so it can be filled in only now. Messages
    // where the rival loses have no placeholder and stay unchanged.
    if (const auto at = expected.find("%ID%"); at != std::string::npos) expected.replace(at, 4, newcomer.id);
    EXPECT_THAT(texts_of(logs), ElementsAre(expected));
    velk::run(store_->delete_(newcomer.id));
  }
}

TEST_F(PreferenceSettlingTest, PinnedLosersSurviveConflictResolution) {
  // Three values share one key here. Both pins score infinity whatever their cue or age, so one of
  // them wins and the other loses but must not be deleted.
  plant("pin-a", Stage::ACTIVE, kInf, CueFamily::EXPLICIT, 1, 3, Category::STYLE, "tone");
  plant("pin-b", Stage::ACTIVE, kInf, CueFamily::IMPLICIT, 1, 1, Category::STYLE, "tone");
  set_flags("pin-a", true, false);
  set_flags("pin-b", true, false);
  velk::testing::LogCapture logs;
  const PreferenceFacet newcomer = submit("tone", "detailed", Category::STYLE, CueFamily::EXPLICIT, "m1");
  EXPECT_THAT(values_of_key("tone"), UnorderedElementsAre("pin-a", "pin-b"));
  ASSERT_EQ(texts_of(logs).size(), 1u);
  // The two pins tie at infinity, so the pattern accepts either as the winner. A single message
  // means that the pinned loser is not reported as dropped.
  EXPECT_THAT(texts_of(logs)[0], ::testing::MatchesRegex("Conflict resolution: dropped facet " + newcomer.id +
                                                         R"( \(tone=detailed, stab=1\.386\) in favor of )"
                                                         R"(tone=pin-[ab] \(stab=inf\))"));
}

TEST_F(PreferenceSettlingTest, MicroRebuildRescoresFacetsBelowActiveAndWritesOnlyChangesOfStage) {
  // Each facet here isolates one rule. The stored ACTIVE one would score about 0.004 and the
  // DROPPED one 2 * ln 6 = 3.584, yet both keep their stage, because only PROVISIONAL and
  // CANDIDATE facets are rescored.
  plant("pinned-cand", Stage::CANDIDATE, 0.5, CueFamily::INFERRED, 1, 0);
  set_flags("pinned-cand", true, false);
  plant("forgotten-prov", Stage::PROVISIONAL, 1.0, CueFamily::EXPLICIT, 2, 0);
  set_flags("forgotten-prov", false, true);
  plant("decayed-prov", Stage::PROVISIONAL, 1.386, CueFamily::EXPLICIT, 1, 14);
  plant("steady-cand", Stage::CANDIDATE, 0.9, CueFamily::IMPLICIT, 1, 0);
  plant("stale-active", Stage::ACTIVE, 1.6, CueFamily::IMPLICIT, 1, 100);
  plant("dropped", Stage::DROPPED, 0.0, CueFamily::EXPLICIT, 5, 0);

  // The one counted facet is the pinned candidate that became ACTIVE. The move of decayed-prov
  // down to CANDIDATE is written but not counted.
  EXPECT_EQ(velk::run(strategy_->micro_rebuild()), 1);
  EXPECT_EQ(stored("pinned-cand")->lifecycle, Stage::ACTIVE);
  EXPECT_EQ(stored("pinned-cand")->stability, kInf);
  // A forgotten facet is passed over here and keeps both its stage and its figure; turning it into
  // DROPPED is left to the full rebuild.
  EXPECT_EQ(stored("forgotten-prov")->lifecycle, Stage::PROVISIONAL);
  EXPECT_EQ(stored("forgotten-prov")->stability, 1.0);
  EXPECT_EQ(stored("decayed-prov")->lifecycle, Stage::CANDIDATE);
  // One STYLE half-life takes 1.386 to 0.693. Unlike steady-cand, whose 0.9 stays although it
  // would score 0.555, a change of stage stores the new score too.
  EXPECT_NEAR(stored("decayed-prov")->stability, std::log(2.0), 1e-12);
  EXPECT_EQ(stored("steady-cand")->stability, 0.9);  // same stage: nothing written
  EXPECT_EQ(stored("stale-active")->lifecycle, Stage::ACTIVE);
  EXPECT_EQ(stored("dropped")->lifecycle, Stage::DROPPED);
  EXPECT_EQ(velk::run(strategy_->micro_rebuild()), 0);
}

TEST_F(PreferenceSettlingTest, FullRebuildCountsEachMoveOfAnUnpinnedFacet) {
  plant("active-to-prov", Stage::ACTIVE, 2.197, CueFamily::EXPLICIT, 2, 10);   // 1.339: demoted
  plant("active-to-cand", Stage::ACTIVE, 2.197, CueFamily::EXPLICIT, 2, 28);   // 0.549: demoted
  plant("prov-to-dropped", Stage::PROVISIONAL, 0.8, CueFamily::IMPLICIT, 1, 30);  // 0.126: dropped
  plant("dropped-to-cand", Stage::DROPPED, 0.1, CueFamily::IMPLICIT, 1, 0);    // 0.555: promoted
  plant("prov-to-active", Stage::PROVISIONAL, 1.0, CueFamily::EXPLICIT, 2, 0);  // 2.197: promoted
  plant("forgotten-active", Stage::ACTIVE, 2.0, CueFamily::EXPLICIT, 3, 0);    // dropped
  set_flags("forgotten-active", false, true);
  plant("forgotten-dropped", Stage::DROPPED, 0.3, CueFamily::EXPLICIT, 3, 0);  // untouched
  set_flags("forgotten-dropped", false, true);
  plant("pinned-dropped", Stage::DROPPED, 0.1, CueFamily::INFERRED, 1, 100);  // back to ACTIVE, kept
  set_flags("pinned-dropped", true, false);
  plant("same-stage", Stage::CANDIDATE, 0.5, CueFamily::IMPLICIT, 1, 0);      // rescored, not counted
  plant("old-dropped", Stage::DROPPED, 0.05, CueFamily::IMPLICIT, 1, 40);     // removed by the cleanup

  // Two promotions, two demotions and two drops, the forgotten active facet being one of the
  // drops. The pinned facet's return to ACTIVE is in none of the totals.
  EXPECT_EQ(velk::run(strategy_->full_rebuild()), std::make_tuple(2, 2, 2));

  const std::map<std::string, std::pair<Stage, double>> expected = {
      {"active-to-prov", {Stage::PROVISIONAL, 2 * std::log(3.0) * std::pow(2.0, -10.0 / 14)}},
      {"active-to-cand", {Stage::CANDIDATE, 2 * std::log(3.0) * 0.25}},
      {"prov-to-dropped", {Stage::DROPPED, 0.8 * std::log(2.0) * std::pow(2.0, -30.0 / 14)}},
      {"dropped-to-cand", {Stage::CANDIDATE, 0.8 * std::log(2.0)}},
      {"prov-to-active", {Stage::ACTIVE, 2 * std::log(3.0)}},
      {"forgotten-active", {Stage::DROPPED, 0.0}},
      {"forgotten-dropped", {Stage::DROPPED, 0.3}},
      {"pinned-dropped", {Stage::ACTIVE, kInf}},
      {"same-stage", {Stage::CANDIDATE, 0.8 * std::log(2.0)}},
  };
  const auto all = velk::run(store_->list_all());
  // Ten facets were planted and nine are expected, so this also proves that old-dropped was
  // removed. The pinned facet is 100 days old and DROPPED beforehand, yet it is kept.
  EXPECT_EQ(all.size(), expected.size());
  for (const PreferenceFacet& facet : all) {
    SCOPED_TRACE(facet.id);
    // Stops before the at() calls below, which would throw for an unknown id.
    ASSERT_TRUE(expected.count(facet.id));
    EXPECT_EQ(facet.lifecycle, expected.at(facet.id).first);
    // Infinity minus infinity is NaN, so a tolerance check does not suit the pinned facet and it
    // is compared exactly.
    if (std::isinf(expected.at(facet.id).second)) {
      EXPECT_EQ(facet.stability, kInf);
    } else {
      EXPECT_NEAR(facet.stability, expected.at(facet.id).second, 1e-12);
    }
  }
  // The pinned facet is served, and a second rebuild with nothing changed counts nothing.
  EXPECT_THAT(ids(velk::run(strategy_->get_active_preferences())), ElementsAre("pinned-dropped", "prov-to-active"));
  EXPECT_EQ(velk::run(strategy_->full_rebuild()), std::make_tuple(0, 0, 0));
}

TEST_F(PreferenceSettlingTest, BudgetsDemoteTheLeastStableActiveFacetsOfACategory) {
  // Fresh explicit facets, stored ACTIVE at their own score, so that only the budget pass writes.
  auto active = [&](const std::string& id, Category category, std::int64_t evidence) {
    plant(id, Stage::ACTIVE, 2 * std::log(1.0 + static_cast<double>(evidence)), CueFamily::EXPLICIT, evidence, 0,
          category);
  };
  // The number in each id is its evidence count, so the lowest number is the least stable: style-2
  // has 2.197 against 2.773 for style-3. STYLE and GOAL go one over their budgets, while CHANNEL
  // fills its budget exactly and must lose nothing.
  for (int e = 2; e <= 5; ++e) active("style-" + std::to_string(e), Category::STYLE, e);   // budget 3
  for (int e = 2; e <= 7; ++e) active("goal-" + std::to_string(e), Category::GOAL, e);     // budget 5
  for (int e = 2; e <= 4; ++e) active("chan-" + std::to_string(e), Category::CHANNEL, e);  // budget 3

  EXPECT_EQ(velk::run(strategy_->micro_rebuild()), 0);  // nothing promoted: no budget pass
  EXPECT_EQ(velk::run(strategy_->get_active_preferences()).size(), 13u);

  velk::testing::LogCapture logs;
  // Demotions made by the budget pass are not part of the returned totals; only the log and the
  // stored stage show them.
  EXPECT_EQ(velk::run(strategy_->full_rebuild()), std::make_tuple(0, 0, 0));
  EXPECT_THAT(texts_of(logs),
              UnorderedElementsAre("Budget enforcement: demoted facet style-2 (style-2=style-2) from Active to Provisional",
                                   "Budget enforcement: demoted facet goal-2 (goal-2=goal-2) from Active to Provisional"));
  for (const char* id : {"style-2", "goal-2"}) {
    EXPECT_EQ(stored(id)->lifecycle, Stage::PROVISIONAL) << id;
    // The budget pass lowers the stage but leaves the stability alone, which is why the facet
    // qualifies for ACTIVE again at the next rebuild.
    EXPECT_DOUBLE_EQ(stored(id)->stability, 2 * std::log(3.0)) << id;  // still above 1.5
  }
  EXPECT_EQ(velk::run(strategy_->get_active_preferences()).size(), 11u);

  // Still strong enough: the next micro rebuild promotes both, and its budget pass demotes them again.
  logs.clear();
  // The promotions are counted before the budget pass takes them back, so the result is 2 although
  // the active set ends up as it was.
  EXPECT_EQ(velk::run(strategy_->micro_rebuild()), 2);
  EXPECT_EQ(texts_of(logs).size(), 2u);
  EXPECT_EQ(stored("style-2")->lifecycle, Stage::PROVISIONAL);
  EXPECT_EQ(stored("goal-2")->lifecycle, Stage::PROVISIONAL);
}

TEST_F(PreferenceSettlingTest, ActivePreferencesAreTheStoredActiveFacetsTheUserHasNotForgotten) {
  plant("strong", Stage::ACTIVE, 3.0, CueFamily::EXPLICIT, 5, 0);
  // Its score now would be close to 0, but serving goes by the stored stage and sorts by the
  // stored stability, highest first. Decay shows only after something rewrites the facet.
  plant("decayed", Stage::ACTIVE, 1.6, CueFamily::IMPLICIT, 1, 200);  // not rescored here
  plant("forgotten", Stage::ACTIVE, 2.5, CueFamily::EXPLICIT, 2, 0);
  set_flags("forgotten", false, true);
  plant("provisional", Stage::PROVISIONAL, 1.0, CueFamily::EXPLICIT, 1, 0);
  const auto active = velk::run(strategy_->get_active_preferences());
  EXPECT_THAT(ids(active), ElementsAre("strong", "decayed"));
  EXPECT_EQ(active[1].stability, 1.6);

  // Closing the strategy does not end its use: a later query still reads the same facets.
  velk::run(strategy_->close());
  EXPECT_THAT(ids(velk::run(strategy_->get_active_preferences())), ElementsAre("strong", "decayed"));
}

// A few weeks of one user's preferences on one database file.
TEST_F(PreferenceSettlingTest, AFewWeeksOfOneUsersPreferencesSurviveReopeningTheStore) {
  // Sets the time counted from kStart, not from the previous day, so days can be skipped without
  // adding up steps.
  auto day = [&](int n) { clock_.set_wall(kStart + n * kDay); };
  velk::testing::LogCapture logs;

  day(0);
  submit("response_language", "english", Category::IDENTITY, CueFamily::EXPLICIT, "m-lang-1");
  submit("tone", "concise", Category::STYLE, CueFamily::IMPLICIT, "m-tone-1");
  const PreferenceFacet vim = submit("editor", "vim", Category::TOOLING, CueFamily::INFERRED, "m-editor-1");
  // Nothing has moved since the submits: the three facets stand at 1.386, 0.555 and 0.416, each
  // already in the matching stage.
  EXPECT_EQ(velk::run(strategy_->micro_rebuild()), 0);

  day(1);
  const PreferenceFacet english = submit("response_language", "english", Category::IDENTITY, CueFamily::EXPLICIT,
                                         "m-lang-2");
  EXPECT_EQ(english.lifecycle, Stage::ACTIVE);
  // Six more sightings make seven in all. Each one renews last_seen, so there is no decay at the
  // end: 0.8 * ln 8 = 1.664, which is ACTIVE.
  for (int d = 2; d <= 7; ++d) {
    day(d);
    submit("tone", "concise", Category::STYLE, CueFamily::IMPLICIT, "m-tone-" + std::to_string(d));
  }
  EXPECT_EQ(velk::run(store_->find_by_key_value("tone", "concise"))->lifecycle, Stage::ACTIVE);

  day(8);  // the user pins the editor; the micro rebuild after the session promotes it
  set_flags(vim.id, true, false);
  EXPECT_EQ(velk::run(strategy_->micro_rebuild()), 1);

  day(21);  // the tone changes; the old value has decayed for two weeks
  // The old tone was last seen on day 7, one STYLE half-life ago, so its 1.664 is down to 0.832
  // and loses to a single explicit sighting at 1.386.
  submit("tone", "detailed", Category::STYLE, CueFamily::EXPLICIT, "m-tone-new");
  EXPECT_THAT(values_of_key("tone"), ElementsAre("detailed"));

  day(22);  // the user asks to forget the language: gone at once from the active set
  set_flags(english.id, false, true);
  // The language is still stored as ACTIVE at this point; the forget flag alone keeps it out of
  // the result.
  for (const auto& facet : velk::run(strategy_->get_active_preferences())) EXPECT_NE(facet.id, english.id);
  submit("tone", "detailed", Category::STYLE, CueFamily::EXPLICIT, "m-tone-new-2");
  for (int i = 0; i < 4; ++i) {  // four notification channels, one more than the budget
    // Channel i gets 2 + i sightings, so all four reach ACTIVE with different scores, from 2.197
    // for notify_0 up to 3.584 for notify_3, and the weakest is known in advance.
    for (int n = 0; n < 2 + i; ++n) {
      submit("notify_" + std::to_string(i), "on", Category::CHANNEL, CueFamily::EXPLICIT, "m-n" + std::to_string(i));
    }
  }

  day(23);  // maintenance: the forgotten language drops, the weakest channel leaves the active set
  // The single drop is the forgotten language. After one day notify_0 still scores 2.197 *
  // 2^(-1/7) = 1.990, so it leaves the active set through the budget and not through decay, and is
  // not counted.
  EXPECT_EQ(velk::run(strategy_->full_rebuild()), std::make_tuple(0, 0, 1));
  EXPECT_EQ(stored(english.id)->lifecycle, Stage::DROPPED);
  EXPECT_EQ(velk::run(store_->find_by_key_value("notify_0", "on"))->lifecycle, Stage::PROVISIONAL);
  velk::run(strategy_->close());

  // A new store on the same file, a week later.
  open();
  day(30);
  std::vector<std::string> served;
  for (const auto& facet : velk::run(strategy_->get_active_preferences())) served.push_back(facet.key + "=" + facet.value);
  // The order comes from the figures stored on day 23: infinity, 3.246, 2.915, 2.511 and 2.091.
  // Rescoring on day 30 would give the tone about 1.479, below the limit, so its presence shows
  // that reopening and reading change nothing.
  EXPECT_THAT(served, ElementsAre("editor=vim", "notify_3=on", "notify_2=on", "notify_1=on", "tone=detailed"));

  day(60);  // long after: a full rebuild decays the rest and the cleanup removes the old dropped language
  // The language was last seen on day 1 and has been DROPPED since day 23, so the cleanup takes
  // it. The channels and the tone are 38 days old and fall below 0.4 (notify_3 to about 0.083, the
  // tone to about 0.335), which leaves only the pin.
  velk::run(strategy_->full_rebuild());
  EXPECT_FALSE(stored(english.id).has_value());
  std::vector<std::string> left;
  for (const auto& facet : velk::run(strategy_->get_active_preferences())) left.push_back(facet.key + "=" + facet.value);
  EXPECT_THAT(left, ElementsAre("editor=vim"));
  // Totals for the whole story, since the capture began before the first submit: one lost
  // conflict, the old tone, and one budget demotion, notify_0.
  EXPECT_EQ(logs.count("Conflict resolution: dropped facet"), 1u);
  EXPECT_EQ(logs.count("Budget enforcement: demoted facet"), 1u);
}

}  // namespace
