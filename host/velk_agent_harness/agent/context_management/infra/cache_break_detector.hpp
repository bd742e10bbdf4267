// [INPUT]
// - velk::time (monotonic clock, the process-wide one unless given another).
// [OUTPUT]
// - CacheBreakDetector; get_cache_break_detector / set_cache_break_detector.
// [POS]
// Host cache break detector: watches the gaps between model calls (a cache
// lives only so long without use) and hears about deliberate compactions, so a
// changed prompt after one is not taken for an unexplained cache break.
// Reference implementation.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "velk/time.hpp"

namespace velk_agent_harness::agent::context_management::infra {

// Safe to use from several threads.
class CacheBreakDetector {
 public:
  // Reads `clock`'s monotonic time; null: the process-wide clocks.
  explicit CacheBreakDetector(std::shared_ptr<const velk::time::Clock> clock = nullptr);
  virtual ~CacheBreakDetector() = default;

  // The host calls this after every model call.
  virtual void record_call();
  // Seconds of the monotonic clock since the last recorded call, or nothing
  // when no call was recorded yet.
  virtual std::optional<double> seconds_since_last_call() const;
  // The context was compacted on purpose; the next prompt differs from the last.
  virtual void notify_compaction();

  std::int64_t compaction_count() const;
  // Whether a compaction was notified since the last recorded call.
  bool compaction_pending() const;

 private:
  const std::shared_ptr<const velk::time::Clock> clock_;
  mutable std::mutex mutex_;
  std::optional<double> last_call_;
  std::int64_t compaction_count_ = 0;
  bool compaction_pending_ = false;
};

// The process-wide detector, created on first use; null after
// set_cache_break_detector(nullptr). All three are safe to call from any
// thread; a holder of a replaced detector keeps it alive.
std::shared_ptr<CacheBreakDetector> get_cache_break_detector();
// Installs `detector` as the process-wide one (null: none).
void set_cache_break_detector(std::shared_ptr<CacheBreakDetector> detector);
// Forgets any installed detector; the next get creates a fresh one.
void reset_cache_break_detector();

}  // namespace velk_agent_harness::agent::context_management::infra
