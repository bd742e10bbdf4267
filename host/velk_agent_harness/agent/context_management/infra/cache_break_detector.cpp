/*
 * Tracks when the last model call was recorded and whether a compaction has been notified since,
 * with a mutex guarding each detector's state. A separate locked slot holds the process-wide
 * detector, which is created lazily unless one, or null, was installed.
 */
#include "velk_agent_harness/agent/context_management/infra/cache_break_detector.hpp"

#include <utility>

namespace velk_agent_harness::agent::context_management::infra {

namespace {

struct Slot {
  std::mutex mutex;
  std::shared_ptr<CacheBreakDetector> detector;
  bool installed = false;  // set_cache_break_detector was called since the last reset
};

Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

CacheBreakDetector::CacheBreakDetector(std::shared_ptr<const velk::time::Clock> clock)
    : clock_(clock ? std::move(clock) : velk::time::get_clock()) {}

void CacheBreakDetector::record_call() {
  const double now = clock_->monotonic_seconds();
  std::lock_guard lock(mutex_);
  last_call_ = now;
  // The pending flag lasts only until the next recorded call; the compaction count is kept.
  compaction_pending_ = false;
}

std::optional<double> CacheBreakDetector::seconds_since_last_call() const {
  // The time is copied under the lock and the clock read after it is released: a call at 100 read
  // at 160 gives 60.
  std::optional<double> last;
  {
    std::lock_guard lock(mutex_);
    last = last_call_;
  }
  if (!last) return std::nullopt;
  return clock_->monotonic_seconds() - *last;
}

void CacheBreakDetector::notify_compaction() {
  std::lock_guard lock(mutex_);
  ++compaction_count_;
  compaction_pending_ = true;
}

std::int64_t CacheBreakDetector::compaction_count() const {
  std::lock_guard lock(mutex_);
  return compaction_count_;
}

bool CacheBreakDetector::compaction_pending() const {
  std::lock_guard lock(mutex_);
  return compaction_pending_;
}

std::shared_ptr<CacheBreakDetector> get_cache_break_detector() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  // The flag tells a null that was installed on purpose from a slot not yet filled; without it,
  // get would replace that null with a new detector.
  if (!s.installed && !s.detector) s.detector = std::make_shared<CacheBreakDetector>();
  return s.detector;
}

void set_cache_break_detector(std::shared_ptr<CacheBreakDetector> detector) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  s.detector.swap(detector);  // the previous one is released after the lock
  s.installed = true;
}

void reset_cache_break_detector() {
  // Declared before the lock because locals are destroyed in reverse order, so a detector's
  // destructor runs with the mutex free.
  std::shared_ptr<CacheBreakDetector> previous;  // released after the lock
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  previous.swap(s.detector);
  s.installed = false;
}

}  // namespace velk_agent_harness::agent::context_management::infra
