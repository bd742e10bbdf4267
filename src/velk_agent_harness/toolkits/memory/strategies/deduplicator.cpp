// The deduplicator's records, its construction, the per-memory layers, the
// updates, the capacity adjustment and the batch. The judgment is in
// deduplicator_judgment.cpp, the hash cache in deduplicator_hash_cache.
#include "velk_agent_harness/toolkits/memory/strategies/deduplicator.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <ostream>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "velk/enum_table.hpp"
#include "velk/errors.hpp"
#include "velk/json.hpp"
#include "velk/logging.hpp"
#include "velk/py.hpp"
#include "velk/time.hpp"
#include "velk_agent_harness/toolkits/memory/_internal/storage.hpp"

namespace velk_agent_harness::toolkits::memory::strategies {

using detail::content_of;
using detail::is_semantic;
using detail::memory_type_of;
using protocols::VectorDocument;
using protocols::VectorSearchResult;
using protocols::VectorStoreProtocol;
using velk::Json;
using velk::time::DateTime;

namespace {

velk::Logger& logger() { return velk::get_logger("velk_agent_harness.toolkits.memory.strategies.deduplicator"); }

// ---- The two record kinds behind DeduplicatableMemory (see also detail).

bool is_null(const DeduplicatableMemory& m) {
  // deduplicate_batch_with_decisions runs this over its whole input first. That check is what lets
  // the accessors below dereference the pointer without testing it.
  return std::visit([](const auto& p) { return p == nullptr; }, m);
}

const std::string& id_of(const DeduplicatableMemory& m) {
  return std::visit([](const auto& p) -> const std::string& { return p->id; }, m);
}

// Returns a reference into the shared record, with the return type spelled out so that the vector
// is not copied. An empty optional means the record has not been embedded.
const std::optional<std::vector<float>>& embedding_of(const DeduplicatableMemory& m) {
  return std::visit([](const auto& p) -> const std::optional<std::vector<float>>& { return p->embedding; }, m);
}

// The const applies to the pointer, not to the record behind it. The vector therefore appears in
// every holder of the same record, including the caller of the batch.
void set_embedding(const DeduplicatableMemory& m, std::vector<float> vector) {
  std::visit([&vector](const auto& p) { p->embedding = std::move(vector); }, m);
}

// The same choice serves the search and the update, so a memory is compared with, and rewritten
// from, records of its own kind.
const std::string& collection_for(const DeduplicatableMemory& m, const MemoryConfig& config) {
  return is_semantic(m) ? config.semantic_collection : config.episodic_collection;
}

// ---- Updates.

Json merge_metadata(const Json& stored, const Json& incoming) {
  // Incoming values win: {a:1, b:2} with {b:3, c:4} gives {a:1, b:3, c:4}. A null on either side
  // is not a map and throws, which _apply_update turns into keeping the new memory.
  if (!stored.is_object() || !incoming.is_object()) throw velk::TypeError("metadata to merge is not a map");
  Json merged = stored;
  for (const auto& [key, value] : incoming.items()) merged[key] = value;  // a shared key keeps its place
  return merged;
}

// First appearance decides the order: [x, y] with [y, z] gives [x, y, z]. A tag repeated within
// one list is dropped too.
std::vector<std::string> union_tags(const std::vector<std::string>& stored, const std::vector<std::string>& incoming) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto* list : {&stored, &incoming}) {
    for (const std::string& tag : *list) {
      if (seen.insert(tag).second) out.push_back(tag);
    }
  }
  return out;
}

// One line of the form "MM-DD HH:MM|MERGE|text", in UTC and without a year. The text is the start
// of the incoming content, not of the merged result, so the history shows what each update brought
// in.
std::string history_entry(DeduplicationDecision decision, const std::string& new_content) {
  const DateTime now = DateTime::now_utc();
  const std::vector<Json> fields{now.month(), now.day(), now.hour(), now.minute()};
  const std::string stamp = velk::py::percent_format("%02d-%02d %02d:%02d", fields);
  const std::string action = decision == DeduplicationDecision::UPDATE_REPLACE ? "REPLACE" : "MERGE";
  return stamp + "|" + action + "|" + velk::py::slice(new_content, 0, detail::HISTORY_SUMMARY_LENGTH);
}

bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

// `existing` (a fresh record read from the store) rewritten by `incoming`.
template <class M>
std::shared_ptr<M> rewrite(M existing, const M& incoming, const std::string& merged_content,
                           DeduplicationDecision decision) {
  // `existing` was passed by value, so fields not assigned here, the id among them, keep their
  // stored values and the result still stands for the stored record. The text comes from the
  // judgment; metadata, tags and sources come from `incoming`. The result leaves without a vector
  // and needs a new embedding before it can be searched.
  existing.content = merged_content;
  existing.updated_at = DateTime::now_utc();
  existing.merge_count += 1;
  existing.embedding.reset();  // the stored vector belongs to the old content
  // Empty incoming metadata leaves the stored map alone, even for UPDATE_REPLACE, so a replacement
  // that carries none does not wipe it.
  if (velk::py::truthy(incoming.metadata)) {
    existing.metadata = decision == DeduplicationDecision::UPDATE_REPLACE
                            ? incoming.metadata
                            : merge_metadata(existing.metadata, incoming.metadata);
  }
  // Tags are joined for both kinds of update; UPDATE_REPLACE does not drop the stored ones.
  if constexpr (std::is_same_v<M, SemanticMemory>) {
    if (!incoming.tags.empty()) existing.tags = union_tags(existing.tags, incoming.tags);
  }
  // A missing or empty source must not erase the last known one.
  if (non_empty(incoming.source_chat_id)) existing.source_chat_id = incoming.source_chat_id;
  if (non_empty(incoming.source_message_id)) existing.source_message_id = incoming.source_message_id;
  const std::string entry = history_entry(decision, incoming.content);
  // Entries are separated by newlines, the newest last.
  existing.merge_history = non_empty(existing.merge_history) ? *existing.merge_history + "\n" + entry : entry;
  // Each update adds a little weight up to a ceiling: 0.5 becomes 0.55, and 0.97 becomes 1.0.
  existing.importance = std::min(existing.importance + 0.05, 1.0);
  return std::make_shared<M>(std::move(existing));
}

}  // namespace

// ---------------------------------------------------------------------------

constexpr velk::EnumTable<DeduplicationDecision, 4> kDecisions{{
    {DeduplicationDecision::NEW, "NEW"},
    {DeduplicationDecision::DUPLICATE, "DUPLICATE"},
    {DeduplicationDecision::UPDATE_REPLACE, "UPDATE_REPLACE"},
    {DeduplicationDecision::UPDATE_MERGE, "UPDATE_MERGE"},
}};

std::string_view to_string(DeduplicationDecision decision) noexcept { return velk::enum_value(kDecisions, decision); }

std::ostream& operator<<(std::ostream& os, DeduplicationDecision decision) { return os << to_string(decision); }

// Before the first check there is nothing to divide by, so the rate is 0. Otherwise it is a
// fraction: 3 hits in 4 checks give 0.75.
double HashCacheMetrics::hit_rate() const noexcept {
  return total_checks > 0 ? static_cast<double>(cache_hits) / static_cast<double>(total_checks) : 0.0;
}

// ---------------------------------------------------------------------------

SmartDeduplicator::SmartDeduplicator(velk::llm::ChatModelPtr llm, SmartDeduplicatorOptions options)
    : _llm(std::move(llm)),
      _high_thresh(options.high_threshold),
      _low_thresh(options.low_threshold),
      _time_window_hours(options.time_window_hours),
      _base_cache_size(options.max_cache_size),
      _adaptive_capacity(options.adaptive_capacity),
      _capacity_multiplier(options.capacity_multiplier),
      _normalization_level(normalization_level_from_int(options.normalization_level)),
      _model_timeout(options.model_timeout) {
  // A capacity below 1 would evict from an empty cache at the first miss.
  if (_base_cache_size < 1) {
    throw velk::ValueError("max_cache_size must be at least 1, got " + std::to_string(_base_cache_size));
  }
  // Written as a negated comparison so that NaN is refused as well; `<= 0.0` would let it through.
  if (!(_model_timeout > 0.0)) {
    throw velk::ValueError("model_timeout must be a positive number of seconds, got " +
                           velk::py::float_repr(_model_timeout));
  }
  // Only once the options are known good may the default folder be made.
  _hash_cache = detail::HashCache(options.persist_hash_cache, std::move(options.hash_cache_path));
  // Must follow the assignment above, which gives the cache its path, and the size check, since
  // loading uses that size as its limit.
  if (persist_enabled()) _load_cache();
}

