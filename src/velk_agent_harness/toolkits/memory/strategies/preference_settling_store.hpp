// [INPUT]
// - preference_settling: PreferenceFacet, PreferenceCategory, CueFamily,
//   PreferenceLifecycle.
// - utils.db.sqlite (host): harden_connection_async and the DEFAULT profile,
//   applied to every connection the store opens.
// - utils.db.json_column (host): the memory_ids column.
// [OUTPUT]
// - PreferenceFacetStoreProtocol: the facet store the settling strategy uses.
// - SQLitePreferenceFacetStore: that store on an SQLite table of its own.
// - _facet_from_row: one table row as a PreferenceFacet.
// [POS]
// Persistence of preference settling. The facets live in the table
// `preference_facets` (three indexes: lifecycle, key and value, category) of
// the database file the host names, beside its relational store; the text of
// a preference stays in the host's semantic memories, which a facet names
// through its memory ids.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/async.hpp"
#include "velk_agent_harness/toolkits/memory/strategies/preference_settling.hpp"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace velk_agent_harness::toolkits::memory::strategies {

namespace detail {

// The table; its columns follow the fields of PreferenceFacet.
inline constexpr const char* CREATE_TABLE_SQL =
    "CREATE TABLE IF NOT EXISTS preference_facets (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  key TEXT NOT NULL,\n"
    "  value TEXT NOT NULL,\n"
    "  category TEXT NOT NULL DEFAULT 'style',\n"
    "  cue TEXT NOT NULL DEFAULT 'implicit',\n"
    "  lifecycle TEXT NOT NULL DEFAULT 'candidate',\n"
    "  stability REAL NOT NULL DEFAULT 0.0,\n"
    "  evidence_count INTEGER NOT NULL DEFAULT 1,\n"
    "  memory_ids TEXT NOT NULL DEFAULT '[]',\n"
    "  first_seen TEXT NOT NULL,\n"
    "  last_seen TEXT NOT NULL,\n"
    "  user_pinned INTEGER NOT NULL DEFAULT 0,\n"
    "  user_forgotten INTEGER NOT NULL DEFAULT 0\n"
    ")";
// Run in this order, right after the table.
inline constexpr std::array<const char*, 3> CREATE_INDEX_SQL{
    "CREATE INDEX IF NOT EXISTS idx_pf_lifecycle ON preference_facets(lifecycle)",
    "CREATE INDEX IF NOT EXISTS idx_pf_key_value ON preference_facets(key, value)",
    "CREATE INDEX IF NOT EXISTS idx_pf_category ON preference_facets(category)",
};

}  // namespace detail

// What the settling strategy needs of a facet store. Lists come highest
// stored stability first (ties in no defined order) as new records the caller
// may change; each write stands once its call returns.
class PreferenceFacetStoreProtocol {
 public:
  virtual ~PreferenceFacetStoreProtocol() = default;

  // Inserts the facet, or updates the stored facet with its id; an update
  // keeps the stored id, key, value and first_seen.
  virtual velk::Awaitable<void> upsert(PreferenceFacet facet) = 0;
  virtual velk::Awaitable<std::optional<PreferenceFacet>> find_by_id(std::string facet_id) = 0;
  // One facet with that key and value (which one, when several, is undefined).
  virtual velk::Awaitable<std::optional<PreferenceFacet>> find_by_key_value(std::string key,
                                                                            std::string value) = 0;
  virtual velk::Awaitable<std::vector<PreferenceFacet>> find_by_key(std::string key) = 0;
  virtual velk::Awaitable<std::vector<PreferenceFacet>> list_by_lifecycle(PreferenceLifecycle lifecycle) = 0;
  virtual velk::Awaitable<std::vector<PreferenceFacet>> list_all() = 0;
  // Removes the unpinned DROPPED facets last seen before the date that lies
  // `max_age_days` days back; gives how many.
  virtual velk::Awaitable<std::int64_t> cleanup_dropped(std::int64_t max_age_days = 30) = 0;
  // Removes the facet with that id; an unknown id is no error.
  virtual velk::Awaitable<void> delete_(std::string facet_id) = 0;
  virtual velk::Awaitable<void> close() = 0;
};

// One connection per store, opened by the first operation, hardened with the
// host's DEFAULT profile (write-ahead log, busy timeout), and held until
// close(); the table and indexes are created once per connection. Statements
// run inline in the operations, so two operations of one store never
// interleave. Every value is bound; the memory ids are stored and read back
// through the JSON column codec, so a memory id that is not UTF-8 refuses the
// upsert (velk::ValueError) and nothing is written. A row that cannot be read
// back (memory ids that are not a JSON list of texts, a stage or category
// text with no member, a time that does not parse) is left in the table and
// skipped with a warning naming its id; a lookup treats it as no match.
class SQLitePreferenceFacetStore : public PreferenceFacetStoreProtocol {
 public:
  // `db_path` with a leading "~" expanded, made absolute and resolved; the
  // file and its folder need not exist yet. Opens nothing.
  explicit SQLitePreferenceFacetStore(std::string_view db_path);
  ~SQLitePreferenceFacetStore() override;
  SQLitePreferenceFacetStore(const SQLitePreferenceFacetStore&) = delete;
  SQLitePreferenceFacetStore& operator=(const SQLitePreferenceFacetStore&) = delete;

  // The resolved path of the database file.
  const std::string& db_path() const { return _db_path; }

  velk::Awaitable<void> upsert(PreferenceFacet facet) override;
  velk::Awaitable<std::optional<PreferenceFacet>> find_by_id(std::string facet_id) override;
  velk::Awaitable<std::optional<PreferenceFacet>> find_by_key_value(std::string key, std::string value) override;
  velk::Awaitable<std::vector<PreferenceFacet>> find_by_key(std::string key) override;
  velk::Awaitable<std::vector<PreferenceFacet>> list_by_lifecycle(PreferenceLifecycle lifecycle) override;
  velk::Awaitable<std::vector<PreferenceFacet>> list_all() override;
  // The cutoff is SQLite's datetime(now, '-N days'), compared as text with the
  // stored last_seen: a facet last seen on the cutoff's date stays whatever
  // its time of day. An age SQLite cannot apply (negative) removes nothing.
  velk::Awaitable<std::int64_t> cleanup_dropped(std::int64_t max_age_days = 30) override;
  velk::Awaitable<void> delete_(std::string facet_id) override;
  // Closes the connection, if open; the next operation opens a new one.
  velk::Awaitable<void> close() override;

 private:
  // The open, hardened connection with the table in place. A failed open or
  // hardening leaves the store unopened (the next operation tries again); a
  // failed creation statement is run again by the next operation.
  velk::Awaitable<SQLite::Database*> _ensure_conn();

  std::string _db_path;
  std::unique_ptr<SQLite::Database> _conn;
  bool _initialized = false;
};

// The facet held by the current row of a query of all columns of
// preference_facets, read by column name. velk::ValueError or
// velk::TypeError when a value cannot be converted; SQLite's error when a
// column is missing.
PreferenceFacet _facet_from_row(const SQLite::Statement& row);

}  // namespace velk_agent_harness::toolkits::memory::strategies
