// [INPUT]
// - types: SkillRecord, SkillMetrics, ExecutionAnalysis, EnvironmentFingerprint.
// - host utils.db.reader: Reader, the read scope of the store's connection.
// - host vector base (VectorStore) and embedding protocol (EmbeddingProtocol).
// [OUTPUT]
// - SkillStoreBase: the contract of the host's skill store.
// - SkillSearchOptions, AnalysisGroups, FailureCounts.
// [POS]
// What the skill-evolution system sees of the host's SQLite skill store. The
// screener, the evidence pooler and the tracker take a SkillStoreBase; the
// mixins SkillCatalogSearch (catalog_search) and SkillVectorSyncMixin
// (_vector_mirror) derive virtually from it and implement their queries over
// its host members; the host's SkillStore implements the rest. Test doubles
// derive from it directly.
//
// A store is held in a std::shared_ptr: work it hands to a worker thread keeps
// it alive through shared_from_this(). Every operation runs on the calling
// thread and blocks it, except the coroutines, which run on the event loop.
// Errors of the database and of decoding a stored row reach the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velk/async.hpp"
#include "velk/json.hpp"
#include "velk_agent_harness/agent/skills/evolution/core/types.hpp"
#include "velk_agent_harness/toolkits/memory/protocols/embedding.hpp"
#include "velk_agent_harness/toolkits/retriever/vector/base.hpp"
#include "velk_agent_harness/utils/db/reader.hpp"

namespace velk_agent_harness::agent::skills::evolution::db {

// Execution-analysis rows grouped by skill: skills in ascending skill_id
// order, each with its rows newest first. A row is a map of the eight columns
// "skill_id", "task_id", "success", "error_message", "root_cause",
// "suggested_fix", "task_context" and "analyzed_at", values as stored
// ("success" an integer, 0 for a failure; "analyzed_at" ISO-8601 text).
using AnalysisGroups = std::vector<std::pair<std::string, std::vector<velk::Json>>>;

// Failed analyses per skill, one entry per skill with at least one.
using FailureCounts = std::vector<std::pair<std::string, std::int64_t>>;

// The arguments of both skill searches after the query.
struct SkillSearchOptions {
  // Its non-empty os_platform keeps skills without environment and skills
  // whose environment holds that platform.
  std::optional<core::EnvironmentFingerprint> env_fingerprint{};
  std::int64_t limit = 5;
  // Skills with 3 or more applied runs need at least this effective rate.
  double min_effective_rate = 0.7;
  // Given (an empty text included): only global skills, the agent's own and
  // the mounted ones. None: every skill, mounted_skill_ids ignored.
  std::optional<std::string> agent_id{};
  std::vector<std::string> mounted_skill_ids{};
};

class SkillStoreBase : public std::enable_shared_from_this<SkillStoreBase> {
 public:
  virtual ~SkillStoreBase() = default;

  // ---- Records -------------------------------------------------------------

  // The stored skill, or nothing for an unknown id.
  virtual std::optional<core::SkillRecord> get_skill(const std::string& skill_id) = 0;

  // True when the user protected the skill from automatic evolution; false
  // for an unknown id.
  virtual bool is_evolution_locked(const std::string& skill_id) = 0;

  // The skill's evolution rejections, most recent first, at most `limit`.
  // Each is a map {"skill_id", "reason", "rejected_at"}, "rejected_at" the
  // ISO-8601 text of a local time without zone.
  virtual std::vector<velk::Json> load_rejections(const std::string& skill_id, std::int64_t limit) = 0;

  // Stores all eight metric fields (user_correction_count included) as the
  // skill's metrics; the skill's updated_at stays as it is. An unknown id
  // changes nothing.
  virtual velk::Awaitable<void> update_metrics(std::string skill_id, core::SkillMetrics metrics) = 0;

  // Stores a constraint for later evolutions of the skill.
  virtual velk::Awaitable<void> add_evolution_constraint(std::string skill_id, std::string constraint) = 0;

  // Stores one analysed execution; the analysis queries below read it back.
  virtual velk::Awaitable<void> save_analysis(core::ExecutionAnalysis analysis) = 0;

