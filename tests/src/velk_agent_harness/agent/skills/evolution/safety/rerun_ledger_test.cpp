/*
 * Checks InMemoryRerunLedger, which remembers the skills already handled under a trigger type and
 * key, with an optional expiry shared by the whole key, and separately counts evolution attempts
 * per skill. The tests mark entries, move a fake clock and then query, clear or prune. Expiry is
 * lazy: an outdated key stays until a query for it or a prune clears it, so the order of calls
 * decides what is seen. The debug log is used as evidence of which keys were cleared, in what
 * order and with how many skills.
 */
#include "velk_agent_harness/agent/skills/evolution/safety/rerun_ledger.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes/clock.hpp"
#include "fakes/log_capture.hpp"
#include "velk/async.hpp"

namespace velk_agent_harness::agent::skills::evolution::safety {
namespace {

using velk::run;
using Keys = std::set<std::string>;

// Doubles of this size are about 2.4e-7 apart, so whole and half seconds added to it stay exact
// and the expiry checks can sit right on the boundary.
constexpr double T = 1'700'000'000.0;
constexpr const char* kLogger = "velk_agent_harness.agent.skills.evolution.safety.rerun_ledger";

// Debug lines of the ledger's logger, in order.
std::vector<std::string> ledger_lines(const velk::testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (const velk::LogRecord& r : logs.records()) {
    // The level is checked as well as the logger, so these comparisons cover debug output only.
    if (r.logger == kLogger && r.level == velk::LogLevel::debug) out.push_back(r.text);
  }
  return out;
}

// Takes the ledger non-const because asking can change it: a query that finds the key expired
// clears it.
bool addressed(RerunLedger& ledger, const std::string& trigger, const std::string& key, const std::string& skill) {
  return run(ledger.is_evolution_addressed(trigger, key, skill));
}

// No lifetime and a lifetime of 0 are passed on as different values, so the tests can show that
// the ledger treats them alike.
void mark(RerunLedger& ledger, const std::string& trigger, const std::string& key, const std::string& skill,
          std::optional<std::int64_t> ttl = std::nullopt) {
  run(ledger.mark_evolution_addressed(trigger, key, skill, ttl));
}

TEST(InMemoryRerunLedger, ANewLedgerKnowsNothing) {
  InMemoryRerunLedger ledger;
  EXPECT_FALSE(addressed(ledger, "tool_degradation", "web", "s1"));
  EXPECT_EQ(run(ledger.get_all_keys("tool_degradation")), Keys{});
  EXPECT_EQ(run(ledger.get_skill_evolution_attempts("s1")), 0);
  EXPECT_EQ(run(ledger.prune_expired()), 0);
}

TEST(InMemoryRerunLedger, TriggerTypesAndKeysAreIndependent) {
  InMemoryRerunLedger ledger;
  RerunLedger& iface = ledger;
  mark(iface, "tool_degradation", "web", "s1");
  mark(iface, "tool_degradation", "db", "s2");
  mark(iface, "my_own_trigger", "web", "s3");

  EXPECT_TRUE(addressed(iface, "tool_degradation", "web", "s1"));
  EXPECT_FALSE(addressed(iface, "tool_degradation", "web", "s2"));  // other skill, same key
  EXPECT_FALSE(addressed(iface, "tool_degradation", "db", "s1"));   // other key
  EXPECT_FALSE(addressed(iface, "metric_monitor", "web", "s1"));    // other trigger type
  EXPECT_TRUE(addressed(iface, "my_own_trigger", "web", "s3"));
  EXPECT_EQ(run(iface.get_all_keys("tool_degradation")), (Keys{"db", "web"}));

  // Queries about absent trigger types and keys create nothing.
  EXPECT_FALSE(addressed(iface, "analysis", "task-1", "s1"));
  EXPECT_EQ(run(iface.get_all_keys("analysis")), Keys{});

  // Started after the marks, so that their own log lines stay out of the comparison below.
  velk::testing::LogCapture logs;
  // Of these three calls only the first finds something to clear. An absent key or trigger type is
  // accepted quietly and logs nothing, which is why one line is expected.
  run(iface.clear_evolution_state("tool_degradation", "web"));
  run(iface.clear_evolution_state("tool_degradation", "absent"));
  run(iface.clear_evolution_state("absent", "web"));
  EXPECT_EQ(ledger_lines(logs), std::vector<std::string>{"Cleared evolution state: tool_degradation/web (1 skills)"});
  EXPECT_FALSE(addressed(iface, "tool_degradation", "web", "s1"));
  EXPECT_TRUE(addressed(iface, "tool_degradation", "db", "s2"));
  EXPECT_TRUE(addressed(iface, "my_own_trigger", "web", "s3"));
  EXPECT_EQ(run(iface.get_all_keys("tool_degradation")), Keys{"db"});
}

TEST(InMemoryRerunLedger, AKeyIsLiveAtItsExpiryAndClearedJustAfter) {
  velk::testing::FakeClock clock(T);
  InMemoryRerunLedger ledger;
  // Sets the expiry of the key to T + 60. It belongs to the key and not to s1, so s2, marked
  // without a lifetime, ends at the same moment.
  mark(ledger, "tool_degradation", "web", "s1", 60);
  mark(ledger, "tool_degradation", "web", "s2");  // shares the key's expiry

  clock.set_wall(T + 60);
  EXPECT_TRUE(addressed(ledger, "tool_degradation", "web", "s1"));
  EXPECT_TRUE(addressed(ledger, "tool_degradation", "web", "s2"));

  // The smallest double above T + 60. Together with the check at exactly T + 60 it shows that a
  // key expires only when the time is strictly greater than its expiry.
  clock.set_wall(std::nextafter(T + 60, T + 61));
  // Expired but not cleared yet: still listed.
  EXPECT_EQ(run(ledger.get_all_keys("tool_degradation")), Keys{"web"});

  velk::testing::LogCapture logs;
  // Asking about s2 clears the whole key, s1 included. The later query for s1 therefore finds
  // nothing left and adds no second log line.
  EXPECT_FALSE(addressed(ledger, "tool_degradation", "web", "s2"));
  EXPECT_EQ(ledger_lines(logs), std::vector<std::string>{"Cleared evolution state: tool_degradation/web (2 skills)"});
  EXPECT_EQ(run(ledger.get_all_keys("tool_degradation")), Keys{});
  EXPECT_FALSE(addressed(ledger, "tool_degradation", "web", "s1"));
  EXPECT_EQ(ledger_lines(logs).size(), 1u);

  // A mark without a lifetime on a key that never had one stays.
  mark(ledger, "analysis", "task", "s1");
  // Over thirty years in seconds, far past any lifetime used here.
  clock.advance(1e9);
  EXPECT_TRUE(addressed(ledger, "analysis", "task", "s1"));
}

TEST(InMemoryRerunLedger, OnlyAPositiveLifetimeChangesTheKeysExpiry) {
  struct Case {
    std::optional<std::int64_t> ttl;
    double expired_after;  // seconds after T at which the key is gone
  };
  // The second mark is made at T + 30, and a positive lifetime counts from that moment, not from
  // the first mark. With 10 the key ends at T + 40, earlier than the T + 60 it had; with 100 it
  // ends at T + 130.
  const Case cases[] = {
      {std::nullopt, 60}, {0, 60}, {-5, 60},  // the first mark's expiry stays in force
      {10, 40},                               // shortened: T+30+10
      {100, 130},                             // extended: T+30+100
  };
  for (const Case& c : cases) {
    const std::string what = c.ttl ? std::to_string(*c.ttl) : "none";
    // A new clock and ledger for each case, so that time starts at T again and no expiry is
    // carried over.
    velk::testing::FakeClock clock(T);
    InMemoryRerunLedger ledger;
    mark(ledger, "tool_degradation", "web", "s1", 60);
    clock.set_wall(T + 30);
    mark(ledger, "tool_degradation", "web", "s2", c.ttl);
    // Each case is probed on both sides of the boundary: still live at exactly the expiry, gone
    // half a second later.
    clock.set_wall(T + c.expired_after);
    EXPECT_TRUE(addressed(ledger, "tool_degradation", "web", "s2")) << what;
    clock.set_wall(T + c.expired_after + 0.5);
    EXPECT_FALSE(addressed(ledger, "tool_degradation", "web", "s2")) << what;
    EXPECT_FALSE(addressed(ledger, "tool_degradation", "web", "s1")) << what;
  }

  // Without a lifetime on a key that has none, nothing expires; a
  // non-positive lifetime records none either.
  velk::testing::FakeClock clock(T);
  InMemoryRerunLedger ledger;
  mark(ledger, "metric_monitor", "k", "s1", -5);
  mark(ledger, "metric_monitor", "k", "s2", 0);
  clock.advance(1e9);
  EXPECT_TRUE(addressed(ledger, "metric_monitor", "k", "s1"));
  // Nothing is pruned because neither -5 nor 0 recorded an expiry; had -5 been stored as one, the
  // key would already be out of date.
  EXPECT_EQ(run(ledger.prune_expired()), 0);
}

TEST(InMemoryRerunLedger, AMarkUnderAnExpiredUnclearedKeyJoinsItsOlderSkills) {
  velk::testing::FakeClock clock(T);
  {
    // With a positive lifetime the older skills come back to life.
    InMemoryRerunLedger ledger;
    mark(ledger, "tool_degradation", "web", "old", 60);
    clock.set_wall(T + 100);
    // The key ran out at T + 60, but nothing has asked about it since, so "old" is still stored.
    // Marking does not clear it first; it adds "new" and moves the shared expiry to T + 160, which
    // makes "old" count again until then.
    mark(ledger, "tool_degradation", "web", "new", 60);
    EXPECT_TRUE(addressed(ledger, "tool_degradation", "web", "old"));
    clock.set_wall(T + 161);
    EXPECT_FALSE(addressed(ledger, "tool_degradation", "web", "old"));
  }
  {
    // Without one, the next query clears them all, the new skill included.
    clock.set_wall(T);
    InMemoryRerunLedger ledger;
    mark(ledger, "tool_degradation", "web", "old", 60);
    clock.set_wall(T + 100);
    // Leaves the expiry at T + 60, already 40 seconds past, so even the skill just added counts as
    // expired.
    mark(ledger, "tool_degradation", "web", "new");
    velk::testing::LogCapture logs;
    EXPECT_FALSE(addressed(ledger, "tool_degradation", "web", "new"));
    EXPECT_EQ(ledger_lines(logs),
              std::vector<std::string>{"Cleared evolution state: tool_degradation/web (2 skills)"});
  }
}

TEST(InMemoryRerunLedger, MarkMessagesShowEveryGivenNonZeroLifetime) {
  velk::testing::FakeClock clock(T);
  InMemoryRerunLedger ledger;
  velk::testing::LogCapture logs;
  // The log shows the lifetime as given, not its effect: 0 is left out like a missing one, while
  // -5 is printed although it changes no expiry.
  mark(ledger, "tool_degradation", "web", "s1");
  mark(ledger, "tool_degradation", "web", "s1", 0);
  mark(ledger, "tool_degradation", "web", "s1", 3600);
  mark(ledger, "tool_degradation", "web", "s1", -5);
  // The percent sign must come through untouched, and the line break in the skill name must be
  // escaped so that the message stays on one line.
  mark(ledger, "analysis", "50% done", "s\n2");
  EXPECT_EQ(ledger_lines(logs), (std::vector<std::string>{
                                    "Marked evolution addressed: tool_degradation/web/s1",
                                    "Marked evolution addressed: tool_degradation/web/s1",
                                    "Marked evolution addressed: tool_degradation/web/s1 (TTL=3600s)",
                                    "Marked evolution addressed: tool_degradation/web/s1 (TTL=-5s)",
                                    "Marked evolution addressed: analysis/50% done/s\\n2",
                                }));
  // A skill marked twice stays once.
  run(ledger.clear_evolution_state("tool_degradation", "web"));
  EXPECT_EQ(ledger_lines(logs).back(), "Cleared evolution state: tool_degradation/web (1 skills)");
}

TEST(InMemoryRerunLedger, PruneClearsExpiredKeysOnly) {
  velk::testing::FakeClock clock(T);
  InMemoryRerunLedger ledger;
  mark(ledger, "tool_degradation", "a", "s1", 10);
  mark(ledger, "tool_degradation", "b", "s1", 10);
  // Joins the expiry that key b already has, so b goes as one key with two skills.
  mark(ledger, "tool_degradation", "b", "s2");
  mark(ledger, "tool_degradation", "live", "s1", 1000);
  mark(ledger, "tool_degradation", "forever", "s1");
  clock.advance(11);

  velk::testing::LogCapture logs;
  // Counts keys, not skills: a and b make 2, although three marks disappear with them.
  EXPECT_EQ(run(ledger.prune_expired()), 2);
  EXPECT_EQ(ledger_lines(logs), (std::vector<std::string>{
                                    "Cleared evolution state: tool_degradation/a (1 skills)",
                                    "Cleared evolution state: tool_degradation/b (2 skills)",
                                }));
  EXPECT_EQ(run(ledger.get_all_keys("tool_degradation")), (Keys{"forever", "live"}));
  EXPECT_EQ(run(ledger.prune_expired()), 0);
}

TEST(InMemoryRerunLedger, PruneWalksExpiriesInTheOrderTheyWereFirstRecorded) {
  velk::testing::FakeClock clock(T);
  InMemoryRerunLedger ledger;
  // Under "t" the order starts as k1, k2, k3. Setting k1 again keeps its place, while clearing k2
  // and marking it anew moves it to the end, giving k1, k3, k2. Trigger types are walked one after
  // the other, so k0 comes last although it was recorded before k3.
  mark(ledger, "t", "k1", "s", 10);
  mark(ledger, "t", "k2", "s", 10);
  mark(ledger, "u", "k0", "s", 10);
  mark(ledger, "t", "k3", "s", 10);
  mark(ledger, "t", "k1", "s", 5);  // replaced in place
  run(ledger.clear_evolution_state("t", "k2"));
  mark(ledger, "t", "k2", "s", 5);  // removed and set again: now last of "t"
  // Past both the 5 and the 10 second lifetimes, so all four keys are due and only the order is in
  // question.
  clock.advance(11);

  velk::testing::LogCapture logs;
  EXPECT_EQ(run(ledger.prune_expired()), 4);
  EXPECT_EQ(ledger_lines(logs), (std::vector<std::string>{
                                    "Cleared evolution state: t/k1 (1 skills)",
                                    "Cleared evolution state: t/k3 (1 skills)",
                                    "Cleared evolution state: t/k2 (1 skills)",
                                    "Cleared evolution state: u/k0 (1 skills)",
                                }));
}

TEST(InMemoryRerunLedger, AttemptCountsOnlyGrow) {
  velk::testing::FakeClock clock(T);
  InMemoryRerunLedger ledger;
  RerunLedger& iface = ledger;
  EXPECT_EQ(run(iface.increment_skill_evolution_attempts("s1")), 1);
  EXPECT_EQ(run(iface.increment_skill_evolution_attempts("s1")), 2);
  EXPECT_EQ(run(iface.increment_skill_evolution_attempts("s1")), 3);
  EXPECT_EQ(run(iface.get_skill_evolution_attempts("s2")), 0);
  EXPECT_EQ(run(iface.increment_skill_evolution_attempts("s2")), 1);

  mark(iface, "tool_degradation", "web", "s1", 10);
  mark(iface, "analysis", "task", "s1", 10);
  run(iface.clear_evolution_state("tool_degradation", "web"));
  clock.advance(11);
  // This query already clears the expired key, which is why the prune after it finds 0.
  EXPECT_FALSE(addressed(iface, "analysis", "task", "s1"));
  EXPECT_EQ(run(ledger.prune_expired()), 0);
  // Neither clearing, expiry nor pruning touches the attempt count; it is kept apart from the
  // marks.
  EXPECT_EQ(run(iface.get_skill_evolution_attempts("s1")), 3);
}

TEST(InMemoryRerunLedger, ConcurrentIncrementsEachSeeTheirOwnCount) {
  InMemoryRerunLedger ledger;
  std::vector<velk::Awaitable<std::int64_t>> ops;
  for (int i = 0; i < 20; ++i) ops.push_back(ledger.increment_skill_evolution_attempts("s"));
  std::vector<std::int64_t> counts = run(velk::gather(std::move(ops)));
  // Sorted because the order in which the operations take their numbers is not part of the check.
  // Each number from 1 to 20 must appear once; a lost update would show as a duplicate.
  std::sort(counts.begin(), counts.end());
  for (std::size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(counts[i], static_cast<std::int64_t>(i + 1));
  EXPECT_EQ(run(ledger.get_skill_evolution_attempts("s")), 20);
}

TEST(InMemoryRerunLedger, KeySetsAreCopies) {
  InMemoryRerunLedger ledger;
  mark(ledger, "tool_degradation", "web", "s1");
  Keys keys = run(ledger.get_all_keys("tool_degradation"));
  // Changing the returned set must not reach the ledger.
  keys.insert("db");
  keys.erase("web");
  EXPECT_EQ(run(ledger.get_all_keys("tool_degradation")), Keys{"web"});

  // The other direction: a set fetched earlier must not follow later marks and clears.
  const Keys before = run(ledger.get_all_keys("tool_degradation"));
  mark(ledger, "tool_degradation", "db", "s1");
  run(ledger.clear_evolution_state("tool_degradation", "web"));
  EXPECT_EQ(before, Keys{"web"});
}

}  // namespace
}  // namespace velk_agent_harness::agent::skills::evolution::safety
