#include "velk_agent_harness/agent/skills/evolution/db/store.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <string_view>
#include <utility>

#include "velk/async/worker_thread.hpp"
#include "velk/errors.hpp"
#include "velk/py.hpp"
#include "velk/time.hpp"
#include "velk_agent_harness/utils/db/json_column.hpp"
#include "velk_agent_harness/utils/db/reader.hpp"

namespace velk_agent_harness::agent::skills::evolution::db {

namespace {

using core::EnvironmentFingerprint;
using core::SkillRecord;
using utils::db::Params;
using velk::Json;
using velk::time::DateTime;

constexpr int kSchemaVersion = 1;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS skills (
  skill_id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT NOT NULL,
  content TEXT NOT NULL,
  path TEXT NOT NULL,
  version INTEGER NOT NULL,
  evolution_type TEXT NOT NULL,
  parent_id TEXT,
  change_summary TEXT NOT NULL,
  created_by TEXT NOT NULL,
  lineage_created_at TEXT NOT NULL,
  total_selections INTEGER NOT NULL DEFAULT 0,
  applied_count INTEGER NOT NULL DEFAULT 0,
  completed_count INTEGER NOT NULL DEFAULT 0,
  success_count INTEGER NOT NULL DEFAULT 0,
  last_success_at TEXT,
  last_failure_at TEXT,
  consecutive_failures INTEGER NOT NULL DEFAULT 0,
  user_correction_count INTEGER NOT NULL DEFAULT 0,
  environment TEXT CHECK (environment IS NULL OR json_valid(environment)),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  is_active INTEGER NOT NULL DEFAULT 1,
  evolution_locked INTEGER NOT NULL DEFAULT 0,
  traps TEXT NOT NULL DEFAULT '[]',
  verification_steps TEXT NOT NULL DEFAULT '[]'
);
CREATE INDEX IF NOT EXISTS idx_skills_name_version ON skills(name, version);
CREATE INDEX IF NOT EXISTS idx_skills_active_updated ON skills(is_active, updated_at);
CREATE TABLE IF NOT EXISTS execution_analyses (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  skill_id TEXT NOT NULL,
  task_id TEXT NOT NULL,
  success INTEGER NOT NULL CHECK (success IN (0, 1)),
  error_message TEXT NOT NULL,
  root_cause TEXT NOT NULL,
  suggested_fix TEXT NOT NULL,
  task_context TEXT NOT NULL,
  analyzed_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_execution_analyses_analyzed_at ON execution_analyses(analyzed_at);
CREATE INDEX IF NOT EXISTS idx_execution_analyses_skill ON execution_analyses(skill_id, analyzed_at);
CREATE INDEX IF NOT EXISTS idx_execution_analyses_failures ON execution_analyses(success, skill_id, analyzed_at);
CREATE TABLE IF NOT EXISTS skill_rejections (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  skill_id TEXT NOT NULL,
  reason TEXT NOT NULL,
  rejected_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_skill_rejections_skill ON skill_rejections(skill_id, rejected_at);
CREATE TABLE IF NOT EXISTS evolution_constraints (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  skill_id TEXT NOT NULL,
  constraint_text TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_evolution_constraints_skill ON evolution_constraints(skill_id);
)sql";

constexpr const char* kSaveSkill =
    "INSERT OR REPLACE INTO skills (skill_id, name, description, content, path, version, evolution_type, parent_id, "
    "change_summary, created_by, lineage_created_at, total_selections, applied_count, completed_count, success_count, "
    "last_success_at, last_failure_at, consecutive_failures, user_correction_count, environment, created_at, "
    "updated_at, is_active, evolution_locked, traps, verification_steps) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The stored form of a time: a local wall time without zone, ISO-8601.
std::string stored_time(const DateTime& t) {
  return (t.is_aware() ? DateTime::from_epoch_local(t.timestamp()) : t).isoformat();
}

Json stored_time(const std::optional<DateTime>& t) { return t ? Json(stored_time(*t)) : Json(nullptr); }

// NULL, or the fingerprint's map form with a numeric scope id as its text:
// the agent scope compares it with a bound text.
Json stored_environment(const std::optional<EnvironmentFingerprint>& env, std::string_view what) {
  if (!env) return nullptr;
  Json data = env->to_dict();
  Json& tags = data["custom_tags"];
  if (tags.is_object()) {
    auto it = tags.find("scope_agent_id");
    if (it != tags.end() && it->is_number()) *it = velk::py::str(*it);
  }
  return utils::db::encode_json_column(data, what);
}

std::string json_list_text(const std::vector<Json>& items, std::string_view what) {
  Json list = Json::array();
  for (const Json& item : items) list.push_back(item);
  return utils::db::encode_json_column(list, what);
}

// The columns of a `skills` row, in table order.
enum class Column : std::size_t {
  skill_id, name, description, content, path, version, evolution_type, parent_id, change_summary, created_by,
  lineage_created_at, total_selections, applied_count, completed_count, success_count, last_success_at,
  last_failure_at, consecutive_failures, user_correction_count, environment, created_at, updated_at, is_active,
  evolution_locked, traps, verification_steps,
};

constexpr std::array<const char*, 26> kColumnNames{
    "skill_id",        "name",           "description",          "content",
    "path",            "version",        "evolution_type",       "parent_id",
    "change_summary",  "created_by",     "lineage_created_at",   "total_selections",
    "applied_count",   "completed_count", "success_count",       "last_success_at",
    "last_failure_at", "consecutive_failures", "user_correction_count", "environment",
    "created_at",      "updated_at",     "is_active",            "evolution_locked",
    "traps",           "verification_steps",
};

const char* name_of(Column column) { return kColumnNames[static_cast<std::size_t>(column)]; }

// A column of one skill, as errors name it.
std::string place_of(std::string_view skill_id, Column column) {
  return "skill " + velk::py::repr(skill_id) + ", column " + name_of(column);
}

// One value of a row as the converter sees it; `type_name` names the kind of
// JSON value a Reader row holds for it, as the error messages do.
struct Cell {
  enum class Kind { null, integer, text, other };
  Kind kind = Kind::null;
  std::int64_t integer = 0;
  std::string_view text{};
  const char* type_name = "null";
};

// A row as a Reader gives it: a map from column name to value.
class JsonRow {
 public:
  explicit JsonRow(const Json& row) : row_(row) {
    if (!row.is_object()) throw velk::TypeError("a skills row must be a map");
  }

  Cell cell(Column column) const {
    const Json& v = at(column);
    if (v.is_null()) return {};
    if (v.is_string()) return {.kind = Cell::Kind::text, .text = v.get_ref<const std::string&>(), .type_name = "string"};
    if (v.is_number_integer()) {
      return {.kind = Cell::Kind::integer, .integer = v.get<std::int64_t>(), .type_name = "number"};
    }
    return {.kind = Cell::Kind::other, .type_name = v.type_name()};
  }

  // The value of skill_id as the error messages name the skill.
  std::string skill_id() const {
    const Json& id = at(Column::skill_id);
    return id.is_string() ? id.get<std::string>() : velk::py::str(id);
  }

 private:
  const Json& at(Column column) const {
    auto it = row_.find(name_of(column));
    if (it == row_.end()) throw velk::KeyError(name_of(column));
    return *it;
  }

  const Json& row_;
};

// Where each column of a `skills` row sits among a statement's result
// columns; a repeated name counts at its last place, as in a Reader row.
class ColumnPlaces {
 public:
  explicit ColumnPlaces(const SQLite::Statement& stmt) {
    places_.fill(-1);
    for (int c = 0; c < stmt.getColumnCount(); ++c) {
      const std::string_view name = stmt.getColumnName(c);
      for (std::size_t k = 0; k < kColumnNames.size(); ++k) {
        if (name == kColumnNames[k]) places_[k] = c;
      }
    }
  }

  int operator[](Column column) const { return places_[static_cast<std::size_t>(column)]; }

 private:
  std::array<int, kColumnNames.size()> places_{};
};

// The current row of a statement being stepped, read without building a
// Reader row; it reads every value as that row would hold it. load() reads
// the row's columns once after each step: every call into SQLite for a value
// takes the connection's lock, and the converter asks for some columns twice.
class StatementRow {
 public:
  StatementRow(SQLite::Statement& stmt, const ColumnPlaces& places) : stmt_(stmt), places_(places) {}

  void load() {
    for (std::size_t k = 0; k < kColumnNames.size(); ++k) {
      const int c = places_[static_cast<Column>(k)];
      cells_[k] = c < 0 ? Cell{} : read(stmt_.getColumn(c));
    }
  }

  Cell cell(Column column) const {
    place(column);  // a column the statement lacks is an error
    return cells_[static_cast<std::size_t>(column)];
  }

  std::string skill_id() const {
    const Cell id = cell(Column::skill_id);
    if (id.kind == Cell::Kind::text) return std::string(id.text);
    return velk::py::str(utils::db::column_value(stmt_.getColumn(place(Column::skill_id))));
  }

 private:
  static Cell read(const SQLite::Column& value) {
    switch (value.getType()) {
      case SQLITE_NULL:
        return {};
      case SQLITE_INTEGER:
        return {.kind = Cell::Kind::integer, .integer = value.getInt64(), .type_name = "number"};
      case SQLITE_TEXT: {
        const char* text = value.getText();  // before getBytes, which counts its bytes
        const auto size = static_cast<std::size_t>(value.getBytes());
        return {.kind = Cell::Kind::text, .text = std::string_view(text, size), .type_name = "string"};
      }
      case SQLITE_FLOAT:
        return {.kind = Cell::Kind::other, .type_name = "number"};
      default:
        return {.kind = Cell::Kind::other, .type_name = "binary"};
    }
  }

  int place(Column column) const {
    const int c = places_[column];
    if (c < 0) throw velk::KeyError(name_of(column));
    return c;
  }

  SQLite::Statement& stmt_;
  const ColumnPlaces& places_;
  std::array<Cell, kColumnNames.size()> cells_{};
};

// Reads the columns of one `skills` row, naming the skill in every error.
template <class Row>
class RowReader {
 public:
  explicit RowReader(const Row& row) : row_(row), skill_id_(row.skill_id()) {}

  const std::string& skill_id() const { return skill_id_; }

  std::string text(Column column) const {
    const Cell v = row_.cell(column);
    if (v.kind == Cell::Kind::null) return {};
    if (v.kind != Cell::Kind::text) wrong(column, "text", v.type_name);
    return std::string(v.text);
  }

  std::optional<std::string> optional_text(Column column) const {
    if (row_.cell(column).kind == Cell::Kind::null) return std::nullopt;
    return text(column);
  }

  std::int64_t integer(Column column) const {
    const Cell v = row_.cell(column);
    if (v.kind != Cell::Kind::integer) wrong(column, "an integer", v.type_name);
    return v.integer;
  }

  DateTime time(Column column) const {
    const Cell v = row_.cell(column);
    if (v.kind != Cell::Kind::text) wrong(column, "ISO-8601 text", v.type_name);
    try {
      return DateTime::fromisoformat(v.text);
    } catch (const velk::ValueError& e) {
      throw velk::ValueError(place(column) + ": " + e.what());
    }
  }

  std::optional<DateTime> optional_time(Column column) const {
    const Cell v = row_.cell(column);
    if (v.kind == Cell::Kind::null || (v.kind == Cell::Kind::text && v.text.empty())) return std::nullopt;
    return time(column);
  }

  // The decoded JSON of a text column; null stays null.
  Json json(Column column) const {
    const Cell v = row_.cell(column);
    if (v.kind == Cell::Kind::null) return nullptr;
    if (v.kind != Cell::Kind::text) wrong(column, "JSON text", v.type_name);
    return utils::db::decode_json_column(v.text, [&] { return place(column); });
  }

  std::vector<Json> json_list(Column column) const {
    // Most skills have no traps or steps: their stored "[]" needs no parser.
    const Cell stored = row_.cell(column);
    if (stored.kind == Cell::Kind::text && stored.text == "[]") return {};
    Json v = json(column);
    if (v.is_null()) return {};
    if (!v.is_array()) wrong(column, "a JSON list", v.type_name());
    return std::vector<Json>(std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
  }

 private:
  std::string place(Column column) const { return place_of(skill_id_, column); }

  [[noreturn]] void wrong(Column column, const char* expected, const char* got) const {
    throw velk::TypeError(place(column) + ": expected " + expected + ", got " + got);
  }

  const Row& row_;
  std::string skill_id_;
};

// Hashes a text key of a map looked up by string_view, without a copy of it.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// Environments already decoded during one query, by stored text: skills made
// on one machine share theirs.
using EnvironmentMemo =
    std::unordered_map<std::string, std::optional<EnvironmentFingerprint>, TextHash, std::equal_to<>>;

// The record of one `skills` row.
template <class Row>
SkillRecord record_of(const Row& row, EnvironmentMemo* memo = nullptr) {
  const RowReader<Row> r(row);
  SkillRecord record{
      .skill_id = r.skill_id(),
      .name = r.text(Column::name),
      .description = r.text(Column::description),
      .content = r.text(Column::content),
      .path = r.text(Column::path),
      .lineage =
          core::SkillLineage{
              .evolution_type = core::evolution_type_from_string(r.text(Column::evolution_type)),
              .version = r.integer(Column::version),
              .parent_id = r.optional_text(Column::parent_id),
              .change_summary = r.text(Column::change_summary),
              .created_at = r.time(Column::lineage_created_at),
              .created_by = r.text(Column::created_by),
          },
      .metrics =
          core::SkillMetrics{
              .total_selections = r.integer(Column::total_selections),
              .applied_count = r.integer(Column::applied_count),
              .completed_count = r.integer(Column::completed_count),
              .success_count = r.integer(Column::success_count),
              .last_success_at = r.optional_time(Column::last_success_at),
              .last_failure_at = r.optional_time(Column::last_failure_at),
              .consecutive_failures = r.integer(Column::consecutive_failures),
              .user_correction_count = r.integer(Column::user_correction_count),
          },
      .environment = std::nullopt,
      .created_at = r.time(Column::created_at),
      .updated_at = r.time(Column::updated_at),
      .is_active = r.integer(Column::is_active) != 0,
      .evolution_locked = r.integer(Column::evolution_locked) != 0,
      .traps = r.json_list(Column::traps),
      .verification_steps = r.json_list(Column::verification_steps),
  };
  // A memo answers an environment text it has decoded before.
  const Cell stored = row.cell(Column::environment);
  const bool memoised = memo != nullptr && stored.kind == Cell::Kind::text && !stored.text.empty();
  if (memoised) {
    if (auto it = memo->find(stored.text); it != memo->end()) {
      record.environment = it->second;
      return record;
    }
  }
  Json environment = r.json(Column::environment);
  if (!environment.is_null() && !(environment.is_object() && environment.empty())) {
    record.environment = EnvironmentFingerprint::from_dict(environment);
  }
  if (memoised) memo->emplace(std::string(stored.text), record.environment);
  return record;
}

// Resets a statement on every way out of a read, so that one left midway by
// an error holds no read transaction open, and drops its values.
class ResetOnExit {
 public:
  explicit ResetOnExit(SQLite::Statement& stmt) : stmt_(stmt) {}
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;
  ~ResetOnExit() {
    stmt_.tryReset();
    try {
      stmt_.clearBindings();
    } catch (const SQLite::Exception&) {  // sqlite3_clear_bindings does not fail
    }
  }

 private:
  SQLite::Statement& stmt_;
};

// Asks for huge pages under a list about to be filled, when it is large
// enough that the allocator maps it afresh on every call (glibc does so above
// 32 MiB and gives it back when freed). Filling such a list otherwise takes a
// page fault per 4 KiB: at 100,000 skills, get_active_skills() fills 70 MB,
// and those faults were a third of its time. Only advice: where the kernel
// gives no huge pages, nothing changes.
void advise_huge_pages([[maybe_unused]] const void* data, [[maybe_unused]] std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  constexpr std::size_t kFreshlyMapped = std::size_t{32} << 20;
  if (bytes < kFreshlyMapped) return;
  // Only whole huge pages inside the list: the advice never reaches memory
  // that is not its own.
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (start + bytes) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

}  // namespace

// Statements of the loop's connection kept prepared, by SQL text, with where
// their columns sit: get_skill runs once per skill in the evidence pooler,
// and preparing "SELECT * FROM skills ..." costs about as much as reading its
// row. Dropped with the connection; a full cache starts over.
struct SkillStore::StatementCache {
  struct Entry {
    Entry(SQLite::Database& db, const std::string& sql) : stmt(db, sql), places(stmt) {}
    SQLite::Statement stmt;
    const ColumnPlaces places;
    // The rows of the statement's last run: the next run reserves its
    // records for about as many, rather than moving every record built so
    // far each time the list outgrows its room.
    std::size_t last_rows = 0;
  };
  static constexpr std::size_t kMaxEntries = 32;
  std::unordered_map<std::string, std::unique_ptr<Entry>, TextHash, std::equal_to<>> entries;

  Entry& get(SQLite::Database& db, std::string_view sql) {
    auto it = entries.find(sql);
    if (it != entries.end()) return *it->second;
    if (entries.size() >= kMaxEntries) entries.clear();
    auto entry = std::make_unique<Entry>(db, std::string(sql));
    return *entries.emplace(std::string(sql), std::move(entry)).first->second;
  }
};

// ---- Opening ------------------------------------------------------------------

namespace {

// A number for the calling thread that no other thread of the process gets,
// from 1 up: unlike std::thread::id, which the C library gives again to a
// thread started after one that ended.
std::uint64_t thread_serial() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t serial = next.fetch_add(1);
  return serial;
}

}  // namespace

SkillStore::SkillStore(std::filesystem::path db_path, SkillStoreOptions options)
    : db_path_(std::move(db_path)),
      options_(std::move(options)),
      owner_(velk::on_worker_thread() ? 0 : thread_serial()),
      db_(),
      statements_(std::make_unique<StatementCache>()) {}

SkillStore::~SkillStore() = default;

std::shared_ptr<SkillStore> SkillStore::create(std::filesystem::path db_path, SkillStoreOptions options) {
  std::shared_ptr<SkillStore> store(new SkillStore(std::move(db_path), std::move(options)));
  store->_ensure_open();
  return store;
}

velk::Awaitable<std::shared_ptr<SkillStore>> SkillStore::open(std::filesystem::path db_path,
                                                              SkillStoreOptions options) {
  std::shared_ptr<SkillStore> store = create(std::move(db_path), std::move(options));
  co_await store->sync_vectors();
  co_return store;
}

void SkillStore::_ensure_open() {
  const std::lock_guard lock(open_mutex_);
  if (db_) return;
  auto db = std::make_unique<SQLite::Database>(utils::db::open_database(db_path_, options_.profile));
  try {
    utils::db::ensure_schema(*db, db_path_, "skill store", kSchema, kSchemaVersion);
    // The catalog and window queries run on the loop again and again over the
    // same pages: a page cache of 16 MiB (the default is 2 MiB) keeps a window
    // of some 20,000 analyses in memory between calls. Beyond that, pages are
    // read through a memory map of the file (up to 1 GiB) rather than copied
    // in with a system call each, so a window that outgrows the cache costs
    // about as much per row as one that fits.
    db->exec("PRAGMA cache_size = -16384");
    db->exec("PRAGMA mmap_size = 1073741824");
  } catch (const SQLite::Exception& e) {
    throw utils::db::database_error("cannot open skill store", db_path_, e);
  }
  db_ = std::move(db);
}

void SkillStore::close() {
  const std::lock_guard lock(open_mutex_);
  statements_->entries.clear();  // finalised before their connection closes
  db_.reset();
}

SQLite::Database& SkillStore::_connection() {
  _ensure_open();
  const std::lock_guard lock(open_mutex_);
  return *db_;
}

bool SkillStore::_on_owner_thread() const {
  // A thread of handed-off work is never the owner (a store made on one is
  // nobody's).
  return owner_ != 0 && thread_serial() == owner_ && !velk::on_worker_thread();
}

utils::db::Reader SkillStore::_reader() {
  // The loop's connection serves the thread that created the store.
  if (_on_owner_thread()) return utils::db::Reader(_connection());
  // Off the loop: a connection of this call, never the loop's handle.
  try {
    auto conn = std::make_unique<SQLite::Database>(db_path_, SQLite::OPEN_READONLY);
    conn->setBusyTimeout(options_.profile.busy_timeout_ms);
    return utils::db::Reader(std::move(conn));
  } catch (const SQLite::Exception& e) {
    throw utils::db::database_error("cannot read skill store", db_path_, e);
  }
}

// ---- Rows ---------------------------------------------------------------------

SkillRecord SkillStore::_row_to_record(const Json& row) const { return record_of(JsonRow(row)); }

std::vector<SkillRecord> SkillStore::_query_records(std::string_view sql, const Params& params) {
  // The loop's connection reuses its prepared statements; any other
  // connection prepares its own. Which one this is comes from the thread, as
  // in _reader: another thread must not look at db_, which close() resets.
  const bool on_loop = _on_owner_thread();
  utils::db::Reader reader = _reader();
  std::optional<StatementCache::Entry> own;
  StatementCache::Entry* query = nullptr;
  if (on_loop) {
    query = &statements_->get(reader.connection(), sql);
  } else {
    query = &own.emplace(reader.connection(), std::string(sql));
  }
  SQLite::Statement& stmt = query->stmt;
  const ResetOnExit reset(stmt);
  utils::db::bind(stmt, params);
  StatementRow row(stmt, query->places);
  EnvironmentMemo environments;
  std::vector<SkillRecord> records;
  // An eighth more than last time, so that a few new rows cost no move; the
  // room beyond the rows read is never touched.
  records.reserve(query->last_rows + query->last_rows / 8);
  advise_huge_pages(records.data(), records.capacity() * sizeof(SkillRecord));
  while (stmt.executeStep()) {
    row.load();
    records.push_back(record_of(row, &environments));
  }
  query->last_rows = records.size();
  return records;
}

// ---- Reads --------------------------------------------------------------------

std::optional<SkillRecord> SkillStore::get_skill(const std::string& skill_id) {
  _ensure_open();
  std::vector<SkillRecord> found = _query_records("SELECT * FROM skills WHERE skill_id = ?", Params{skill_id});
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

bool SkillStore::is_evolution_locked(const std::string& skill_id) {
  _ensure_open();
  const Params params{skill_id};
  std::optional<Json> row = _reader().execute("SELECT evolution_locked FROM skills WHERE skill_id = ?", params).fetchone();
  if (!row) return false;
  const Json& locked = row->at("evolution_locked");
  return locked.is_number() && locked.get<double>() != 0.0;
}

std::vector<Json> SkillStore::load_rejections(const std::string& skill_id, std::int64_t limit) {
  _ensure_open();
  const Params params{skill_id, limit > 0 ? limit : 0};
  return _reader()
      .execute("SELECT skill_id, reason, rejected_at FROM skill_rejections WHERE skill_id = ? "
               "ORDER BY rejected_at DESC, id DESC LIMIT ?",
               params)
      .fetchall();
}

std::vector<std::string> SkillStore::get_evolution_constraints(const std::string& skill_id) {
  _ensure_open();
  const Params params{skill_id};
  std::vector<std::string> out;
  for (const Json& row :
       _reader().execute("SELECT constraint_text FROM evolution_constraints WHERE skill_id = ? ORDER BY id", params)
           .fetchall()) {
    out.push_back(row.at("constraint_text").get<std::string>());
  }
  return out;
}

// ---- Writes -------------------------------------------------------------------

namespace {

// Runs one writing statement; gives the number of rows it changed.
int write(SQLite::Database& db, const std::filesystem::path& path, const char* sql, const Params& params) {
  try {
    utils::db::execute(db, sql, params);
    return db.getChanges();
  } catch (const SQLite::Exception& e) {
    throw utils::db::database_error("cannot write skill store", path, e);
  }
}

}  // namespace

// The table writes run in plain functions: the coroutines stay small, and
// only await the mirror.
void SkillStore::_write_skill(const SkillRecord& record) {
  // The JSON columns are encoded with the other values, before the write: a
  // value that cannot be stored refuses the save.
  const Params params{
      record.skill_id,
      record.name,
      record.description,
      record.content,
      record.path,
      record.lineage.version,
      std::string(core::to_string(record.lineage.evolution_type)),
      record.lineage.parent_id ? Json(*record.lineage.parent_id) : Json(nullptr),
      record.lineage.change_summary,
      record.lineage.created_by,
      stored_time(record.lineage.created_at),
      record.metrics.total_selections,
      record.metrics.applied_count,
      record.metrics.completed_count,
      record.metrics.success_count,
      stored_time(record.metrics.last_success_at),
      stored_time(record.metrics.last_failure_at),
      record.metrics.consecutive_failures,
      record.metrics.user_correction_count,
      stored_environment(record.environment, place_of(record.skill_id, Column::environment)),
      stored_time(record.created_at),
      stored_time(record.updated_at),
      record.is_active ? 1 : 0,
      record.evolution_locked ? 1 : 0,
      json_list_text(record.traps, place_of(record.skill_id, Column::traps)),
      json_list_text(record.verification_steps, place_of(record.skill_id, Column::verification_steps)),
  };
  write(_connection(), db_path_, kSaveSkill, params);
}

bool SkillStore::_write_skill_active(const std::string& skill_id, bool active) {
  const Params params{active ? 1 : 0, skill_id};
  return write(_connection(), db_path_, "UPDATE skills SET is_active = ? WHERE skill_id = ?", params) > 0;
}

velk::Awaitable<void> SkillStore::save_skill(SkillRecord record) {
  _write_skill(record);
  if (record.is_active) {
    co_await _sync_skill_to_vector(std::move(record));
  } else {
    co_await _delete_skill_from_vector(std::move(record.skill_id));
  }
}

velk::Awaitable<void> SkillStore::set_skill_active(std::string skill_id, bool active) {
  if (!_write_skill_active(skill_id, active)) co_return;
  if (!active) {
    co_await _delete_skill_from_vector(std::move(skill_id));
    co_return;
  }
  std::optional<SkillRecord> record = get_skill(skill_id);
  if (record) co_await _sync_skill_to_vector(std::move(*record));
}

void SkillStore::set_evolution_locked(const std::string& skill_id, bool locked) {
  const Params params{locked ? 1 : 0, skill_id};
  write(_connection(), db_path_, "UPDATE skills SET evolution_locked = ? WHERE skill_id = ?", params);
}

velk::Awaitable<void> SkillStore::update_metrics(std::string skill_id, core::SkillMetrics metrics) {
  const Params params{
      metrics.total_selections,     metrics.applied_count,
      metrics.completed_count,      metrics.success_count,
      stored_time(metrics.last_success_at), stored_time(metrics.last_failure_at),
      metrics.consecutive_failures, metrics.user_correction_count,
      skill_id,
  };
  write(_connection(), db_path_,
        "UPDATE skills SET total_selections = ?, applied_count = ?, completed_count = ?, success_count = ?, "
        "last_success_at = ?, last_failure_at = ?, consecutive_failures = ?, user_correction_count = ? "
        "WHERE skill_id = ?",
        params);
  co_return;
}

velk::Awaitable<void> SkillStore::save_analysis(core::ExecutionAnalysis analysis) {
  const Params params{
      analysis.skill_id,      analysis.task_id,       analysis.success ? 1 : 0,
      analysis.error_message, analysis.root_cause,    analysis.suggested_fix,
      analysis.task_context,  stored_time(analysis.analyzed_at),
  };
  write(_connection(), db_path_,
        "INSERT INTO execution_analyses (skill_id, task_id, success, error_message, root_cause, suggested_fix, "
        "task_context, analyzed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        params);
  co_return;
}

velk::Awaitable<void> SkillStore::add_evolution_constraint(std::string skill_id, std::string constraint) {
  const Params params{skill_id, constraint, stored_time(DateTime::now_local())};
  write(_connection(), db_path_,
        "INSERT INTO evolution_constraints (skill_id, constraint_text, created_at) VALUES (?, ?, ?)", params);
  co_return;
}

void SkillStore::add_rejection(const std::string& skill_id, const std::string& reason) {
  const Params params{skill_id, reason, stored_time(DateTime::now_local())};
  write(_connection(), db_path_, "INSERT INTO skill_rejections (skill_id, reason, rejected_at) VALUES (?, ?, ?)",
        params);
}

}  // namespace velk_agent_harness::agent::skills::evolution::db
