// Adds provider cache-control markers for Anthropic and Qwen-compatible
// models. Runs after context reduction so that breakpoints match the final
// message list, and selects the marker lifetime by endpoint.
//
// [INPUT]
// - BaseMessage (velk::llm messages).
// - PendingExplicitCacheSnapshot (infra.cache_metrics_collector): a
//   request-scoped explicit-cache metrics snapshot.
// - estimate_messages_tokens (utils.token_estimation), or the context's own
//   estimator (token_estimator_of).
// - BaseProcessor, ProcessorContext (pipeline base).
// [OUTPUT]
// - ExplicitCacheProcessor: injects provider cache-control markers and records
//   expected cacheable-token snapshots.
// [POS]
// Provider explicit-cache marker processor: computes stable cache breakpoints
// for providers that require explicit cache-control metadata.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "velk/async.hpp"
#include "velk/json.hpp"
#include "velk/llm/messages.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/base.hpp"

namespace velk_agent_harness::agent::context_management::pipeline::processors {

// Fewest tokens a cacheable prompt prefix must have.
inline constexpr std::int64_t ANTHROPIC_MIN_CACHEABLE_TOKENS = 1024;

namespace detail {

// Hosts (lower case) whose endpoints honour the one-hour marker lifetime: the
// model family's direct API, then the cloud AI platform's API that also serves
// it. A base URL's host qualifies when it contains one of them, so regional
// hosts such as "us-east5-aiplatform.googleapis.com" count.
inline constexpr std::array<std::string_view, 2> LONG_TTL_ENDPOINT_HOSTS = {"api.anthropic.com",
                                                                           "aiplatform.googleapis.com"};

}  // namespace detail

class ExplicitCacheProcessor : public BaseProcessor {
 public:
  struct Options {
    // Content blocks counted since the last breakpoint at which an
    // intermediate breakpoint is placed (1..19: the provider looks back at
    // most 20 blocks from a marker).
    int safe_block_interval = 15;
    // Smallest distance, in messages, between two breakpoints (1..10).
    int min_message_gap = 6;
    // Largest number of breakpoints in one request (1..4).
    int max_breakpoints = 4;
  };

  // Throws velk::ValueError naming the first setting out of range.
  explicit ExplicitCacheProcessor(int safe_block_interval = 15, int min_message_gap = 6, int max_breakpoints = 4);
  explicit ExplicitCacheProcessor(const Options& options);

  // Always "explicit_cache".
  std::string_view name() const noexcept override { return "explicit_cache"; }

  // True when the metadata "model_name" (text; anything else reads as "")
  // names a model family that needs explicit markers.
  velk::Awaitable<bool> should_process(ContextPtr context) override;

  // The marking pass. Chooses the breakpoints; when at least one of them can
  // be marked, replaces the context's message list by deep copies in which
  // the breakpoint messages carry additional_kwargs["cache_control"], logs a
  // summary and hands the cache-metrics collector a snapshot. The caller's
  // former list and messages are never changed. Does not repeat the model
  // gate; never suspends; gives back the same context.
  velk::Awaitable<ContextPtr> process(ContextPtr context) override;

  // False for "", else whether the lower-cased name begins with "anthropic/",
  // "claude-", "qwen", "dashscope/" or "openai/qwen".
  bool _needs_explicit_caching(std::string_view model_name) const;

  // The breakpoints of the context's message list, ascending. [] for an empty
  // list; [last] in a resumed run; [0] for a single message. Otherwise the
  // system message, intermediate breakpoints every safe_block_interval content
  // blocks, the compression boundary and the last message, as checked by the
  // host's breakpoint validator; any error there gives [last] with an error
  // log. Indexes are as the validator gives them (they may lie outside the
  // list); process() marks only those inside it.
  std::vector<std::int64_t> _calculate_breakpoints(const ProcessorContext& context) const;

  // Index of the first message of type "system", or -1.
  static std::int64_t _find_system_message_index(const velk::llm::MessageList& messages);

  // Provider content blocks of one message: 1 + its tool calls for type "ai",
  // 1 for every other type.
  static std::int64_t _estimate_content_blocks(const velk::llm::BaseMessage& msg);

  // The nearest message of type "ai": first forward from target_pos (up to 3
  // further, never past the end), then backward down to min_pos + 1; -1 when
  // there is none.
  static std::int64_t _find_nearest_assistant(const velk::llm::MessageList& messages, std::int64_t target_pos,
                                              std::int64_t min_pos = -1);

  // Estimated tokens of the messages up to and including the last (highest)
  // breakpoint; the whole list when it lies past the end; 0 for no
  // breakpoints, no messages or a negative last breakpoint. Counted by
  // `estimator`, or by the process-wide estimator when it is null.
  std::int64_t _calculate_expected_cacheable_tokens(
      const velk::llm::MessageList& messages, const std::vector<std::int64_t>& breakpoints,
      const utils::token_estimation::TokenEstimator* estimator = nullptr) const;

  // A new marker map from the metadata: {"type": "ephemeral", "ttl": "1h"} or
  // {"type": "ephemeral"}. The first rule that applies decides:
  // "cache_retention" "long" -> 1h; "none" -> default; an eligible
  // "base_url" -> 1h; any other non-empty "base_url" -> default; a
  // "model_name" beginning "anthropic/" (any case) -> 1h; else default.
  velk::Json _resolve_cache_control_value(const ProcessorContext& context) const;

  // Whether `base_url` parses as an absolute URL whose host, lower-cased,
  // contains one of detail::LONG_TTL_ENDPOINT_HOSTS. A host name that appears only
  // in the userinfo, path, query or fragment does not count, nor does a text
  // that is not a URL with a host.
  static bool _is_long_ttl_eligible_endpoint(std::string_view base_url);

  // `messages` itself when `breakpoints` is empty. Otherwise a new list in
  // which the messages at the breakpoint indexes inside the list are deep
  // copies carrying the marker map under additional_kwargs["cache_control"]
  // (other indexes, negative ones included, are skipped); every other entry
  // is the caller's own message, unchanged.
  std::shared_ptr<velk::llm::MessageList> _inject_cache_control(const std::shared_ptr<velk::llm::MessageList>& messages,
                                                                const std::vector<std::int64_t>& breakpoints,
                                                                const ProcessorContext& context) const;

  const int safe_block_interval;
  const int min_message_gap;
  const int max_breakpoints;
};

}  // namespace velk_agent_harness::agent::context_management::pipeline::processors
