/*
 * Holds at most one pending snapshot in a process-wide slot; each function locks its mutex, and
 * callers receive copies.
 */
#include "velk_agent_harness/agent/context_management/infra/cache_metrics_collector.hpp"

#include <mutex>

namespace velk_agent_harness::agent::context_management::infra {

namespace {

struct Slot {
  std::mutex mutex;
  std::optional<PendingExplicitCacheSnapshot> pending;
};

Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

void set_pending_explicit_cache_snapshot(const PendingExplicitCacheSnapshot& snapshot) {
  std::lock_guard lock(slot().mutex);
  slot().pending = snapshot;
}

std::optional<PendingExplicitCacheSnapshot> get_pending_explicit_cache_snapshot() {
  std::lock_guard lock(slot().mutex);
  return slot().pending;
}

std::optional<PendingExplicitCacheSnapshot> take_pending_explicit_cache_snapshot() {
  std::lock_guard lock(slot().mutex);
  // Copy and reset share one lock, so two concurrent takers cannot both receive the same snapshot.
  // An empty slot gives an empty optional.
  auto out = slot().pending;
  slot().pending.reset();
  return out;
}

void reset_pending_explicit_cache_snapshot() {
  std::lock_guard lock(slot().mutex);
  slot().pending.reset();
}

}  // namespace velk_agent_harness::agent::context_management::infra
