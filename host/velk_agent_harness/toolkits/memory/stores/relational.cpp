/*
 * Reads and writes one user's profile values and rules as JSON text in two SQLite tables, with no
 * copy kept in memory. Opening a store first brings the file to the current schema, which moves
 * the rows of a version 1 file to one owner. After that the operations work alike: a write encodes
 * its value, then the mutex is taken and one statement bound to user_id runs, and an SQLite error
 * goes with the file's path to database_error. Reads copy the text out of the statement and decode
 * it afterwards, so damaged JSON is reported as a damaged store and not as a failed query.
 */
#include "velk_agent_harness/toolkits/memory/stores/relational.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "velk/errors.hpp"
#include "velk/py.hpp"
#include "velk/time.hpp"
#include "velk_agent_harness/toolkits/memory/_internal/storage.hpp"
#include "velk_agent_harness/utils/db/json_column.hpp"

namespace velk_agent_harness::toolkits::memory::stores {

namespace fs = std::filesystem;
using velk::Json;

namespace {

// Version 1 kept one profile and one set of rules for everybody; version 2
// keys both by user.
constexpr int kSchemaVersion = 2;

// The key (user_id, key) is the conflict target of put_profile; without it the upsert would not
// prepare. The text has no version of its own: both a new file and the upgrade run it.
constexpr const char* kProfileTable = R"sql(
CREATE TABLE IF NOT EXISTS profile (
  user_id TEXT NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  language TEXT,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (user_id, key)
);
)sql";

// The record column holds the whole rule, and namespace, active and created_ts are copies that
// list_rules filters and sorts on, so save_rule must write them together. seq gives insertion
// order, and UNIQUE (user_id, id) is the conflict target of save_rule.
constexpr const char* kRulesTable = R"sql(
CREATE TABLE IF NOT EXISTS procedural_rules (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id TEXT NOT NULL,
  id TEXT NOT NULL,
  namespace TEXT NOT NULL,
  active INTEGER NOT NULL,
  created_ts REAL NOT NULL,
  record TEXT NOT NULL,
  UNIQUE (user_id, id)
);
)sql";

// user_id leads the index because list_rules always binds it. The index stands apart from the
// tables because the upgrade runs the two table texts alone.
constexpr const char* kIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_rules_user_namespace ON procedural_rules(user_id, namespace, active, created_ts);
)sql";

// The user of the oldest row of a version 2 file: for a file upgraded
// before the owner was named, the user its old rows went to (profile rows
// were copied first, and rules keep their sequence numbers).
constexpr const char* kOldestOwner =
    "SELECT coalesce((SELECT user_id FROM profile ORDER BY rowid LIMIT 1), "
    "(SELECT user_id FROM procedural_rules ORDER BY seq LIMIT 1))";

// Version 1 to 2: the rows of a file written before users were kept apart
// go to `owner` (a folder had one user then), who is named in the file;
// rules keep their order.
void upgrade_to_user_keys(SQLite::Database& db, const std::string& owner) {
  // The old tables must give up their names first: CREATE TABLE IF NOT EXISTS would otherwise find
  // them and leave the version 1 layout in place.
  db.exec("ALTER TABLE profile RENAME TO profile_v1");
  db.exec("ALTER TABLE procedural_rules RENAME TO procedural_rules_v1");
  db.exec(kProfileTable);
  db.exec(kRulesTable);
  // The bound owner stands in the select list, so every copied row gets the same user.
  SQLite::Statement profile(db,
                            "INSERT INTO profile (user_id, key, value, language, updated_at) "
                            "SELECT ?, key, value, language, updated_at FROM profile_v1");
  profile.bind(1, owner);
  profile.exec();
  // seq is copied and not assigned anew, so rules with equal creation times keep their order in
  // list_rules, and AUTOINCREMENT goes on above the highest copied number.
  SQLite::Statement rules(db,
                          "INSERT INTO procedural_rules (seq, user_id, id, namespace, active, created_ts, record) "
                          "SELECT seq, ?, id, namespace, active, created_ts, record FROM procedural_rules_v1");
  rules.bind(1, owner);
  rules.exec();
  // The old tables go only after both copies have run, as they are the sole source of the rows.
  db.exec("DROP TABLE profile_v1");
  db.exec("DROP TABLE procedural_rules_v1");
  _internal::record_pre_user_owner(db, owner);
}

}  // namespace

// State shared by the operations of one store. db_path must stay declared above db: members are
// initialised in declaration order, and open_database reads db_path.
struct RelationalStore::Impl {
  fs::path db_path;
  std::string user_id;
  std::mutex mutex;
  SQLite::Database db;

