#include "velk_agent_harness/agent/context_management/infra/task_metrics.hpp"

#include <map>
#include <mutex>

#include "velk/errors.hpp"
#include "velk/time.hpp"

namespace velk_agent_harness::agent::context_management::infra {

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<TaskMetrics>, std::less<>> chats;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

CountMap::CountMap(std::initializer_list<Entry> entries) {
  for (const auto& [key, count] : entries) (*this)[key] += count;
}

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
  static_cast<CompressionRecord&>(event) = record;
  event.timestamp = velk::time::epoch_seconds();
  compression_events.push_back(std::move(event));
  pruning_backoff_applied = record.backoff_applied;
}

void TaskMetrics::record_refetch(std::string reason, std::int64_t estimated_tokens) {
  refetch_events.push_back({velk::time::epoch_seconds(), std::move(reason), estimated_tokens});
}

void TaskMetrics::record_archive_restore_result(std::int64_t estimated_tokens) {
  archive_restore_result_events.push_back({velk::time::epoch_seconds(), estimated_tokens});
}

std::shared_ptr<TaskMetrics> get_task_metrics(std::string_view chat_id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.chats.find(chat_id);
  return it == r.chats.end() ? nullptr : it->second;
}

std::shared_ptr<TaskMetrics> start_task_metrics(std::string_view chat_id) {
  if (chat_id.empty()) throw velk::ValueError("task metrics need a chat id");
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.chats.find(chat_id);
  if (it != r.chats.end()) return it->second;
  auto metrics = std::make_shared<TaskMetrics>(std::string(chat_id));
  r.chats.emplace(std::string(chat_id), metrics);
  return metrics;
}

void clear_task_metrics(std::string_view chat_id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.chats.find(chat_id);
  if (it != r.chats.end()) r.chats.erase(it);
}

void clear_all_task_metrics() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.chats.clear();
}

}  // namespace velk_agent_harness::agent::context_management::infra
