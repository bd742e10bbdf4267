// [INPUT]
// - utils.text_utils: get_token_count; utils.token_estimation: an estimator given instead.
// - velk::llm chat models (optional summaries).
// [OUTPUT]
// - should_filter: whether one tool output is too large for the context.
// - FilteredResult, create_filtered_result: a short description and preview of a large output.
// - format_filtered_message: the text that replaces the output in the context.
// - LARGE_OUTPUT_MARKER: the marker every replacement text carries.
// [POS]
// Host filter strategy (reference implementation) behind the sieve processor.
// Structured output (JSON) is described by code; other text is summarised by
// the chat model when one is given, and by its size otherwise. The preview is
// the start and the end of the output, cut on character boundaries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "velk/async.hpp"
#include "velk/llm/chat_model.hpp"
#include "velk_agent_harness/utils/token_estimation.hpp"

namespace velk_agent_harness::agent::context_management::strategies {

// Carried by every replacement text, so a replaced output is recognised and
// never replaced a second time.
inline constexpr std::string_view LARGE_OUTPUT_MARKER = "LARGE OUTPUT TRUNCATED";
// Characters of the output kept at its start and at its end.
inline constexpr std::size_t PREVIEW_HEAD_CHARS = 1200;
inline constexpr std::size_t PREVIEW_TAIL_CHARS = 400;
// Characters of the output shown to the model for a summary, and the longest
// summary kept.
inline constexpr std::size_t SUMMARY_INPUT_CHARS = 12000;
inline constexpr std::size_t MAX_SUMMARY_CHARS = 1200;
// Tokens allowed for the file path, which is not known when the result is made.
inline constexpr std::int64_t SAVED_PATH_TOKEN_ALLOWANCE = 64;

struct FilteredResult {
  // "json" for a JSON object or list, "text" otherwise.
  std::string content_kind;
  // What the output holds: a structural outline, or the model's summary.
  std::string description;
  bool summarized_by_model = false;
  // The start and the end of the output; `omitted_chars` lie between them.
  std::string preview_head;
  std::string preview_tail;
  std::size_t omitted_chars = 0;
  std::size_t original_chars = 0;
  std::size_t original_lines = 0;
  std::int64_t original_tokens = 0;
  // As given to create_filtered_result; used when the formatter gets no path.
  std::string file_path;
  // Tokens of the replacement text (with SAVED_PATH_TOKEN_ALLOWANCE for the path).
  std::int64_t estimated_tokens = 0;
};

// True when the output's token count is greater than `threshold`.
bool should_filter(std::string_view content, std::int64_t threshold);
// The same, counted by `estimator` instead of the process-wide estimator.
bool should_filter(std::string_view content, std::int64_t threshold,
                   const utils::token_estimation::TokenEstimator& estimator);

struct FilteredResultRequest {
  std::string content;
  std::string file_path;
  std::string user_query;
  // May be null: the description is then made by code alone.
  std::shared_ptr<velk::llm::BaseChatModel> llm;
  // Seconds the model may take for the summary; a call that runs past it
  // fails like any other model failure.
  double model_timeout = 60.0;
  // Counts the tokens; null: the process-wide estimator.
  std::shared_ptr<const utils::token_estimation::TokenEstimator> token_estimator;
};

// Describes and cuts one output. A failing model call (one past
// model_timeout included) is logged at warning level and the description
// falls back to the one made by code; cancellation reaches the caller.
velk::Awaitable<FilteredResult> create_filtered_result(FilteredResultRequest request);

// The replacement text: the marker, the description, the preview and the
// reference to `saved_path` (or to the result's file_path when empty).
std::string format_filtered_message(const FilteredResult& result, std::string_view saved_path);

}  // namespace velk_agent_harness::agent::context_management::strategies
