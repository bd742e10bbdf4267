// Host binding: a host module that includes src (velk_host_bindings; the list
// is VELK_HOST_BINDINGS_SOURCES in CMakeLists.txt).
// [INPUT]
// - core.types (src): SkillRecord, EvolutionProposal, EvolutionType.
// - pipeline.patch: unified_diff.
// [OUTPUT]
// - ProposalBuilder: an EvolutionProposal from a skill and a candidate.
// [POS]
// Host proposal builder (reference stand-in): puts a candidate content next to
// the skill's current one, with the unified diff between them, for review.
// It decides nothing and stores nothing. A host binding: it builds this
// system's records.
#pragma once

#include <string>
#include <string_view>

#include "velk_agent_harness/agent/skills/evolution/core/types.hpp"

namespace velk_agent_harness::agent::skills::evolution::core {

class ProposalBuilder {
 public:
  // A proposal to change `skill` into `candidate`: the skill's id, agent scope
  // and environment, its content as the original, the diff between the two,
  // `score` and `reasoning`.
  EvolutionProposal build(const SkillRecord& skill, EvolutionType evolution_type, const std::string& candidate,
                          const std::string& reasoning, double score = 0.0) const;

  // Unified line diff from `original` to `proposed` (three lines of context);
  // "" when they are equal.
  static std::string diff(std::string_view original, std::string_view proposed);
};

}  // namespace velk_agent_harness::agent::skills::evolution::core
