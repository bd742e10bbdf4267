// The model's judgment of a new memory against its nearest stored ones: the
// user prompt shown beside DEDUPLICATION_SYSTEM_PROMPT, the call, and the
// reading of the reply's DECISION and MERGED lines.
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velk/async.hpp"
#include "velk/errors.hpp"
#include "velk/json.hpp"
#include "velk/logging.hpp"
#include "velk/py.hpp"
#include "velk/time.hpp"
#include "velk_agent_harness/toolkits/memory/_internal/storage.hpp"
#include "velk_agent_harness/toolkits/memory/strategies/deduplicator.hpp"
#include "velk_agent_harness/toolkits/memory/strategies/judgment_prompt.hpp"

namespace velk_agent_harness::toolkits::memory::strategies {

using protocols::VectorSearchResult;
using protocols::VectorStoreProtocol;
using velk::Json;
using velk::time::DateTime;

namespace {

// Asks the chat model how a new memory relates to its nearest stored ones and turns the free-text
// reply into a decision, plus a merged text for the two update decisions. _llm_judge lets
// build_user_prompt lay out the memories, awaits the model under a timeout, then gives the
// stripped reply to read_decision and, for updates, to _extract_merged_content. An error from the
// model call on ends in a warning and a default Judgment, while a cancellation is passed on to the
// caller.
velk::Logger& logger() { return velk::get_logger("velk_agent_harness.toolkits.memory.strategies.deduplicator"); }

// ---- The judgment reply.

constexpr std::array<std::pair<std::u32string_view, DeduplicationDecision>, 4> kDecisionWords{{
    {U"DUPLICATE", DeduplicationDecision::DUPLICATE},
    {U"UPDATE_REPLACE", DeduplicationDecision::UPDATE_REPLACE},
    {U"UPDATE_MERGE", DeduplicationDecision::UPDATE_MERGE},
    {U"NEW", DeduplicationDecision::NEW},
}};

// A letter, a digit or an underscore, in any script.
bool is_word_char(char32_t c) {
  // Unicode classes the underscore as punctuation, so the switch below would miss it and
  // "NEW_ITEM" would name NEW.
  if (c == U'_') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// The one decision that `text` names as a whole word, or none when it names
// none or several. "NEW" inside "RENEWED" or "NEW_ITEM" names nothing.
std::optional<DeduplicationDecision> single_decision_named(std::string_view text) {
  // Decoded to code points because the characters on both sides of a match are classified; a
  // single byte of a longer UTF-8 sequence has no category.
  const std::u32string s = velk::py::decode_utf8(text);
  std::optional<DeduplicationDecision> found;
  for (const auto& [word, decision] : kDecisionWords) {
    bool named = false;
    // A hit inside a longer word does not end the search. In "RENEWED, NEW" the hit at 2 fails on
    // the "E" before it, and the one at 9 stands alone and counts.
    for (std::size_t at = s.find(word); at != std::u32string::npos && !named; at = s.find(word, at + 1)) {
      const std::size_t end = at + word.size();
      named = (at == 0 || !is_word_char(s[at - 1])) && (end == s.size() || !is_word_char(s[end]));
    }
    if (!named) continue;
    // A second table word makes the text ambiguous, so an echoed "DUPLICATE | NEW" decides
    // nothing. One word written twice still counts once, since the loop visits each word a single
    // time.
    if (found) return std::nullopt;
    found = decision;
  }
  return found;
}

// The returned views point into `text`, which must outlive them. There is one line more than there
// are line breaks: "a\n" gives "a" and "", and an empty text gives one empty line. A "\r" stays on
// its line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// The decision of a trimmed reply. The "DECISION:" lines are read first, so
// neither a word in the reason nor an echoed format line decides; only a
// reply without such a line is read by its words in the fixed order.
DeduplicationDecision read_decision(std::string_view reply) {
  bool has_decision_line = false;
  for (std::string_view line : split_lines(reply)) {
    // The marker may stand anywhere in the line, so "**DECISION:** NEW" is read too: the 9
    // characters of the marker are skipped and "** NEW" names one decision.
    const std::size_t at = line.find("DECISION:");
    if (at == std::string_view::npos) continue;
    has_decision_line = true;
    if (std::optional<DeduplicationDecision> d = single_decision_named(line.substr(at + 9))) return *d;
  }
  // Decision lines were there but none was clear. Stopping here keeps the looser word search below
  // from picking a word out of the reason.
  if (has_decision_line) return DeduplicationDecision::NEW;
  // These are substring tests, so with several words present the order decides: "not a DUPLICATE,
  // so UPDATE_MERGE" gives UPDATE_MERGE. NEW needs no test because it is the result when nothing
  // matches.
  if (velk::py::contains(reply, "UPDATE_REPLACE")) return DeduplicationDecision::UPDATE_REPLACE;
  if (velk::py::contains(reply, "UPDATE_MERGE")) return DeduplicationDecision::UPDATE_MERGE;
  if (velk::py::contains(reply, "DUPLICATE")) return DeduplicationDecision::DUPLICATE;
  return DeduplicationDecision::NEW;
}

// ---- The judgment prompt.

// What the prompt shows of a stored candidate.
struct CandidateView {
  DateTime created_at;
  std::int64_t access_count = 0;
  std::string content;
  Json metadata;
};

// Takes the record by value so that its content and metadata can be moved out. It is a template
// because semantic and episodic records both offer these four fields.
template <class M>
CandidateView view_of(M record) {
  return CandidateView{record.created_at, record.access_count, std::move(record.content), std::move(record.metadata)};
}

std::string build_user_prompt(const DeduplicatableMemory& new_memory,
                              const std::vector<VectorSearchResult>& candidates, std::int64_t window_hours) {
  // The type of the new memory picks the converter for every candidate, so the candidates must be
  // stored documents of that same type.
  const bool semantic = detail::is_semantic(new_memory);
  std::vector<std::string> parts;
  parts.push_back("New memory: " + detail::content_of(new_memory));
  parts.push_back("Type: " + std::string(to_string(detail::memory_type_of(new_memory))));
  parts.push_back("Created: " + detail::created_at_of(new_memory).isoformat());
  parts.push_back("\nExisting similar memories:");

  const std::string window = std::to_string(window_hours);
  // Here and in the loop a time without a zone is taken as UTC, so that the subtraction compares
  // like with like.
  const DateTime new_ts = detail::created_at_of(new_memory).with_utc_if_naive();
  bool has_recent = false;
  const std::size_t shown = std::min(candidates.size(), detail::LLM_CANDIDATES_LIMIT);
  for (std::size_t i = 0; i < shown; ++i) {
    const VectorSearchResult& hit = candidates[i];
    const CandidateView mem =
        semantic ? view_of(_internal::doc_to_semantic(hit.document)) : view_of(_internal::doc_to_episodic(hit.document));
    // Fractional hours: a memory stored 90 minutes earlier gives 5400 / 3600 = 1.5. One created
    // after the new memory gives a negative value, which also counts as within the window.
    const double time_diff = velk::time::total_seconds(new_ts - mem.created_at.with_utc_if_naive()) / 3600.0;
    // The bound is strict: with a 24 hour window, 23.9 is recent and 24.0 is not.
    const bool within_window = time_diff < static_cast<double>(window_hours);
    if (within_window) has_recent = true;
    const std::string time_marker = within_window ? " [RECENT <" + window + "h]" : "";
    std::string piece = "\n[" + std::to_string(i + 1) + "] (similarity=" + velk::py::fixed(hit.score, 2) +
                        ", time_diff=" + velk::py::fixed(time_diff, 1) + "h" + time_marker +
                        ", access=" + std::to_string(mem.access_count) + "x)\nContent: " + mem.content +
                        "\nMetadata: " + velk::py::json_dumps(mem.metadata, {.ensure_ascii = false});
    parts.push_back(std::move(piece));
  }
  if (has_recent) {
    // Index 3 is the place right after the new memory's text, type and time, ahead of the
    // candidate list. The hint goes in only now because the loop had to find out whether any shown
    // candidate is recent.
    parts.insert(parts.begin() + 3, "\n Recent memories found (within " + window +
                                        "h window). For recent similar memories, prefer UPDATE over NEW unless "
                                        "clearly different events.");
  }
  return velk::py::join("\n", parts);
}

}  // namespace

// ---- Judgment.

velk::Awaitable<Judgment> SmartDeduplicator::_llm_judge(DeduplicatableMemory new_memory,
                                                        std::vector<VectorSearchResult> candidates,
                                                        VectorStoreProtocol& /*vector*/,
                                                        const MemoryConfig& /*config*/) {
  // Not guarded: a stored document the converter rejects reaches the caller.
  const std::string user_prompt = build_user_prompt(new_memory, candidates, _time_window_hours);

  velk::llm::MessageList messages;
  messages.push_back(velk::llm::system(Json(velk::py::strip(DEDUPLICATION_SYSTEM_PROMPT))));
  messages.push_back(velk::llm::human(Json(user_prompt)));

  Judgment judgment;
  std::exception_ptr error;
  try {
    // Thrown inside the try so that a missing model ends like a failed call, in the warning and
    // the default judgment.
    if (!_llm) throw velk::RuntimeError("no chat model");
    std::shared_ptr<velk::llm::AIMessage> reply =
        co_await velk::with_timeout(_llm->ainvoke(std::move(messages)), _model_timeout);
    if (!reply) throw velk::TypeError("the model gave no reply");
    if (!reply->content.is_string()) throw velk::TypeError("the reply content is not text");
    const std::string result_text = velk::py::strip(reply->content.get_ref<const std::string&>());
    judgment.decision = read_decision(result_text);
    if (judgment.decision == DeduplicationDecision::UPDATE_REPLACE ||
        judgment.decision == DeduplicationDecision::UPDATE_MERGE) {
      judgment.merged_content = _extract_merged_content(result_text);
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    // Must come before the fallback; otherwise a cancelled task would carry on with a judgment of
    // NEW.
    velk::rethrow_if_cancelled(error);
    logger().warningf("LLM judgment failed: %s, defaulting to NEW", velk::error_message(error));
    // A fresh Judgment, because the local one may already hold a decision when a later step
    // throws.
    co_return Judgment{};
  }
  co_return judgment;
}

std::optional<std::string> SmartDeduplicator::_extract_merged_content(std::string_view llm_response) const {
  const std::vector<std::string_view> lines = split_lines(llm_response);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view marker_line = velk::py::strip_view(lines[i]);
    if (!velk::py::startswith(marker_line, "MERGED:")) continue;
    // The text may go on over the following lines, up to the next marker or fence.
    std::string text(marker_line.substr(7));
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      const std::string_view t = velk::py::strip_view(lines[j]);
      // The stops are tested on the stripped line, but the raw line is what gets appended, so
      // indentation inside the merged text survives. "MERGED: likes tea", "  and milk", "REASON:
      // same topic" gives "likes tea\n  and milk".
      if (velk::py::startswith(t, "DECISION:") || velk::py::startswith(t, "REASON:") ||
          velk::py::startswith(t, "MERGED:") || velk::py::startswith(t, "```")) {
        break;
      }
      std::string_view line = lines[j];
      // split_lines cuts at "\n" only, so a reply with CRLF line ends would otherwise leave a "\r"
      // inside the text.
      if (velk::py::endswith(line, "\r")) line.remove_suffix(1);
      text += '\n';
      text += line;
    }
    std::string merged = velk::py::strip(text);
    // The first MERGED line settles the result: when its text is blank, later MERGED lines are not
    // tried.
    if (merged.empty()) return std::nullopt;
    return merged;
  }
  return std::nullopt;
}

}  // namespace velk_agent_harness::toolkits::memory::strategies
