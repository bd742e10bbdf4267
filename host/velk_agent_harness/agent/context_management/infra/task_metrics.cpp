/*
 * Keeps ordered counters and per-chat event lists in memory, and finds a chat's metrics by its id.
 * A chat must be started before a lookup finds it; from then on all holders share one object. The
 * registry's mutex guards its map only, not the contents of the metrics it hands out. The free
 * functions forward to a single process-wide registry.
 */
#include "velk_agent_harness/agent/context_management/infra/task_metrics.hpp"

#include "velk/errors.hpp"
#include "velk/time.hpp"

namespace velk_agent_harness::agent::context_management::infra {

CountMap::CountMap(std::initializer_list<Entry> entries) {
  // Repeated keys add up: a=1, b=2, a=3 gives a=4, b=2, with a still first.
  for (const auto& [key, count] : entries) (*this)[key] += count;
}

// The reference points into the vector, so entering another new key may invalidate it; use it at
// once.
std::int64_t& CountMap::operator[](std::string_view key) {
  for (auto& entry : entries_)
    if (entry.first == key) return entry.second;
  entries_.emplace_back(std::string(key), 0);
  return entries_.back().second;
}

std::int64_t CountMap::get(std::string_view key) const noexcept {
  for (const auto& entry : entries_)
    if (entry.first == key) return entry.second;
  return 0;
}

bool CountMap::contains(std::string_view key) const noexcept {
  for (const auto& entry : entries_)
    if (entry.first == key) return true;
  return false;
}

void TaskMetrics::record_compression(const CompressionRecord& record) {
  CompressionEvent event;
  // Assigning through the base copies every record field in one step, leaving only the timestamp
  // to set.
  static_cast<CompressionRecord&>(event) = record;
  event.timestamp = velk::time::epoch_seconds();
  compression_events.push_back(std::move(event));
  // Overwritten on each call, so one record without backoff clears the flag.
  pruning_backoff_applied = record.backoff_applied;
}

void TaskMetrics::record_refetch(std::string reason, std::int64_t estimated_tokens) {
  refetch_events.push_back({velk::time::epoch_seconds(), std::move(reason), estimated_tokens});
}

void TaskMetrics::record_archive_restore_result(std::int64_t estimated_tokens) {
  archive_restore_result_events.push_back({velk::time::epoch_seconds(), estimated_tokens});
}

std::shared_ptr<TaskMetrics> TaskMetricsRegistry::get(std::string_view chat_id) const {
  std::lock_guard lock(mutex_);
  auto it = chats_.find(chat_id);
  return it == chats_.end() ? nullptr : it->second;
}

std::shared_ptr<TaskMetrics> TaskMetricsRegistry::start(std::string_view chat_id) {
  if (chat_id.empty()) throw velk::ValueError("task metrics need a chat id");
  // Lookup and insertion share one lock, so two threads starting the same chat get the same
  // object. Existing metrics are returned as they are, not reset.
  std::lock_guard lock(mutex_);
  auto it = chats_.find(chat_id);
  if (it != chats_.end()) return it->second;
  auto metrics = std::make_shared<TaskMetrics>(std::string(chat_id));
  chats_.emplace(std::string(chat_id), metrics);
  return metrics;
}

void TaskMetricsRegistry::clear(std::string_view chat_id) {
  // Declared before the lock because locals are destroyed in reverse order: the mutex is released
  // first, then the metrics, if this was their last owner.
  std::shared_ptr<TaskMetrics> dropped;  // released outside the lock
  std::lock_guard lock(mutex_);
  auto it = chats_.find(chat_id);
  if (it != chats_.end()) {
    dropped = std::move(it->second);
    chats_.erase(it);
  }
}

void TaskMetricsRegistry::clear_all() {
  std::map<std::string, std::shared_ptr<TaskMetrics>, std::less<>> dropped;  // released outside the lock
  std::lock_guard lock(mutex_);
  // Swapping with an empty map keeps the lock short however many chats there are.
  dropped.swap(chats_);
}

std::shared_ptr<TaskMetricsRegistry> get_task_metrics_registry() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const auto registry = std::make_shared<TaskMetricsRegistry>();
  return registry;
}

std::shared_ptr<TaskMetrics> get_task_metrics(std::string_view chat_id) {
  return get_task_metrics_registry()->get(chat_id);
}

std::shared_ptr<TaskMetrics> start_task_metrics(std::string_view chat_id) {
  return get_task_metrics_registry()->start(chat_id);
}

void clear_task_metrics(std::string_view chat_id) { get_task_metrics_registry()->clear(chat_id); }

void clear_all_task_metrics() { get_task_metrics_registry()->clear_all(); }

}  // namespace velk_agent_harness::agent::context_management::infra
