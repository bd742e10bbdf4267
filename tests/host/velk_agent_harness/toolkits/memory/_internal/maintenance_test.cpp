/*
 * Pins two small decisions made when a new claim meets a stored one: which of five change kinds a
 * free-form word stands for, and which relation type and conflict flag follow. Both tests are
 * tables of inputs with the results wanted, so a new rule means a new row. The second table starts
 * from a pair that agrees in goal, result and polarity, and alters just what a row is about.
 */
#include "velk_agent_harness/toolkits/memory/_internal/maintenance.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace velk_agent_harness::toolkits::memory::_internal;

TEST(ClaimMaintenance, ChangeKindsNormaliseToFiveValues) {
  // Letter case and surrounding spaces do not count, so "  Supports " gives "support". An empty or
  // unknown word falls back to "none" instead of failing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"support", "support"},       {"  Supports ", "support"},   {"contradict", "contradict"},
      {"CONFLICT", "contradict"},   {"supersede", "supersede"},   {"replace", "supersede"},
      {"constrain", "constrain"},   {"refine", "constrain"},      {"none", "none"},
      {"", "none"},                 {"whatever", "none"},
  };
  for (const auto& [given, want] : cases) EXPECT_EQ(_normalize_change_kind(given), want) << given;
}

TEST(ClaimMaintenance, ClassificationGivesATypeAndAConflictFlag) {
  const ClaimRelationArgs base{.existing_goal = "Preference",
                               .existing_result = "short replies",
                               .existing_polarity = "neutral",
                               .new_goal = "Preference",
                               .new_result = "short replies",
                               .new_polarity = "neutral",
                               .explicit_change_kind = "none"};
  struct Case {
    ClaimRelationArgs args;
    std::string type;
    bool conflicted;
  };
  // Changes a copy, so that one row's change does not leak into the rows after it.
  auto with = [&base](auto change) {
    ClaimRelationArgs a = base;
    change(a);
    return a;
  };
  // Opposite polarities contradict even when the explicit kind is "none", and "Negative" counts as
  // "negative". A differing result alone does not: with five pieces of existing evidence it still
  // supports.
  const std::vector<Case> cases = {
      {base, "SUPPORTED_BY", false},
      {with([](auto& a) { a.explicit_change_kind = "contradict"; }), "CONTRADICTED_BY", true},
      {with([](auto& a) { a.explicit_change_kind = "Contradicts"; }), "CONTRADICTED_BY", true},
      {with([](auto& a) { a.existing_polarity = "positive"; a.new_polarity = "Negative"; }), "CONTRADICTED_BY", true},
      {with([](auto& a) { a.explicit_change_kind = "supersede"; }), "SUPERSEDED_BY", false},
      {with([](auto& a) { a.explicit_change_kind = "constrain"; }), "CONSTRAINED_BY", false},
      {with([](auto& a) { a.new_goal = "Deadline"; }), "RELATED_TO", false},
      {with([](auto& a) { a.new_result = "long replies"; a.existing_evidence_count = 5; }), "SUPPORTED_BY", false},
  };
  for (const Case& c : cases) {
    const auto [type, conflicted] = _classify_claim_relation(c.args);
    EXPECT_EQ(type, c.type) << c.args.explicit_change_kind << " " << c.args.new_goal;
    EXPECT_EQ(conflicted, c.conflicted) << c.type;
  }
}

}  // namespace
