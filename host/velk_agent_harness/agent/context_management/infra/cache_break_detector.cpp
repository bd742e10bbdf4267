#include "velk_agent_harness/agent/context_management/infra/cache_break_detector.hpp"

#include <mutex>

#include "velk/time.hpp"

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

void CacheBreakDetector::record_call() {
  last_call_ = velk::time::monotonic_seconds();
  compaction_pending_ = false;
}

std::optional<double> CacheBreakDetector::seconds_since_last_call() const {
  if (!last_call_) return std::nullopt;
  return velk::time::monotonic_seconds() - *last_call_;
}

void CacheBreakDetector::notify_compaction() {
  ++compaction_count_;
  compaction_pending_ = true;
}

std::shared_ptr<CacheBreakDetector> get_cache_break_detector() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  if (!s.installed && !s.detector) s.detector = std::make_shared<CacheBreakDetector>();
  return s.detector;
}

void set_cache_break_detector(std::shared_ptr<CacheBreakDetector> detector) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  s.detector = std::move(detector);
  s.installed = true;
}

void reset_cache_break_detector() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  s.detector = nullptr;
  s.installed = false;
}

}  // namespace velk_agent_harness::agent::context_management::infra
