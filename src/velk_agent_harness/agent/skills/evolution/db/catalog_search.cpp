#include "velk_agent_harness/agent/skills/evolution/db/catalog_search.hpp"

#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "velk/errors.hpp"
#include "velk/logging.hpp"
#include "velk/py.hpp"
#include "velk/time.hpp"

namespace velk_agent_harness::agent::skills::evolution::db {

namespace {

using core::SkillRecord;
using utils::db::Params;
using velk::Json;

velk::Logger& logger() { return velk::get_logger("velk_agent_harness.agent.skills.evolution.db.catalog_search"); }

constexpr std::string_view kRate = "CAST(success_count AS REAL) / NULLIF(applied_count, 0)";

// Skills that are good enough, or too new to judge.
constexpr std::string_view kRateCondition =
    " AND (CAST(success_count AS REAL) / NULLIF(applied_count, 0) >= ? OR applied_count < 3)";

constexpr std::string_view kAgentScope =
    "(environment IS NULL OR json_extract(environment, '$.custom_tags.scope_agent_id') IS NULL"
    " OR json_extract(environment, '$.custom_tags.scope_agent_id') = ?)";

// "?, ?, ?" for `n` values.
std::string placeholders(std::size_t n) {
  std::string out;
  out.reserve(n * 3);
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// Global skills, the agent's own and the mounted ones; nothing without an agent.
void add_agent_scope(std::string& sql, Params& params, const std::optional<std::string>& agent_id,
                     const std::vector<std::string>& mounted_skill_ids) {
  if (!agent_id) return;
  params.emplace_back(*agent_id);
  if (mounted_skill_ids.empty()) {
    sql.append(" AND ").append(kAgentScope);
    return;
  }
  sql.append(" AND (").append(kAgentScope).append(" OR skill_id IN (").append(placeholders(mounted_skill_ids.size()));
  sql.append("))");
  for (const std::string& id : mounted_skill_ids) params.emplace_back(id);
}

// `text` with LIKE's wildcards and the escape character escaped, so that it
// matches only itself inside a pattern that ends in ESCAPE '\'.
std::string escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// `text` escaped for LIKE between `before` and `after`. Appended piece by
// piece: `"%" + ...` trips a false -Wrestrict in GCC 12 at -O3.
std::string like_pattern(std::string_view before, std::string_view text, std::string_view after) {
  std::string out(before);
  out += escape_like(text);
  out += after;
  return out;
}

// Skills without environment, or whose environment's JSON holds the platform
// as a quoted string.
void add_platform_filter(std::string& sql, Params& params, const std::optional<core::EnvironmentFingerprint>& env) {
  if (!env || env->os_platform.empty()) return;
  sql.append(" AND (environment IS NULL OR environment LIKE ? ESCAPE '\\')");
  params.emplace_back(like_pattern("%\"", env->os_platform, "\"%"));
}

std::int64_t times_ten(std::int64_t limit) {
  if (limit <= 0) return 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  return limit > kMax / 10 ? kMax : limit * 10;
}

// The analysis cut-off: local now minus `days` days, as stored times are written.
std::string cutoff_text(std::int64_t days) {
  const auto delta = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::days(days));
  return (velk::time::DateTime::now_local() - delta).isoformat();
}

}  // namespace

std::vector<SkillRecord> SkillCatalogSearch::get_active_skills(std::optional<std::string> agent_id,
                                                               std::vector<std::string> mounted_skill_ids) {
  _ensure_open();
  std::string sql = "SELECT * FROM skills WHERE is_active = 1";
  Params params;
  add_agent_scope(sql, params, agent_id, mounted_skill_ids);
  sql += " ORDER BY updated_at DESC";
  return _query_records(sql, params);
}

std::vector<SkillRecord> SkillCatalogSearch::get_skills_needing_fix(double threshold) {
  _ensure_open();
  // The dump reads the whole table: only worth it when the line is kept.
  if (logger().is_enabled_for(velk::LogLevel::debug)) {
    Json rows = Json::array();
    for (Json& row : _reader()
                         .execute("SELECT skill_id, consecutive_failures, applied_count, success_count, is_active "
                                  "FROM skills")
                         .fetchall()) {
      rows.push_back(std::move(row));
    }
    logger().debug("All skills in DB: " + velk::py::str(rows));
  }
  std::string sql = "SELECT * FROM skills WHERE is_active = 1 AND ((";
  sql.append(kRate).append(" < ? AND applied_count >= 3) OR consecutive_failures >= 3)");
  sql.append(" ORDER BY consecutive_failures DESC, ").append(kRate).append(" ASC");
  std::vector<SkillRecord> records = _query_records(sql, Params{threshold});
  logger().debug("Skills needing fix (threshold=" + velk::py::str(threshold) + "): " + std::to_string(records.size()) +
                 " found");
  return records;
}

std::optional<SkillRecord> SkillCatalogSearch::get_skill_by_name_version(const std::string& name,
                                                                         std::optional<std::int64_t> version) {
  _ensure_open();
  std::vector<SkillRecord> found =
      version ? _query_records("SELECT * FROM skills WHERE name = ? AND version = ? LIMIT 1", Params{name, *version})
              : _query_records("SELECT * FROM skills WHERE name = ? AND is_active = 1 ORDER BY version DESC LIMIT 1",
                               Params{name});
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::vector<SkillRecord> SkillCatalogSearch::get_skill_lineage(const std::string& skill_id) {
  _ensure_open();
  std::vector<SkillRecord> chain;  // the given skill first; reversed at the end
  std::unordered_set<std::string> visited;
  std::optional<std::string> current = skill_id;
  utils::db::Reader reader = _reader();
  while (current && !current->empty()) {
    if (!visited.insert(*current).second) {
      logger().warning("Skill lineage of " + velk::py::repr(skill_id) + " loops back to " + velk::py::repr(*current) +
                       "; returning the chain read so far");
      break;
    }
    const Params params{*current};
    std::optional<Json> row = reader.execute("SELECT * FROM skills WHERE skill_id = ?", params).fetchone();
    if (!row) break;
    chain.push_back(_row_to_record(*row));
    current = chain.back().lineage.parent_id;
  }
  return {std::make_move_iterator(chain.rbegin()), std::make_move_iterator(chain.rend())};
}

velk::Awaitable<std::vector<SkillRecord>> SkillCatalogSearch::search_skills(std::string query,
                                                                            SkillSearchOptions options) {
  std::shared_ptr<toolkits::retriever::vector::VectorStore> vectors = _vector_store();
  std::shared_ptr<toolkits::memory::protocols::EmbeddingProtocol> embedding = _embedding();
  if (vectors && embedding) {
    std::vector<SkillRecord> found;
    std::exception_ptr failure;
    try {
      const std::string collection = vector_collection_name();
      std::vector<float> query_vector = co_await embedding->embed(query);
      toolkits::retriever::vector::SearchOptions search;
      search.limit = times_ten(options.limit);
      search.filters = Json::object();
      search.filters["is_active"] = 1;
      std::vector<toolkits::retriever::vector::VectorSearchResult> hits =
          co_await vectors->search(collection, std::move(query_vector), std::move(search));
      if (!hits.empty()) {
        std::vector<std::string> candidates;
        candidates.reserve(hits.size());
        for (const auto& hit : hits) candidates.push_back(hit.document.id);

        // One re-filter for every candidate: the row must still be active
        // (a deactivated skill's document may not be gone yet) and pass the
        // conditions of the text search. "+is_active" keeps the planner on
        // the key lookups instead of a walk over every active skill.
        std::string sql = "SELECT * FROM skills WHERE skill_id IN (" + placeholders(candidates.size()) + ")";
        sql.append(" AND +is_active = 1").append(kRateCondition);
        Params params(candidates.begin(), candidates.end());
        params.emplace_back(options.min_effective_rate);
        add_agent_scope(sql, params, options.agent_id, options.mounted_skill_ids);
        add_platform_filter(sql, params, options.env_fingerprint);
        std::unordered_map<std::string, SkillRecord> kept;
        for (SkillRecord& record : _query_records(sql, params)) {
          std::string id = record.skill_id;
          kept.insert_or_assign(std::move(id), std::move(record));
        }
        for (const std::string& id : candidates) {
          if (static_cast<std::int64_t>(found.size()) >= options.limit) break;
          auto it = kept.find(id);
          if (it == kept.end()) continue;
          found.push_back(std::move(it->second));
          kept.erase(it);  // a repeated hit adds nothing
        }
      }
    } catch (...) {
      failure = std::current_exception();
    }
    velk::rethrow_if_cancelled(failure);
    if (failure) {
      logger().warning("Vector search failed, falling back to SQLite LIKE: " +
                       velk::escape_log_text(velk::error_message(failure)));
    } else if (!found.empty()) {
      co_return found;
    }
  }

  // The text search runs off the loop. The job owns its arguments and keeps
  // the store alive, so a cancelled search leaves it nothing dangling.
  std::shared_ptr<SkillStoreBase> self = shared_from_this();
  auto text_search = [self, query = std::move(query), options = std::move(options)] {
    return self->_search_skills_sync(query, options);
  };
  co_return co_await velk::run_in_thread(std::move(text_search));
}

std::vector<SkillRecord> SkillCatalogSearch::_search_skills_sync(const std::string& query,
                                                                 const SkillSearchOptions& options) {
  _ensure_open();
  const std::string pattern = like_pattern("%", query, "%");
  std::string sql =
      "SELECT * FROM skills WHERE is_active = 1"
      " AND (name LIKE ? ESCAPE '\\' OR description LIKE ? ESCAPE '\\' OR traps LIKE ? ESCAPE '\\')";
  sql.append(kRateCondition);
  Params params{pattern, pattern, pattern, options.min_effective_rate};
  add_agent_scope(sql, params, options.agent_id, options.mounted_skill_ids);
  add_platform_filter(sql, params, options.env_fingerprint);
  sql.append(" ORDER BY (").append(kRate).append(") DESC LIMIT ?");
  params.emplace_back(options.limit > 0 ? options.limit : 0);
  return _query_records(sql, params);
}

AnalysisGroups SkillCatalogSearch::get_recent_analyses_grouped(std::int64_t days) {
  _ensure_open();
  const Params params{cutoff_text(days)};
  std::vector<Json> rows;
  {
    utils::db::Reader reader = _reader();
    // "+skill_id" orders exactly as skill_id does, but keeps the planner from
    // walking a (skill_id, ...) index over the whole table, and looking up
    // every row of the window from there, to save the sort: the window is
    // found through analyzed_at and sorted, which costs less even when it
    // holds most of the table.
    rows = reader
               .execute(
                   "SELECT skill_id, task_id, success, error_message, root_cause, suggested_fix, task_context, "
                   "analyzed_at FROM execution_analyses WHERE analyzed_at >= ? ORDER BY +skill_id, analyzed_at DESC",
                   params)
               .fetchall();
  }
  // Rows come ordered by skill: a new group starts where the skill changes.
  AnalysisGroups groups;
  for (Json& row : rows) {
    const Json& id = row.at("skill_id");
    std::string skill_id = id.is_string() ? id.get<std::string>() : velk::py::str(id);
    if (groups.empty() || groups.back().first != skill_id) groups.emplace_back(std::move(skill_id), std::vector<Json>{});
    groups.back().second.push_back(std::move(row));
  }
  return groups;
}

FailureCounts SkillCatalogSearch::get_trend_failure_counts(std::int64_t days) {
  _ensure_open();
  const Params params{cutoff_text(days)};
  utils::db::Reader reader = _reader();
  FailureCounts counts;
  // The failures' index (success, skill_id, analyzed_at) holds every column
  // the count needs, in skill order: no sort, and no table row read.
  for (const Json& row : reader
                             .execute("SELECT skill_id, COUNT(*) as fail_count FROM execution_analyses "
                                      "WHERE analyzed_at >= ? AND success = 0 GROUP BY skill_id",
                                      params)
                             .fetchall()) {
    const Json& id = row.at("skill_id");
    counts.emplace_back(id.is_string() ? id.get<std::string>() : velk::py::str(id), row.at("fail_count").get<std::int64_t>());
  }
  return counts;
}

}  // namespace velk_agent_harness::agent::skills::evolution::db
