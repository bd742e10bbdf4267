#include "velk_agent_harness/toolkits/memory/types.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fakes/clock.hpp"
#include "velk/errors.hpp"
#include "velk/regex.hpp"

namespace {

using namespace velk_agent_harness::toolkits::memory;

template <class E>
void expect_round_trip(const std::vector<std::pair<E, std::string>>& members,
                       const std::function<E(std::string_view)>& from_string, const std::string& name) {
  for (const auto& [member, text] : members) {
    EXPECT_EQ(to_string(member), text);
    EXPECT_EQ(from_string(text), member);
    EXPECT_TRUE(member == std::string_view(text));
  }
  for (const std::string bad : {"", "SEMANTIC", " normal", "other"}) {
    try {
      from_string(bad);
      ADD_FAILURE() << name << " accepted " << bad;
    } catch (const velk::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "'" + bad + "' is not a valid " + name);
    }
  }
}

TEST(MemoryTypes, EnumerationsAcceptExactlyTheirValues) {
  expect_round_trip<MemoryType>({{MemoryType::PROFILE, "profile"},
                                 {MemoryType::SEMANTIC, "semantic"},
                                 {MemoryType::EPISODIC, "episodic"},
                                 {MemoryType::PROCEDURAL, "procedural"},
                                 {MemoryType::TASK_DIGEST, "task_digest"}},
                                memory_type_from_string, "MemoryType");
  expect_round_trip<PreferenceType>({{PreferenceType::EXPLICIT, "explicit"}, {PreferenceType::IMPLICIT, "implicit"}},
                                    preference_type_from_string, "PreferenceType");
  expect_round_trip<ToolRulePriority>({{ToolRulePriority::CRITICAL, "critical"},
                                       {ToolRulePriority::HIGH, "high"},
                                       {ToolRulePriority::NORMAL, "normal"}},
                                      tool_rule_priority_from_string, "ToolRulePriority");
  expect_round_trip<ClaimConflictState>(
      {{ClaimConflictState::NONE, "none"}, {ClaimConflictState::CONFLICTED, "conflicted"}},
      claim_conflict_state_from_string, "ClaimConflictState");
}

TEST(MemoryTypes, NewRecordsHaveAnIdAnAwareUtcTimeAndTheirKind) {
  velk::testing::FakeClock clock(1'700'000'000.5);
  const velk::Regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const SemanticMemory semantic{.content = "likes tea"};
  const EpisodicMemory episodic{.content = "asked about tea", .event_type = "extracted"};
  const ProceduralMemory rule{.trigger = "tea", .action = "offer green tea"};
  const ProfileEntry entry{.key = "job", .value = "chemist"};

  const std::vector<std::pair<std::string, velk::time::DateTime>> made = {
      {semantic.id, semantic.created_at}, {episodic.id, episodic.created_at}, {rule.id, rule.created_at}};
  std::set<std::string> ids;
  for (const auto& [id, created] : made) {
    EXPECT_TRUE(uuid.fullmatch(id)) << id;
    ids.insert(id);
    EXPECT_EQ(created.isoformat(), "2023-11-14T22:13:20.500000+00:00");
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(semantic.memory_type, MemoryType::SEMANTIC);
  EXPECT_EQ(episodic.memory_type, MemoryType::EPISODIC);
  EXPECT_EQ(rule.memory_type, MemoryType::PROCEDURAL);
  EXPECT_EQ(entry.memory_type, MemoryType::PROFILE);
  EXPECT_EQ(rule.tool_rule_priority, ToolRulePriority::NORMAL);
  EXPECT_EQ(episodic.lifecycle.stage, "active");
  EXPECT_EQ(MemoryLifecycle::new_task_digest().stage, "task_digest");
  EXPECT_NE(MemoryLifecycle::new_task_digest(), MemoryLifecycle{});
}

// Strategies test "has field" at compile time; which record carries which
// optional field is part of the host's contract.
template <class M>
constexpr bool has_confidence = requires(M m) { m.confidence; };
template <class M>
constexpr bool has_rating = requires(M m) { m.user_rating; m.last_accessed_at; };
template <class M>
constexpr bool has_correction = requires(M m) { m.correction_of; m.source_error; };

static_assert(has_confidence<SemanticMemory> && !has_confidence<EpisodicMemory> && !has_confidence<ProceduralMemory>);
static_assert(has_rating<SemanticMemory> && has_rating<EpisodicMemory> && !has_rating<ProceduralMemory>);
static_assert(has_correction<SemanticMemory> && !has_correction<EpisodicMemory> && !has_correction<ProceduralMemory>);

}  // namespace
