// [INPUT]
// - judgment_prompt: DEDUPLICATION_SYSTEM_PROMPT.
// - deduplicator_hash_cache: the hash layer's entries and their file
//   (detail::HashCache, detail::OrderedHashSet, detail::hash_cache_key).
// - Host memory layer: SemanticMemory, EpisodicMemory, MemoryType (types);
//   MemoryConfig (config); NormalizationLevel (hashing);
//   VectorStoreProtocol, VectorSearchResult (protocols.vector);
//   EmbeddingProtocol, EmbeddingCacheProtocol, embed_batch, doc_to_semantic,
//   doc_to_episodic (_internal.storage).
// - velk::llm: BaseChatModel and its messages.
// [OUTPUT]
// - DeduplicationDecision, HashCacheMetrics, DeduplicatableMemory.
// - SmartDeduplicatorOptions, SmartDeduplicator (with MemoryDecision and
//   Judgment, the results of its layers).
// [POS]
// Memory deduplication: decides, for a batch of new memories the host's
// memory layer is about to store, which are duplicates of what is known,
// which update a stored memory and which are new. Three layers: a cache of
// normalised content hashes, a vector search with per-type thresholds, and a
// chat model's judgment. Between the last two the most similar stored memory
// is reserved for one new memory, so one batch never judges or rewrites the
// same target twice.
//
// A memory is checked only against memories of its own user: the hash
// layer's entries are bound to the owner, and the vector layer searches the
// store it is given, which the memory manager keeps to its user.
//
// The hash cache (and, when persistence is on, its JSON file), the metrics
// and the capacity timer carry over from batch to batch. The batch returns
// the list the caller is to store; nothing here writes to a store.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "velk/async.hpp"
#include "velk/llm/chat_model.hpp"
#include "velk/time.hpp"
#include "velk_agent_harness/toolkits/memory/config.hpp"
#include "velk_agent_harness/toolkits/memory/hashing.hpp"
#include "velk_agent_harness/toolkits/memory/protocols/embedding.hpp"
#include "velk_agent_harness/toolkits/memory/protocols/vector.hpp"
#include "velk_agent_harness/toolkits/memory/strategies/deduplicator_hash_cache.hpp"
#include "velk_agent_harness/toolkits/memory/types.hpp"

namespace velk_agent_harness::toolkits::memory::strategies {

// LLM deduplication decision types. Each prints as its own name.
enum class DeduplicationDecision {
  DUPLICATE,       // the new memory is dropped
  UPDATE_REPLACE,  // the stored target is rewritten, its metadata replaced
  UPDATE_MERGE,    // the stored target is rewritten, metadata merged
  NEW,             // the new memory is kept unchanged
};
std::string_view to_string(DeduplicationDecision decision) noexcept;
std::ostream& operator<<(std::ostream& os, DeduplicationDecision decision);

// Counters of the hash layer; they live as long as their deduplicator and are
// never reset.
struct HashCacheMetrics {
  std::int64_t total_checks = 0;  // memories hashed by the batches
  std::int64_t cache_hits = 0;    // memories whose hash was already known
  std::int64_t cache_misses = 0;  // memories whose hash was new
  std::int64_t evictions = 0;     // hashes removed to bound the cache

  // Cache hit rate: cache_hits / total_checks, 0.0 before any check.
  double hit_rate() const noexcept;