  Impl(fs::path path, std::string user, const utils::db::ConnectionProfile& profile,
       std::optional<std::string> pre_user_owner)
      : db_path(std::move(path)), user_id(std::move(user)), db(utils::db::open_database(db_path, profile)) {
    try {
      const std::string schema = std::string(kProfileTable) + kRulesTable + kIndexes;
      // This reads the member user_id; the parameter `user` has already been moved from.
      const std::string owner = pre_user_owner.value_or(user_id);
      // One step for the one gap between version 1 and version 2. Raising kSchemaVersion calls for
      // a further step at the end of this list.
      const std::vector<utils::db::Migration> migrations{
          [owner](SQLite::Database& conn) { upgrade_to_user_keys(conn, owner); }};
      utils::db::ensure_schema(db, db_path, "relational store", schema.c_str(), kSchemaVersion, migrations);
    } catch (const SQLite::Exception& e) {
      throw utils::db::database_error("cannot open relational store", db_path, e);
    }
  }

  // Shared upsert of set_profile and save_profile_entry, which hold the mutex and translate SQLite
  // errors. A missing language keeps the stored one: after an entry saved with "en", a set_profile
  // on the same key changes the value and leaves "en" in place.
  void put_profile(const std::string& key, const std::string& value_text, const std::optional<std::string>& language) {
    SQLite::Statement upsert(db,
                             "INSERT INTO profile (user_id, key, value, language, updated_at) VALUES (?, ?, ?, ?, ?) "
                             "ON CONFLICT(user_id, key) DO UPDATE SET value = excluded.value, "
                             "language = coalesce(excluded.language, profile.language), updated_at = excluded.updated_at");
    upsert.bind(1, user_id);
    upsert.bind(2, key);
    upsert.bind(3, value_text);
    if (language) {
      upsert.bind(4, *language);
    } else {
      // bind with an index alone binds NULL, which the coalesce in the statement looks for.
      upsert.bind(4);
    }
    upsert.bind(5, velk::time::DateTime::now_utc().isoformat());
    upsert.exec();
  }

  // The value of a stored JSON column (`what` as decode_json_column takes
  // it); damaged text is a damaged file.
  template <class What>
  Json stored_value(const std::string& text, What&& what) const {
    try {
      return utils::db::decode_json_column(text, std::forward<What>(what));
    } catch (const velk::ValueError& e) {
      throw velk::OSError("damaged relational store " + db_path.string() + ": " + e.what());
    }
  }

  // The id only names the rule in an error message; the rule itself is rebuilt from the record
  // text.
  ProceduralMemory rule_from_text(const std::string& text, const std::string& id) const {
    return _internal::rule_from_json(stored_value(text, [&] { return "rule " + velk::py::repr(id); }));
  }
};

RelationalStore::RelationalStore(fs::path db_path, std::string user_id, const utils::db::ConnectionProfile& profile,
                                 std::optional<std::string> pre_user_owner)
    : impl_(std::make_unique<Impl>(std::move(db_path), std::move(user_id), profile, std::move(pre_user_owner))) {}

// Static, so a caller can look at a file before choosing the owner to open it with. kOldestOwner
// is handed along for upgraded files that do not name their owner.
_internal::PreUserRows RelationalStore::pre_user_rows(const fs::path& db_path) {
  return _internal::read_pre_user_rows(db_path, kSchemaVersion, kOldestOwner);
}

RelationalStore::~RelationalStore() = default;

const fs::path& RelationalStore::db_path() const { return impl_->db_path; }

const std::string& RelationalStore::user_id() const { return impl_->user_id; }

velk::Awaitable<void> RelationalStore::set_profile(std::string key, Json value) {
  Impl& s = *impl_;
  // Encoding comes before the lock and the statement, so a value that cannot be encoded throws
  // with the stored one untouched.
  const std::string text = utils::db::encode_json_column(value, "profile value of " + velk::py::repr(key));
  // No co_await may be added while this guard lives: the coroutine could resume on another thread,
  // and a std::mutex must be unlocked by the thread that locked it.
  const std::lock_guard lock(s.mutex);
  try {
    s.put_profile(key, text, std::nullopt);
  } catch (const SQLite::Exception& e) {
    throw utils::db::database_error("cannot write relational store", s.db_path, e);
  }
  co_return;
}

velk::Awaitable<std::optional<Json>> RelationalStore::get_profile(std::string key) {
  Impl& s = *impl_;
  const std::lock_guard lock(s.mutex);
  // An optional text keeps two cases apart: no row gives nothing, while a stored JSON null gives
  // an engaged result holding null.
  std::optional<std::string> text;
  try {
    SQLite::Statement select(s.db, "SELECT value FROM profile WHERE user_id = ? AND key = ?");
    select.bind(1, s.user_id);
    select.bind(2, key);
    if (select.executeStep()) text = select.getColumn(0).getString();
  } catch (const SQLite::Exception& e) {
    throw utils::db::database_error("cannot read relational store", s.db_path, e);
  }
  if (!text) co_return std::nullopt;
  co_return s.stored_value(*text, "profile value of " + velk::py::repr(key));
}