// ---- Hash cache file.

std::string SmartDeduplicator::_get_default_cache_path() const {
  return detail::HashCache::default_path(persist_enabled());
}

// The cast relies on the constructor's check: a negative size would turn into a huge limit.
void SmartDeduplicator::_load_cache() { _hash_cache.load(static_cast<std::size_t>(_base_cache_size)); }

void SmartDeduplicator::_save_cache() const { _hash_cache.save(); }

// ---- Per-memory layers.

velk::Awaitable<MemoryDecision> SmartDeduplicator::_process_single_with_hash(DeduplicatableMemory memory,
                                                                             std::string content_hash,
                                                                             bool is_hash_hit,
                                                                             VectorStoreProtocol& vector,
                                                                             const MemoryConfig& config) {
  // Several paths below return this record untouched: no vector, no candidate, or a target already
  // reserved. The default decision of MemoryDecision is thus the answer for those cases, and
  // changing it changes them all.
  MemoryDecision result;
  // A duplicate found by hash has no `target_id`. The batch uses that absence to count it apart
  // from duplicates found by vector search.
  if (is_hash_hit) {
    result.decision = DeduplicationDecision::DUPLICATE;
    co_return result;
  }

  // Recorded for every miss, before anything can suspend, so that a later
  // batch with the same normalised content stops at the hash layer.
  _metrics.cache_misses += 1;
  // The insert reports how many old hashes it pushed out. `content_hash` is moved here and cannot
  // be used further down.
  _metrics.evictions += static_cast<std::int64_t>(
      _hash_cache.insert_bounded(std::move(content_hash), static_cast<std::size_t>(_base_cache_size)));
  if (_metrics.total_checks % 1000 == 0 && logger().is_enabled_for(velk::LogLevel::info)) {
    logger().info("Hash cache metrics: checks=" + std::to_string(_metrics.total_checks) +
                  ", hit_rate=" + velk::py::fixed(_metrics.hit_rate() * 100.0, 1) +
                  "%, hits=" + std::to_string(_metrics.cache_hits) +
                  ", misses=" + std::to_string(_metrics.cache_misses) +
                  ", evictions=" + std::to_string(_metrics.evictions));
  }

  const std::string& collection = collection_for(memory, config);
  double high = _high_thresh;
  double low = _low_thresh;
  // A row for the memory's type replaces both configured thresholds; those apply only to types
  // without a row.
  for (const detail::TypeThresholds& t : detail::TYPE_THRESHOLDS) {
    if (t.memory_type == memory_type_of(memory)) {
      high = t.high;
      low = t.low;
    }
  }

  const std::optional<std::vector<float>>& embedding = embedding_of(memory);
  // Happens when the embedding call returned fewer vectors than texts. Without a vector there is
  // nothing to search with, so the memory goes on unjudged.
  if (!embedding) co_return result;

  protocols::SearchOptions options;
  options.limit = detail::VECTOR_SEARCH_LIMIT;
  options.filters = Json::object();
  // Asks the store to leave out matches below `low`, so the model is not called on weak ones. What
  // comes back is either at least `high`, a duplicate, or in between and left to the model.
  options.score_threshold = low;
  std::vector<VectorSearchResult> candidates = co_await vector.search(collection, *embedding, std::move(options));
  if (candidates.empty()) co_return result;

  // The first candidate is taken as the best, so this relies on the store returning results by
  // falling score. The id is copied because `candidates` is moved into the judgment later.
  const std::string target_id = candidates.front().document.id;
  // The bound is inclusive: with `high` at 0.9, a score of exactly 0.9 is a duplicate and costs no
  // model call.
  if (candidates.front().score >= high) {
    result.decision = DeduplicationDecision::DUPLICATE;
    result.target_id = target_id;
    co_return result;
  }

  {
    // The memories of a batch run side by side, so two may find the same target. If both updated
    // it, each would start from the stored record and the later write could lose the earlier one;
    // the first to get here reserves it. The test and the insert share one lock, which the block
    // releases before the slow model call.
    velk::AsyncMutex::Lock lock = co_await _target_lock.lock();
    if (_target_cache.contains(target_id)) co_return result;  // another memory of this batch holds it
    _target_cache.emplace(target_id, id_of(memory));
  }

  // The error is carried out of the catch block because C++ allows no `co_await` inside one, and
  // giving the reservation back has to wait for the lock.
  std::exception_ptr error;
  try {
    Judgment judgment = co_await _llm_judge(memory, std::move(candidates), vector, config);
    result.decision = judgment.decision;
    result.target_id = target_id;
    result.merged_content = std::move(judgment.merged_content);
  } catch (...) {
    error = std::current_exception();
  }
  // A cancellation keeps its reservation; the next batch clears it.
  if (error) velk::rethrow_if_cancelled(error);
  // A failed judgment or a NEW leaves the target unchanged, so another memory of the batch may
  // still take it. An update or a duplicate keeps the reservation until the next batch.
  if (error || result.decision == DeduplicationDecision::NEW) {
    velk::AsyncMutex::Lock lock = co_await _target_lock.lock();
    _target_cache.erase(target_id);
  }
  if (error) std::rethrow_exception(error);
  co_return result;
}

