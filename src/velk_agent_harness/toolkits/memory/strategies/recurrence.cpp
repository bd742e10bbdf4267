/*
 * Detects a topic that returns across session summaries and fuses its texts into one memory entry.
 * `check_recurrence` embeds the summary, searches a vector collection for similar earlier ones,
 * stores the new one and trims the buffer; when enough sessions match, `_consolidate` produces the
 * text and the matched entries are deleted. Summaries with an importance keyword can skip all of
 * this. Errors of the embedding or vector store reach the caller, while a failed model call only
 * leaves the topic untriggered.
 */
#include "velk_agent_harness/toolkits/memory/strategies/recurrence.hpp"

#include <exception>
#include <utility>

#include "velk/crypto.hpp"
#include "velk/errors.hpp"
#include "velk/json.hpp"
#include "velk/logging.hpp"
#include "velk/py.hpp"
#include "velk/time.hpp"

namespace velk_agent_harness::toolkits::memory::strategies {

namespace detail {

// The reply is returned unedited as the memory text, hence the demand for that text and nothing
// else.
const std::string_view CONSOLIDATION_SYSTEM_PROMPT =
    R"(You are a memory consolidation specialist. Given multiple conversation snippets where the user repeatedly discussed the same topic, synthesize a single concise long-term memory entry.

Rules:
- Output ONLY the consolidated memory text (1-3 sentences)
- Capture the user's actual preference/fact/habit, not the conversation context
- Use the same language as the user's messages
- Be specific and actionable (e.g. "User prefers Python for data tasks" not "User discusses programming")
- If snippets contain contradictions, use the most recent information
)";

}  // namespace detail

namespace {

const velk::Logger& logger() {
  static const velk::Logger& log = velk::get_logger("velk_agent_harness.toolkits.memory.strategies.recurrence");
  return log;
}

constexpr std::int64_t kTopicChars = 100;
// Lets a search return more than the threshold needs, so one consolidation can absorb a larger
// group: with a threshold of 3 the limit is 8 hits.
constexpr std::int64_t kExtraHits = 5;

}  // namespace

// Plain substring search, so a keyword also matches inside a longer word. English keywords are
// compared with the lowered text and must be lower case themselves; the Chinese ones are sought in
// the text as given.
bool _is_important(std::string_view text) {
  const std::string lowered = velk::py::ascii_lower(text);
  for (std::string_view keyword : detail::IMPORTANCE_KEYWORDS_EN)
    if (lowered.find(keyword) != std::string::npos) return true;
  for (std::string_view keyword : detail::IMPORTANCE_KEYWORDS_CN)
    if (text.find(keyword) != std::string_view::npos) return true;
  return false;
}

RecurrenceDetector::RecurrenceDetector(RecurrenceDetectorOptions options)
    : _embedding(std::move(options.embedding)),
      _vector(std::move(options.vector)),
      _collection(options.collection_prefix + std::string(detail::RECURRENCE_COLLECTION_SUFFIX)),
      _similarity_threshold(options.similarity_threshold),
      _recurrence_k(options.recurrence_k),
      _buffer_capacity(options.buffer_capacity),
      _importance_preemption(options.importance_preemption) {}

velk::Awaitable<void> RecurrenceDetector::_ensure_collection() {
  if (_initialized) co_return;
  const std::int64_t dimension = _embedding->dimension();
  co_await _vector->ensure_collection(_collection, dimension, "cosine");
  // Set only after the call succeeded, so a failed creation is tried again by the next check.
  _initialized = true;
}

velk::Awaitable<void> RecurrenceDetector::_evict_old_entries() {
  const std::int64_t count = co_await _vector->count(_collection);
  if (count <= _buffer_capacity) co_return;
  protocols::ScrollOptions options;
  // Asks for just the overflow: with a capacity of 50 and 53 entries, 3 are fetched and deleted.
  options.limit = count - _buffer_capacity;
  protocols::ScrollPage page = co_await _vector->scroll(_collection, std::move(options));
  if (page.documents.empty()) co_return;
  std::vector<std::string> ids;
  ids.reserve(page.documents.size());
  for (auto& document : page.documents) ids.push_back(std::move(document.id));
  co_await _vector->delete_(_collection, std::move(ids));
}