  bool operator==(const HashCacheMetrics&) const = default;
};

// A memory the deduplicator accepts: the caller's own semantic or episodic
// record, shared. The record kind chooses the collection and the converter;
// the `memory_type` field chooses the thresholds. The batch sets `embedding`
// on the records it embeds and may hand them back.
using DeduplicatableMemory = std::variant<std::shared_ptr<SemanticMemory>, std::shared_ptr<EpisodicMemory>>;

namespace detail {

// (high, low) similarity thresholds per memory type: a vector candidate must
// score at least `low`; a top candidate scoring at least `high` is a
// duplicate without judgment.
struct TypeThresholds {
  MemoryType memory_type;
  double high;
  double low;
};
inline constexpr std::array<TypeThresholds, 2> TYPE_THRESHOLDS{{
    {MemoryType::SEMANTIC, 0.95, 0.6},
    {MemoryType::EPISODIC, 0.92, 0.65},
}};
// Candidates asked of one vector search.
inline constexpr std::int64_t VECTOR_SEARCH_LIMIT = 5;
// Candidates shown to the judgment model.
inline constexpr std::size_t LLM_CANDIDATES_LIMIT = 3;
// Characters of the new content kept in one merge-history entry.
inline constexpr std::int64_t HISTORY_SUMMARY_LENGTH = 30;
// The capacity adjustment runs at most once per this many wall-clock seconds.
inline constexpr double CAPACITY_ADJUST_INTERVAL = 300.0;
// The adaptive capacity never goes below this (unless the base capacity does).
inline constexpr std::int64_t MIN_ADAPTIVE_CAPACITY = 100;

// Fields of either record kind, shared by the deduplicator's sources.
inline bool is_semantic(const DeduplicatableMemory& m) {
  return std::holds_alternative<std::shared_ptr<SemanticMemory>>(m);
}
inline const std::string& content_of(const DeduplicatableMemory& m) {
  return std::visit([](const auto& p) -> const std::string& { return p->content; }, m);
}
inline MemoryType memory_type_of(const DeduplicatableMemory& m) {
  return std::visit([](const auto& p) { return p->memory_type; }, m);
}
inline const velk::time::DateTime& created_at_of(const DeduplicatableMemory& m) {
  return std::visit([](const auto& p) -> const velk::time::DateTime& { return p->created_at; }, m);
}

}  // namespace detail

// The constructor's parameters after the chat model, with their defaults.
struct SmartDeduplicatorOptions {
  // Thresholds for memory types that detail::TYPE_THRESHOLDS does not list.
  double high_threshold = 0.95;
  double low_threshold = 0.6;
  // Recency window of the judgment prompt, in hours.
  std::int64_t time_window_hours = 24;
  // Capacity of the hash cache; at least 1.
  std::int64_t max_cache_size = 10000;
  // A NormalizationLevel by number (see hashing.hpp).
  std::int64_t normalization_level = 2;
  // Every 300 s, bound the cache by the stored memory count times the multiplier.
  bool adaptive_capacity = true;
  double capacity_multiplier = 1.5;
  // Load the hash cache file at construction and save it after each batch.
  bool persist_hash_cache = false;
  // The file; empty: "~/.cache/velk/hash_cache.json".
  std::string hash_cache_path;
  // Seconds one judgment may take; a model that takes longer counts as
  // failed (the memory is kept as new).
  double model_timeout = 180.0;
};

// One memory's way through the layers: the decision, the stored memory it
// concerns (none for a hash duplicate and for most NEW results) and, for an
// update, the merged text.
struct MemoryDecision {
  DeduplicationDecision decision = DeduplicationDecision::NEW;
  std::optional<std::string> target_id;
  std::optional<std::string> merged_content;

  bool operator==(const MemoryDecision&) const = default;
};

// The model's judgment: the decision and, for an update, the merged text.
struct Judgment {
  DeduplicationDecision decision = DeduplicationDecision::NEW;
  std::optional<std::string> merged_content;

  bool operator==(const Judgment&) const = default;
};

class SmartDeduplicator {
 public:
  // Throws velk::ValueError when `max_cache_size` is below 1,
  // `normalization_level` names no level or `model_timeout` is not positive. With persistence on, the file is
  // loaded (a failed load is logged, never thrown); without a path, the
  // default folder is created then, and a home folder that cannot be found
  // or a folder that cannot be created throws. With persistence off nothing
  // on disk is touched.
  explicit SmartDeduplicator(velk::llm::ChatModelPtr llm, SmartDeduplicatorOptions options = {});
  SmartDeduplicator(const SmartDeduplicator&) = delete;
  SmartDeduplicator& operator=(const SmartDeduplicator&) = delete;

  // The live counters, not a copy: later batches keep updating them.
  HashCacheMetrics& get_metrics() noexcept { return _metrics; }

  // The memories the caller is to store, in input order: duplicates left
  // out, new memories as given, and for an update the stored memory
  // rewritten (or, when that fails, the new memory) in the new memory's
  // place. Misses without an embedding are embedded in one call and get it
  // set. Errors of the embedding model and of the vector searches reach the
  // caller; the batch then takes back the hashes it added, so a retry is
  // processed again. Batches on one deduplicator run one at a time. The
  // store, model, configuration and cache must outlive the call.
  velk::Awaitable<std::vector<DeduplicatableMemory>> deduplicate_batch(std::vector<DeduplicatableMemory> memories,
                                                                       protocols::VectorStoreProtocol& vector,
                                                                       protocols::EmbeddingProtocol& embedding,
                                                                       const MemoryConfig& memory_config,
                                                                       protocols::EmbeddingCacheProtocol* cache);

  // What deduplicate_batch gives, with the decision of each memory in input
  // order, for a caller that reports them: a duplicate found by the vector
  // layer or the model names the stored memory it repeats; one found by the
  // hash layer names none.
  struct BatchOutcome {
    std::vector<DeduplicatableMemory> memories;
    std::vector<MemoryDecision> decisions;
  };
  velk::Awaitable<BatchOutcome> deduplicate_batch_with_decisions(std::vector<DeduplicatableMemory> memories,
                                                                 protocols::VectorStoreProtocol& vector,
                                                                 protocols::EmbeddingProtocol& embedding,
                                                                 const MemoryConfig& memory_config,
                                                                 protocols::EmbeddingCacheProtocol* cache);

