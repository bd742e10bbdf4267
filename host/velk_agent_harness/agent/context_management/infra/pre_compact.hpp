// [INPUT]
// - velk::llm messages.
// [OUTPUT]
// - ContextPreCompactCallback: the host's memory-recall callback, asked once
//   before a compaction step rewrites the messages.
// - PreCompactRequest, PreCompactInjection: what it is asked with and what it gives.
// - PRE_COMPACT_MESSAGE_METADATA_KEY, PRE_COMPACT_INJECTION_METADATA_KEY: where
//   a prepared recall is left in a processor context's metadata.
// [POS]
// Host context schemas for the recall before compaction (reference
// declarations). The compaction recall processor calls the callback; the
// compaction processors pick the prepared message up from the metadata.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/async.hpp"
#include "velk/llm/messages.hpp"

namespace velk_agent_harness::agent::context_management::infra {

// Metadata entry holding the prepared recall message (a host object); any
// value other than null there means a recall was already prepared.
inline constexpr std::string_view PRE_COMPACT_MESSAGE_METADATA_KEY = "pre_compact_recall_message";
// Metadata entry holding the whole PreCompactInjection (a host object).
inline constexpr std::string_view PRE_COMPACT_INJECTION_METADATA_KEY = "pre_compact_recall_injection";

// What the user is trying to achieve, as far as the context tells; opaque to
// the recall processor, which passes it on unchanged.
using UserGoalHint = std::optional<std::string>;

struct PreCompactRequest {
  // The context's message list itself, not a copy.
  std::shared_ptr<velk::llm::MessageList> messages;
  std::string chat_id;
  std::string user_id;
  // "debt_pending", "compress", "session_notes" or "summarize".
  std::string compaction_tier;
  // Estimated tokens over the context limit, from 0.0 to 1.0.
  double token_pressure_ratio = 0.0;
  UserGoalHint user_goal_hint;
};

// A recall block prepared for the compaction step.
struct PreCompactInjection {
  // The protected recall message (a HumanMessage) the compaction step keeps.
  // Must be set.
  std::shared_ptr<velk::llm::BaseMessage> message;
  std::string compaction_tier;
  std::vector<std::string> recalled_ids;
  std::int64_t token_estimate = 0;
  // The query the recall was made with.
  std::string query;
};

// Gives a recall block, or null when there is nothing to recall. May throw.
using ContextPreCompactCallback =
    std::function<velk::Awaitable<std::shared_ptr<PreCompactInjection>>(PreCompactRequest request)>;

}  // namespace velk_agent_harness::agent::context_management::infra
