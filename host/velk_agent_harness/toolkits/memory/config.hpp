// [INPUT]
// - (none)
// [OUTPUT]
// - MemoryConfig: the names of the two memory collections.
// - ConsolidationConfig: when and how much the consolidation cycle works.
// [POS]
// Host memory configuration records (reference implementation), read by the
// memory manager, the deduplicator and the consolidation cycle.
#pragma once

#include <cstdint>
#include <string>

namespace velk_agent_harness::toolkits::memory {

// Semantic memories live in the first collection, episodic ones in the second.
struct MemoryConfig {
  std::string semantic_collection = "memory_semantic";
  std::string episodic_collection = "memory_episodic";

  bool operator==(const MemoryConfig&) const = default;
};

// Defaults: a cycle is due once a day; a cycle started within two hours of
// the last one is skipped (session ends come in bursts); a cycle looks at
// most at 50 new memories, so one model call stays small; a lone new memory
// is shown with up to 3 similar stored ones. The cycle's one model call may
// take up to three minutes (seconds; a call that takes longer fails like any
// model error).
struct ConsolidationConfig {
  bool enabled = true;
  double interval_hours = 24.0;
  double soft_lock_hours = 2.0;
  std::int64_t max_memories = 50;
  std::int64_t enrich_max_similar = 3;
  double model_timeout = 180.0;

  bool operator==(const ConsolidationConfig&) const = default;
};

}  // namespace velk_agent_harness::toolkits::memory