  // ---- Steps, public so each can be checked on its own.

  // The default file path "<home>/.cache/velk/hash_cache.json". Its folder
  // is created only while persistence is on. Without a home folder: "" while
  // persistence is off, else velk::RuntimeError.
  std::string _get_default_cache_path() const;
  // Adds the newest `max_cache_size` hashes of the file to the cache, in
  // file order. A missing file is no error; any other failure is logged at
  // warning level and keeps what was inserted before it.
  void _load_cache();
  // Writes the cache to the file (persistence on only); a failure is logged
  // at warning level.
  void _save_cache() const;

  // One memory through the layers after hashing: a hit is a duplicate; a
  // miss is recorded in the cache (evicting the oldest entry when full),
  // searched, settled by score or reserved and judged. Search errors and
  // errors while the judgment prompt is built reach the caller (a failed
  // judgment releases its reservation first).
  velk::Awaitable<MemoryDecision> _process_single_with_hash(DeduplicatableMemory memory, std::string content_hash,
                                                            bool is_hash_hit, protocols::VectorStoreProtocol& vector,
                                                            const MemoryConfig& config);

  // Asks the chat model how `new_memory` relates to the first three
  // candidates. A failing or late model or an unreadable reply is logged at
  // warning level and gives NEW; errors while the prompt is built (a stored document
  // the converter rejects) reach the caller. `vector` and `config` are not
  // used.
  velk::Awaitable<Judgment> _llm_judge(DeduplicatableMemory new_memory,
                                       std::vector<protocols::VectorSearchResult> candidates,
                                       protocols::VectorStoreProtocol& vector, const MemoryConfig& config);

  // The merged text of a reply: the rest of the first line beginning with
  // "MERGED:" and the lines after it, up to the next "DECISION:", "REASON:"
  // or "MERGED:" line or code fence, trimmed; none when empty or absent.
  std::optional<std::string> _extract_merged_content(std::string_view llm_response) const;

  // The stored target read back and rewritten with the merged content,
  // metadata, tags, provenance, a merge-history entry and raised importance
  // (a fresh record). When the target is gone or any step fails: a warning
  // and `new_memory` itself.
  velk::Awaitable<DeduplicatableMemory> _apply_update(DeduplicatableMemory new_memory, std::string target_id,
                                                      std::string merged_content, DeduplicationDecision decision,
                                                      protocols::VectorStoreProtocol& vector,
                                                      const MemoryConfig& config);

  // Trims the cache to clamp(int(stored count x multiplier), 100,
  // max_cache_size), oldest first; a failure is logged at warning level.
  velk::Awaitable<void> _adjust_capacity(protocols::VectorStoreProtocol& vector, const MemoryConfig& config);

  // ---- State as held.

  const velk::llm::ChatModelPtr& llm() const noexcept { return _llm; }
  double model_timeout() const noexcept { return _model_timeout; }
  double high_threshold() const noexcept { return _high_thresh; }
  double low_threshold() const noexcept { return _low_thresh; }
  std::int64_t time_window_hours() const noexcept { return _time_window_hours; }
  std::int64_t base_cache_size() const noexcept { return _base_cache_size; }
  bool adaptive_capacity() const noexcept { return _adaptive_capacity; }
  double capacity_multiplier() const noexcept { return _capacity_multiplier; }
  NormalizationLevel normalization_level() const noexcept { return _normalization_level; }
  bool persist_enabled() const noexcept { return _hash_cache.persist_enabled(); }
  // Empty when persistence is off and no home folder could be found.
  const std::string& persist_path() const noexcept { return _hash_cache.path(); }
  // Open for inspection and seeding; oldest first.
  detail::OrderedHashSet& hash_cache() noexcept { return _hash_cache.entries(); }
  const detail::OrderedHashSet& hash_cache() const noexcept { return _hash_cache.entries(); }
  // Reservations of the running batch: stored memory id -> new memory id.
  std::unordered_map<std::string, std::string>& target_cache() noexcept { return _target_cache; }
  double last_capacity_adjust_time() const noexcept { return _last_capacity_adjust_time; }

 private:
  velk::llm::ChatModelPtr _llm;
  double _high_thresh;
  double _low_thresh;
  std::int64_t _time_window_hours;
  std::int64_t _base_cache_size;
  bool _adaptive_capacity;
  double _capacity_multiplier;
  NormalizationLevel _normalization_level;
  // The entries, the persistence switch and the file's path.
  detail::HashCache _hash_cache;
  std::unordered_map<std::string, std::string> _target_cache;
  velk::AsyncMutex _target_lock;
  HashCacheMetrics _metrics;
  double _last_capacity_adjust_time = 0.0;
  // Held by a running non-empty batch, so batches run one at a time.
  velk::AsyncMutex _batch_lock;
  double _model_timeout;
};

}  // namespace velk_agent_harness::toolkits::memory::strategies
