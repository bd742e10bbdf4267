// Host binding: a host module that includes src (velk_host_bindings; the list
// is VELK_HOST_BINDINGS_SOURCES in CMakeLists.txt).
// [INPUT]
// - core.types (src): EvolutionProposal.
// [OUTPUT]
// - ConfirmationResult: which proposals were approved and which rejected.
// - BatchEvolutionConfirmer: asks a caller's decision for each proposal.
// [POS]
// Host batch confirmation of evolution proposals (reference stand-in): a
// person (or a policy) approves or rejects each proposal before anything is
// applied. A host binding: it reads this system's records.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "velk/async.hpp"
#include "velk_agent_harness/agent/skills/evolution/core/types.hpp"

namespace velk_agent_harness::agent::skills::evolution::infra {

struct ConfirmationResult {
  std::vector<std::string> approved{};  // skill ids, in proposal order
  std::vector<std::string> rejected{};

  bool operator==(const ConfirmationResult&) const = default;
};

class BatchEvolutionConfirmer {
 public:
  // True approves the proposal.
  using Decision = std::function<velk::Awaitable<bool>(const core::EvolutionProposal&)>;

  // velk::ValueError for an empty decision.
  explicit BatchEvolutionConfirmer(Decision decide);

  // Asks for each proposal in turn, one question at a time. An error of the
  // decision reaches the caller: nothing counts as approved that was not
  // answered yes.
  velk::Awaitable<ConfirmationResult> confirm(std::vector<core::EvolutionProposal> proposals) const;

 private:
  Decision decide_;
};

}  // namespace velk_agent_harness::agent::skills::evolution::infra
