// [INPUT]
// - velk::llm messages; host token estimates (utils.token_estimation).
// [OUTPUT]
// - validate_breakpoints: the reference check of cache breakpoint candidates.
// - load_breakpoint_validator / set_breakpoint_validator /
//   reset_breakpoint_validator: the replaceable validator that the explicit
//   cache processor looks up each time it needs one.
// [POS]
// Host breakpoint validator of the processors package (reference stand-in):
// enforces the providers' limits on prompt-cache breakpoints.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "velk/errors.hpp"
#include "velk/llm/messages.hpp"
#include "velk_agent_harness/utils/token_estimation.hpp"

namespace velk_agent_harness::agent::context_management::pipeline::processors {

// Fewest tokens a prompt prefix must have for the provider to cache it.
inline constexpr std::int64_t MIN_CACHEABLE_PREFIX_TOKENS = 1024;

// Checks breakpoint candidates (message indexes, in any order, possibly
// repeated, negative or past the end) against `messages` and gives the
// indexes to mark, ascending:
// - indexes outside the list, negative ones included, are ignored, and each
//   index counts once;
// - going up the list, a candidate is kept when the prefix it closes (the
//   messages up to and including it) reaches MIN_CACHEABLE_PREFIX_TOKENS
//   estimated tokens, or else when it lies at least `min_message_gap`
//   messages after the previous kept one (the start of the list, index -1,
//   before any), so dense runs of short messages still get breakpoints;
// - at most `max_breakpoints` remain (none when it is 0 or less): the ones
//   nearest the end, since the newest prefix is the one the next turn extends.
// Estimates with the process-wide token estimator.
std::vector<std::int64_t> validate_breakpoints(const std::vector<std::int64_t>& candidates,
                                               const velk::llm::MessageList& messages, int min_message_gap,
                                               int max_breakpoints);

// validate_breakpoints with the prefixes estimated by `estimator`.
std::vector<std::int64_t> validate_breakpoints_with(const utils::token_estimation::TokenEstimator& estimator,
                                                    const std::vector<std::int64_t>& candidates,
                                                    const velk::llm::MessageList& messages, int min_message_gap,
                                                    int max_breakpoints);

using BreakpointValidator = std::function<std::vector<std::int64_t>(
    const std::vector<std::int64_t>& candidates, const velk::llm::MessageList& messages, int min_message_gap,
    int max_breakpoints)>;

// The validator cannot be looked up (it was unset).
class BreakpointValidatorUnavailable : public velk::Error {
 public:
  using velk::Error::Error;
  std::string_view type_name() const noexcept override { return "ImportError"; }
};

// The validator in force: validate_breakpoints unless replaced. Throws
// BreakpointValidatorUnavailable when it was unset.
BreakpointValidator load_breakpoint_validator();

// The same lookup for a caller that estimates with `estimator` (null: the
// process-wide one): while the reference validator is in force it comes back
// estimating with that estimator too; a replacement comes back as installed.
BreakpointValidator load_breakpoint_validator(
    std::shared_ptr<const utils::token_estimation::TokenEstimator> estimator);

// Replaces the validator for the whole process; an empty function unsets it,
// so that the next lookup fails. Meant for the host's wiring and for tests.
// The lookups and the replacement are safe to call from any thread; a
// validator already looked up stays usable.
void set_breakpoint_validator(BreakpointValidator validator);

// Puts validate_breakpoints back in force.
void reset_breakpoint_validator();

}  // namespace velk_agent_harness::agent::context_management::pipeline::processors
