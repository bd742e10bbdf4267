// [INPUT]
// - SemanticMemory, EpisodicMemory, ProceduralMemory (host memory records),
//   read through AnyMemory.
// [OUTPUT]
// - ForgettingStrategy: five-dimension retention scoring (time, frequency,
//   importance, relations, rating) and selection of what to forget.
// - ForgettingConfig, ForgettingMode (DELETE, ARCHIVE, MARK), RetentionScore,
//   ForgettingResult.
// [POS]
// Memory forgetting strategy. Pinned memories are unconditionally exempt.
// The strategy only scores and selects: it reads no store, changes no
// memory and logs nothing; the caller does the forgetting, in the mode the
// configuration names, and reports it in a ForgettingResult.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velk_agent_harness/toolkits/memory/types.hpp"

namespace velk_agent_harness::toolkits::memory::strategies {

// What the caller does with the selected memories.
enum class ForgettingMode {
  DELETE,   // "delete"
  ARCHIVE,  // "archive"
  MARK,     // "mark"
};
std::string_view to_string(ForgettingMode mode) noexcept;

// The settings of a strategy. Weights are neither checked nor normalised.
struct ForgettingConfig {
  // Age in days at which the time dimension has fallen to one half; not 0.
  double time_decay_half_life_days = 90.0;
  double time_weight = 0.35;
  double access_weight = 0.25;
  // Access count at which the access dimension reaches 1.0; not 0.
  std::int64_t max_access_score = 20;
  double importance_weight = 0.15;
  double relation_weight = 0.1;
  double rating_weight = 0.15;
  // A candidate younger than this many whole days is protected.
  std::int64_t min_retention_days = 7;
  // Relation count at which the relation dimension reaches 1.0; not 0.
  std::int64_t max_relation_score = 10;
  // A total strictly below this makes a memory a candidate.
  double retention_threshold = 0.15;
  ForgettingMode mode = ForgettingMode::ARCHIVE;
  // Most candidates one selection returns (0 or less: none).
  std::int64_t max_forget_per_run = 100;
  bool protect_high_importance = true;
  bool protect_recent_access = true;

  bool operator==(const ForgettingConfig&) const = default;
};

// The retention of one memory: the weighted total, the five unweighted
// dimensions, and whether it is to be forgotten with the reason (the
// protection that saved a low total, or the low total itself; empty when
// the total reaches the threshold).
struct RetentionScore {
  std::string memory_id;
  double total_score = 0.0;
  double time_score = 0.0;
  double access_score = 0.0;
  double importance_score = 0.0;
  double relation_score = 0.0;
  double rating_score = 0.0;
  bool should_forget = false;
  std::string reason;

  bool operator==(const RetentionScore&) const = default;
};

// How a caller reports one forgetting run; the strategy never builds one.
struct ForgettingResult {
  std::int64_t forgotten_count = 0;
  std::int64_t archived_count = 0;
  std::vector<std::string> forgotten_ids;
  std::vector<std::string> archived_ids;
  std::vector<std::pair<std::string, std::string>> errors;

  bool operator==(const ForgettingResult&) const = default;
};

// Any memory the strategy scores.
using ForgettableMemory = AnyMemory;

// Calculates retention scores and selects memories to forget.
class ForgettingStrategy {
 public:
  // Holds the caller's configuration itself, so later changes to it apply to
  // later calls; null gives a fresh default configuration.
  explicit ForgettingStrategy(std::shared_ptr<ForgettingConfig> config = nullptr);

  std::shared_ptr<ForgettingConfig> config;

  // The retention of `memory` now. Ages are whole days, rounded towards
  // minus infinity (a creation an hour ahead is -1 day); a time without zone
  // is read as UTC. A record's user_rating (0.5 without one) and importance
  // enter unclamped. Below the threshold, the protections are tried in turn:
  // pinned, younger than min_retention_days, importance at least 0.9,
  // accessed within 7 days. velk::ValueError when one of the three divisors
  // of the configuration is 0.
  RetentionScore calculate_retention_score(const ForgettableMemory& memory, std::int64_t relation_count = 0) const;

  // Score all memories and return those below the retention threshold:
  // every memory is scored (with its count from `relation_counts`, 0 when
  // it has none), the candidates are sorted by total, lowest first, equal
  // totals in input order, and the first max_forget_per_run are returned. An
  // error while scoring ends the selection.
  std::vector<std::pair<ForgettableMemory, RetentionScore>> select_candidates(
      const std::vector<ForgettableMemory>& memories,
      const std::optional<std::unordered_map<std::string, std::int64_t>>& relation_counts = std::nullopt) const;
};

}  // namespace velk_agent_harness::toolkits::memory::strategies
