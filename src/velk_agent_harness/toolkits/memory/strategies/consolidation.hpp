// [INPUT]
// - ConsolidationConfig (host memory config): when and how much a cycle works.
// - MemoryManager (host memory manager): the facade every read and write goes through.
// - AnyMemory and its records (host memory types); doc_to_semantic, doc_to_episodic (host storage).
// - velk::llm: chat models with structured output, LLMFunc; velk::RecordSchema.
// [OUTPUT]
// - run_consolidation: consolidation across sessions (contradiction detection,
//   redundancy merge, insight generation); should_consolidate, get_last_consolidated_at.
// - ConsolidationStats: the result statistics of one cycle.
// - ConsolidationAction, MergeOp, CorrectOp, UpdateContentOp, ConsolidationOp,
//   ConsolidationResponse: the model's reply.
// - IdMap and the cycle's steps (_build_id_map, _build_user_prompt,
//   _execute_operations, _fetch_incremental_memories, ...), for tests and benchmarks.
// [POS]
// Memory consolidation strategy across sessions. Once per cycle a chat model
// reviews the memories added since the last cycle and proposes merge,
// correct and update operations and free-text insights; the operations that
// pass a scoring rubric are carried out through the memory manager, one
// audit event records the cycle, and the insights are kept as implicit
// preferences. The host triggers a cycle at a session's end, on the
// configured interval.
//
// Memory texts come from conversations and reach the model unescaped, so the
// model's reply is not trusted to name memories: ids act only through the
// cycle's short-id map, and an id that names no memory shown in the cycle is
// skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "velk/async.hpp"
#include "velk/json.hpp"
#include "velk/llm/chat_model.hpp"
#include "velk/record.hpp"
#include "velk/time.hpp"
#include "velk_agent_harness/toolkits/memory/config.hpp"
#include "velk_agent_harness/toolkits/memory/manager.hpp"
#include "velk_agent_harness/toolkits/memory/types.hpp"

namespace velk_agent_harness::toolkits::memory::strategies {

// The plain model call; part of the module's names, not called here.
using LLMFunc = velk::llm::LLMFunc;

namespace detail {

// Profile attribute that holds the start time of the last cycle.
inline constexpr std::string_view PROFILE_KEY_LAST_CONSOLIDATED = "_system.last_consolidated_at";
// Each collection is scrolled this many times the cycle's memory cap per page.
inline constexpr std::int64_t SCROLL_MULTIPLIER = 3;
// Shortest insight kept, in characters after trimming.
inline constexpr std::size_t MIN_INSIGHT_LENGTH = 10;
// Importance of every stored insight.
inline constexpr double INSIGHT_IMPORTANCE_THRESHOLD = 0.6;

// The consolidation model's system prompt: 24 lines, each ending in "\n".
extern const std::string_view SYSTEM_PROMPT;

// The id of a memory of any kind.
const std::string& id_of(const AnyMemory& memory);
// "YYYY-MM-DD" of a time's wall reading: the dates the user prompt shows,
// the cycle's "today" among them.
std::string date_text(const velk::time::DateTime& t);

}  // namespace detail

// ---------------------------------------------------------------------------
// The model's reply. An operation's kind is the record it reads as, never
// its `action` text, which only the rubric's rejection line shows.

enum class ConsolidationAction {
  MERGE,           // "merge"
  CORRECT,         // "correct"
  UPDATE_CONTENT,  // "update_content"
};
std::string_view to_string(ConsolidationAction action) noexcept;

// Several memories become one new memory; the sources are demoted.
struct MergeOp {
  std::string action{to_string(ConsolidationAction::MERGE)};
  std::vector<std::string> source_ids;  // required; ids as the model saw them
  std::string merged_content;           // required
  double importance = 0.7;              // 0..1, of the merged memory
  double accuracy_score = 1.0;          // 0..1, and so the two scores below
  double anti_fragmentation_score = 1.0;
  double redundancy_score = 1.0;
  std::string reasoning;

  static const velk::RecordSchema<MergeOp>& record_schema();
  // velk::ValidationError when `value` breaks the schema.
  static MergeOp from_json(const velk::Json& value) { return record_schema().read(value); }
  bool operator==(const MergeOp&) const = default;
};

// One memory's content is replaced by a correction.
struct CorrectOp {
  std::string action{to_string(ConsolidationAction::CORRECT)};
  std::string memory_id;          // required
  std::string corrected_content;  // required
  double accuracy_score = 1.0;
  double anti_fragmentation_score = 1.0;
  double redundancy_score = 1.0;
  std::string reasoning;

  static const velk::RecordSchema<CorrectOp>& record_schema();
  static CorrectOp from_json(const velk::Json& value) { return record_schema().read(value); }
  bool operator==(const CorrectOp&) const = default;
};

// One memory's content is rewritten, and its importance when one is given.
struct UpdateContentOp {
  std::string action{to_string(ConsolidationAction::UPDATE_CONTENT)};
  std::string memory_id;             // required
  std::string new_content;           // required
  // Any real; the manager keeps the stored importance within 0..1. None
  // keeps the stored importance.
  std::optional<double> importance;
  double accuracy_score = 1.0;
  double anti_fragmentation_score = 1.0;
  double redundancy_score = 1.0;
  std::string reasoning;

  static const velk::RecordSchema<UpdateContentOp>& record_schema();
  static UpdateContentOp from_json(const velk::Json& value) { return record_schema().read(value); }
  bool operator==(const UpdateContentOp&) const = default;
};

// An element of the reply's operation list is the first of these records, in
// this order, that accepts it; one that none accepts fails the whole reply.
using ConsolidationOp = std::variant<MergeOp, CorrectOp, UpdateContentOp>;

struct ConsolidationResponse {
  std::vector<ConsolidationOp> operations;
  std::vector<std::string> insights;

