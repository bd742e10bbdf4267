// [INPUT]
// - pipeline base; utils.token_estimation; compress_processor (window defaults,
//   kept tail, placing the prepared recall); velk::llm chat models.
// [OUTPUT]
// - SummarizeConfig, SummarizeProcessor ("summarize").
// [POS]
// Host summarize processor (reference stand-in). When the context comes close
// to the model's window it has the chat model summarise the older part of the
// conversation and replaces that part by the summary, keeping the system
// messages, the newest messages and the prepared recall block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "velk/async.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/base.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/processors/compress_processor.hpp"

namespace velk_agent_harness::agent::context_management::pipeline::processors {

// Opens the message that replaces the summarised part.
inline constexpr std::string_view SUMMARY_MESSAGE_PREFIX = "[Summary of the earlier conversation]\n";

struct SummarizeConfig {
  bool enabled = true;
  // The model's context window in estimated tokens; none or 0 means DEFAULT_MAX_CONTEXT_TOKENS.
  std::optional<std::int64_t> max_context_tokens = DEFAULT_MAX_CONTEXT_TOKENS;
  // Share of the window the context must exceed for a summary to be made.
  double trigger_ratio = 0.9;
  // The newest messages, kept as they are.
  std::size_t keep_recent_messages = 10;
  // Characters of transcript shown to the model (the newest part is kept).
  std::size_t max_input_chars = 60000;
  // Seconds the model may take for the summary; a call that runs past it
  // fails like any other model failure.
  double model_timeout = 60.0;
};

class SummarizeProcessor : public BaseProcessor {
 public:
  explicit SummarizeProcessor(SummarizeConfig config = {}) : config(config) {}

  const SummarizeConfig config;

  std::string_view name() const noexcept override { return "summarize"; }

  // True when enabled, a chat model is available (summarizer_llm or llm),
  // there is something before the kept tail besides system messages, and the
  // estimated tokens exceed trigger_ratio of the window.
  velk::Awaitable<bool> should_process(ContextPtr ctx) override;

  // Summarises the messages between the leading system messages and the kept
  // tail and gives the context a new list: those system messages, one human
  // message with SUMMARY_MESSAGE_PREFIX and the summary, the prepared recall
  // message (if any, and not yet placed), then the tail. A failing model call
  // (one past config.model_timeout included) or an empty summary is logged at
  // warning level and leaves the context as it was; cancellation reaches the
  // caller.
  velk::Awaitable<ContextPtr> process(ContextPtr ctx) override;
};

}  // namespace velk_agent_harness::agent::context_management::pipeline::processors
