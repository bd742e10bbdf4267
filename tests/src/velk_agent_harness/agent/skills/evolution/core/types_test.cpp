/*
 * Pins the behaviour of the skill evolution data types: their map forms, the defaults and errors
 * of their readers, and the small rules they carry for rates, fix triggers, trap counting and
 * evidence. The map forms are compared as dumped text, so key order and time format are part of
 * what is fixed, and from_dict is then shown to restore what to_dict wrote. Tests that depend on
 * the current time install a replacement clock first, because several defaults read it while an
 * object is being built. Expected errors are compared by kind through one shared helper.
 */
#include "velk_agent_harness/agent/skills/evolution/core/types.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/clock.hpp"
#include "velk/errors.hpp"

namespace velk_agent_harness::agent::skills::evolution::core {
namespace {

using velk::Json;
using velk::time::DateTime;

DateTime at(const char* iso) { return DateTime::fromisoformat(iso); }

// The error kind a call raises, or "" when it returns.
std::string error_kind(const std::function<void()>& call) {
  // Only velk::Error is turned into a name. Another exception type passes through and fails the
  // running test, so it can't be mistaken for an expected kind, and a call that returns normally
  // gives "", which matches no kind.
  try {
    call();
  } catch (const velk::Error& e) {
    return std::string(e.type_name());
  }
  return "";
}

// A wall clock that moves one second forward on every read, to show which
// defaults read the clock on their own.
class CountingClock {
 public:
  CountingClock() {
    // The callback holds a pointer to this object, so it must not outlive it; the destructor
    // replaces it for that reason. The step is added before the value is returned, so the first
    // read gives 1705320001 and the next 1705320002.
    velk::time::set_wall_clock([this] { return next_ += 1.0; });
  }
  ~CountingClock() { velk::time::set_wall_clock(nullptr); }

