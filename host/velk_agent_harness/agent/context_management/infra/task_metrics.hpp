// [INPUT]
// - velk::time (event time stamps).
// [OUTPUT]
// - TaskMetrics with its compression, refetch and archive-restore events; CountMap.
// - TaskMetricsRegistry: the per-chat registry; get_task_metrics_registry, the
//   process-wide one, and get_task_metrics / start_task_metrics / clear_task_metrics on it.
// [POS]
// Host task metrics of a chat: what context management did to the chat and what
// it cost afterwards. Expired-cache trimming records its passes here and reads
// them back to judge whether pruning pays. Reference implementation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk_agent_harness::agent::context_management::infra {

// Counts by key, in the order of each key's first count.
class CountMap {
 public:
  using Entry = std::pair<std::string, std::int64_t>;

  CountMap() = default;
  CountMap(std::initializer_list<Entry> entries);

  // The count of `key`, entered at 0 (at the end) when absent.
  std::int64_t& operator[](std::string_view key);
  // The count of `key`; 0 when absent.
  std::int64_t get(std::string_view key) const noexcept;
  bool contains(std::string_view key) const noexcept;
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }
  // Key order matters for equality.
  bool operator==(const CountMap&) const = default;

 private:
  std::vector<Entry> entries_;
};

// What one compression of the chat's context reported.
struct CompressionRecord {
  std::int64_t tokens_saved = 0;
  std::string compression_type;
  std::string details;
  std::int64_t group_count = 0;
  std::int64_t archive_count = 0;
  std::int64_t soft_trimmed_count = 0;
  std::int64_t offload_failed_count = 0;
  CountMap offload_failure_kinds;
  std::int64_t deferred_count = 0;
  CountMap deferred_reasons;
  std::int64_t archive_deferred_count = 0;
  CountMap archive_deferred_reasons;
  std::int64_t archive_deferred_soft_trimmed_count = 0;
  CountMap archive_deferred_soft_trimmed_reasons;
  std::int64_t original_tokens = 0;
  std::int64_t archive_written_count = 0;
  std::int64_t archive_reused_count = 0;
  std::int64_t archive_bytes_written = 0;
  std::int64_t archive_bytes_reused = 0;
  bool backoff_applied = false;
  std::vector<std::string> backoff_reasons;
  double effective_soft_trim_ratio = 0.0;
  double effective_hard_clear_ratio = 0.0;
  std::int64_t effective_min_prunable_tokens = 0;
  std::int64_t backoff_sample_count = 0;
  std::int64_t backoff_bad_signal_count = 0;
  std::int64_t backoff_recovery_sample_count = 0;

  bool operator==(const CompressionRecord&) const = default;
};

// A recorded compression with its time (epoch seconds).
struct CompressionEvent : CompressionRecord {
  double timestamp = 0.0;
};

// The model read an archived or evicted output back into the context.
struct RefetchEvent {
  double timestamp = 0.0;
  std::string reason;                // e.g. "archive_reference_read"
  std::int64_t estimated_tokens = 0;  // tokens brought back
};

// An archived result was restored into the context.
struct ArchiveRestoreResultEvent {
  double timestamp = 0.0;
  std::int64_t estimated_tokens = 0;  // tokens brought back
};

inline constexpr std::string_view REFETCH_REASON_ARCHIVE_REFERENCE_READ = "archive_reference_read";

// The metrics of one chat. Event lists are oldest first; every time stamp
// comes from the same clock (velk::time::epoch_seconds). Used on the event loop.
class TaskMetrics {
 public:
  explicit TaskMetrics(std::string chat_id = "") : chat_id_(std::move(chat_id)) {}

  const std::string& chat_id() const noexcept { return chat_id_; }

  std::vector<CompressionEvent> compression_events;
  std::vector<RefetchEvent> refetch_events;
  std::vector<ArchiveRestoreResultEvent> archive_restore_result_events;
  // True while the chat's most recent recorded pruning had backoff in force.
  bool pruning_backoff_applied = false;

  // Appends a compression event stamped now (the record is copied) and sets
  // pruning_backoff_applied from its backoff_applied.
  void record_compression(const CompressionRecord& record);
  void record_refetch(std::string reason, std::int64_t estimated_tokens);
  void record_archive_restore_result(std::int64_t estimated_tokens);

 private:
  std::string chat_id_;
};

// The metrics of every chat, one object per chat id. The process has one
// (get_task_metrics_registry); a component may be handed its own, as tests
// do. Safe to use from several threads; the TaskMetrics objects it hands out
// are used on the event loop.
class TaskMetricsRegistry {
 public:
  // The metrics of that chat, or null when the chat has none (or the id is empty).
  std::shared_ptr<TaskMetrics> get(std::string_view chat_id) const;
  // The metrics of that chat, created when missing. Throws velk::ValueError for an empty id.
  std::shared_ptr<TaskMetrics> start(std::string_view chat_id);
  // Forgets the chat's metrics (holders keep their object).
  void clear(std::string_view chat_id);
  // Forgets every chat's metrics.
  void clear_all();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<TaskMetrics>, std::less<>> chats_;
};

// The process-wide registry, created on first use; the same object for the
// life of the process. The functions below work on it.
std::shared_ptr<TaskMetricsRegistry> get_task_metrics_registry();

std::shared_ptr<TaskMetrics> get_task_metrics(std::string_view chat_id);
std::shared_ptr<TaskMetrics> start_task_metrics(std::string_view chat_id);
void clear_task_metrics(std::string_view chat_id);
void clear_all_task_metrics();

}  // namespace velk_agent_harness::agent::context_management::infra
