// [INPUT]
// - CompressProcessor, SessionNotesProcessor, SummarizeProcessor (host).
// [OUTPUT]
// - CompactionRecallProcessor, a class.
// [POS]
// A pipeline processor that preserves durable memory constraints before
// context compaction.
//
// Just before one of the host's compaction steps rewrites the message list,
// the processor asks the host's recall callback, once per model call, for a
// semantic-memory recall block: a protected HumanMessage that the compaction
// step keeps. It leaves the block in the context's metadata, under
// PRE_COMPACT_MESSAGE_METADATA_KEY (the message) and
// PRE_COMPACT_INJECTION_METADATA_KEY (the whole injection), and never touches
// the messages or any other field of the context.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velk/async.hpp"
#include "velk_agent_harness/agent/context_management/infra/pre_compact.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/base.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/processors/compress_processor.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/processors/session_notes_processor.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/processors/summarize_processor.hpp"

namespace velk_agent_harness::agent::context_management::pipeline::processors {

struct CompactionRecallProcessorOptions {
  // Required: asked first whether it is about to act; its config's
  // max_context_tokens is the denominator of the token pressure.
  std::shared_ptr<CompressProcessor> compress_processor;
  // Required: asked last.
  std::shared_ptr<SummarizeProcessor> summarize_processor;
  // Optional: asked between the two when present.
  std::shared_ptr<SessionNotesProcessor> session_notes_processor;
  // Optional: without it the processor does nothing at all.
  infra::ContextPreCompactCallback on_pre_compact;
};

class CompactionRecallProcessor : public BaseProcessor {
 public:
  // Throws velk::ValueError when the compress or summarize processor is null.
  explicit CompactionRecallProcessor(CompactionRecallProcessorOptions options);

  // Always "pre_compact".
  std::string_view name() const noexcept override { return "pre_compact"; }

  // False without a callback, or when a recall was already prepared for this
  // context (any value but null under PRE_COMPACT_MESSAGE_METADATA_KEY).
  // Otherwise resolves the tier; with one, stores it under "pre_compact_tier"
  // and answers true. Errors of the host processors reach the caller.
  velk::Awaitable<bool> should_process(ContextPtr ctx) override;

  // Awaits the callback with the tier ("pre_compact_tier" when it is a text,
  // else "compress"), the token pressure (tokens estimated by the context's
  // estimator, see token_estimator_of, over the compress
  // processor's window, at most 1.0; 0.0 for a window below 1) and the
  // user's goal hint. A failing callback is logged at warning level and
  // leaves the context as it was; cancellation reaches the caller. A recall
  // is stored in the metadata and logged at info level. An injection without
  // a message throws velk::ValueError before anything is stored.
  velk::Awaitable<ContextPtr> process(ContextPtr ctx) override;

  // The compaction step about to run: "debt_pending" when the metadata entry
  // "compaction_debt_pending" is the boolean true, else the first of
  // "compress", "session_notes" (when that processor is present) and
  // "summarize" whose processor's should_process answers true, asked one
  // after another; none when no rule holds.
  velk::Awaitable<std::optional<std::string>> _resolve_compaction_tier(ContextPtr ctx);

 private:
  const std::shared_ptr<CompressProcessor> _compress_processor;
  const std::shared_ptr<SummarizeProcessor> _summarize_processor;
  const std::shared_ptr<SessionNotesProcessor> _session_notes_processor;
  const infra::ContextPreCompactCallback _on_pre_compact;
};

}  // namespace velk_agent_harness::agent::context_management::pipeline::processors
