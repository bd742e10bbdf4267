// [INPUT]
// - SkillRecord (types), through the store contract SkillStoreBase.
// [OUTPUT]
// - SkillCatalogSearch: mixin with the skill store's complex queries, hybrid
//   retrieval included.
// [POS]
// Complex query methods of the skill store.
//
// The queries read the host's tables `skills` and `execution_analyses`
// through the store's _ensure_open, _reader and _row_to_record; every record
// they return is built by the store's row converter. Every value from a
// caller or a vector hit is a bound parameter; the only SQL built at run time
// is a run of "?" for a list of ids and a choice of fixed clauses.
//
// The effective rate in SQL is CAST(success_count AS REAL) / NULLIF(applied_count, 0):
// NULL for a skill with no applied run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velk/async.hpp"
#include "velk_agent_harness/agent/skills/evolution/db/skill_store_base.hpp"

namespace velk_agent_harness::agent::skills::evolution::db {

class SkillCatalogSearch : public virtual SkillStoreBase {
 public:
  // SELECT * FROM skills WHERE is_active = 1 [agent scope] ORDER BY updated_at DESC.
  std::vector<core::SkillRecord> get_active_skills(std::optional<std::string> agent_id = std::nullopt,
                                                   std::vector<std::string> mounted_skill_ids = {}) override;

  // The SQL form of the FIX rule over the active skills. With debug logging
  // on, first logs every skill's counters ("All skills in DB: [...]"); then
  // logs "Skills needing fix (threshold=<t>): <n> found" at debug level.
  std::vector<core::SkillRecord> get_skills_needing_fix(double threshold = 0.5) override;

  std::optional<core::SkillRecord> get_skill_by_name_version(const std::string& name,
                                                             std::optional<std::int64_t> version = std::nullopt) override;

  // One row per generation; a repeated id ends the walk with one warning
  // naming it, so a cycle of parent links cannot hang the caller.
  std::vector<core::SkillRecord> get_skill_lineage(const std::string& skill_id) override;

  // Hybrid retrieval: embeds `query`, searches the skill collection for
  // 10 x limit documents with {"is_active": 1}, keeps the hits whose rows are
  // active and pass the rate, agent-scope and platform conditions, in hit
  // order, cut at `limit`. Falls back to _search_skills_sync on a worker
  // thread when vectors are off, when nothing is found or kept (silently),
  // and when the hybrid path fails (one warning "Vector search failed,
  // falling back to SQLite LIKE: <error>"). Errors of the fallback, and
  // cancellation, reach the caller.
  velk::Awaitable<std::vector<core::SkillRecord>> search_skills(std::string query,
                                                                SkillSearchOptions options = {}) override;

  // LIKE over name, description and the traps' JSON text; "%", "_" and "\"
  // in the query and the platform match only themselves.
  std::vector<core::SkillRecord> _search_skills_sync(const std::string& query,
                                                     const SkillSearchOptions& options = {}) override;

  // The cut-off is now (local, without zone) minus `days` days in ISO-8601
  // text, compared with the stored analyzed_at as text; a time equal to the
  // cut-off is inside the window.
  AnalysisGroups get_recent_analyses_grouped(std::int64_t days = 7) override;
  FailureCounts get_trend_failure_counts(std::int64_t days = 30) override;
};

}  // namespace velk_agent_harness::agent::skills::evolution::db