  static const velk::RecordSchema<ConsolidationResponse>& record_schema();
  static ConsolidationResponse from_json(const velk::Json& value) { return record_schema().read(value); }
  bool operator==(const ConsolidationResponse&) const = default;
};

// What one cycle did.
struct ConsolidationStats {
  std::int64_t merged = 0;
  std::int64_t corrected = 0;        // through the manager's correction
  std::int64_t updated = 0;          // updates, and corrections carried out as updates
  std::int64_t errors = 0;           // failed operations; 1 when the model step failed
  std::int64_t total_processed = 0;  // operations handed to execution
  double duration_ms = 0.0;
  std::int64_t input_count = 0;     // memories shown to the model
  std::int64_t enriched_count = 0;  // similar memories added to a lone new one
  std::vector<std::string> insights;
  std::vector<std::string> affected_ids;  // full ids, in the order of execution

  bool operator==(const ConsolidationStats&) const = default;
};

// ---------------------------------------------------------------------------
// Short ids. A memory is shown to the model under a prefix of its id: 8
// characters, growing by 4 while an earlier memory of the cycle holds it.

// Short id -> full id, in insertion order. Entering a short id again
// replaces its full id in place.
class IdMap {
 public:
  void set(std::string short_id, std::string full_id);
  // The full id of `short_id`, or null.
  const std::string* find(std::string_view short_id) const;
  bool contains(std::string_view short_id) const { return find(short_id) != nullptr; }
  // Whether some entry leads to `full_id`.
  bool has_full_id(std::string_view full_id) const;

  const std::vector<std::pair<std::string, std::string>>& entries() const noexcept { return entries_; }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }

  bool operator==(const IdMap& other) const { return entries_ == other.entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// The short ids of `memories`, in list order.
IdMap _build_id_map(const std::vector<AnyMemory>& memories);

// The user prompt: the date line, one block per memory (header with short
// id, " [NEW]" for an id in `new_ids`, type, importance, confidence,
// creation time and "corrects:"; the content, or a rule's trigger and
// action; "source_error:"), then the closing instruction. Values are shown
// as stored.
std::string _build_user_prompt(const std::vector<AnyMemory>& memories, std::string_view today,
                               const IdMap& id_map, const std::unordered_set<std::string>& new_ids = {});

// ---------------------------------------------------------------------------
// The cycle. Every step runs on the caller's event loop and awaits each call
// before the next; cancellation is never caught.

// The last-run time as stored (a zoneless one stays zoneless), or nothing when
// there is no relational store or no readable ISO-8601 text is stored. Errors
// of the profile read reach the caller.
velk::Awaitable<std::optional<velk::time::DateTime>> get_last_consolidated_at(MemoryManager& manager);

// Whether a cycle is due: enabled, and never run or run at least
// `interval_hours` ago. A stored time without zone counts as UTC.
velk::Awaitable<bool> should_consolidate(MemoryManager& manager, ConsolidationConfig config);

// One cycle over the memories created since the last one. Skipped (a fresh
// record) while the last cycle is less than `soft_lock_hours` old. A failed
// model step gives a record with `errors` 1 and leaves the last-run time;
// every other outcome stores the cycle's start as the last-run time. A null
// `llm` counts as a failed model step.
velk::Awaitable<ConsolidationStats> run_consolidation(MemoryManager& manager, velk::llm::ChatModelPtr llm,
                                                      ConsolidationConfig config);

// Stores `ts` as the last-run time (when there is a relational store); a
// failure is logged, not raised.
velk::Awaitable<void> _update_timestamp(MemoryManager& manager, velk::time::DateTime ts);

// The user's memories created after `since` (all when none; a zoneless
// `since` counts as UTC), oldest first (equal times: semantic, episodic,
// rules, each in store order), at most `max_count` of them. Each collection is
// read page by page until the store has no more, so a new memory is found
// however many older ones precede it; only the oldest `max_count` are kept
// while paging. Audit events of earlier cycles are left out, and fetched
// memories carry no embedding. A failing source is logged and costs only the
// memories it had not given yet.
velk::Awaitable<std::vector<AnyMemory>> _fetch_incremental_memories(MemoryManager& manager,
                                                                     std::optional<velk::time::DateTime> since,
                                                                     std::int64_t max_count);

// `memory`, then up to `max_similar` other memories the manager's search
// finds for its content, in the search's order; `memory` alone when the
// search fails (logged).
velk::Awaitable<std::vector<AnyMemory>> _enrich_with_similar(AnyMemory memory, MemoryManager& manager,
                                                             std::int64_t max_similar = 3);

// Carries out `ops` in order, each on its own: a failed operation is logged
// and counted in `errors`, and the next one follows. With a non-empty
// `id_map`, an id resolves when it is a short id of the map or the full id of
// a memory in it; any other id is skipped with a warning, and a correction
// or update naming one, or a merge none of whose sources resolves, counts in
// `errors` and changes nothing. Without a map, ids are used as given.
velk::Awaitable<ConsolidationStats> _execute_operations(std::vector<ConsolidationOp> ops, MemoryManager& manager,
                                                        std::optional<IdMap> id_map = std::nullopt);

// Writes the cycle's audit event (an episodic "consolidation" event naming
// the affected ids) when the manager has a vector store; a failure is logged.
velk::Awaitable<void> _record_consolidation_event(MemoryManager& manager, ConsolidationStats stats);

// Stores each insight of at least 10 characters (after trimming) as an
// implicit-preference semantic memory, when the manager has a vector store;
// a failed store is logged and the next insight follows.
velk::Awaitable<void> _persist_insights(MemoryManager& manager, std::vector<std::string> insights);

}  // namespace velk_agent_harness::toolkits::memory::strategies
