/*
 * Keeps preference facets in one SQLite table and turns its rows back into records. Each operation
 * first awaits `_ensure_conn`, which opens, hardens and prepares the connection on demand, then
 * runs one bound statement to its end. Queries go through `fetch_one` or `fetch_all`, which hand
 * rows to `convert` and on to `_facet_from_row`; a value that does not convert costs that row, not
 * the query. The operations share `_conn`, set once a connection is hardened, and `_initialized`,
 * set once its table and indexes are in place.
 */
#include "velk_agent_harness/toolkits/memory/strategies/preference_settling_store.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cmath>
#include <exception>
#include <filesystem>
#include <utility>

#include "velk/errors.hpp"
#include "velk/fs.hpp"
#include "velk/json.hpp"
#include "velk/logging.hpp"
#include "velk/py.hpp"
#include "velk/record.hpp"
#include "velk/time.hpp"
#include "velk_agent_harness/utils/db/json_column.hpp"
#include "velk_agent_harness/utils/db/sqlite.hpp"

namespace velk_agent_harness::toolkits::memory::strategies {

using velk::Json;
using velk::time::DateTime;

namespace {

// The column list, the thirteen placeholders and the bind numbers in `upsert` share one order, so
// a new column goes into all three and, if it may change later, into the SET list. `excluded` is
// the row the INSERT offered; key, value and first_seen are absent from the SET list, which is how
// a stored facet keeps them.
constexpr const char* kUpsertSql =
    "INSERT INTO preference_facets (id, key, value, category, cue, lifecycle, stability, evidence_count, "
    "memory_ids, first_seen, last_seen, user_pinned, user_forgotten) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET category=excluded.category, cue=excluded.cue, "
    "lifecycle=excluded.lifecycle, stability=excluded.stability, evidence_count=excluded.evidence_count, "
    "memory_ids=excluded.memory_ids, last_seen=excluded.last_seen, user_pinned=excluded.user_pinned, "
    "user_forgotten=excluded.user_forgotten";
constexpr const char* kFindByIdSql = "SELECT * FROM preference_facets WHERE id = ? LIMIT 1";
constexpr const char* kFindByKeyValueSql = "SELECT * FROM preference_facets WHERE key = ? AND value = ? LIMIT 1";
constexpr const char* kFindByKeySql = "SELECT * FROM preference_facets WHERE key = ? ORDER BY stability DESC";
constexpr const char* kListByLifecycleSql =
    "SELECT * FROM preference_facets WHERE lifecycle = ? ORDER BY stability DESC";
constexpr const char* kListAllSql = "SELECT * FROM preference_facets ORDER BY stability DESC";
constexpr const char* kDeleteSql = "DELETE FROM preference_facets WHERE id = ?";
// A pinned facet is never removed, whatever its stage.
constexpr const char* kCleanupSql =
    "DELETE FROM preference_facets WHERE lifecycle = ? AND last_seen < datetime(?, '-' || ? || ' days') "
    "AND user_pinned = ?";

const velk::Logger& logger() {
  static const velk::Logger& instance =
      velk::get_logger("velk_agent_harness.toolkits.memory.strategies.preference_settling_store");
  return instance;
}

SQLite::Column column(const SQLite::Statement& row, const char* name) { return row.getColumn(name); }

// Turns NULL into a TypeError that `convert` catches. Even `id` needs this, since SQLite lets a
// TEXT PRIMARY KEY hold NULL.
std::string text_of(const SQLite::Statement& row, const char* name) {
  const SQLite::Column value = column(row, name);
  if (value.isNull()) throw velk::TypeError(std::string(name) + " is NULL");
  return value.getString();
}

std::vector<std::string> memory_ids_of(const SQLite::Statement& row) {
  const SQLite::Column value = column(row, "memory_ids");
  std::vector<std::string> ids;
  if (value.isNull()) return ids;
  const std::string text = value.getString();
  if (text.empty()) return ids;
  const Json decoded = utils::db::decode_json_column(text, "memory_ids");
  return velk::JsonReader(decoded, "memory_ids").texts();
}

// float(x) of the stored value.
double real_of(const SQLite::Statement& row, const char* name) {
  const SQLite::Column value = column(row, name);
  // SQLite's column types are only a preference, so a REAL column can still hold text or a blob.
  // Text is parsed; a blob or NULL is refused.
  if (value.isInteger() || value.isFloat()) return value.getDouble();
  if (!value.isText()) throw velk::TypeError(std::string(name) + " is not a number");
  if (const auto parsed = velk::py::parse_float(value.getString())) return *parsed;
  throw velk::ValueError("could not convert string to float: " + velk::py::repr(value.getString()));
}

// int(x) of the stored value.
std::int64_t integer_of(const SQLite::Statement& row, const char* name) {
  const SQLite::Column value = column(row, name);
  if (value.isInteger()) return value.getInt64();
  if (value.isFloat()) {
    // The fraction goes first, toward zero: 3.9 gives 3 and -3.9 gives -3. The range test has to
    // precede the cast, because converting a double outside int64 is undefined behaviour.
    const double number = std::trunc(value.getDouble());
    // 2^63 is the first double past int64; NaN fails both tests.
    if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0)) {
      throw velk::ValueError(std::string(name) + " is out of range: " + value.getString());
    }
    return static_cast<std::int64_t>(number);
  }
  if (!value.isText()) throw velk::TypeError(std::string(name) + " is not a number");
  if (const auto parsed = velk::py::parse_int(value.getString())) return *parsed;
  throw velk::ValueError("invalid literal for int() with base 10: " + velk::py::repr(value.getString()));
}

