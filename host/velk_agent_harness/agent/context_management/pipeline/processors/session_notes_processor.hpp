// [INPUT]
// - pipeline base; utils.token_estimation; compress_processor (window defaults).
// [OUTPUT]
// - SessionNotesConfig, SessionNotesProcessor ("session_notes").
// - SESSION_NOTES_METADATA_KEY.
// [POS]
// Host session-notes processor (reference stand-in). Once the context grows
// past its share of the window, it writes notes of what the user asked for
// into the context's metadata, so they outlive a later compaction. It never
// changes the messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "velk/async.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/base.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/processors/compress_processor.hpp"

namespace velk_agent_harness::agent::context_management::pipeline::processors {

// Metadata entry holding the notes: a list of texts, oldest first.
inline constexpr std::string_view SESSION_NOTES_METADATA_KEY = "session_notes";

struct SessionNotesConfig {
  bool enabled = true;
  // The model's context window in estimated tokens; none or 0 means DEFAULT_MAX_CONTEXT_TOKENS.
  std::optional<std::int64_t> max_context_tokens = DEFAULT_MAX_CONTEXT_TOKENS;
  // Share of the window the context must exceed for notes to be written.
  double trigger_ratio = 0.6;
  // The newest requests kept, and the characters kept of each.
  std::size_t max_notes = 20;
  std::size_t max_note_chars = 200;
};

class SessionNotesProcessor : public BaseProcessor {
 public:
  explicit SessionNotesProcessor(SessionNotesConfig config = {}) : config(config) {}

  const SessionNotesConfig config;

  std::string_view name() const noexcept override { return "session_notes"; }

  // True when enabled, no notes were written for this context yet (the entry
  // absent or null) and the estimated tokens exceed trigger_ratio of the window.
  velk::Awaitable<bool> should_process(ContextPtr ctx) override;

  // Stores under SESSION_NOTES_METADATA_KEY the text of each human message
  // (stripped, cut to max_note_chars, empty ones left out), the newest
  // max_notes of them, oldest first.
  velk::Awaitable<ContextPtr> process(ContextPtr ctx) override;
};

}  // namespace velk_agent_harness::agent::context_management::pipeline::processors