// Needs at least one snippet, with the current session's last, since `back()` is what stands in
// without a model. An empty result means that the model failed or gave a blank reply.
velk::Awaitable<std::optional<std::string>> RecurrenceDetector::_consolidate(std::vector<std::string> snippets,
                                                                             LLMFunc llm_func) {
  // Without a model the current session's summary stands for the topic.
  if (!llm_func) co_return snippets.back();
  std::string prompt = "Conversation snippets about the same topic:\n\n";
  for (std::size_t i = 0; i < snippets.size(); ++i) {
    prompt += "[Session ";
    prompt += std::to_string(i + 1);
    prompt += "]: ";
    prompt += snippets[i];
    prompt += "\n";
  }
  prompt += "\nConsolidate into a single long-term memory entry:";

  std::string reply;
  std::exception_ptr failed;
  try {
    reply = co_await llm_func(std::string(detail::CONSOLIDATION_SYSTEM_PROMPT), std::move(prompt));
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    // Cancellation has to pass through; swallowed here, it would look like an ordinary model
    // failure and the task would run on.
    velk::rethrow_if_cancelled(failed);
    logger().warningf("Recurrence consolidation LLM call failed: %s", velk::error_message(failed));
    co_return std::nullopt;
  }
  // A blank reply is no memory: the hits must not be given up for it.
  if (velk::py::strip_view(reply).empty()) co_return std::nullopt;
  co_return reply;
}

velk::Awaitable<RecurrenceResult> RecurrenceDetector::check_recurrence(std::string session_summary,
                                                                       LLMFunc llm_func) {
  if (velk::py::strip_view(session_summary).empty()) co_return RecurrenceResult{.triggered = false};

  // An important summary triggers at once and is its own memory text. It is neither embedded nor
  // stored, so it does not count towards a later recurrence.
  if (_importance_preemption && _is_important(session_summary)) {
    co_return RecurrenceResult{.triggered = true,
                               .consolidated_content = session_summary,
                               .recurrence_count = 1,
                               .topic_summary = std::string("importance_preemption")};
  }

  co_await _ensure_collection();
  protocols::Vector query = co_await _embedding->embed(session_summary);

  protocols::SearchOptions search_options;
  search_options.limit = _recurrence_k + kExtraHits;
  search_options.score_threshold = _similarity_threshold;
  // The search has to run before the upsert below, or the summary could find itself and be counted
  // twice. The + 1 adds the current session: with a threshold of 3, two hits give 3 and trigger.
  std::vector<protocols::VectorSearchResult> hits = co_await _vector->search(_collection, query, search_options);
  const std::int64_t recurrence_count = static_cast<std::int64_t>(hits.size()) + 1;

  protocols::VectorDocument document;
  document.id = velk::uuid4();
  document.content = session_summary;
  document.vector = std::move(query);
  document.metadata = velk::Json::object();
  document.metadata["created_at"] = velk::time::DateTime::now_utc().isoformat();
  std::vector<protocols::VectorDocument> documents;
  documents.push_back(std::move(document));
  co_await _vector->upsert(_collection, std::move(documents));

  // Trimming may delete an entry that was just matched, but its text is already held in `hits`.
  co_await _evict_old_entries();

  if (recurrence_count < _recurrence_k) co_return RecurrenceResult{.triggered = false, .recurrence_count = recurrence_count};

  std::vector<std::string> snippets;
  snippets.reserve(hits.size() + 1);
  for (const auto& hit : hits) snippets.push_back(hit.document.content);
  snippets.push_back(session_summary);
  std::optional<std::string> consolidated = co_await _consolidate(std::move(snippets), std::move(llm_func));
  // Without a fused text from a model that was asked, the earlier sessions
  // stay in the buffer and the topic counts as not yet recurrent.
  if (!consolidated) co_return RecurrenceResult{.triggered = false, .recurrence_count = recurrence_count};

  // With a threshold of 1 or less a topic triggers without hits, and there is nothing to delete.
  // The entry just stored for this summary is not among the hits and is not deleted here, so it
  // can count towards the topic's next recurrence.
  if (!hits.empty()) {
    std::vector<std::string> ids;
    ids.reserve(hits.size());
    for (const auto& hit : hits) ids.push_back(hit.document.id);
    co_await _vector->delete_(_collection, std::move(ids));
  }

  co_return RecurrenceResult{.triggered = true,
                             .consolidated_content = std::move(consolidated),
                             .recurrence_count = recurrence_count,
                             .topic_summary = velk::py::slice(session_summary, 0, kTopicChars)};
}

}  // namespace velk_agent_harness::toolkits::memory::strategies