velk::Awaitable<void> RelationalStore::save_profile_entry(ProfileEntry entry) {
  Impl& s = *impl_;
  const std::string text = utils::db::encode_json_column(Json(entry.value), "profile value of " + velk::py::repr(entry.key));
  const std::lock_guard lock(s.mutex);
  try {
    // An entry without a language leaves the language already stored for the key.
    s.put_profile(entry.key, text, entry.language);
  } catch (const SQLite::Exception& e) {
    throw utils::db::database_error("cannot write relational store", s.db_path, e);
  }
  co_return;
}

velk::Awaitable<void> RelationalStore::save_rule(ProceduralMemory rule) {
  Impl& s = *impl_;
  const std::string text = utils::db::encode_json_column(_internal::rule_to_json(rule), "rule " + velk::py::repr(rule.id));
  const std::lock_guard lock(s.mutex);
  try {
    // seq is missing from the update list on purpose of order: a replaced rule keeps its number
    // and so its place among rules of equal creation time.
    SQLite::Statement upsert(s.db,
                             "INSERT INTO procedural_rules (user_id, id, namespace, active, created_ts, record) "
                             "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(user_id, id) DO UPDATE SET "
                             "namespace = excluded.namespace, active = excluded.active, "
                             "created_ts = excluded.created_ts, record = excluded.record");
    upsert.bind(1, s.user_id);
    upsert.bind(2, rule.id);
    upsert.bind(3, rule.namespace_);
    upsert.bind(4, rule.active ? 1 : 0);
    // This number is what list_rules sorts on; the record keeps the rule's time in its own form.
    upsert.bind(5, rule.created_at.with_utc_if_naive().timestamp());
    upsert.bind(6, text);
    upsert.exec();
  } catch (const SQLite::Exception& e) {
    throw utils::db::database_error("cannot write relational store", s.db_path, e);
  }
  co_return;
}

velk::Awaitable<std::optional<ProceduralMemory>> RelationalStore::get_rule(std::string id) {
  Impl& s = *impl_;
  const std::lock_guard lock(s.mutex);
  std::optional<std::string> text;
  try {
    // UNIQUE (user_id, id) allows at most one row, so a single step is enough.
    SQLite::Statement select(s.db, "SELECT record FROM procedural_rules WHERE user_id = ? AND id = ?");
    select.bind(1, s.user_id);
    select.bind(2, id);
    if (select.executeStep()) text = select.getColumn(0).getString();
  } catch (const SQLite::Exception& e) {
    throw utils::db::database_error("cannot read relational store", s.db_path, e);
  }
  if (!text) co_return std::nullopt;
  co_return s.rule_from_text(*text, id);
}

velk::Awaitable<std::vector<ProceduralMemory>> RelationalStore::list_rules(ListRulesOptions options) {
  Impl& s = *impl_;
  const std::lock_guard lock(s.mutex);
  // Rows are collected as text and decoded once the statement is gone, outside the SQLite error
  // handling.
  std::vector<std::pair<std::string, std::string>> texts;  // id, record
  try {
    // The namespaces travel as one bound JSON list, so the statement text
    // never depends on them.
    SQLite::Statement select(s.db,
                             "SELECT id, record FROM procedural_rules "
                             "WHERE user_id = ?4 AND (?1 = 0 OR active = 1) "
                             "AND (?2 IS NULL OR namespace IN (SELECT value FROM json_each(?2))) "
                             "ORDER BY created_ts DESC, seq DESC LIMIT ?3");
    // The placeholders are numbered, so each bind index means the number in the text and not the
    // order of appearance. A 0 here switches the active test off.
    select.bind(1, options.active_only ? 1 : 0);
    // An empty list differs from no list: it is bound as an empty JSON array, json_each yields no
    // rows, and no rule matches. No list is bound as NULL, which lets every namespace through.
    if (options.namespaces) {
      select.bind(2, utils::db::encode_json_column(Json(*options.namespaces), "namespace list"));
    } else {
      select.bind(2);
    }
    // SQLite takes a negative LIMIT as no limit. A caller's -5 is therefore raised to 0 and gives
    // no rules, while an absent limit becomes -1 and gives them all.
    select.bind(3, options.limit ? std::max<std::int64_t>(*options.limit, 0) : std::int64_t{-1});
    select.bind(4, s.user_id);
    while (select.executeStep()) texts.emplace_back(select.getColumn(0).getString(), select.getColumn(1).getString());
  } catch (const SQLite::Exception& e) {
    throw utils::db::database_error("cannot read relational store", s.db_path, e);
  }
  std::vector<ProceduralMemory> rules;
  rules.reserve(texts.size());
  // One record that cannot be decoded throws and ends the whole listing; no partial list is
  // returned.
  for (const auto& [id, text] : texts) rules.push_back(s.rule_from_text(text, id));
  co_return rules;
}

}  // namespace velk_agent_harness::toolkits::memory::stores