// bool(x) of the stored value.
bool flag_of(const SQLite::Statement& row, const char* name) {
  const SQLite::Column value = column(row, name);
  if (value.isInteger()) return value.getInt64() != 0;
  if (value.isFloat()) return value.getDouble() != 0.0;
  if (value.isNull()) return false;
  // Text and blobs count by length and not by content, as with Python's bool(): "no" is true
  // because it has two bytes.
  return value.getBytes() > 0;
}

// The current row, or nothing (with a warning) when it cannot be read back:
// one bad row must not make every list, and so every rebuild, fail.
std::optional<PreferenceFacet> convert(const SQLite::Statement& row) {
  std::string problem;
  // Only ValueError and TypeError mean a bad value in this row. An SQLite error, such as a missing
  // column, goes on to the caller.
  try {
    return _facet_from_row(row);
  } catch (const velk::ValueError& e) {
    problem = e.what();
  } catch (const velk::TypeError& e) {
    problem = e.what();
  }
  // Read directly and not with `text_of`, because a NULL id may be the very problem being reported
  // and would throw again here.
  const SQLite::Column id = column(row, "id");
  const Json id_value = id.isNull() ? Json(nullptr) : Json(id.getString());
  logger().warningf("Skipped unreadable preference facet %s: %s", id_value, problem);
  return std::nullopt;
}

// Collects the readable rows in query order before returning, so the caller may write to the table
// while it walks the records.
std::vector<PreferenceFacet> fetch_all(SQLite::Statement& query) {
  std::vector<PreferenceFacet> facets;
  while (query.executeStep()) {
    if (auto facet = convert(query)) facets.push_back(std::move(*facet));
  }
  return facets;
}

std::optional<PreferenceFacet> fetch_one(SQLite::Statement& query) {
  if (!query.executeStep()) return std::nullopt;
  return convert(query);
}

std::string resolve_path(std::string_view db_path) {
  const std::filesystem::path expanded(velk::fs::expand_user(db_path));
  // `absolute` comes first to tie a relative path to the working directory at construction; a
  // later change of directory does not move the database. `weakly_canonical` resolves the part
  // that exists and normalises the rest, where `canonical` would throw for a file not yet created.
  return std::filesystem::weakly_canonical(std::filesystem::absolute(expanded)).string();
}

}  // namespace

// Gives every field a value, so the defaults of PreferenceFacet that draw a new id and read the
// clock do not run. Fields are evaluated in declaration order, and the first that fails ends the
// conversion.
PreferenceFacet _facet_from_row(const SQLite::Statement& row) {
  return PreferenceFacet{
      .id = text_of(row, "id"),
      .key = text_of(row, "key"),
      .value = text_of(row, "value"),
      .category = preference_category_from_string(text_of(row, "category")),
      .cue = cue_family_from_string(text_of(row, "cue")),
      .lifecycle = preference_lifecycle_from_string(text_of(row, "lifecycle")),
      .stability = real_of(row, "stability"),
      .evidence_count = integer_of(row, "evidence_count"),
      .memory_ids = memory_ids_of(row),
      .first_seen = DateTime::fromisoformat(text_of(row, "first_seen")),
      .last_seen = DateTime::fromisoformat(text_of(row, "last_seen")),
      .user_pinned = flag_of(row, "user_pinned"),
      .user_forgotten = flag_of(row, "user_forgotten"),
  };
}

SQLitePreferenceFacetStore::SQLitePreferenceFacetStore(std::string_view db_path) : _db_path(resolve_path(db_path)) {}

// Defined here because the header only forward-declares SQLite::Database, and the unique_ptr needs
// the complete type to destroy it.
SQLitePreferenceFacetStore::~SQLitePreferenceFacetStore() = default;

