/*
 * Fills a proposal from a skill record and a candidate text, keeping both contents and the unified
 * diff between them. It only assembles values and changes neither the skill nor a store.
 */
#include "velk_agent_harness/agent/skills/evolution/core/proposal_builder.hpp"

#include "velk_agent_harness/agent/skills/evolution/pipeline/patch.hpp"

namespace velk_agent_harness::agent::skills::evolution::core {

EvolutionProposal ProposalBuilder::build(const SkillRecord& skill, EvolutionType evolution_type,
                                         const std::string& candidate, const std::string& reasoning,
                                         double score) const {
  EvolutionProposal proposal{
      .skill_id = skill.skill_id,
      .evolution_type = evolution_type,
      .original_content = skill.content,
      .proposed_content = candidate,
      .diff = diff(skill.content, candidate),
      .score = score,
      .reasoning = reasoning,
      .environment = skill.environment,
  };
  // The agent id comes from the "scope_agent_id" tag, and only when that tag is a string. With no
  // environment, tags that are not an object, or a value of another type, agent_id is not set
  // here.
  if (skill.environment && skill.environment->custom_tags.is_object()) {
    const auto scope = skill.environment->custom_tags.find("scope_agent_id");
    if (scope != skill.environment->custom_tags.end() && scope->is_string()) {
      proposal.agent_id = scope->get<std::string>();
    }
  }
  return proposal;
}

std::string ProposalBuilder::diff(std::string_view original, std::string_view proposed) {
  return pipeline::unified_diff(original, proposed);
}

}  // namespace velk_agent_harness::agent::skills::evolution::core
