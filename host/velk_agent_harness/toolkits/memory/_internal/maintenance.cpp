/*
 * Decides how a new claim bears on an existing one from a stated kind of change, two polarities
 * and two goals. The wording of the change is first reduced to four kinds or "none"; then the
 * tests run in a fixed order and the first that fits wins. The returned flag is true just for
 * contradictions.
 */
#include "velk_agent_harness/toolkits/memory/_internal/maintenance.hpp"

#include <array>

#include "velk/py.hpp"

namespace velk_agent_harness::toolkits::memory::_internal {

namespace {

std::string folded(std::string_view text) { return velk::py::lower(velk::py::strip(text)); }

// Variants must be lower case without outer blanks, because they are compared with folded input.
constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kChangeKinds{{
    {"support", "support"},       {"supports", "support"},        {"supported", "support"},
    {"reinforce", "support"},     {"confirm", "support"},         {"contradict", "contradict"},
    {"contradicts", "contradict"}, {"contradicted", "contradict"}, {"conflict", "contradict"},
    {"oppose", "contradict"},     {"supersede", "supersede"},     {"supersedes", "supersede"},
    {"superseded", "supersede"},  {"replace", "supersede"},       {"override", "supersede"},
    {"constrain", "constrain"},   {"constrains", "constrain"},    {"refine", "constrain"},
    {"restrict", "constrain"},    {"narrow", "constrain"},
}};

}  // namespace

std::string _normalize_change_kind(std::string_view change_kind) {
  const std::string kind = folded(change_kind);
  for (const auto& [variant, value] : kChangeKinds) {
    // Whole words only: " Override " gives "supersede", an unlisted word "none".
    if (kind == variant) return std::string(value);
  }
  return "none";
}

std::pair<std::string, bool> _classify_claim_relation(const ClaimRelationArgs& args) {
  const std::string kind = _normalize_change_kind(args.explicit_change_kind);
  if (kind == "contradict") return {std::string(CONTRADICTED_BY), true};
  const std::string old_polarity = folded(args.existing_polarity);
  const std::string new_polarity = folded(args.new_polarity);
  // Opposite polarities outrank a stated "supersede" or "constrain"; any other polarity text
  // decides nothing.
  if ((old_polarity == "positive" && new_polarity == "negative") ||
      (old_polarity == "negative" && new_polarity == "positive")) {
    return {std::string(CONTRADICTED_BY), true};
  }
  if (kind == "supersede") return {std::string(SUPERSEDED_BY), false};
  if (kind == "constrain") return {std::string(CONSTRAINED_BY), false};
  // Both "support" and "none" get here, so a stated support with differing goals is only related.
  // Two empty goals count as equal.
  if (folded(args.existing_goal) != folded(args.new_goal)) return {std::string(RELATED_TO), false};
  return {std::string(SUPPORTED_BY), false};
}

}  // namespace velk_agent_harness::toolkits::memory::_internal
