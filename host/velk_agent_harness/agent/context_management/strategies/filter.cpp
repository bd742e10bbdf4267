/*
 * Turns a large tool output into a short replacement text made of counts, a description and a
 * preview. create_filtered_result tries a JSON outline first and asks the model only when there is
 * no outline and a model was given. It formats its own result as the last step to estimate the
 * tokens, so the fields the formatter reads must be filled before that. The same formatter then
 * serves callers, who can pass the path where the full output was saved.
 */
#include "velk_agent_harness/agent/context_management/strategies/filter.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "velk/errors.hpp"
#include "velk/json.hpp"
#include "velk/llm/messages.hpp"
#include "velk/py.hpp"
#include "velk_agent_harness/utils/logger_utils.hpp"
#include "velk_agent_harness/utils/text_utils.hpp"

namespace velk_agent_harness::agent::context_management::strategies {

namespace {

using velk::Json;

velk::Logger& logger() {
  return utils::logger_utils::get_agent_logger("velk_agent_harness.agent.context_management.strategies.filter");
}

constexpr std::size_t kMaxOutlineKeys = 20;
constexpr std::size_t kMaxKeyChars = 40;

constexpr std::string_view kSummaryPrompt =
    "You describe a large tool output for an agent that cannot see it in full. "
    "Say what the output contains and what in it matters for the user's request. "
    "Answer in at most 8 short lines. Do not invent anything that is not in the output.";

std::string_view kind_name(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "bool";
  // Must come before the general number test, which is true for integers as well.
  if (v.is_number_integer()) return "integer";
  if (v.is_number()) return "number";
  if (v.is_string()) return "text";
  if (v.is_array()) return "list";
  return "map";
}

// The dots come on top of the limit: a key of 50 characters cut at 40 gives 43 characters.
std::string cut(std::string_view s, std::size_t chars) {
  if (velk::py::len(s) <= chars) return std::string(s);
  return velk::py::slice(s, 0, static_cast<std::int64_t>(chars)) + "...";
}

// Gives, for example, 'files' (list, 3 items) for an array and 'id' (integer) for a scalar; only
// containers get a count.
std::string outline_member(const std::string& key, const Json& value) {
  std::string out = velk::py::repr(cut(key, kMaxKeyChars)) + " (" + std::string(kind_name(value));
  if (value.is_array() || value.is_object())
    out += ", " + std::to_string(value.size()) + (value.size() == 1 ? " item" : " items");
  return out + ")";
}

std::string outline_keys(const Json& object) {
  std::vector<std::string> parts;
  std::size_t shown = 0;
  for (const auto& [key, value] : object.items()) {
    if (shown == kMaxOutlineKeys) break;
    parts.push_back(outline_member(key, value));
    ++shown;
  }
  std::string out = velk::py::join(", ", parts);
  // The rest is computed from the full size: an object with 25 keys shows 20 and ends with ", and
  // 5 more".
  if (object.size() > shown) out += ", and " + std::to_string(object.size() - shown) + " more";
  return out;
}

// An outline of a JSON object or list, or nothing for other text.
std::optional<std::string> json_outline(const std::string& content) {
  std::string_view head = velk::py::lstrip_view(content);
  // Looks at the first character that is not whitespace, so ordinary text is never parsed. A bare
  // JSON number or string is also left to the text route.
  if (head.empty() || (head.front() != '{' && head.front() != '[')) return std::nullopt;
  Json value;
  try {
    // Only the top is shown, so only the top is built.
    value = velk::py::json_loads_outline(content);
  } catch (const velk::ValueError&) {
    // Text may open with a bracket without being JSON, as some log lines do. It is then handled as
    // plain text, not as an error.
    return std::nullopt;
  }
  if (value.is_object()) {
    if (value.empty()) return "JSON object with no keys.";
    return "JSON object with " + std::to_string(value.size()) + " keys: " + outline_keys(value) + ".";
  }
  if (value.is_array()) {
    std::string out = "JSON list of " + std::to_string(value.size()) + " items";
    // Only the first item is looked at, so the outline says nothing about whether later items have
    // the same shape. An empty object in first place takes the other branch and is reported as "of
    // kind map".
    if (!value.empty() && value.front().is_object() && !value.front().empty())
      out += "; the first item has the keys " + outline_keys(value.front());
    else if (!value.empty())
      out += " of kind " + std::string(kind_name(value.front()));
    return out + ".";
  }
  return std::nullopt;
}

std::size_t count_lines(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t n = 1;
  for (char c : s)
    if (c == '\n') ++n;
  // A final newline ends the last line and does not start another, so "a\nb" and "a\nb\n" both
  // count as 2 lines.
  if (s.back() == '\n') --n;
  return n;
}

// Start and end of the output for the model, within SUMMARY_INPUT_CHARS.
std::string summary_input(const std::string& content, std::size_t chars) {
  // The caller passes the length it has already counted. With the limit of 12000, an output of
  // 15000 characters becomes its first 6000, a note that 3000 were omitted, and its last 6000.
  if (chars <= SUMMARY_INPUT_CHARS) return content;
  const auto half = static_cast<std::int64_t>(SUMMARY_INPUT_CHARS / 2);
  return velk::py::slice(content, 0, half) + "\n[... " + std::to_string(chars - SUMMARY_INPUT_CHARS) +
         " characters omitted ...]\n" + velk::py::slice(content, -half);
}

// Content and user_query are references held across a suspension. They stay valid because
// create_filtered_result awaits this call at once while its own request is alive; a caller that
// let the strings go earlier would leave them dangling.
velk::Awaitable<std::optional<std::string>> model_summary(std::shared_ptr<velk::llm::BaseChatModel> llm,
                                                          const std::string& content, std::size_t chars,
                                                          const std::string& user_query, double timeout) {
  std::string user = "User request: " + (user_query.empty() ? std::string("(none)") : user_query) +
                     "\n\nTool output (" + std::to_string(chars) + " characters):\n" +
                     summary_input(content, chars);
  velk::llm::MessageList messages;
  messages.push_back(velk::llm::system(std::string(kSummaryPrompt)));
  messages.push_back(velk::llm::human(std::move(user)));
  const velk::Outcome<std::shared_ptr<velk::llm::AIMessage>> called =
      co_await velk::settle(velk::with_timeout(llm->ainvoke(std::move(messages)), timeout));
  if (!called.ok()) {
    logger().warningf("Tool output summary failed, describing by structure only: %s",
                      velk::error_message(called.error));
    co_return std::nullopt;
  }
  const std::shared_ptr<velk::llm::AIMessage>& reply = *called.value;
  std::string text = reply ? velk::py::strip(reply->text()) : std::string();
  // An empty answer counts as no summary, so the caller does not mark the result as summarised by
  // the model.
  if (text.empty()) co_return std::nullopt;
  co_return cut(text, MAX_SUMMARY_CHARS);
}

}  // namespace

// The comparison is strict: an output of exactly `threshold` tokens is not filtered.
bool should_filter(std::string_view content, std::int64_t threshold) {
  return utils::text_utils::get_token_count(content) > threshold;
}

bool should_filter(std::string_view content, std::int64_t threshold,
                   const utils::token_estimation::TokenEstimator& estimator) {
  return estimator.text_tokens(content) > threshold;
}

velk::Awaitable<FilteredResult> create_filtered_result(FilteredResultRequest request) {
  FilteredResult result;
  // Refers to the by-value request, which lives in the coroutine frame and so outlasts the wait
  // for the model.
  const std::string& content = request.content;
  result.file_path = request.file_path;
  result.original_chars = velk::py::len(content);
  result.original_lines = count_lines(content);
  const auto estimator =
      request.token_estimator ? request.token_estimator : utils::token_estimation::get_token_estimator();
  result.original_tokens = estimator->text_tokens(content);

  if (auto outline = json_outline(content)) {
    result.content_kind = "json";
    result.description = std::move(*outline);
  } else {
    result.content_kind = "text";
    // Without a model, or when it gives no summary, the description stays empty and the formatter
    // leaves that section out.
    if (request.llm) {
      std::optional<std::string> summary =
          co_await model_summary(request.llm, content, result.original_chars, request.user_query,
                                 request.model_timeout);
      if (summary) {
        result.description = std::move(*summary);
        result.summarized_by_model = true;
      }
    }
  }

  // Up to 1600 characters the whole output goes into preview_head, which keeps the two cuts from
  // overlapping. An output of 5000 characters keeps 1200 and 400 and records 3400 as omitted.
  if (result.original_chars <= PREVIEW_HEAD_CHARS + PREVIEW_TAIL_CHARS) {
    result.preview_head = content;
  } else {
    result.preview_head = velk::py::slice(content, 0, static_cast<std::int64_t>(PREVIEW_HEAD_CHARS));
    result.preview_tail = velk::py::slice(content, -static_cast<std::int64_t>(PREVIEW_TAIL_CHARS));
    result.omitted_chars = result.original_chars - PREVIEW_HEAD_CHARS - PREVIEW_TAIL_CHARS;
  }
  // Measures the finished text, so the marker, the counts and the section headings are included.
  // This line must stay after the preview and description are set.
  result.estimated_tokens = estimator->text_tokens(format_filtered_message(result, "")) + SAVED_PATH_TOKEN_ALLOWANCE;
  co_return result;
}

std::string format_filtered_message(const FilteredResult& result, std::string_view saved_path) {
  std::string out = "[" + std::string(LARGE_OUTPUT_MARKER) + "] This tool output was too large for the context: " +
                    std::to_string(result.original_chars) + " characters, " +
                    std::to_string(result.original_lines) + " lines, about " +
                    std::to_string(result.original_tokens) + " tokens.\n";
  if (!result.description.empty()) {
    out += result.summarized_by_model ? "Summary:\n" : "Structure: ";
    out += result.description + "\n";
  }
  out += "--- start of output ---\n" + result.preview_head;
  // Zero means that preview_head already holds the whole output, so neither the gap note nor a
  // tail is written.
  if (result.omitted_chars > 0) {
    out += "\n[... " + std::to_string(result.omitted_chars) + " characters omitted ...]\n" + result.preview_tail;
  }
  out += "\n--- end of preview ---\n";
  // The path passed in wins over the one stored in the result. When both are empty, the text says
  // that the output was not saved.
  std::string_view path = saved_path.empty() ? std::string_view(result.file_path) : saved_path;
  if (path.empty()) {
    out += "The full output was not saved to a file.";
  } else {
    out += "Full output saved to: " + std::string(path) + "\nRead that file to see the complete output.";
  }
  return out;
}

}  // namespace velk_agent_harness::agent::context_management::strategies
