// The consolidation cycle: the last-run time, fetching and enriching the
// cycle's memories, asking the model, carrying out its operations, and the
// audit event and insights that close a cycle.
#include "velk_agent_harness/toolkits/memory/strategies/consolidation.hpp"

#include <algorithm>
#include <exception>
#include <memory>

#include "velk/errors.hpp"
#include "velk/llm/messages.hpp"
#include "velk/logging.hpp"
#include "velk/py.hpp"
#include "velk_agent_harness/toolkits/memory/_internal/storage.hpp"

namespace velk_agent_harness::toolkits::memory::strategies {

using velk::Json;
using velk::time::DateTime;
using detail::date_text;
using detail::id_of;

namespace {

const velk::Logger& logger() {
  static const velk::Logger& log = velk::get_logger("velk_agent_harness.toolkits.memory.strategies.consolidation");
  return log;
}

// Merge sources are not deleted; they are marked and their importance is lowered to this value.
constexpr double kDemotedImportance = 0.05;
// Fixed for every merged memory; the confidences of its sources are not consulted.
constexpr double kMergedConfidence = 0.9;
// Together with the next value, the same for each stored insight, since the model gives no score
// for one.
constexpr double kInsightConfidence = 0.8;
constexpr double kInsightPreferenceStrength = 0.6;
// Inclusive, and compared with a weighted total between 0 and 1. An operation whose scores the
// model left out has 1.0 for each and so passes.
constexpr double kRubricPass = 0.7;

// The returned reference points into `m` and lasts only as long as it does. The lambda must
// compile for every kind in AnyMemory, so a new kind without a `content` field breaks the build
// here.
const std::string& content_of(const AnyMemory& m) {
  return std::visit([](const auto& x) -> const std::string& { return x.content; }, m);
}
const DateTime& created_of(const AnyMemory& m) {
  return std::visit([](const auto& x) -> const DateTime& { return x.created_at; }, m);
}

// Hours from `t` (a zoneless time read as UTC) to now.
double hours_since(const DateTime& t) {
  // 90 minutes ago gives 5400 / 3600 = 1.5; a time ahead of the clock gives a negative number.
  return velk::time::total_seconds(DateTime::now_utc() - t.with_utc_if_naive()) / 3600.0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Last-run time

velk::Awaitable<std::optional<DateTime>> get_last_consolidated_at(MemoryManager& manager) {
  // Both callers take an empty result as "never run", so without a relational store a cycle is due
  // whenever consolidation is enabled, and the soft lock never applies.
  if (!manager.has_relational()) co_return std::nullopt;
  const std::optional<Json> value =
      co_await manager.get_profile_attribute(std::string(detail::PROFILE_KEY_LAST_CONSOLIDATED));
  // The attribute is free-form JSON, so a value that is not a string is treated like a missing
  // one.
  if (!value || !value->is_string()) co_return std::nullopt;
  const std::string& text = value->get_ref<const std::string&>();
  if (text.empty()) co_return std::nullopt;
  // Only a text that does not parse is absorbed; the next cycle then looks at all memories instead
  // of failing on it.
  try {
    co_return DateTime::fromisoformat(text);
  } catch (const velk::ValueError&) {
    co_return std::nullopt;
  }
}

// The flag is tested first, so a disabled configuration costs no store read. The limit is
// inclusive: with an interval of 24 hours, a run 23.5 hours ago is not due and one 24 hours ago
// is. run_consolidation checks neither the flag nor the interval, only its soft lock.
velk::Awaitable<bool> should_consolidate(MemoryManager& manager, ConsolidationConfig config) {
  if (!config.enabled) co_return false;
  const std::optional<DateTime> last = co_await get_last_consolidated_at(manager);
  if (!last) co_return true;
  co_return hours_since(*last) >= config.interval_hours;
}

velk::Awaitable<void> _update_timestamp(MemoryManager& manager, DateTime ts) {
  if (!manager.has_relational()) co_return;
  std::exception_ptr failed;
  try {
    // Written as ISO-8601 text because get_last_consolidated_at accepts nothing but a string it
    // can parse.
    Json value = ts.isoformat();
    co_await manager._rel().set_profile(std::string(detail::PROFILE_KEY_LAST_CONSOLIDATED), std::move(value));
  } catch (...) {
    failed = std::current_exception();
  }
  // Cancellation goes on to the caller before anything is logged. After any other failure the old
  // time stays, so the next cycle fetches from the earlier point again.
  if (failed) {
    velk::rethrow_if_cancelled(failed);
    logger().warningf("Failed to update consolidation timestamp: %s", velk::error_message(failed));
  }
}

// ---------------------------------------------------------------------------
// Fetch and enrichment

namespace {

// The oldest `capacity` memories offered, by creation time and then by the
// order of offering: what a stable sort by time and a cut would keep, held in
// bounded memory.
class OldestMemories {
 public:
  // Room for the full capacity is taken at once; offer() never lets the heap grow past it.
  explicit OldestMemories(std::size_t capacity) : capacity_(capacity) { heap_.reserve(capacity); }

  // The heap is ordered by `earlier`, which puts the newest kept memory at the front, the one to
  // give up first. With capacity 2 and times 5, 3, 4: 5 and 3 are kept, then 4 is older than the
  // front 5 and replaces it, leaving 3 and 4.
  void offer(DateTime at, AnyMemory memory) {
    const std::uint64_t seq = next_seq_++;
    if (capacity_ == 0) return;
    if (heap_.size() < capacity_) {
      heap_.push_back({at, seq, std::move(memory)});
      std::push_heap(heap_.begin(), heap_.end(), earlier);
      return;
    }
    // The newest kept one is at the front; a later offer with an equal time
    // comes after it, so only a strictly older memory displaces it.
    if (!(at < heap_.front().at)) return;
    // pop_heap moves the newest entry to the back, where it is overwritten; push_heap then
    // restores the heap order that the next offer relies on.
    std::pop_heap(heap_.begin(), heap_.end(), earlier);
    heap_.back() = Entry{at, seq, std::move(memory)};
    std::push_heap(heap_.begin(), heap_.end(), earlier);
  }

  std::vector<AnyMemory> take_oldest_first() {
    // Sorting ends the heap order, which does no harm because the entries are moved out and the
    // heap is emptied just below.
    std::sort_heap(heap_.begin(), heap_.end(), earlier);
    std::vector<AnyMemory> out;
    out.reserve(heap_.size());
    for (Entry& e : heap_) out.push_back(std::move(e.memory));
    heap_.clear();
    return out;
  }

 private:
  struct Entry {
    DateTime at;
    std::uint64_t seq = 0;
    AnyMemory memory;
  };
  // The sequence number makes every pair of entries differ, so equal times come out in the order
  // of offering although the heap functions are not stable.
  static bool earlier(const Entry& a, const Entry& b) { return a.at < b.at || (a.at == b.at && a.seq < b.seq); }

  std::size_t capacity_;
  std::uint64_t next_seq_ = 0;
  std::vector<Entry> heap_;
};

// Reads one collection page by page into `kept`.
velk::Awaitable<void> scroll_collection(protocols::VectorStoreProtocol& vector, const std::string& collection,
                                        bool semantic, const std::string& user_id, std::int64_t page_size,
                                        const std::optional<DateTime>& since, OldestMemories& kept) {
  // Empty for the first page, then whatever position the store handed back with the previous one.
  std::optional<std::string> cursor;
  while (true) {
    protocols::ScrollOptions options;
    options.limit = page_size;
    options.filters = Json::object();
    // The store filters by user only; the time limit is applied to each document below, so older
    // documents are still read and paged through.
    options.filters["user_id"] = user_id;
    options.offset = cursor;
    protocols::ScrollPage page = co_await vector.scroll(collection, std::move(options));
    for (protocols::VectorDocument& doc : page.documents) {
      doc.vector.clear();  // the prompt shows no embedding
      AnyMemory memory = semantic ? AnyMemory(_internal::doc_to_semantic(doc))
                                  : AnyMemory(_internal::doc_to_episodic(doc));
      // get_if gives null for a semantic memory, so only events are tested.
      // _record_consolidation_event writes its event after the cycle's start time, so without this
      // skip the next cycle would take that event for a new memory.
      if (const auto* event = std::get_if<EpisodicMemory>(&memory); event && event->event_type == "consolidation") {
        continue;
      }
      // Read before the memory is moved into `kept`. Giving zoneless times a zone makes them
      // comparable with `since`, which the caller has treated the same way.
      const DateTime at = created_of(memory).with_utc_if_naive();
      // Strictly later: a memory stamped exactly `since` is left out. As `since` is the start of
      // the last cycle, memories created while that cycle ran count as new.
      if (since && !(at > *since)) continue;
      kept.offer(at, std::move(memory));
    }
    // A cursor that does not move would read the same page forever.
    if (!page.next_offset || page.next_offset == cursor) break;
    cursor = std::move(page.next_offset);
  }
}

}  // namespace

velk::Awaitable<std::vector<AnyMemory>> _fetch_incremental_memories(MemoryManager& manager,
                                                                     std::optional<DateTime> since,
                                                                     std::int64_t max_count) {
  // Besides saving the reads, this keeps a negative cap from turning into a huge unsigned capacity
  // in the cast below.
  if (max_count <= 0) co_return std::vector<AnyMemory>();
  if (since) since = since->with_utc_if_naive();
  // A cap of 50 gives pages of 150. The page size limits one read, while the cap limits what is
  // kept.
  const std::int64_t page_size = max_count * detail::SCROLL_MULTIPLIER;
  OldestMemories kept(static_cast<std::size_t>(max_count));

  if (manager.has_vector()) {
    // A local shared pointer keeps the store alive across the awaits of both scrolls.
    const std::shared_ptr<protocols::VectorStoreProtocol> vector = manager._vec().first;
    const std::string sources[] = {manager.config.semantic_collection, manager.config.episodic_collection};
    // The position selects the record type, so the semantic collection must stay first in
    // `sources`. Each source has its own handler: memories offered before a failure stay in
    // `kept`, and the next source is still read.
    for (int i = 0; i < 2; ++i) {
      std::exception_ptr failed;
      try {
        co_await scroll_collection(*vector, sources[i], i == 0, manager.user_id, page_size, since, kept);
      } catch (...) {
        failed = std::current_exception();
      }
      if (failed) {
        velk::rethrow_if_cancelled(failed);
        logger().warningf("Consolidation fetch from %s failed: %s", sources[i], velk::error_message(failed));
      }
    }
  }

  if (manager.has_relational()) {
    std::exception_ptr failed;
    try {
      stores::ListRulesOptions options;
      options.active_only = true;
      options.limit = page_size;
      // Rules are selected by the manager's namespaces, where the two collections are filtered by
      // user id.
      options.namespaces = manager._namespaces;
      std::vector<ProceduralMemory> rules = co_await manager._rel().list_rules(std::move(options));
      for (ProceduralMemory& rule : rules) {
        // Must be read before `rule` is moved into the offer.
        const DateTime at = rule.created_at.with_utc_if_naive();
        if (since && !(at > *since)) continue;
        kept.offer(at, AnyMemory(std::move(rule)));
      }
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) {
      velk::rethrow_if_cancelled(failed);
      logger().warningf("Consolidation fetch procedural rules failed: %s", velk::error_message(failed));
    }
  }
  co_return kept.take_oldest_first();
}

velk::Awaitable<std::vector<AnyMemory>> _enrich_with_similar(AnyMemory memory, MemoryManager& manager,
                                                             std::int64_t max_similar) {
  std::vector<AnyMemory> out;
  std::exception_ptr failed;
  try {
    MemorySearchOptions options;
    // One more than needed, because the search may find the memory itself. For 3 similar ones it
    // asks for 4: if its own entry is among them 3 remain, otherwise the loop stops at 3.
    options.limit = max_similar + 1;
    std::vector<MemorySearchResult> results = co_await manager.search(content_of(memory), options);
    // A reference into `memory`, which therefore must not be moved before the loop is done.
    const std::string& own_id = id_of(memory);
    for (MemorySearchResult& r : results) {
      if (static_cast<std::int64_t>(out.size()) >= max_similar) break;
      if (id_of(r.memory) != own_id) out.push_back(std::move(r.memory));
    }
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    velk::rethrow_if_cancelled(failed);
    logger().warningf("Enrich-with-similar search failed: %s", velk::error_message(failed));
    // Drops whatever was collected before the failure, so a failed search gives the memory alone.
    out.clear();
  }
  // The new memory goes first; run_consolidation counts everything after it as enrichment.
  out.insert(out.begin(), std::move(memory));
  co_return out;
}

// ---------------------------------------------------------------------------
// Execution, audit event, insights

namespace {

// Turns the ids the model wrote into the full ids of memories shown in the
// cycle; without a map, ids stand as they are.
class IdResolver {
 public:
  // Keeps only the pointer, so the map must outlive the resolver.
  explicit IdResolver(const IdMap* map) : map_(map) {}

  // Short ids are tried first, then full ids of memories in the map, since the model may write
  // either form. The caller decides whether an unknown id is an error or, as for one source among
  // several, just left out.
  std::optional<std::string> operator()(const std::string& id) const {
    if (map_ == nullptr) return id;
    if (const std::string* full = map_->find(id)) return *full;
    if (map_->has_full_id(id)) return id;
    logger().warningf("Consolidation skipped unknown memory id: %s", id);
    return std::nullopt;
  }

 private:
  const IdMap* map_;
};

// The merged memory is stored before any source is touched, so a failed store leaves the sources
// at their importance. After that each demotion stands alone: one that fails is logged, neither
// undoing the merge nor counting in `errors`.
velk::Awaitable<void> carry_out_merge(const MergeOp& op, MemoryManager& manager, const IdResolver& resolve,
                                      ConsolidationStats& stats) {
  std::vector<std::string> sources;
  for (const std::string& id : op.source_ids) {
    // Unknown sources are dropped one by one; with three named and one unknown, the merge goes on
    // with two.
    if (std::optional<std::string> full = resolve(id)) sources.push_back(std::move(*full));
  }
  // Sources were named, yet none was shown: storing the merge would only
  // add a duplicate of memories left at full importance.
  if (!op.source_ids.empty() && sources.empty()) {
    ++stats.errors;
    co_return;
  }

  SemanticMemory merged;
  merged.user_id = manager.user_id;
  merged.content = op.merged_content;
  merged.importance = op.importance;
  merged.confidence = kMergedConfidence;
  merged.metadata = Json::object();
  // Full ids joined by commas, so the merged memory can be traced back to its sources.
  merged.metadata["consolidation_source"] = velk::py::join(",", sources);
  // Copied before `merged` is moved away; it stands in below when the manager returns a memory
  // with an empty id.
  const std::string passed_id = merged.id;
  StoreOptions store_options;
  store_options._bypass_approval = true;
  const AnyMemory stored = co_await manager.store(AnyMemory(std::move(merged)), store_options);
  const std::string& stored_id = id_of(stored);
  stats.affected_ids.push_back(stored_id.empty() ? passed_id : stored_id);

  for (const std::string& full_id : sources) {
    std::exception_ptr failed;
    try {
      MemoryUpdate demotion;
      demotion.importance = kDemotedImportance;
      // The optional must hold an object before the next line can dereference it.
      demotion.metadata = Json::object();
      (*demotion.metadata)["consolidated"] = true;
      co_await manager.update_memory(full_id, std::move(demotion));
      // Added only after the update went through, so the audit event does not name a source whose
      // demotion failed.
      stats.affected_ids.push_back(full_id);
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) {
      velk::rethrow_if_cancelled(failed);
      logger().warningf("Consolidation demote failed for %s: %s", full_id, velk::error_message(failed));
    }
  }
  ++stats.merged;
}

// Only a semantic memory goes through the manager's correction, which returns a memory of its own,
// so both ids are recorded. For another kind, or when the lookup finds nothing, the correction is
// attempted as a plain content update and counts under `updated`.
velk::Awaitable<void> carry_out_correct(const CorrectOp& op, MemoryManager& manager, const IdResolver& resolve,
                                        ConsolidationStats& stats) {
  const std::optional<std::string> full_id = resolve(op.memory_id);
  if (!full_id) {
    ++stats.errors;
    co_return;
  }
  const std::optional<AnyMemory> found = co_await manager.get_memory(*full_id);
  if (found && std::holds_alternative<SemanticMemory>(*found)) {
    const SemanticMemory correction = co_await manager.correct_memory(*full_id, op.corrected_content);
    ++stats.corrected;
    stats.affected_ids.push_back(*full_id);
    stats.affected_ids.push_back(correction.id);
  } else {
    MemoryUpdate update;
    update.content = op.corrected_content;
    co_await manager.update_memory(*full_id, std::move(update));
    ++stats.updated;
    stats.affected_ids.push_back(*full_id);
  }
}

velk::Awaitable<void> carry_out_update(const UpdateContentOp& op, MemoryManager& manager,
                                       const IdResolver& resolve, ConsolidationStats& stats) {
  const std::optional<std::string> full_id = resolve(op.memory_id);
  if (!full_id) {
    ++stats.errors;
    co_return;
  }
  MemoryUpdate update;
  update.content = op.new_content;
  // Passed on as it is: without a value the update carries no importance.
  update.importance = op.importance;
  co_await manager.update_memory(*full_id, std::move(update));
  stats.affected_ids.push_back(*full_id);
  ++stats.updated;
}

velk::Awaitable<void> carry_out(const ConsolidationOp& op, MemoryManager& manager, const IdResolver& resolve,
                                ConsolidationStats& stats) {
  if (const auto* merge = std::get_if<MergeOp>(&op)) {
    co_await carry_out_merge(*merge, manager, resolve, stats);
  } else if (const auto* correct = std::get_if<CorrectOp>(&op)) {
    co_await carry_out_correct(*correct, manager, resolve, stats);
  } else {
    // Relies on there being just three kinds. A fourth added to ConsolidationOp without a branch
    // here would make std::get throw, and the operation would be counted as failed.
    co_await carry_out_update(std::get<UpdateContentOp>(op), manager, resolve, stats);
  }
}

}  // namespace

// Errors are counted in two places: the functions above count an id that does not resolve, and the
// loop counts an operation that throws. An operation is awaited to its end before the next starts,
// so later ones see the changes of earlier ones.
velk::Awaitable<ConsolidationStats> _execute_operations(std::vector<ConsolidationOp> ops, MemoryManager& manager,
                                                        std::optional<IdMap> id_map) {
  ConsolidationStats stats;
  stats.total_processed = static_cast<std::int64_t>(ops.size());
  // Points into the `id_map` parameter, which lives in this coroutine's frame until the loop ends.
  // An empty map is treated like none.
  const IdResolver resolve(id_map && !id_map->empty() ? &*id_map : nullptr);
  for (const ConsolidationOp& op : ops) {
    std::exception_ptr failed;
    try {
      co_await carry_out(op, manager, resolve, stats);
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) {
      velk::rethrow_if_cancelled(failed);
      logger().warningf("Consolidation op failed: %s: %s", velk::error_type_name(failed), velk::error_message(failed));
      ++stats.errors;
    }
  }
  co_return stats;
}

velk::Awaitable<void> _record_consolidation_event(MemoryManager& manager, ConsolidationStats stats) {
  if (!manager.has_vector()) co_return;
  const std::string joined = velk::py::join(",", stats.affected_ids);
  std::string content = "Memory consolidation: input " + std::to_string(stats.input_count) + ", enriched " +
                        std::to_string(stats.enriched_count) + ", merged " + std::to_string(stats.merged) +
                        ", corrected " + std::to_string(stats.corrected) + ", updated " +
                        std::to_string(stats.updated) + ", errors " + std::to_string(stats.errors) + " (" +
                        velk::py::fixed(stats.duration_ms, 0) + "ms)";
  // The ids follow on a line of their own, as in "[affected_ids:a,b]"; the line is left out when
  // nothing was changed.
  if (!joined.empty()) content += "\n[affected_ids:" + joined + "]";

  std::exception_ptr failed;
  try {
    EventOptions options;
    // Must stay equal to the type that scroll_collection skips, or audit events would come back as
    // memories to consolidate.
    options.event_type = "consolidation";
    options.related_entities.push_back("memory_system");
    co_await manager.add_event(std::move(content), std::move(options));
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    velk::rethrow_if_cancelled(failed);
    logger().warningf("Failed to record consolidation event: %s", velk::error_message(failed));
  }
}

velk::Awaitable<void> _persist_insights(MemoryManager& manager, std::vector<std::string> insights) {
  if (!manager.has_vector()) co_return;
  std::int64_t stored = 0;
  for (const std::string& insight : insights) {
    std::string text = velk::py::strip(insight);
    // Measured after trimming: "  be brief " is 8 characters long and is dropped.
    if (velk::py::len(text) < detail::MIN_INSIGHT_LENGTH) continue;
    SemanticMemory memory;
    memory.user_id = manager.user_id;
    memory.content = std::move(text);
    memory.importance = detail::INSIGHT_IMPORTANCE_THRESHOLD;
    memory.confidence = kInsightConfidence;
    memory.preference_type = PreferenceType::IMPLICIT;
    memory.preference_strength = kInsightPreferenceStrength;
    memory.tags.push_back("consolidation-insight");

    std::exception_ptr failed;
    try {
      StoreOptions options;
      options._bypass_approval = true;
      co_await manager.store(AnyMemory(std::move(memory)), options);
      // Reached only when the store succeeded, so the closing log line counts neither short nor
      // failed insights.
      ++stored;
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) {
      velk::rethrow_if_cancelled(failed);
      logger().warningf("Failed to persist consolidation insight: %s", velk::error_message(failed));
    }
  }
  if (stored > 0) logger().infof("Persisted %d consolidation insights as implicit preferences", stored);
}

// ---------------------------------------------------------------------------
// The cycle

namespace {

// The weights add up to 1, with accuracy the heaviest. Accuracy 0.5 with the others at 1.0 gives
// 0.2 + 0.3 + 0.3 = 0.8 and passes; accuracy 0.2 gives 0.68 and fails. With accuracy 0 the total
// is at most 0.6, so the other two scores cannot carry an operation alone.
double rubric_total(const ConsolidationOp& op) {
  return std::visit(
      [](const auto& o) { return o.accuracy_score * 0.4 + o.anti_fragmentation_score * 0.3 + o.redundancy_score * 0.3; },
      op);
}

// Asks the model and keeps the operations that pass the rubric; every
// failure (no model, the call, its deadline, no reply, a reply that breaks
// the schema) reaches the caller as one.
velk::Awaitable<ConsolidationResponse> ask_model(velk::llm::ChatModelPtr llm, std::string user_prompt,
                                                 double timeout) {
  // Thrown rather than returned, so that a null model takes the same failure path in
  // run_consolidation as a failed call.
  if (!llm) throw velk::ValueError("no chat model");
  const velk::llm::StructuredRunnable<ConsolidationResponse> bound =
      llm->with_structured_output<ConsolidationResponse>();
  velk::llm::MessageList messages;
  messages.push_back(std::make_shared<velk::llm::SystemMessage>(Json(std::string(detail::SYSTEM_PROMPT))));
  messages.push_back(std::make_shared<velk::llm::HumanMessage>(Json(std::move(user_prompt))));
  // The deadline covers the whole model call. `bound` is a local, so it lives until the reply is
  // there.
  std::optional<ConsolidationResponse> reply = co_await velk::with_timeout(bound.ainvoke(std::move(messages)), timeout);
  if (!reply) throw velk::ValueError("the model gave no reply");

  ConsolidationResponse filtered;
  for (ConsolidationOp& op : reply->operations) {
    const double total = rubric_total(op);
    if (total >= kRubricPass) {
      filtered.operations.push_back(std::move(op));
      continue;
    }
    // Tested first because the line is built by hand and would otherwise be put together even when
    // it is not logged.
    if (logger().is_enabled_for(velk::LogLevel::info)) {
      // Binds references into `op`, which is still intact here: only accepted operations are moved
      // from, and they have left through `continue`.
      const auto& [action, reasoning] = std::visit(
          [](const auto& o) { return std::pair<const std::string&, const std::string&>(o.action, o.reasoning); }, op);
      // The action and reasoning are the model's own text, hence the escaping before they reach
      // the log.
      logger().info("Consolidation op " + velk::escape_log_text(action) + " rejected by Rubric (Score: " +
                    velk::py::fixed(total, 2) + "). Reason: " + velk::escape_log_text(reasoning));
    }
  }
  // Insights carry no scores and pass the rubric unfiltered; their only later test is the minimum
  // length.
  filtered.insights = std::move(reply->insights);
  co_return filtered;
}

}  // namespace

velk::Awaitable<ConsolidationStats> run_consolidation(MemoryManager& manager, velk::llm::ChatModelPtr llm,
                                                      ConsolidationConfig config) {
  // Taken before anything is read and stored as the last-run time at the end. A memory added while
  // the model is working is thus later than this time and is found by the next cycle; storing the
  // end time instead would pass it over.
  const DateTime start = DateTime::now_utc();
  const std::optional<DateTime> last = co_await get_last_consolidated_at(manager);
  if (last) {
    const double elapsed_hours = hours_since(*last);
    // With a lock of 1 hour and a run 0.4 hours ago the cycle stops here. The stored time is not
    // touched, so repeated attempts do not prolong the lock.
    if (elapsed_hours < config.soft_lock_hours) {
      logger().infof("Consolidation skipped: soft lock (%.1fh < %.1fh)", elapsed_hours, config.soft_lock_hours);
      co_return ConsolidationStats();
    }
  }

  std::vector<AnyMemory> incremental = co_await _fetch_incremental_memories(manager, last, config.max_memories);
  std::unordered_set<std::string> new_ids;
  std::int64_t enriched_count = 0;
  std::vector<AnyMemory> memories;
  // A lone new memory has nothing to be compared with, so similar stored ones join it. `new_ids`
  // is filled only here, to tell the new one from those; in a larger batch all are new and none is
  // marked.
  if (incremental.size() == 1) {
    // The id must be copied out before the next line moves the memory away.
    new_ids.insert(id_of(incremental.front()));
    memories = co_await _enrich_with_similar(std::move(incremental.front()), manager, config.enrich_max_similar);
    enriched_count = static_cast<std::int64_t>(memories.size()) - 1;
  } else {
    memories = std::move(incremental);
  }
  // Either nothing is new or the lone memory found no similar one. The time still advances, so
  // that memory is not fetched as new again.
  if (memories.size() < 2) {
    logger().infof("Consolidation skipped: insufficient memories (%d)", memories.size());
    co_await _update_timestamp(manager, start);
    co_return ConsolidationStats();
  }

  const auto input_count = static_cast<std::int64_t>(memories.size());
  // The same map writes the ids into the prompt and later resolves them in _execute_operations, so
  // the ids in the reply must be read against this one.
  IdMap id_map = _build_id_map(memories);
  std::string user_prompt = _build_user_prompt(memories, date_text(start), id_map, new_ids);

  std::optional<ConsolidationResponse> response;
  std::exception_ptr failed;
  try {
    response = co_await ask_model(llm, std::move(user_prompt), config.model_timeout);
  } catch (...) {
    failed = std::current_exception();
  }
  // The last-run time is left as it was, so the next attempt fetches these memories again and this
  // failure starts no soft lock.
  if (failed) {
    velk::rethrow_if_cancelled(failed);
    logger().warningf("Consolidation LLM call failed: %s", velk::error_message(failed));
    ConsolidationStats stats;
    stats.errors = 1;
    stats.input_count = input_count;
    stats.enriched_count = enriched_count;
    co_return stats;
  }

  // Also reached when the rubric rejected every operation and there are no insights. The cycle
  // counts as done, but no audit event is written.
  if (response->operations.empty() && response->insights.empty()) {
    logger().infof("Consolidation: no operations needed (input=%d, enriched=%d)", input_count, enriched_count);
    co_await _update_timestamp(manager, start);
    ConsolidationStats stats;
    stats.input_count = input_count;
    stats.enriched_count = enriched_count;
    co_return stats;
  }

  ConsolidationStats stats;
  if (!response->operations.empty()) {
    // Replaces the whole record, so the cycle's own figures can only be filled in afterwards, and
    // must be before the audit event prints them.
    stats = co_await _execute_operations(std::move(response->operations), manager, std::move(id_map));
  }
  // Taken before the audit event and the insights are stored, so their time is not included.
  const double elapsed_ms = velk::time::total_seconds(DateTime::now_utc() - start) * 1000.0;
  stats.duration_ms = elapsed_ms;
  stats.input_count = input_count;
  stats.enriched_count = enriched_count;
  // All insights of the reply, including those _persist_insights drops as too short.
  stats.insights = response->insights;

  co_await _record_consolidation_event(manager, stats);
  if (!response->insights.empty()) co_await _persist_insights(manager, response->insights);
  // Comes last, so a cycle cancelled during an earlier step is not recorded as run. Other failures
  // of the two steps above are logged there and do not keep the time from being stored.
  co_await _update_timestamp(manager, start);

  logger().warningf(
      " Consolidation complete: input=%d, enriched=%d, merged=%d, corrected=%d, updated=%d, errors=%d, insights=%d "
      "(%.0fms)",
      input_count, enriched_count, stats.merged, stats.corrected, stats.updated, stats.errors,
      response->insights.size(), elapsed_ms);
  co_return stats;
}

}  // namespace velk_agent_harness::toolkits::memory::strategies
