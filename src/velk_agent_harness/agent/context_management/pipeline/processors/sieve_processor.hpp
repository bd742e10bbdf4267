// [INPUT]
// - (none)
// [OUTPUT]
// - SieveProcessor, a class.
// [POS]
// Provides SieveProcessor.
//
// When a single tool result exceeds the threshold, the sieve (1) persists the
// complete output to a workspace file, crash-safe and in full, (2) cuts it
// and builds a preview, by structural extraction for structured content or
// by a model summary otherwise, and (3) appends the file's path to the
// preview, so the agent can read the file on demand with its file-reading
// tool. It is the second line of defence behind the shell tool's own
// immediate output eviction: it acts later and on every tool message, shell
// output already cut by that first line is too small to trigger it, and it
// is what handles large output of external tools.
//
// The files of one process() call are flushed to disk together when the
// call ends (infra.tool_output_persister's PersistBatch), before the context
// with the previews naming them is handed back.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "velk/async.hpp"
#include "velk/llm/messages.hpp"
#include "velk_agent_harness/agent/context_management/infra/schemas.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/base.hpp"

namespace velk_agent_harness::agent::context_management::pipeline::processors {

struct SieveProcessorOptions {
  // Null selects the host's shared TOOL_PROTECTION_CONFIG.
  std::shared_ptr<const infra::ToolProtectionConfig> protection_config;
  // Null selects the host's shared DEFAULT_CONTEXT_CONFIG.
  std::shared_ptr<const infra::ContextConfig> context_config;
  // The folder the full outputs are persisted under; nothing selects the
  // host's workspace folder (infra::get_workspace_dir()) at each eviction.
  std::optional<std::filesystem::path> workspace_dir;
};

// Moves oversized tool output out of the context:
// - the full output is persisted to disk by an atomic, crash-safe write;
// - its description is extracted by code for structured data and written by
//   a model otherwise;
// - the message content is replaced by a cut preview and a file-path reference.
// Some critical tools are protected: their output is never filtered.
//
// The text of a tool result is its content when that is one text, the
// content's text form (content_to_text, as the expired-cache trim archives
// it) when it is a list of text blocks only, and the empty text otherwise;
// every test, token count and saved file uses it. Tokens are counted by the
// context's estimator (token_estimator_of). A result whose list holds any
// other block (an image) is never replaced (no copy of that block would
// survive), nor is one that already carries "LARGE OUTPUT TRUNCATED".
class SieveProcessor : public BaseProcessor {
 public:
  explicit SieveProcessor(SieveProcessorOptions options = {});

  // The configurations in force, shared and never copied.
  const std::shared_ptr<const infra::ToolProtectionConfig> protection_config;
  const std::shared_ptr<const infra::ContextConfig> context_config;
  // As given: nothing means the host's workspace folder at each eviction.
  const std::optional<std::filesystem::path> workspace_dir;

  // Always "filter".
  std::string_view name() const noexcept override { return "filter"; }

  // True as soon as one tool result, in list order, passes should_filter
  // with tool_result_evict_threshold; otherwise whether the token counts of
  // the trailing run of tool results add up to more than
  // turn_aggregate_evict_threshold. Protection is not consulted here. Errors
  // of the filter strategy and the token counter reach the caller.
  velk::Awaitable<bool> should_process(ContextPtr ctx) override;

  // The trailing run of ToolMessage entries of `messages`, in list order
  // (the same objects); empty when the last message is not a tool result.
  static velk::llm::MessageList _get_latest_turn_tool_messages(const velk::llm::MessageList& messages);

  // Does nothing but log while the prompt cache must be preserved. Otherwise
  // replaces, on the message objects themselves:
  // 1. every unprotected tool result with a text that passes should_filter;
  // 2. then, while the trailing run of unprotected results adds up to more
  //    than turn_aggregate_evict_threshold, its largest results first; the
  //    running total loses a replaced result's count and gains its
  //    preview's, so it only ever goes down.
  // A result is replaced only when its preview is the smaller: the preview,
  // formatted with the path of the file it will name and counted by the
  // estimator, has fewer tokens than the result (a text short enough for the
  // preview to show it whole never has). Only then is the text persisted to
  // that path and the content (a list of blocks included) set to the
  // preview; a result left whole leaves no file. The tokens saved (each
  // replaced result's count minus its preview's) go to tokens_saved, held at
  // INT64_MAX; protected tools met are noted in operations as
  // "protected_tools:" and their names. A tool_outputs folder that is a link
  // is never written through: the result stays whole and a warning is
  // logged. Other errors of the
  // persister, the strategy and the token counter are not caught: replaced
  // messages stay replaced, and tokens_saved and operations are left as they
  // were.
  velk::Awaitable<ContextPtr> process(ContextPtr ctx) override;
};

}  // namespace velk_agent_harness::agent::context_management::pipeline::processors
