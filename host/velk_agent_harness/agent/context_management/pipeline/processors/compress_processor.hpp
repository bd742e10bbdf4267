// [INPUT]
// - pipeline base; utils.token_estimation; infra.pre_compact (the prepared recall).
// [OUTPUT]
// - CompressConfig, CompressProcessor ("compress").
// - _extract_user_goal_hint: what the user is after, for the recall before compaction.
// - DEFAULT_MAX_CONTEXT_TOKENS, effective_max_context_tokens.
// [POS]
// Host compress processor (reference stand-in). When the context nears the
// model's window it shortens old tool results, the cheapest context to give
// up, and keeps the recall block that the compaction recall processor
// prepared. The host's real compaction is richer; this one is small, honest
// and deterministic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "velk/async.hpp"
#include "velk_agent_harness/agent/context_management/infra/pre_compact.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/base.hpp"

namespace velk_agent_harness::agent::context_management::pipeline::processors {

// The window assumed when a configuration names none (or 0).
inline constexpr std::int64_t DEFAULT_MAX_CONTEXT_TOKENS = 128000;

// `max_context_tokens`, or DEFAULT_MAX_CONTEXT_TOKENS when it is none or 0.
std::int64_t effective_max_context_tokens(std::optional<std::int64_t> max_context_tokens);

// Metadata entry set to true once a compaction step has placed the prepared
// recall message, so a later step of the same call does not place it again.
inline constexpr std::string_view PRE_COMPACT_APPLIED_METADATA_KEY = "pre_compact_recall_applied";

struct CompressConfig {
  bool enabled = true;
  // The model's context window in estimated tokens; none or 0 means DEFAULT_MAX_CONTEXT_TOKENS.
  std::optional<std::int64_t> max_context_tokens = DEFAULT_MAX_CONTEXT_TOKENS;
  // Share of the window the context must exceed for compression to run.
  double trigger_ratio = 0.8;
  // The newest messages, never compressed (the start of the kept tail moves
  // back so it never begins with a tool result).
  std::size_t keep_recent_messages = 10;
  // Tool results of at most this many tokens are left as they are.
  std::int64_t min_result_tokens = 200;
};

class CompressProcessor : public BaseProcessor {
 public:
  explicit CompressProcessor(CompressConfig config = {}) : config(config) {}

  const CompressConfig config;

  std::string_view name() const noexcept override { return "compress"; }

  // True when enabled and the estimated tokens of the messages exceed
  // trigger_ratio of the window.
  velk::Awaitable<bool> should_process(ContextPtr ctx) override;

  // Gives the context a new list of copies in which every text tool result
  // before the kept tail that is larger than min_result_tokens (and not
  // already a sieve preview) becomes a one-line note, and places the prepared
  // recall message (if any, and not yet placed) right before the tail. The
  // caller's list and messages are left untouched; tokens_saved grows by
  // the estimate removed.
  velk::Awaitable<ContextPtr> process(ContextPtr ctx) override;
};

// Index where the kept tail of `messages` starts: keep_recent messages from
// the end, moved back past tool results so the tail opens with the call that
// produced them.
std::size_t kept_tail_start(const velk::llm::MessageList& messages, std::size_t keep_recent);

// Inserts the prepared recall message of `ctx` at `at` in `messages` when one
// is prepared and no step has placed it yet; gives whether it did.
bool place_prepared_recall(ProcessorContext& ctx, velk::llm::MessageList& messages, std::size_t at);

// The text of the latest human message with any text (blocks joined by
// blanks), stripped and cut to 300 characters; none when there is none.
infra::UserGoalHint _extract_user_goal_hint(const ProcessorContext& ctx);

}  // namespace velk_agent_harness::agent::context_management::pipeline::processors
