#include "velk_agent_harness/agent/context_management/pipeline/processors/sieve_processor.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velk/fs.hpp"
#include "velk/py.hpp"
#include "velk/saturating.hpp"
#include "velk_agent_harness/agent/context_management/infra/tool_output_persister.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/processors/expired_cache_trim_helpers.hpp"
#include "velk_agent_harness/agent/context_management/strategies/filter.hpp"
#include "velk_agent_harness/utils/logger_utils.hpp"

namespace velk_agent_harness::agent::context_management::pipeline::processors {

using velk::llm::BaseChatModel;
using velk::llm::MessageList;
using velk::llm::MessagePtr;
using velk::llm::ToolMessage;
using velk::llm::isinstance;

namespace {

constexpr std::string_view kTruncatedMarker = "LARGE OUTPUT TRUNCATED";

velk::Logger& logger() {
  return utils::logger_utils::get_agent_logger(
      "velk_agent_harness.agent.context_management.pipeline.processors.sieve_processor");
}

bool is_text_block(const Json& block) {
  if (!block.is_object()) return false;
  const auto type = block.find("type");
  const auto text = block.find("text");
  return type != block.end() && *type == "text" && text != block.end() && text->is_string();
}

// Whether the result's whole content can be saved as text: one text, or a
// list of text blocks only. A list holding any other block (an image) could
// not be restored from a text file, so it is never replaced.
bool has_text_form(const MessagePtr& m) {
  if (m->content_is_text()) return true;
  return m->content_is_list() && std::all_of(m->content.begin(), m->content.end(), is_text_block);
}

// The text of a tool result, which it is measured, tested and saved by: its
// content when that is one text, the content's text form (the same one the
// expired-cache trim archives) when it is a list of text blocks, else "".
// A text content is read in place; only a list's text form is made, into
// `scratch`. The view lasts while the message's content and `scratch` do.
std::string_view result_text(const MessagePtr& m, std::string& scratch) {
  if (m->content_is_text()) return m->content.get_ref<const std::string&>();
  scratch = has_text_form(m) ? content_to_text(m->content) : std::string();
  return scratch;
}

// A result that must never be replaced: its blocks would be lost, or it is
// already a preview.
bool must_keep(const MessagePtr& m, std::string_view text) {
  return !has_text_form(m) || velk::py::contains(text, kTruncatedMarker);
}

// What one process() call has done so far.
struct RunTally {
  std::int64_t filtered_count = 0;
  std::int64_t protected_count = 0;
  std::vector<std::string> protected_tools;  // meeting order, repeats kept
  std::int64_t total_saved = 0;
};

// The services one process() call works with.
struct Services {
  std::shared_ptr<const utils::token_estimation::TokenEstimator> estimator;
  std::optional<std::filesystem::path> workspace_dir;
  infra::PersistBatch* batch = nullptr;  // the pass's files, flushed together at its end
};

// Whether the preview of a text of `chars` characters holds the whole text:
// the preview then adds the notice and the file's path to it, so it is never
// the smaller. Known without making the preview (or asking a model for it).
bool preview_holds_all(std::size_t chars) {
  return chars <= strategies::PREVIEW_HEAD_CHARS + strategies::PREVIEW_TAIL_CHARS;
}

// Puts one result's preview in place of its whole content when the preview
// is the smaller of the two: a replacement as large as the result would grow
// the context it is meant to shrink. The preview is measured as it will be
// sent, with the path of the file it names: a long workspace path costs
// tokens too. Only a result that shrinks has its text saved, to that very
// path; a result left whole leaves no file behind. A tool_outputs folder
// that is a link is never written through: the result then stays whole, with
// a warning. Gives the preview's tokens (below `msg_tokens`), or nothing when
// the result stays as it is.
velk::Awaitable<std::optional<std::int64_t>> evict(const MessagePtr& message, std::string text,
                                                   std::int64_t msg_tokens, const ProcessorContext& ctx,
                                                   const std::shared_ptr<BaseChatModel>& filter_llm,
                                                   const Services& services, RunTally& tally) {
  if (preview_holds_all(velk::py::len(text))) co_return std::nullopt;
  strategies::FilteredResultRequest request;
  request.content = text;
  request.file_path = "";
  request.user_query = ctx.user_query;
  request.llm = filter_llm;
  request.token_estimator = services.estimator;
  const strategies::FilteredResult result = co_await strategies::create_filtered_result(std::move(request));
  std::filesystem::path target = infra::new_tool_output_path(message->name, services.workspace_dir);
  std::string preview = strategies::format_filtered_message(result, target.string());
  const std::int64_t preview_tokens = services.estimator->text_tokens(preview);
  if (preview_tokens >= msg_tokens) co_return std::nullopt;
  std::optional<std::string> refused;
  try {
    co_await infra::persist_tool_output_at(std::move(target), std::move(text), services.batch);
  } catch (const velk::fs::FolderLinkError& e) {
    refused = e.what();
  }
  if (refused) {
    logger().warningf(" [Filter] output not saved for tool=%s, result kept whole: %s", message->name, *refused);
    co_return std::nullopt;
  }
  message->content = std::move(preview);
  tally.filtered_count += 1;
  tally.total_saved = velk::saturating_add(tally.total_saved, msg_tokens - preview_tokens);
  co_return preview_tokens;
}

}  // namespace

SieveProcessor::SieveProcessor(SieveProcessorOptions options)
    : protection_config(options.protection_config ? std::move(options.protection_config)
                                                  : infra::TOOL_PROTECTION_CONFIG),
      context_config(options.context_config ? std::move(options.context_config) : infra::DEFAULT_CONTEXT_CONFIG),
      workspace_dir(std::move(options.workspace_dir)) {}

MessageList SieveProcessor::_get_latest_turn_tool_messages(const MessageList& messages) {
  auto first = messages.end();
  while (first != messages.begin() && isinstance<ToolMessage>(*(first - 1))) --first;
  return MessageList(first, messages.end());
}

velk::Awaitable<bool> SieveProcessor::should_process(ContextPtr ctx) {
  const MessageList& messages = *ctx->messages;
  const auto estimator = token_estimator_of(*ctx);
  std::string scratch;
  for (const auto& m : messages) {
    if (!isinstance<ToolMessage>(m)) continue;
    if (strategies::should_filter(result_text(m, scratch), context_config->tool_result_evict_threshold, *estimator))
      co_return true;
  }
  std::int64_t aggregate = 0;
  for (const auto& m : _get_latest_turn_tool_messages(messages))
    aggregate += estimator->text_tokens(result_text(m, scratch));
  co_return aggregate > context_config->turn_aggregate_evict_threshold;
}

velk::Awaitable<ContextPtr> SieveProcessor::process(ContextPtr ctx) {
  if (_should_skip_for_cache_preservation(*ctx)) {
    Json hitl = nullptr;
    if (ctx->merged_context.is_object()) {
      auto it = ctx->merged_context.find("hitl_session_active");
      if (it != ctx->merged_context.end()) hitl = *it;
    }
    logger().infof(" [Filter] Skipped for Prompt Cache preservation (is_resume=%s, hitl_session_active=%s)",
                   ctx->is_resume, hitl);
    co_return ctx;
  }

  std::shared_ptr<BaseChatModel> filter_llm = ctx->summarizer_llm ? ctx->summarizer_llm : ctx->llm;
  if (!filter_llm) logger().warning(" [Filter] LLM unavailable, structural filtering only");

  RunTally tally;
  infra::PersistBatch batch;
  const Services services{.estimator = token_estimator_of(*ctx), .workspace_dir = workspace_dir, .batch = &batch};
  const auto& estimator = *services.estimator;
  const auto is_protected = [this](const MessagePtr& m) {
    return !m->name.empty() && protection_config->is_protected(m->name);
  };

  // The files of this pass are flushed to disk together at its end, before
  // any preview naming one leaves the pass; after a failure too, since the
  // previews already placed stay in the messages.
  std::exception_ptr pass_error;
  try {
    // First pass: every result on its own. The list's pointers are copied so
    // the walk does not depend on the list object across the awaits.
    const MessageList history = *ctx->messages;
    for (const auto& m : history) {
      if (!isinstance<ToolMessage>(m)) continue;
      if (is_protected(m)) {
        tally.protected_count += 1;
        tally.protected_tools.push_back(m->name);
        logger().debugf(" [Filter] 跳过保护工具: %s", m->name);
        continue;
      }
      std::string scratch;
      const std::string_view text = result_text(m, scratch);
      if (must_keep(m, text)) continue;
      if (!strategies::should_filter(text, context_config->tool_result_evict_threshold, estimator)) continue;
      const std::int64_t msg_tokens = estimator.text_tokens(text);
      // Copied only now: the content is replaced while the copy is saved.
      co_await evict(m, std::string(text), msg_tokens, *ctx, filter_llm, services, tally);
    }

    // Second pass: the latest turn's results together, taken after the first
    // pass so replaced results count with their previews.
    std::vector<std::pair<MessagePtr, std::int64_t>> turn;
    std::int64_t aggregate_tokens = 0;
    std::string scratch;
    for (const auto& m : _get_latest_turn_tool_messages(*ctx->messages)) {
      if (is_protected(m)) continue;
      const std::int64_t tokens = estimator.text_tokens(result_text(m, scratch));
      turn.emplace_back(m, tokens);
      aggregate_tokens += tokens;
    }
    const std::int64_t budget = context_config->turn_aggregate_evict_threshold;
    if (aggregate_tokens > budget) {
      std::stable_sort(turn.begin(), turn.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
      for (const auto& [m, msg_tokens] : turn) {
        if (aggregate_tokens <= budget) break;
        const std::string_view text = result_text(m, scratch);
        if (must_keep(m, text)) continue;
        const std::optional<std::int64_t> after =
            co_await evict(m, std::string(text), msg_tokens, *ctx, filter_llm, services, tally);
        // A result left whole changes nothing; a replaced one always lowers the total.
        if (after) aggregate_tokens = aggregate_tokens - msg_tokens + *after;
      }
    }
  } catch (...) {
    pass_error = std::current_exception();
  }
  std::exception_ptr sync_error;
  try {
    co_await batch.sync();
  } catch (...) {
    sync_error = std::current_exception();
  }
  if (pass_error) std::rethrow_exception(pass_error);
  if (sync_error) std::rethrow_exception(sync_error);

  if (tally.filtered_count > 0 || tally.protected_count > 0) {
    std::vector<std::string> log_parts;
    if (tally.filtered_count > 0)
      log_parts.push_back("过滤 " + std::to_string(tally.filtered_count) + " 个，节省 ~" +
                          std::to_string(tally.total_saved) + " tokens");
    if (tally.protected_count > 0) log_parts.push_back("保护 " + std::to_string(tally.protected_count) + " 个关键工具");
    logger().warning(" [Filter] " + velk::py::join(" | ", log_parts));
  }

  ctx->tokens_saved = velk::saturating_add(ctx->tokens_saved, tally.total_saved);
  if (tally.protected_count > 0) {
    std::vector<std::string> distinct;
    for (const auto& name : tally.protected_tools)
      if (std::find(distinct.begin(), distinct.end(), name) == distinct.end()) distinct.push_back(name);
    ctx->operations.push_back("protected_tools:" + velk::py::join(",", distinct));
  }
  co_return ctx;
}

}  // namespace velk_agent_harness::agent::context_management::pipeline::processors