// ---- Updates.

velk::Awaitable<DeduplicatableMemory> SmartDeduplicator::_apply_update(DeduplicatableMemory new_memory,
                                                                       std::string target_id,
                                                                       std::string merged_content,
                                                                       DeduplicationDecision decision,
                                                                       VectorStoreProtocol& vector,
                                                                       const MemoryConfig& config) {
  const std::string& collection = collection_for(new_memory, config);
  std::optional<DeduplicatableMemory> result;
  std::exception_ptr error;
  try {
    // The target is read again by id rather than taken from the search result, so the rewrite
    // starts from the record as it is now. Any failure short of cancellation falls back to the
    // incoming memory, so its content is not lost.
    std::vector<std::string> ids;
    ids.push_back(target_id);
    std::vector<VectorDocument> docs = co_await vector.get(collection, std::move(ids));
    // The target may have been deleted between the search and this read.
    if (docs.empty()) {
      logger().warningf("Target memory %s not found, creating NEW", target_id);
      result = new_memory;
    } else if (is_semantic(new_memory)) {
      const auto& incoming = *std::get<std::shared_ptr<SemanticMemory>>(new_memory);
      result = rewrite(_internal::doc_to_semantic(docs.front()), incoming, merged_content, decision);
    } else {
      const auto& incoming = *std::get<std::shared_ptr<EpisodicMemory>>(new_memory);
      result = rewrite(_internal::doc_to_episodic(docs.front()), incoming, merged_content, decision);
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    // A cancellation has to travel on; treated as an ordinary failure, it would let the cancelled
    // work continue.
    velk::rethrow_if_cancelled(error);
    logger().warningf("Apply update failed: %s, creating NEW", velk::error_message(error));
    co_return new_memory;
  }
  // Each branch of the try sets `result`, so it holds a value whenever `error` is empty.
  co_return std::move(*result);
}

// ---- Capacity.

velk::Awaitable<void> SmartDeduplicator::_adjust_capacity(VectorStoreProtocol& vector, const MemoryConfig& config) {
  std::exception_ptr error;
  try {
    const std::int64_t semantic = co_await vector.count(config.semantic_collection, Json::object());
    const std::int64_t episodic = co_await vector.count(config.episodic_collection, Json::object());
    const double scaled = (static_cast<double>(semantic) + static_cast<double>(episodic)) * _capacity_multiplier;
    // Converting NaN or infinity to an integer is undefined, so both are stopped before the cast
    // below. The throw stays inside the try and ends as a warning, leaving the cache as it was.
    if (std::isnan(scaled)) throw velk::ValueError("cannot convert float NaN to integer");
    if (std::isinf(scaled)) throw velk::ValueError("cannot convert float infinity to integer");
    // The minimum is applied last, so the base size wins even when it is below
    // MIN_ADAPTIVE_CAPACITY. With 3000 and 2000 stored records and a multiplier of 1.2, the wish
    // is 6000; a base size of 4000 would cut it to 4000.
    const double bounded = std::min(std::max(std::trunc(scaled), static_cast<double>(detail::MIN_ADAPTIVE_CAPACITY)),
                                    static_cast<double>(_base_cache_size));
    // The target serves this one trim and is not kept. Later inserts go on using
    // `_base_cache_size` as their limit.
    const auto target = static_cast<std::size_t>(bounded);
    _metrics.evictions += static_cast<std::int64_t>(_hash_cache.trim(target));
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    velk::rethrow_if_cancelled(error);
    logger().warningf("Adaptive capacity adjustment failed: %s", velk::error_message(error));
  }
}

// ---- Batch.

velk::Awaitable<std::vector<DeduplicatableMemory>> SmartDeduplicator::deduplicate_batch(
    std::vector<DeduplicatableMemory> memories, VectorStoreProtocol& vector, protocols::EmbeddingProtocol& embedding,
    const MemoryConfig& memory_config, protocols::EmbeddingCacheProtocol* cache) {
  BatchOutcome outcome =
      co_await deduplicate_batch_with_decisions(std::move(memories), vector, embedding, memory_config, cache);
  co_return std::move(outcome.memories);
}

velk::Awaitable<SmartDeduplicator::BatchOutcome> SmartDeduplicator::deduplicate_batch_with_decisions(
    std::vector<DeduplicatableMemory> memories, VectorStoreProtocol& vector, protocols::EmbeddingProtocol& embedding,
    const MemoryConfig& memory_config, protocols::EmbeddingCacheProtocol* cache) {
  BatchOutcome outcome;
  std::vector<DeduplicatableMemory>& final_memories = outcome.memories;
  // Returns before taking the lock, so an empty batch neither adjusts the capacity nor saves the
  // cache.
  if (memories.empty()) co_return outcome;
  // Runs before any counter, hash or reservation changes, so a refused batch leaves no trace.
  for (std::size_t i = 0; i < memories.size(); ++i) {
    if (is_null(memories[i])) throw velk::ValueError("memories[" + std::to_string(i) + "] is null");
  }

  // One batch at a time: the reservations and the hashes taken back on
  // failure belong to the running batch.
  velk::AsyncMutex::Lock batch_lock = co_await _batch_lock.lock();
  // Reservations last for one batch. Left in place, they would make later memories with the same
  // target skip the judgment.
  _target_cache.clear();

  if (_adaptive_capacity) {
    const double now = velk::time::epoch_seconds();
    if (now - _last_capacity_adjust_time >= detail::CAPACITY_ADJUST_INTERVAL) {
      _last_capacity_adjust_time = now;  // before the adjustment: a failed one waits its turn too
      // Stands outside the try below because no hash of this batch has been recorded yet, so there
      // is nothing to take back.
      co_await _adjust_capacity(vector, memory_config);
    }
  }

  // The hashes of this batch's misses: they go into the cache as each miss
  // is processed, and come out again when the batch fails, since the caller
  // stores nothing of a failed batch and a retry must not be dropped.
  std::unordered_set<std::string> batch_hashes;
  std::exception_ptr error;
  try {
    struct Hashed {
      DeduplicatableMemory memory;
      std::string hash;
      bool hit = false;
    };
    std::vector<Hashed> hash_results;
    hash_results.reserve(memories.size());
    for (const DeduplicatableMemory& memory : memories) {
      // The owner goes into the key along with the content, so that equal text from two users is
      // not treated as one memory.
      const std::string& owner = std::visit([](const auto& p) -> const std::string& { return p->user_id; }, memory);
      std::string hash = detail::hash_cache_key(owner, content_of(memory), _normalization_level);
      // The cache does not hold this batch's misses yet, since they are inserted only during
      // processing. `batch_hashes` catches repeats within the batch: for texts A, B, A the third
      // is a hit and is neither embedded nor searched.
      const bool hit = _hash_cache.entries().contains(hash) || batch_hashes.contains(hash);
      _metrics.total_checks += 1;
      if (hit) {
        _metrics.cache_hits += 1;
      } else {
        batch_hashes.insert(hash);
      }
      hash_results.push_back(Hashed{memory, std::move(hash), hit});
    }

    // Only misses without a vector are embedded, all in one call.
    std::vector<std::size_t> need_embedding;
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < hash_results.size(); ++i) {
      if (!hash_results[i].hit && !embedding_of(hash_results[i].memory)) {
        need_embedding.push_back(i);
        texts.push_back(content_of(hash_results[i].memory));
      }
    }
    if (!need_embedding.empty()) {
      std::vector<protocols::Vector> vectors = co_await _internal::embed_batch(std::move(texts), embedding, cache);
      // Guards against a reply with fewer vectors than texts; memories left without one skip the
      // search.
      const std::size_t paired = std::min(vectors.size(), need_embedding.size());
      for (std::size_t k = 0; k < paired; ++k) {
        // `need_embedding` leads from a vector back to its memory: with misses at 0 and 3, the
        // second vector goes to memory 3. The copy in `hash_results` shares its record with
        // `memories`, so the vector shows there too.
        set_embedding(hash_results[need_embedding[k]].memory, std::move(vectors[k]));
      }
    }

    // All at once; a failure lets the others finish, so none outlives the batch.
    std::vector<velk::Awaitable<MemoryDecision>> ops;
    ops.reserve(hash_results.size());
    for (Hashed& h : hash_results) {
      ops.push_back(_process_single_with_hash(h.memory, std::move(h.hash), h.hit, vector, memory_config));
    }
    // Results are read by index below, so they must come back in the order of `ops`, which is the
    // order of `memories`.
    std::vector<MemoryDecision> results = co_await velk::gather(std::move(ops), velk::OnError::let_others_finish);

    std::int64_t hash_skip = 0;
    std::int64_t vector_skip = 0;
    std::int64_t created_new = 0;
    std::int64_t updated = 0;
    // Updates are applied one after another in input order, so the kept memories follow the order
    // of the input with the duplicates left out.
    for (std::size_t i = 0; i < memories.size(); ++i) {
      MemoryDecision& r = results[i];
      // Copied before the switch, because an update moves the strings out of `r` and would leave
      // the reported decision without its target and text.
      outcome.decisions.push_back(r);
      switch (r.decision) {
        case DeduplicationDecision::DUPLICATE:
          (r.target_id ? vector_skip : hash_skip) += 1;
          break;
        case DeduplicationDecision::NEW:
          created_new += 1;
          final_memories.push_back(memories[i]);
          break;
        case DeduplicationDecision::UPDATE_REPLACE:
        case DeduplicationDecision::UPDATE_MERGE:
          if (non_empty(r.target_id) && non_empty(r.merged_content)) {
            // Counts the attempt: a fall-back to the new memory stays counted here.
            updated += 1;
            DeduplicatableMemory kept = co_await _apply_update(memories[i], std::move(*r.target_id),
                                                               std::move(*r.merged_content), r.decision, vector,
                                                               memory_config);
            final_memories.push_back(std::move(kept));
          } else {
            // An update without a target or a text cannot be applied. The memory is kept as it
            // came and counts neither as created nor as updated.
            final_memories.push_back(memories[i]);
          }
          break;
      }
    }

    logger().warningf("Dedup: %d input → %d kept (hash_skip=%d, vector_skip=%d, created=%d, updated=%d)",
                      static_cast<std::int64_t>(memories.size()), static_cast<std::int64_t>(final_memories.size()),
                      hash_skip, vector_skip, created_new, updated);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    // `batch_hashes` holds only hashes that were absent when the batch looked, so entries from
    // earlier batches are not removed here. Erasing one that was never inserted does nothing.
    // Cancellations take this path too.
    for (const std::string& hash : batch_hashes) _hash_cache.entries().erase(hash);
    std::rethrow_exception(error);
  }
  // Reached only by a batch that succeeded, and still under the batch lock, so the file is not
  // written with hashes that a failure would take back.
  _save_cache();
  co_return outcome;
}

}  // namespace velk_agent_harness::toolkits::memory::strategies
