// [INPUT]
// - velk::py text helpers.
// [OUTPUT]
// - _normalize_change_kind: a change kind as a model wrote it, to one of five values.
// - ClaimRelationArgs and _classify_claim_relation: how new evidence relates to a claim.
// [POS]
// Host claim maintenance (reference implementation). The cognitive deriver
// stores the normalised change kind on evidence and claim nodes and links a
// claim to new evidence with the relationship type chosen here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace velk_agent_harness::toolkits::memory::_internal {

// Relationship types from a claim to its evidence.
inline constexpr std::string_view SUPPORTED_BY = "SUPPORTED_BY";
inline constexpr std::string_view CONTRADICTED_BY = "CONTRADICTED_BY";
inline constexpr std::string_view SUPERSEDED_BY = "SUPERSEDED_BY";
inline constexpr std::string_view CONSTRAINED_BY = "CONSTRAINED_BY";
inline constexpr std::string_view RELATED_TO = "RELATED_TO";

// One of "support", "contradict", "supersede", "constrain" or "none". The
// text is trimmed and lower-cased; the five values and their usual variants
// ("supports", "contradicts", "conflict", "replace", "override", "refine",
// "restrict", ...) map to their value; anything else, the empty text
// included, is "none".
std::string _normalize_change_kind(std::string_view change_kind);

struct ClaimRelationArgs {
  std::string existing_goal;
  std::string existing_result;
  std::string existing_key_details;
  std::string existing_polarity;
  std::string new_goal;
  std::string new_result;
  std::string new_key_details;
  std::string new_polarity;
  std::int64_t existing_evidence_count = 0;
  std::string explicit_change_kind;
};

// (relationship type, conflicted), by the first rule that applies:
//   1. change kind "contradict": CONTRADICTED_BY, conflicted;
//   2. polarities "positive" and "negative" facing each other (either way):
//      CONTRADICTED_BY, conflicted;
//   3. change kind "supersede": SUPERSEDED_BY (the new evidence replaces the
//      claim's result; not a conflict);
//   4. change kind "constrain": CONSTRAINED_BY;
//   5. goals that differ (trimmed, case folded): RELATED_TO;
//   6. otherwise: SUPPORTED_BY.
// Rules 3 to 6 are never conflicted. Polarities and goals compare trimmed
// and lower-cased; the evidence count and key details do not change the
// answer.
std::pair<std::string, bool> _classify_claim_relation(const ClaimRelationArgs& args);

}  // namespace velk_agent_harness::toolkits::memory::_internal