  // ---- Catalog queries (SkillCatalogSearch) ---------------------------------

  // Active skills visible to `agent_id` (see SkillSearchOptions::agent_id),
  // most recently updated first.
  virtual std::vector<core::SkillRecord> get_active_skills(std::optional<std::string> agent_id = std::nullopt,
                                                           std::vector<std::string> mounted_skill_ids = {}) = 0;

  // Active skills that meet the FIX rule (SkillMetrics::should_trigger_fix at
  // `threshold`), most consecutive failures first, then lowest effective rate
  // (skills with no applied run before rated ones).
  virtual std::vector<core::SkillRecord> get_skills_needing_fix(double threshold = 0.5) = 0;

  // The skill of that name and version, active or not; without a version, the
  // highest active version. Nothing when there is none.
  virtual std::optional<core::SkillRecord> get_skill_by_name_version(const std::string& name,
                                                                     std::optional<std::int64_t> version = std::nullopt) = 0;

  // The skill and its ancestors through the lineage's parent links, root
  // first, the skill last; empty for an unknown id. The walk ends at a missing
  // parent, and before an id it has already visited.
  virtual std::vector<core::SkillRecord> get_skill_lineage(const std::string& skill_id) = 0;

  // Skills matching `query`, by meaning when the store has a vector store and
  // an embedding model, else (or when that finds nothing or fails) by text.
  // At most options.limit records; inactive skills never.
  virtual velk::Awaitable<std::vector<core::SkillRecord>> search_skills(std::string query,
                                                                        SkillSearchOptions options = {}) = 0;

  // The text search: active skills whose name, description or traps contain
  // `query` (ASCII case folded) and that pass the rate, agent and platform
  // conditions of `options`; best effective rate first, unrated last. Safe to
  // call from a worker thread.
  virtual std::vector<core::SkillRecord> _search_skills_sync(const std::string& query,
                                                             const SkillSearchOptions& options = {}) = 0;

  // ---- Execution-analysis queries (SkillCatalogSearch) ----------------------

  // Every analysis of the last `days` days (local time), grouped by skill.
  virtual AnalysisGroups get_recent_analyses_grouped(std::int64_t days = 7) = 0;

  // Failed analyses (success stored as 0) of the last `days` days per skill.
  virtual FailureCounts get_trend_failure_counts(std::int64_t days = 30) = 0;

 protected:
  // ---- Host members the mixins rely on ---------------------------------------

  // Opens the database when it is not open. Idempotent; safe from any thread.
  virtual void _ensure_open() = 0;

  // A read scope on a connection that may be used on the calling thread: the
  // loop's connection on the store's own thread, a read-only connection of
  // this call on any other.
  virtual utils::db::Reader _reader() = 0;

  // The record of one full `skills` row (as a Reader gives it), JSON columns
  // decoded. Pure: safe from any thread. A value that does not decode throws.
  virtual core::SkillRecord _row_to_record(const velk::Json& row) const = 0;

  // The records of every row that `sql` (a "SELECT * FROM skills ...") gives
  // with `params` bound, in row order, read through _reader. Here each row
  // goes through _row_to_record; a store may instead read the columns
  // straight off its statement, to the same records and the same errors.
  virtual std::vector<core::SkillRecord> _query_records(std::string_view sql, const utils::db::Params& params = {}) {
    std::vector<velk::Json> rows = _reader().execute(sql, params).fetchall();
    std::vector<core::SkillRecord> records;
    records.reserve(rows.size());
    for (const velk::Json& row : rows) records.push_back(_row_to_record(row));
    return records;
  }

  // The skill vector store and embedding model; null switches the hybrid
  // search and the mirror off.
  virtual std::shared_ptr<toolkits::retriever::vector::VectorStore> _vector_store() const { return nullptr; }
  virtual std::shared_ptr<toolkits::memory::protocols::EmbeddingProtocol> _embedding() const { return nullptr; }

  // The collection of skill documents (VECTOR_COLLECTION_NAME).
  virtual std::string vector_collection_name() const { return "skills_semantic"; }
};

}  // namespace velk_agent_harness::agent::skills::evolution::db