velk::Awaitable<SQLite::Database*> SQLitePreferenceFacetStore::_ensure_conn() {
  if (!_conn) {
    // Never creates the folder: a path in a missing one fails here.
    auto conn = std::make_unique<SQLite::Database>(_db_path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    const std::filesystem::path path(_db_path);
    std::exception_ptr failed;
    try {
      co_await utils::db::harden_connection_async(*conn, utils::db::DEFAULT, path);
    } catch (...) {
      failed = std::current_exception();
    }
    // A connection without its busy timeout and journal mode is not kept:
    // it is closed here and the next operation opens and hardens afresh.
    if (failed) std::rethrow_exception(failed);
    _conn = std::move(conn);
    _initialized = false;
  }
  // Tested apart from `_conn`, so a failed statement is retried on the connection already open. If
  // the second index fails, the flag stays false and the next operation runs all four statements;
  // IF NOT EXISTS turns the table and the first index into no-ops.
  if (!_initialized) {
    _conn->exec(detail::CREATE_TABLE_SQL);
    for (const char* sql : detail::CREATE_INDEX_SQL) _conn->exec(sql);
    _initialized = true;
  }
  // The pointer is borrowed from `_conn` and ends with it. Callers use it without another
  // co_await, so they do not suspend while a statement is live.
  co_return _conn.get();
}

velk::Awaitable<void> SQLitePreferenceFacetStore::upsert(PreferenceFacet facet) {
  SQLite::Database* db = co_await _ensure_conn();
  Json ids = Json::array();
  for (const std::string& id : facet.memory_ids) ids.push_back(id);
  // Ids the column cannot hold refuse the write; nothing is stored.
  const std::string ids_text =
      utils::db::encode_json_column(ids, "memory_ids of preference facet " + velk::py::repr(facet.id));
  SQLite::Statement statement(*db, kUpsertSql);
  statement.bind(1, facet.id);
  statement.bind(2, facet.key);
  statement.bind(3, facet.value);
  // SQLiteCpp's `bind` copies a string, so these temporaries may die before `exec`.
  statement.bind(4, std::string(to_string(facet.category)));
  statement.bind(5, std::string(to_string(facet.cue)));
  statement.bind(6, std::string(to_string(facet.lifecycle)));
  statement.bind(7, facet.stability);
  statement.bind(8, static_cast<std::int64_t>(facet.evidence_count));
  statement.bind(9, ids_text);
  statement.bind(10, facet.first_seen.isoformat());
  statement.bind(11, facet.last_seen.isoformat());
  statement.bind(12, facet.user_pinned ? 1 : 0);
  statement.bind(13, facet.user_forgotten ? 1 : 0);
  statement.exec();
}

velk::Awaitable<std::optional<PreferenceFacet>> SQLitePreferenceFacetStore::find_by_id(std::string facet_id) {
  SQLite::Database* db = co_await _ensure_conn();
  SQLite::Statement query(*db, kFindByIdSql);
  query.bind(1, facet_id);
  co_return fetch_one(query);
}

velk::Awaitable<std::optional<PreferenceFacet>> SQLitePreferenceFacetStore::find_by_key_value(std::string key,
                                                                                             std::string value) {
  SQLite::Database* db = co_await _ensure_conn();
  SQLite::Statement query(*db, kFindByKeyValueSql);
  query.bind(1, key);
  query.bind(2, value);
  co_return fetch_one(query);
}

velk::Awaitable<std::vector<PreferenceFacet>> SQLitePreferenceFacetStore::find_by_key(std::string key) {
  SQLite::Database* db = co_await _ensure_conn();
  SQLite::Statement query(*db, kFindByKeySql);
  query.bind(1, key);
  co_return fetch_all(query);
}

velk::Awaitable<std::vector<PreferenceFacet>> SQLitePreferenceFacetStore::list_by_lifecycle(
    PreferenceLifecycle lifecycle) {
  SQLite::Database* db = co_await _ensure_conn();
  SQLite::Statement query(*db, kListByLifecycleSql);
  query.bind(1, std::string(to_string(lifecycle)));
  co_return fetch_all(query);
}

velk::Awaitable<std::vector<PreferenceFacet>> SQLitePreferenceFacetStore::list_all() {
  SQLite::Database* db = co_await _ensure_conn();
  SQLite::Statement query(*db, kListAllSql);
  co_return fetch_all(query);
}

// The SQL builds the date modifier from the bound number: 30 gives '-30 days'. With -5 the text
// becomes '--5 days', for which datetime() yields NULL; the comparison then holds for no row and
// nothing is deleted.
velk::Awaitable<std::int64_t> SQLitePreferenceFacetStore::cleanup_dropped(std::int64_t max_age_days) {
  SQLite::Database* db = co_await _ensure_conn();
  SQLite::Statement statement(*db, kCleanupSql);
  statement.bind(1, std::string(to_string(PreferenceLifecycle::DROPPED)));
  // The stored text has a T after the date where datetime() writes a space, and T sorts higher, so
  // only a facet from an earlier date falls below the cutoff.
  statement.bind(2, DateTime::now_utc().isoformat());
  statement.bind(3, max_age_days);
  statement.bind(4, 0);
  co_return statement.exec();
}

velk::Awaitable<void> SQLitePreferenceFacetStore::delete_(std::string facet_id) {
  SQLite::Database* db = co_await _ensure_conn();
  SQLite::Statement statement(*db, kDeleteSql);
  statement.bind(1, facet_id);
  statement.exec();
}

// May be called repeatedly, as resetting an empty pointer does nothing. The co_return makes this
// body a coroutine.
velk::Awaitable<void> SQLitePreferenceFacetStore::close() {
  _conn.reset();
  _initialized = false;
  co_return;
}

}  // namespace velk_agent_harness::toolkits::memory::strategies
