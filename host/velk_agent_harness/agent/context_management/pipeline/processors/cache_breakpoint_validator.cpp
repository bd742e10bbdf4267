/*
 * Cuts a list of proposed cache breakpoints down to those worth marking, and holds the function
 * that does so in one process-wide, replaceable slot. Set and reset swap the slot under its mutex;
 * a lookup copies the function out under the same mutex, and the caller runs that copy without the
 * lock. A validator already looked up is therefore unaffected by a later swap.
 */
#include "velk_agent_harness/agent/context_management/pipeline/processors/cache_breakpoint_validator.hpp"

#include <algorithm>
#include <mutex>

#include "velk_agent_harness/utils/token_estimation.hpp"

namespace velk_agent_harness::agent::context_management::pipeline::processors {

namespace {

// `validator` and `reference` change together under `mutex`, so a lookup never pairs a replacement
// with the reference flag.
struct Hook {
  std::mutex mutex;
  BreakpointValidator validator = validate_breakpoints;
  bool reference = true;  // `validator` is validate_breakpoints, not a replacement
};

Hook& hook() {
  static Hook h;
  return h;
}

// The validator in force; the caller holds the hook's mutex.
BreakpointValidator installed_validator(const Hook& h) {
  if (!h.validator) {
    throw BreakpointValidatorUnavailable("cannot import name 'validate_breakpoints' from 'cache_breakpoint_validator'");
  }
  return h.validator;
}

}  // namespace

std::vector<std::int64_t> validate_breakpoints(const std::vector<std::int64_t>& candidates,
                                               const velk::llm::MessageList& messages, int min_message_gap,
                                               int max_breakpoints) {
  const auto estimator = utils::token_estimation::get_token_estimator();
  return validate_breakpoints_with(*estimator, candidates, messages, min_message_gap, max_breakpoints);
}

std::vector<std::int64_t> validate_breakpoints_with(const utils::token_estimation::TokenEstimator& estimator,
                                                    const std::vector<std::int64_t>& candidates,
                                                    const velk::llm::MessageList& messages, int min_message_gap,
                                                    int max_breakpoints) {
  const auto count = static_cast<std::int64_t>(messages.size());
  std::vector<std::int64_t> wanted;
  wanted.reserve(candidates.size());
  // With 6 messages, candidates 5, -1, 2, 5, 9 leave 2 and 5 once sorted and made unique;
  // std::unique drops only adjacent repeats, so the sort must come first.
  for (std::int64_t idx : candidates)
    if (idx >= 0 && idx < count) wanted.push_back(idx);
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());

  std::vector<std::int64_t> kept;
  std::int64_t prefix_tokens = 0;
  std::int64_t next_message = 0;  // messages [0, next_message) are in prefix_tokens
  // Index -1 stands for the start of the list: with a gap of 4 and short messages, the first index
  // that can be kept is 3.
  std::int64_t previous = -1;
  for (std::int64_t idx : wanted) {
    // Prefixes only grow: once one is long enough, every later one is too.
    for (; next_message <= idx && prefix_tokens < MIN_CACHEABLE_PREFIX_TOKENS; ++next_message) {
      const auto& m = messages[static_cast<std::size_t>(next_message)];
      // A null message adds no tokens but still counts as a position for the gap.
      if (m) prefix_tokens += estimator.message_tokens(*m);
    }
    // With short messages and a gap of 3, candidates 1, 2, 4, 5 keep 2 (2 - -1 = 3) and 5 (5 - 2 =
    // 3); distance is measured from the last kept index, not the last candidate.
    if (prefix_tokens >= MIN_CACHEABLE_PREFIX_TOKENS || idx - previous >= min_message_gap) {
      kept.push_back(idx);
      previous = idx;
    }
  }
  // A negative limit cast straight to size_t would become huge and keep everything, so it is
  // clamped to 0 first.
  const std::size_t limit = max_breakpoints > 0 ? static_cast<std::size_t>(max_breakpoints) : 0;
  if (kept.size() > limit) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(limit));
  return kept;
}

BreakpointValidator load_breakpoint_validator() {
  std::lock_guard lock(hook().mutex);
  return installed_validator(hook());
}

BreakpointValidator load_breakpoint_validator(
    std::shared_ptr<const utils::token_estimation::TokenEstimator> estimator) {
  {
    std::lock_guard lock(hook().mutex);
    // An unset validator also has `reference` false, so it takes this path and throws even when an
    // estimator is given.
    if (!estimator || !hook().reference) return installed_validator(hook());
  }
  // The closure shares ownership of the estimator, so it stays usable after the caller lets go of
  // its own pointer.
  return [estimator = std::move(estimator)](const std::vector<std::int64_t>& candidates,
                                            const velk::llm::MessageList& messages, int min_message_gap,
                                            int max_breakpoints) {
    return validate_breakpoints_with(*estimator, candidates, messages, min_message_gap, max_breakpoints);
  };
}

void set_breakpoint_validator(BreakpointValidator validator) {
  std::lock_guard lock(hook().mutex);
  hook().validator.swap(validator);  // the previous one is released after the lock
  // Cleared whatever function is passed, so even validate_breakpoints installed here is returned
  // as is, without the caller's estimator.
  hook().reference = false;
}

void reset_breakpoint_validator() {
  // Declared before the lock because locals are destroyed in reverse order; a destructor in the
  // old validator that came back to this non-recursive mutex would otherwise deadlock.
  BreakpointValidator previous = validate_breakpoints;  // swapped out, released after the lock
  std::lock_guard lock(hook().mutex);
  hook().validator.swap(previous);
  hook().reference = true;
}

}  // namespace velk_agent_harness::agent::context_management::pipeline::processors