 private:
  double next_ = 1705320000.0;  // 2024-01-15, far from any daylight-saving change
};

// --- EvolutionType ------------------------------------------------------------

TEST(EvolutionType, ValueTextsRoundTripAndOnlyValuesConvert) {
  const std::vector<std::pair<EvolutionType, std::string>> members = {
      {EvolutionType::FIX, "fix"},
      {EvolutionType::DERIVED, "derived"},
      {EvolutionType::CAPTURED, "captured"},
      {EvolutionType::SLICE_EXTRACTION, "slice_extraction"},
      {EvolutionType::OPTIMIZE_DESCRIPTION, "optimize_description"},
  };
  // Each value is checked in both directions and through the stream operator, so a new member
  // added to the list above is covered by all of these at once.
  for (const auto& [member, value] : members) {
    EXPECT_EQ(to_string(member), value);
    EXPECT_EQ(evolution_type_from_string(value), member);
    EXPECT_TRUE(member == value);
    std::ostringstream printed;
    printed << member;
    EXPECT_EQ(printed.str(), value);
  }
  EXPECT_FALSE(EvolutionType::FIX == "derived");

  // The match is exact: member names, other letter case, surrounding blanks and the empty text are
  // refused, with no trimming or folding.
  for (const char* bad : {"FIX", "Fix", "repair", "", " fix"}) {
    EXPECT_EQ(error_kind([&] { evolution_type_from_string(bad); }), "ValueError") << bad;
  }
  // The loop above already requires "FIX" to raise a ValueError, so this block needs no failure
  // branch of its own and only fixes the wording of the message.
  try {
    evolution_type_from_string("FIX");
  } catch (const velk::ValueError& e) {
    EXPECT_STREQ(e.what(), "'FIX' is not a valid EvolutionType");
  }
}

// --- EnvironmentFingerprint ------------------------------------------------------

TEST(EnvironmentFingerprint, MapFormRoundTripsInFieldOrder) {
  const EnvironmentFingerprint env{
      .os_platform = "linux",
      .os_release = "6.1",
      .python_version = "3.11.2",
      .key_dependencies_hash = "abc123",
      .custom_tags = {{"scope_agent_id", "agent-7"}, {"team", "数据"}},
  };
  const Json map = env.to_dict();
  EXPECT_EQ(map.dump(),
            R"({"os_platform":"linux","os_release":"6.1","python_version":"3.11.2",)"
            R"("key_dependencies_hash":"abc123","custom_tags":{"scope_agent_id":"agent-7","team":"数据"}})");
  EXPECT_EQ(EnvironmentFingerprint::from_dict(map), env);
}

TEST(EnvironmentFingerprint, ReaderDefaultsKeepsNullTagsAndIgnoresExtraKeys) {
  const auto empty = EnvironmentFingerprint::from_dict(Json::object());
  EXPECT_EQ(empty, EnvironmentFingerprint{});
  EXPECT_TRUE(empty.custom_tags.is_object() && empty.custom_tags.empty());

  // A null custom_tags stays null, while a missing one becomes an empty map, so code that reads
  // the tags must expect both. The unknown "shell" key is dropped: writing the result back gives
  // the five known keys, with the defaults filled in.
  const auto read = EnvironmentFingerprint::from_dict(
      Json{{"os_platform", "darwin"}, {"custom_tags", nullptr}, {"shell", "zsh"}});
  EXPECT_EQ(read.os_platform, "darwin");
  EXPECT_TRUE(read.custom_tags.is_null());
  EXPECT_EQ(read.to_dict().size(), 5u);
}

TEST(EnvironmentFingerprint, NullTextReadsAsEmptyTextAndWrongKindsAreRejected) {
  // Text fields treat null differently from custom_tags: it is turned into "", and the null does
  // not come back when the map is written again.
  const auto read = EnvironmentFingerprint::from_dict(Json{{"os_release", nullptr}});
  EXPECT_EQ(read.os_release, "");
  EXPECT_EQ(read.to_dict()["os_release"], "");

  // Other kinds are not converted: the number 3 does not become "3". The same error covers a wrong
  // kind in a field and an argument that is no map at all.
  EXPECT_EQ(error_kind([] { EnvironmentFingerprint::from_dict(Json{{"os_platform", 3}}); }),
            "TypeError");
  EXPECT_EQ(error_kind([] { EnvironmentFingerprint::from_dict(Json{{"custom_tags", "x"}}); }),
            "TypeError");
  EXPECT_EQ(error_kind([] { EnvironmentFingerprint::from_dict(Json::array()); }), "TypeError");
}

TEST(EnvironmentFingerprint, ReturnedMapIsACopy) {
  EnvironmentFingerprint env;
  Json map = env.to_dict();
  // Writing into the nested map is the real test, because a copy that shared its inner values
  // would let this change reach the fingerprint.
  map["custom_tags"]["scope_agent_id"] = "agent-1";
  EXPECT_TRUE(env.custom_tags.empty());

  Json given = {{"custom_tags", {{"a", "1"}}}};
  const auto read = EnvironmentFingerprint::from_dict(given);
  // The same holds in the other direction: a key added to the source after reading must not show
  // up in the fingerprint.
  given["custom_tags"]["b"] = "2";
  EXPECT_EQ(read.custom_tags, (Json{{"a", "1"}}));
}

// --- SkillMetrics ------------------------------------------------------------------

TEST(SkillMetrics, ZeroDivisorsGiveZeroRates) {
  // With nothing recorded every divisor is zero, and the rates have to come out as 0.0 rather than
  // NaN. A fresh skill must not ask for a fix either, although its success rate of 0.0 is below
  // the usual threshold.
  const SkillMetrics fresh;
  EXPECT_EQ(fresh.fallback_rate(), 0.0);
  EXPECT_EQ(fresh.applied_rate(), 0.0);
  EXPECT_EQ(fresh.completion_rate(), 0.0);
  EXPECT_EQ(fresh.effective_rate(), 0.0);
  EXPECT_EQ(fresh.success_rate(), 0.0);
  EXPECT_EQ(fresh.usage_count(), 0);
  EXPECT_FALSE(fresh.should_trigger_fix());

  SkillMetrics fell_back;
  // A fallback is a selection without a run. It gives a fallback rate of 1/1, leaves the rates
  // that divide by runs at zero, and sets neither the success nor the failure time.
  fell_back.record_fallback();
  EXPECT_EQ(fell_back.total_selections, 1);
  EXPECT_EQ(fell_back.fallback_rate(), 1.0);
  EXPECT_EQ(fell_back.applied_rate(), 0.0);
  EXPECT_EQ(fell_back.completion_rate(), 0.0);
  EXPECT_EQ(fell_back.effective_rate(), 0.0);
  EXPECT_FALSE(fell_back.last_success_at || fell_back.last_failure_at);
}

TEST(SkillMetrics, RatesFollowTheRecordedRuns) {
  SkillMetrics m;
  // Ten successes, three failures and two fallbacks make 15 selections but only 13 runs. The
  // effective rate is therefore 10/13, and the applied and fallback rates are 13/15 and 2/15,
  // which add up to one. The completion rate of 1.0 shows that a failed run still counts as
  // completed.
  for (int i = 0; i < 10; ++i) m.record_applied(true);
  for (int i = 0; i < 3; ++i) m.record_failure();
  m.record_fallback();
  m.record_fallback();
  EXPECT_EQ(m.total_selections, 15);
  EXPECT_EQ(m.usage_count(), 13);
  EXPECT_DOUBLE_EQ(m.effective_rate(), 10.0 / 13.0);
  EXPECT_EQ(m.success_rate(), m.effective_rate());
  EXPECT_EQ(m.completion_rate(), 1.0);
  EXPECT_DOUBLE_EQ(m.applied_rate() + m.fallback_rate(), 1.0);
  // The two fallbacks came after the failures and neither lengthened nor ended the streak. At
  // three it triggers a fix on its own, even though 10/13 is well above one half.
  EXPECT_EQ(m.consecutive_failures, 3);
  EXPECT_TRUE(m.should_trigger_fix());
}

TEST(SkillMetrics, FixRuleAtItsBoundaries) {
  struct Case {
    const char* name;
    std::int64_t applied, successes, streak;
    double threshold;
    bool fires;
  };
  // A fix is due when the failure streak reaches three, or when there are at least three runs and
  // the success rate is strictly below the threshold. One success in three gives 0.33, below 0.5,
  // and fires. Two in four gives exactly 0.5, which does not fire at 0.5 but does at 0.6. A
  // threshold of zero switches the rate part off, since no rate is below 0.0, and 1.01 makes even
  // a perfect rate of 1.0 fire once there are three runs.
  const Case cases[] = {
      {"streak of two, two runs", 2, 0, 2, 0.5, false},
      {"streak of three fires alone", 3, 0, 3, 0.5, true},
      {"streak fires whatever the rate", 13, 10, 3, 0.5, true},
      {"low rate needs three runs", 2, 0, 1, 0.5, false},
      {"one in three is below one half", 3, 1, 0, 0.5, true},
      {"exactly the threshold does not fire", 4, 2, 1, 0.5, false},
      {"same counters, higher threshold", 4, 2, 1, 0.6, true},
      {"threshold zero: rate never fires", 10, 0, 2, 0.0, false},
      {"threshold zero: streak still fires", 10, 0, 3, 0.0, true},
      {"threshold above one: every three-run skill", 3, 3, 0, 1.01, true},
      {"threshold above one: not before three runs", 2, 2, 0, 1.01, false},
  };
  for (const Case& c : cases) {
    // Selections, applied runs and completed runs get the same number, so a case depends only on
    // its runs, successes, streak and threshold, not on which counter a rate divides by.
    const SkillMetrics m{.total_selections = c.applied,
                         .applied_count = c.applied,
                         .completed_count = c.applied,
                         .success_count = c.successes,
                         .consecutive_failures = c.streak};
    EXPECT_EQ(m.should_trigger_fix(c.threshold), c.fires) << c.name;
  }
}

TEST(SkillMetrics, RecordingSetsTimesAndResetsTheStreak) {
  // This clock stands still until it is advanced, so a recorded time can be compared for equality
  // with now_local() read later.
  velk::testing::FakeClock clock;
  clock.set(1705320000.0);
  SkillMetrics m;
  m.record_failure();
  // record_applied(false) extends the streak that record_failure began. Two failures stay under
  // both limits, three in a row and three runs, so no fix is due yet.
  m.record_applied(false);
  EXPECT_EQ(m.consecutive_failures, 2);
  EXPECT_FALSE(m.should_trigger_fix());
  const auto failed_at = m.last_failure_at;
  ASSERT_TRUE(failed_at.has_value());
  EXPECT_EQ(*failed_at, DateTime::now_local());
  EXPECT_FALSE(m.last_success_at);

  clock.advance(60.0);
  // A success ends the streak but keeps the time of the last failure. The clock was moved by a
  // minute first, so a failure time wrongly overwritten here would show.
  m.record_success();
  EXPECT_EQ(m.consecutive_failures, 0);
  EXPECT_EQ(m.success_count, 1);
  EXPECT_EQ(m.last_failure_at, failed_at);
  EXPECT_EQ(m.last_success_at, DateTime::now_local());

  // The deprecated names do exactly what record_applied does.
  SkillMetrics a, b;
  // Both objects record a success and then a failure under the frozen clock, so their times agree
  // as well and the whole structs can be compared. On a running clock the times could differ.
  a.record_success();
  a.record_failure();
  b.record_applied(true);
  b.record_applied(false);
  EXPECT_EQ(a, b);
}

// --- SkillLineage ------------------------------------------------------------------

TEST(SkillLineage, MapFormRoundTrips) {
  // The time has a fraction with leading and trailing zeros, which must be written back as all six
  // digits: .000120 and not .00012.
  const SkillLineage lineage{.evolution_type = EvolutionType::DERIVED,
                             .version = 3,
                             .parent_id = "skill-1",
                             .change_summary = "faster",
                             .created_at = at("2024-01-02T03:04:05.000120"),
                             .created_by = "agent"};
  const Json map = lineage.to_dict();
  EXPECT_EQ(map.dump(),
            R"({"evolution_type":"derived","version":3,"parent_id":"skill-1",)"
            R"("change_summary":"faster","created_at":"2024-01-02T03:04:05.000120","created_by":"agent"})");
  EXPECT_EQ(SkillLineage::from_dict(map), lineage);
}

TEST(SkillLineage, ReaderDefaultsAndCurrentTimeFallback) {
  velk::testing::FakeClock clock;
  clock.set(1705320000.0);
  // Missing, null and "" all read as the current time.
  for (const std::optional<Json>& created : {std::optional<Json>(), std::optional<Json>(nullptr),
                                             std::optional<Json>("")}) {
    Json map = {{"evolution_type", "fix"}};
    if (created) map["created_at"] = *created;
    const auto lineage = SkillLineage::from_dict(map);
    EXPECT_EQ(lineage.evolution_type, EvolutionType::FIX);
    EXPECT_EQ(lineage.version, 1);
    EXPECT_FALSE(lineage.parent_id);
    EXPECT_EQ(lineage.change_summary, "");
    EXPECT_EQ(lineage.created_by, "");
    EXPECT_EQ(lineage.created_at, DateTime::now_local()) << map.dump();
  }
  // Moving the clock shows that the fallback is read on each call and not kept from an earlier
  // one.
  clock.advance(3600.0);
  const auto without_key = SkillLineage::from_dict(Json{{"evolution_type", "captured"}});
  EXPECT_EQ(without_key.created_at, DateTime::now_local());
}

// --- SkillRecord -------------------------------------------------------------------

SkillRecord sample_record() {
  // The two flags are set against their defaults, which are active and not locked, so a reader
  // that ignored these keys would fail the round trip. All times are fixed, so the dumped text
  // does not depend on the clock.
  return SkillRecord{
      .skill_id = "s-1",
      .name = "deploy",
      .description = "Deploy the app",
      .content = "# Deploy\nrun it",
      .path = "/skills/deploy.md",
      .lineage = {.evolution_type = EvolutionType::FIX,
                  .version = 2,
                  .parent_id = "s-0",
                  .created_at = at("2024-01-01T00:00:00")},
      .metrics = {.total_selections = 5,
                  .applied_count = 4,
                  .completed_count = 4,
                  .success_count = 3,
                  .last_success_at = at("2024-01-03T10:00:00"),
                  .consecutive_failures = 1},
      .environment = EnvironmentFingerprint{.os_platform = "linux",
                                            .custom_tags = {{"scope_agent_id", "a1"}}},
      .created_at = at("2024-01-01T00:00:00"),
      .updated_at = at("2024-01-04T12:30:00.500000"),
      .is_active = false,
      .evolution_locked = true,
      .traps = {Json{{"description", "slow"}, {"severity", "high"}, {"occurrence_count", 2}}},
      .verification_steps = {Json{{"step_id", "v1"}}},
  };
}

TEST(SkillRecord, MapFormHasFourteenKeysInOrder) {
  // The written order is not the order of the struct's fields: environment comes before metrics in
  // the map but after it in the struct. Unset times are written as null, and a time on the full
  // second has no fraction, while half a second is written as .500000.
  const Json map = sample_record().to_dict();
  EXPECT_EQ(
      map.dump(),
      R"({"skill_id":"s-1","name":"deploy","description":"Deploy the app","content":"# Deploy\nrun it",)"
      R"("path":"/skills/deploy.md",)"
      R"("lineage":{"evolution_type":"fix","version":2,"parent_id":"s-0","change_summary":"",)"
      R"("created_at":"2024-01-01T00:00:00","created_by":""},)"
      R"("environment":{"os_platform":"linux","os_release":"","python_version":"",)"
      R"("key_dependencies_hash":"","custom_tags":{"scope_agent_id":"a1"}},)"
      R"("metrics":{"total_selections":5,"applied_count":4,"completed_count":4,"success_count":3,)"
      R"("last_success_at":"2024-01-03T10:00:00","last_failure_at":null,"consecutive_failures":1},)"
      R"("created_at":"2024-01-01T00:00:00","updated_at":"2024-01-04T12:30:00.500000",)"
      R"("is_active":false,"evolution_locked":true,)"
      R"("traps":[{"description":"slow","severity":"high","occurrence_count":2}],)"
      R"("verification_steps":[{"step_id":"v1"}]})");
}

TEST(SkillRecord, RoundTripDropsOnlyTheUserCorrectionCount) {
  SkillRecord record = sample_record();
  // The correction count is not part of the map, so it reads back as 0. Clearing it in the
  // original afterwards lets one comparison cover the remaining fields.
  record.metrics.user_correction_count = 2;
  const SkillRecord back = SkillRecord::from_dict(record.to_dict());
  EXPECT_EQ(back.metrics.user_correction_count, 0);
  record.metrics.user_correction_count = 0;
  EXPECT_EQ(back, record);

  // A missing environment and unset times are written as null with their keys kept, and the reader
  // turns those nulls back into unset values.
  SkillRecord bare = sample_record();
  bare.environment.reset();
  bare.metrics = {};
  const Json map = bare.to_dict();
  EXPECT_TRUE(map["environment"].is_null());
  EXPECT_TRUE(map["metrics"]["last_success_at"].is_null());
  EXPECT_TRUE(map["metrics"]["last_failure_at"].is_null());
  EXPECT_EQ(SkillRecord::from_dict(map), bare);
}

// Holds the keys a record can't be read without, so a test can remove or spoil one and know what
// caused the error. The lineage time is optional but given here, which keeps results independent
// of the current time.
Json minimal_record_map() {
  return Json{{"skill_id", "s-9"},
              {"name", "n"},
              {"description", "d"},
              {"content", "c"},
              {"path", "p"},
              {"lineage", {{"evolution_type", "captured"}, {"created_at", "2024-02-01T08:00:00"}}},
              {"created_at", "2024-02-01T08:00:00"},
              {"updated_at", "2024-02-02T08:00:00"}};
}

TEST(SkillRecord, ReaderDefaults) {
  Json map = minimal_record_map();
  // Keys the reader does not know are ignored, not refused.
  map["unknown"] = 1;
  const SkillRecord read = SkillRecord::from_dict(map);
  EXPECT_EQ(read.metrics, SkillMetrics{});
  EXPECT_FALSE(read.environment);
  EXPECT_TRUE(read.is_active);
  EXPECT_FALSE(read.evolution_locked);
  EXPECT_TRUE(read.traps.empty());
  EXPECT_TRUE(read.verification_steps.empty());
  EXPECT_EQ(read.lineage.evolution_type, EvolutionType::CAPTURED);

  // No environment from null or an empty map; times from "" or null are unset.
  for (const Json& env : {Json(nullptr), Json::object()}) {
    map["environment"] = env;
    EXPECT_FALSE(SkillRecord::from_dict(map).environment) << env.dump();
  }
  map["metrics"] = {{"applied_count", 2}, {"last_success_at", ""}, {"last_failure_at", nullptr}};
  const SkillRecord with_metrics = SkillRecord::from_dict(map);
  EXPECT_EQ(with_metrics.metrics.applied_count, 2);
  EXPECT_FALSE(with_metrics.metrics.last_success_at);
  EXPECT_FALSE(with_metrics.metrics.last_failure_at);

  // A stored null text reads as the empty text, never as "None".
  map["description"] = nullptr;
  EXPECT_EQ(SkillRecord::from_dict(map).description, "");
}

TEST(SkillRecord, ReaderErrors) {
  struct Case {
    const char* name;
    std::function<void(Json&)> spoil;
    const char* kind;
  };
  // The kinds follow one pattern: a missing required key is a KeyError, a value of the wrong kind
  // a TypeError, and text of the right kind that can't be understood a ValueError. The record's
  // own times have no fallback to the current time, unlike the time in the lineage, so a missing
  // one and a null one are both errors.
  const std::vector<Case> cases = {
      {"skill_id missing", [](Json& m) { m.erase("skill_id"); }, "KeyError"},
      {"path missing", [](Json& m) { m.erase("path"); }, "KeyError"},
      {"lineage missing", [](Json& m) { m.erase("lineage"); }, "KeyError"},
      {"created_at missing (no fallback)", [](Json& m) { m.erase("created_at"); }, "KeyError"},
      {"updated_at missing", [](Json& m) { m.erase("updated_at"); }, "KeyError"},
      {"lineage type missing", [](Json& m) { m["lineage"].erase("evolution_type"); }, "KeyError"},
      {"member name instead of value", [](Json& m) { m["lineage"]["evolution_type"] = "FIX"; },
       "ValueError"},
      {"unknown type", [](Json& m) { m["lineage"]["evolution_type"] = "repair"; }, "ValueError"},
      {"bad record time", [](Json& m) { m["updated_at"] = "yesterday"; }, "ValueError"},
      {"bad lineage time", [](Json& m) { m["lineage"]["created_at"] = "2024-13-01"; },
       "ValueError"},
      {"bad metrics time", [](Json& m) { m["metrics"] = {{"last_failure_at", "soon"}}; },
       "ValueError"},
      {"null record time", [](Json& m) { m["created_at"] = nullptr; }, "TypeError"},
      {"text counter", [](Json& m) { m["metrics"] = {{"applied_count", "3"}}; }, "TypeError"},
      {"traps not a list", [](Json& m) { m["traps"] = "none"; }, "TypeError"},
      {"trap not a map", [](Json& m) { m["traps"] = {1}; }, "TypeError"},
      {"environment not a map", [](Json& m) { m["environment"] = "linux"; }, "TypeError"},
      {"name not text", [](Json& m) { m["name"] = 7; }, "TypeError"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so the damage done by one case can't cause the error expected of
    // the next.
    Json map = minimal_record_map();
    c.spoil(map);
    EXPECT_EQ(error_kind([&] { SkillRecord::from_dict(map); }), c.kind) << c.name;
  }
  try {
    Json map = minimal_record_map();
    map.erase("content");
    SkillRecord::from_dict(map);
    // Without this line a reader that accepted the map would pass, since nothing in the block
    // above would have been checked. The message checked below is the key in single quotes, the
    // way Python prints a KeyError.
    FAIL() << "no KeyError";
  } catch (const velk::KeyError& e) {
    EXPECT_STREQ(e.what(), "'content'");
  }
}

TEST(SkillRecord, DefaultsAreFreshAndTimesReadTheClockEachTime) {
  CountingClock clock;
  SkillRecord a{.skill_id = "a", .name = "a", .description = "", .content = "", .path = "",
                .lineage = {.evolution_type = EvolutionType::FIX}};
  SkillRecord b{.skill_id = "b", .name = "b", .description = "", .content = "", .path = "",
                .lineage = {.evolution_type = EvolutionType::FIX}};
  a.traps.push_back(Json{{"description", "x"}});
  a.metrics.record_success();
  EXPECT_TRUE(b.traps.empty());
  EXPECT_EQ(b.metrics, SkillMetrics{});
  // Members are initialised in the order they are declared, so created_at reads the clock just
  // before updated_at and the difference is exactly one step of a second. A single shared reading
  // would give zero. A record made with both defaults therefore never has two equal times under
  // this clock.
  EXPECT_EQ(a.updated_at - a.created_at, std::chrono::microseconds(1'000'000));
  EXPECT_LT(a.created_at, b.created_at);
}

TEST(SkillRecord, AddTrapCountsRepeatsAndFillsDefaults) {
  SkillRecord record = sample_record();
  // The three traps cover a stored count, a missing count together with an empty description, and
  // a second entry with the description of the first.
  record.traps = {Json{{"description", "timeout"}, {"occurrence_count", 1}},
                  Json{{"description", ""}},
                  Json{{"description", "timeout"}, {"severity", "low"}}};

  // Every trap with the same description is counted, nothing is added.
  EXPECT_FALSE(record.add_trap(Json{{"description", "timeout"}, {"severity", "critical"}}));
  EXPECT_EQ(record.traps.size(), 3u);
  EXPECT_EQ(record.traps[0]["occurrence_count"], 2);
  EXPECT_EQ(record.traps[2]["occurrence_count"], 1);
  EXPECT_EQ(record.traps[2]["severity"], "low");

  // No description means the empty description.
  EXPECT_FALSE(record.add_trap(Json{{"severity", "high"}}));
  EXPECT_EQ(record.traps[1]["occurrence_count"], 1);

  // Case and blanks count.
  EXPECT_TRUE(record.add_trap(Json{{"description", "Timeout"}}));
  EXPECT_TRUE(record.add_trap(Json{{"description", " timeout"}}));
  EXPECT_EQ(record.traps[3], (Json{{"description", "Timeout"}, {"occurrence_count", 1},
                                   {"severity", "medium"}}));

  // Given values are kept; the caller's map is not the stored one.
  Json given = {{"description", "disk full"}, {"occurrence_count", 4}, {"severity", "low"}};
  EXPECT_TRUE(record.add_trap(given));
  EXPECT_EQ(record.traps.back(), given);
  given["severity"] = "critical";
  EXPECT_EQ(record.traps.back()["severity"], "low");
}

TEST(SkillRecord, AddTrapWithABadCountChangesNothing) {
  SkillRecord record = sample_record();
  // Both traps match, but only the second has a count that is no number. All matching counts have
  // to be checked before the first is raised; otherwise the first trap would be left at 2 when the
  // error is thrown.
  record.traps = {Json{{"description", "x"}, {"occurrence_count", 1}},
                  Json{{"description", "x"}, {"occurrence_count", "many"}}};
  const auto before = record.traps;
  EXPECT_EQ(error_kind([&] { record.add_trap(Json{{"description", "x"}}); }), "TypeError");
  EXPECT_EQ(record.traps, before);
  // A trap that is not a map is refused with the same kind of error.
  EXPECT_EQ(error_kind([&] { record.add_trap(Json("x")); }), "TypeError");
}

TEST(SkillRecord, HighSeverityTrapsRankBySeverityThenCount) {
  SkillRecord record = sample_record();
  // The list is shuffled on purpose so that the input order gives none of the answer away, and it
  // mixes missing, null and unknown severities with missing counts.
  record.traps = {
      Json{{"description", "low"}, {"severity", "low"}, {"occurrence_count", 1}},
      Json{{"description", "unset"}, {"occurrence_count", 2}},
      Json{{"description", "shouting"}, {"severity", "CRITICAL"}, {"occurrence_count", 9}},
      Json{{"description", "medium"}, {"severity", "medium"}},
      Json{{"description", "null"}, {"severity", nullptr}, {"occurrence_count", 1}},
      Json{{"description", "high-1"}, {"severity", "high"}, {"occurrence_count", 1}},
      Json{{"description", "high-3"}, {"severity", "high"}, {"occurrence_count", 3}},
      Json{{"description", "high-1b"}, {"severity", "high"}, {"occurrence_count", 1}},
  };
  const auto order = [](const std::vector<Json>& traps) {
    std::vector<std::string> out;
    for (const Json& t : traps) out.push_back(t["description"]);
    return out;
  };
  // High comes before medium and medium before low, with larger counts first within a level. The
  // two high traps with count 1 tie and keep their stored order. A trap without severity falls
  // below medium, although add_trap would have filled in "medium", and with count 2 it precedes
  // the low one with count 1. "CRITICAL" is not recognised because case matters, so it goes near
  // the end despite its count of 9, ahead of the null severity with count 1.
  const std::vector<std::string> ranked = {"high-3", "high-1", "high-1b", "medium", "unset",
                                           "low",    "shouting", "null"};
  EXPECT_EQ(order(record.get_high_severity_traps(100)), ranked);
  // Without an argument at most five traps are returned.
  EXPECT_EQ(order(record.get_high_severity_traps()),
            std::vector<std::string>(ranked.begin(), ranked.begin() + 5));
  EXPECT_EQ(order(record.get_high_severity_traps(3)),
            std::vector<std::string>(ranked.begin(), ranked.begin() + 3));
  EXPECT_TRUE(record.get_high_severity_traps(0).empty());
  // A negative limit gives an empty result; it does not count from the end as a Python slice
  // would.
  EXPECT_TRUE(record.get_high_severity_traps(-1).empty());

  // The record keeps its order, and the result is the caller's own.
  auto top = record.get_high_severity_traps(1);
  // The top trap is stored at index 6, so that is where a shared value would show the 100 written
  // here. Index 0 still holding "low" shows that the ranking did not sort the record's own list.
  top[0]["occurrence_count"] = 100;
  EXPECT_EQ(record.traps[0]["description"], "low");
  EXPECT_EQ(record.traps[6]["occurrence_count"], 3);

  // true is not accepted as the number 1, and one such count makes the whole ranking fail instead
  // of being skipped.
  record.traps.push_back(Json{{"description", "bad"}, {"occurrence_count", true}});
  EXPECT_EQ(error_kind([&] { record.get_high_severity_traps(); }), "TypeError");
}

// --- Requests, proposals, analyses ------------------------------------------------

TEST(EvolutionRequest, MapFormWithDefaultsAndFreshLists) {
  EvolutionRequest a{.evolution_type = EvolutionType::OPTIMIZE_DESCRIPTION};
  const EvolutionRequest b{.evolution_type = EvolutionType::FIX};
  // The optional ids are written as null when unset, while unset texts are written as "" and unset
  // lists as [], so a reader can tell a missing id from an empty one.
  EXPECT_EQ(a.to_dict().dump(),
            R"({"evolution_type":"optimize_description","skill_id":null,"reason":"",)"
            R"("user_feedback":"","repeated_commands":[],"session_id":"","tool_call_ids":[],)"
            R"("agent_id":null,"force_retry":false})");
  a.repeated_commands.push_back("ls");
  EXPECT_TRUE(b.repeated_commands.empty());

  // agent_id is set to the empty text here, which has to stay "" in the map and not turn into
  // null.
  const EvolutionRequest full{.evolution_type = EvolutionType::FIX,
                              .skill_id = "s-1",
                              .reason = "TypeError",
                              .user_feedback = "again",
                              .repeated_commands = {"a", "b"},
                              .session_id = "sess",
                              .tool_call_ids = {"t1"},
                              .agent_id = "",
                              .force_retry = true};
  EXPECT_EQ(full.to_dict().dump(),
            R"({"evolution_type":"fix","skill_id":"s-1","reason":"TypeError",)"
            R"("user_feedback":"again","repeated_commands":["a","b"],"session_id":"sess",)"
            R"("tool_call_ids":["t1"],"agent_id":"","force_retry":true})");
}

TEST(EvolutionProposal, MapFormWithAndWithoutOptionalParts) {
  EvolutionProposal proposal{.skill_id = "s-1",
                             .evolution_type = EvolutionType::DERIVED,
                             .original_content = "old",
                             .proposed_content = "new",
                             .diff = "-old\n+new",
                             .score = 0.75,
                             .reasoning = "better",
                             .created_at = at("2024-03-01T09:00:00")};
  // Unset optional parts keep their keys with null as the value, so the map has the same keys
  // whatever was filled in.
  EXPECT_EQ(proposal.to_dict().dump(),
            R"({"skill_id":"s-1","evolution_type":"derived","original_content":"old",)"
            R"("proposed_content":"new","diff":"-old\n+new","score":0.75,"reasoning":"better",)"
            R"("task_context":"","trajectory":"","is_general":false,"environment":null,)"
            R"("agent_id":null,"edit_summary":null,"recommended_form":"skill",)"
            R"("form_metadata":null,"created_at":"2024-03-01T09:00:00"})");

  proposal.environment = EnvironmentFingerprint{.os_platform = "win32"};
  proposal.agent_id = "a1";
  proposal.edit_summary = Json{{"changed", Json::array({"step 2"})}};
  // An empty map counts as set and must not be written as null, which is the value for unset
  // metadata.
  proposal.form_metadata = Json::object();
  const Json map = proposal.to_dict();
  EXPECT_EQ(map["environment"], proposal.environment->to_dict());
  EXPECT_EQ(map["agent_id"], "a1");
  EXPECT_EQ(map["edit_summary"], (Json{{"changed", {"step 2"}}}));
  EXPECT_EQ(map["form_metadata"], Json::object());
  // Filling the optional parts adds no keys: the count is still that of the bare form above.
  EXPECT_EQ(map.size(), 16u);
}

TEST(ExecutionAnalysis, MapFormAndClockDefault) {
  velk::testing::FakeClock clock;
  // The clock has to be set before the analysis is built, since the default for analyzed_at is
  // read during construction. A time given explicitly, as in the second analysis, replaces that
  // default.
  clock.set(1705320000.0);
  const ExecutionAnalysis ok{.skill_id = "s-1", .task_id = "t-1", .success = true};
  EXPECT_EQ(ok.analyzed_at, DateTime::now_local());
  const ExecutionAnalysis failed{.skill_id = "s-1",
                                 .task_id = "t-2",
                                 .success = false,
                                 .error_message = "KeyError: 'x'",
                                 .root_cause = "missing key",
                                 .suggested_fix = "use get",
                                 .task_context = "parse",
                                 .analyzed_at = at("2024-03-01T09:00:00.000001")};
  EXPECT_EQ(failed.to_dict().dump(),
            R"({"skill_id":"s-1","task_id":"t-2","success":false,"error_message":"KeyError: 'x'",)"
            R"("root_cause":"missing key","suggested_fix":"use get","task_context":"parse",)"
            R"("analyzed_at":"2024-03-01T09:00:00.000001"})");
  // The texts left out of a successful analysis are written as "", not as null.
  const Json ok_map = ok.to_dict();
  EXPECT_EQ(ok_map["error_message"], "");
  EXPECT_EQ(ok_map["root_cause"], "");
  EXPECT_EQ(ok_map["suggested_fix"], "");
}

// --- SkillEvidenceGroup ------------------------------------------------------------

TEST(SkillEvidenceGroup, RatesAndSufficiency) {
  const ExecutionAnalysis ok{.skill_id = "s", .task_id = "t", .success = true};
  const ExecutionAnalysis bad{.skill_id = "s", .task_id = "t", .success = false};
  struct Case {
    const char* name;
    int successes, failures;
    std::int64_t trend, min_total, min_failures;
    bool sufficient;
  };
  // Evidence is sufficient when there are enough cases in total and enough failures among them, or
  // when the trend count alone reaches the required total. The two are not added up: two failures
  // with a trend of two are refused although they make four together. Three successes with no
  // failure pass only if the required failures are 0 or the trend reaches three.
  const Case cases[] = {
      {"empty", 0, 0, 0, 3, 1, false},
      {"one success three failures", 1, 3, 0, 3, 1, true},
      {"three successes, no trend", 3, 0, 2, 3, 1, false},
      {"three successes, trend of three", 3, 0, 3, 3, 1, true},
      {"two failures, trend of two", 0, 2, 2, 3, 1, false},
      {"two failures, trend of three", 0, 2, 3, 3, 1, true},
      {"no cases, trend of three", 0, 0, 3, 3, 1, true},
      {"no failure needed", 3, 0, 0, 3, 0, true},
      {"four cases, trend four, five needed", 2, 2, 4, 5, 1, false},
      {"four cases, trend five, five needed", 2, 2, 5, 5, 1, true},
  };
  for (const Case& c : cases) {
    SkillEvidenceGroup group{.skill_id = "s", .skill_name = "n", .trend_failure_count = c.trend};
    // The same analysis is repeated, task id included, so the expected totals also show that equal
    // cases are counted one by one and not merged.
    group.success_cases.assign(c.successes, ok);
    group.failure_cases.assign(c.failures, bad);
    EXPECT_EQ(group.total_evidence(), c.successes + c.failures) << c.name;
    EXPECT_EQ(group.has_sufficient_evidence(c.min_total, c.min_failures), c.sufficient) << c.name;
  }

  // An empty group has no cases to divide by, and its rate must still be 0.0. It starts with full
  // confidence and no metrics snapshot.
  SkillEvidenceGroup group{.skill_id = "s", .skill_name = "n"};
  EXPECT_EQ(group.evidence_success_rate(), 0.0);
  EXPECT_FALSE(group.has_sufficient_evidence());
  EXPECT_EQ(group.confidence, 1.0);
  EXPECT_FALSE(group.metrics_snapshot);
  group.success_cases = {ok};
  group.failure_cases = {bad, bad, bad};
  // One success among four cases is 0.25, which a double holds exactly, so plain equality is
  // enough here. The default limits accept these four cases without a trend count.
  EXPECT_EQ(group.evidence_success_rate(), 0.25);
  EXPECT_TRUE(group.has_sufficient_evidence());
}

}  // namespace
}  // namespace velk_agent_harness::agent::skills::evolution::core
