// [INPUT]
// - nothing beyond the standard library.
// [OUTPUT]
// - PendingExplicitCacheSnapshot: what one model call's explicit cache markers
//   are expected to let later turns read from the provider's prompt cache.
// - set_pending_explicit_cache_snapshot: stores it as the current request's
//   pending snapshot; get_/take_/reset_ read it back and clear it.
// [POS]
// Host cache-metrics collector (reference stand-in). The explicit cache
// processor hands it one snapshot per marked model call; the host's usage
// accounting takes it once the provider reports the call's real cache use.
#pragma once

#include <cstdint>
#include <optional>

namespace velk_agent_harness::agent::context_management::infra {

struct PendingExplicitCacheSnapshot {
  std::int64_t turn_count = 0;
  std::int64_t breakpoint_count = 0;
  std::int64_t message_count = 0;
  std::int64_t total_estimated_tokens = 0;
  std::int64_t expected_cacheable_tokens = 0;
  std::int64_t compression_count = 0;

  bool operator==(const PendingExplicitCacheSnapshot&) const = default;
};

// Stores `snapshot` as the pending snapshot of the current request, replacing
// one that was not taken yet. A request runs on the host's one event loop, so
// one pending slot per process serves it.
void set_pending_explicit_cache_snapshot(const PendingExplicitCacheSnapshot& snapshot);

// The pending snapshot, if any, left in place.
std::optional<PendingExplicitCacheSnapshot> get_pending_explicit_cache_snapshot();

// The pending snapshot, if any; the slot is empty afterwards.
std::optional<PendingExplicitCacheSnapshot> take_pending_explicit_cache_snapshot();

// Empties the slot (end of a request; tests).
void reset_pending_explicit_cache_snapshot();

}  // namespace velk_agent_harness::agent::context_management::infra
