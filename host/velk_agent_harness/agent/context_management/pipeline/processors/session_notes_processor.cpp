/*
 * Records recent human requests as a JSON list in the context's metadata, once the context is
 * large enough. The stored entry doubles as the "already done" mark that the check looks for, so
 * later runs skip the work.
 */
#include "velk_agent_harness/agent/context_management/pipeline/processors/session_notes_processor.hpp"

#include <deque>

#include "velk/py.hpp"
#include "velk_agent_harness/utils/token_estimation.hpp"

namespace velk_agent_harness::agent::context_management::pipeline::processors {

velk::Awaitable<bool> SessionNotesProcessor::should_process(ContextPtr ctx) {
  if (!config.enabled) co_return false;
  if (ctx->metadata.holds_object(SESSION_NOTES_METADATA_KEY)) co_return false;
  // An empty list counts as written too, so a context without human text is not scanned again.
  if (const Json* notes = ctx->metadata.find(SESSION_NOTES_METADATA_KEY); notes && !notes->is_null()) co_return false;
  const auto total = token_estimator_of(*ctx)->messages_tokens(*ctx->messages);
  // By default this passes above 0.6 * 128000 = 76800 tokens, below the compress processor's
  // default threshold.
  co_return static_cast<double>(total) >
      config.trigger_ratio * static_cast<double>(effective_max_context_tokens(config.max_context_tokens));
}

velk::Awaitable<ContextPtr> SessionNotesProcessor::process(ContextPtr ctx) {
  std::deque<std::string> notes;
  for (const auto& m : *ctx->messages) {
    if (!velk::llm::isinstance<velk::llm::HumanMessage>(m)) continue;
    std::string text = velk::py::strip(m->text());
    if (text.empty()) continue;
    notes.push_back(velk::py::slice(text, 0, static_cast<std::int64_t>(config.max_note_chars)));
    // Dropping the front keeps the newest: with a limit of 2, requests A, B, C leave B, C. A limit
    // of 0 leaves none.
    if (notes.size() > config.max_notes) notes.pop_front();
  }
  Json list = Json::array();
  for (auto& n : notes) list.push_back(std::move(n));
  ctx->metadata.set(SESSION_NOTES_METADATA_KEY, std::move(list));
  co_return ctx;
}

}  // namespace velk_agent_harness::agent::context_management::pipeline::processors
