/*
 * Rates how much each memory is worth keeping and picks the weakest ones for removal. Selection
 * scores each record through the retention calculation, which adds up five weighted dimensions and
 * lets a protection overrule a low total; the survivors of that test are sorted and capped. Both
 * methods are const and read the shared configuration afresh on each call, so a change made by its
 * owner between calls takes effect, while one made during a selection could score records by
 * different settings.
 */
#include "velk_agent_harness/toolkits/memory/strategies/forgetting.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>

#include "velk/enum_table.hpp"
#include "velk/errors.hpp"
#include "velk/py.hpp"
#include "velk/time.hpp"

namespace velk_agent_harness::toolkits::memory::strategies {

namespace {

using velk::time::DateTime;

// 86,400,000,000 does not fit in 32 bits, so the product is formed in 64-bit arithmetic from the
// first factor on.
constexpr std::int64_t kMicrosPerDay = std::int64_t{86'400} * 1'000'000;
constexpr double kHighImportance = 0.9;
constexpr std::int64_t kRecentAccessDays = 7;

// Whole days from `from` to `to`, rounded towards minus infinity.
std::int64_t whole_days(const DateTime& to, const DateTime& from) {
  const std::int64_t micros = (to - from.with_utc_if_naive()).count();
  std::int64_t days = micros / kMicrosPerDay;
  // Integer division cuts towards zero, so minus one hour gives 0 and needs this step to become
  // -1. Exactly minus two days has no remainder and stays -2.
  if (micros % kMicrosPerDay != 0 && micros < 0) --days;
  return days;
}

// A zero divisor would give inf or NaN silently; it is a broken configuration.
void require_nonzero(double value, const char* field) {
  if (value == 0) throw velk::ValueError(std::string("ForgettingConfig.") + field + " must not be zero");
}

}  // namespace

constexpr velk::EnumTable<ForgettingMode, 3> kModes{{
    {ForgettingMode::DELETE, "delete"},
    {ForgettingMode::ARCHIVE, "archive"},
    {ForgettingMode::MARK, "mark"},
}};

std::string_view to_string(ForgettingMode mode) noexcept { return velk::enum_value(kModes, mode); }

ForgettingStrategy::ForgettingStrategy(std::shared_ptr<ForgettingConfig> config_)
    : config(config_ ? std::move(config_) : std::make_shared<ForgettingConfig>()) {}

// With the default settings, a memory 90 days old with 10 accesses, importance 0.5, no relations
// and no rating scores 0.175 + 0.125 + 0.075 + 0 + 0.075 = 0.45, well above the threshold of 0.15.
RetentionScore ForgettingStrategy::calculate_retention_score(const ForgettableMemory& memory,
                                                             std::int64_t relation_count) const {
  const ForgettingConfig& cfg = *config;
  require_nonzero(cfg.time_decay_half_life_days, "time_decay_half_life_days");
  require_nonzero(static_cast<double>(cfg.max_access_score), "max_access_score");
  require_nonzero(static_cast<double>(cfg.max_relation_score), "max_relation_score");

  const DateTime now = DateTime::now_utc();
  return std::visit(
      [&](const auto& m) {
        RetentionScore score;
        score.memory_id = m.id;
        const std::int64_t age_days = whole_days(now, m.created_at);
        // A creation time in the future gives a negative age and a value slightly above 1: -1 day
        // with a half-life of 90 gives about 1.008.
        score.time_score = std::pow(0.5, static_cast<double>(age_days) / cfg.time_decay_half_life_days);
        score.access_score =
            std::min(1.0, static_cast<double>(m.access_count) / static_cast<double>(cfg.max_access_score));
        score.importance_score = m.importance;
        score.relation_score =
            std::min(1.0, static_cast<double>(relation_count) / static_cast<double>(cfg.max_relation_score));
        score.rating_score = 0.5;
        if constexpr (requires { m.user_rating; }) score.rating_score = m.user_rating;
        score.total_score = score.time_score * cfg.time_weight + score.access_score * cfg.access_weight +
                            score.importance_score * cfg.importance_weight +
                            score.relation_score * cfg.relation_weight + score.rating_score * cfg.rating_weight;
        score.should_forget = score.total_score < cfg.retention_threshold;
        if (!score.should_forget) return score;

        // A record without the field counts as never accessed.
        auto recently_accessed = [&] {
          // Decided at compile time for each record type, since reading the field from a type that
          // lacks it would not compile.
          if constexpr (requires { m.last_accessed_at; }) {
            return cfg.protect_recent_access && m.last_accessed_at &&
                   whole_days(now, *m.last_accessed_at) < kRecentAccessDays;
          } else {
            return false;
          }
        };
        // The order of the checks affects only which reason is reported; each protection leads to
        // the same reversal below.
        if (m.pinned) {
          score.reason = "Protected: user-pinned";
        } else if (age_days < cfg.min_retention_days) {
          score.reason = "Protected: younger than " + std::to_string(cfg.min_retention_days) + " days";
        } else if (cfg.protect_high_importance && score.importance_score >= kHighImportance) {
          score.reason = "Protected: high importance";
        } else if (recently_accessed()) {
          score.reason = "Protected: recently accessed";
        } else {
          score.reason = "Low retention score: ";
          score.reason += velk::py::fixed(score.total_score, 3);
          return score;
        }
        // Reached by the protected branches only. The low total stays in the score, so a caller
        // can see what the protection overruled.
        score.should_forget = false;
        return score;
      },
      memory);
}

std::vector<std::pair<ForgettableMemory, RetentionScore>> ForgettingStrategy::select_candidates(
    const std::vector<ForgettableMemory>& memories,
    const std::optional<std::unordered_map<std::string, std::int64_t>>& relation_counts) const {
  // Holds indexes rather than records, so only the memories finally returned are copied.
  std::vector<std::pair<std::size_t, RetentionScore>> found;
  for (std::size_t i = 0; i < memories.size(); ++i) {
    std::int64_t relations = 0;
    if (relation_counts) {
      const std::string& id = std::visit([](const auto& m) -> const std::string& { return m.id; }, memories[i]);
      if (auto it = relation_counts->find(id); it != relation_counts->end()) relations = it->second;
    }
    RetentionScore score = calculate_retention_score(memories[i], relations);
    if (score.should_forget) found.emplace_back(i, std::move(score));
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.second.total_score < b.second.total_score; });
  // A negative limit cast straight to an unsigned type would become a huge cap, hence the explicit
  // 0.
  const std::size_t cap =
      config->max_forget_per_run <= 0 ? 0 : static_cast<std::size_t>(config->max_forget_per_run);
  std::vector<std::pair<ForgettableMemory, RetentionScore>> out;
  out.reserve(std::min(cap, found.size()));
  for (std::size_t i = 0; i < found.size() && i < cap; ++i)
    out.emplace_back(memories[found[i].first], std::move(found[i].second));
  return out;
}

}  // namespace velk_agent_harness::toolkits::memory::strategies
