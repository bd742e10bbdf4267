/*
 * Keeps one user id in a small table of a store's SQLite file and reads it back later. The reader
 * looks at the file's version stamp first: only a file at exactly the requested version is
 * searched for a user, in that table if it exists, otherwise with the caller's query.
 */
#include "velk_agent_harness/toolkits/memory/_internal/pre_user.hpp"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <system_error>

#include "velk_agent_harness/utils/db/sqlite.hpp"

namespace velk_agent_harness::toolkits::memory::_internal {

namespace fs = std::filesystem;

void record_pre_user_owner(SQLite::Database& db, const std::string& owner) {
  db.exec("CREATE TABLE IF NOT EXISTS pre_user_owner (user_id TEXT NOT NULL)");
  // Clearing first keeps the table at one row, which the reader counts on: its LIMIT 1 names no
  // order.
  db.exec("DELETE FROM pre_user_owner");
  SQLite::Statement insert(db, "INSERT INTO pre_user_owner (user_id) VALUES (?)");
  insert.bind(1, owner);
  insert.exec();
}

PreUserRows read_pre_user_rows(const fs::path& db_path, int version, const char* oldest_owner_sql) {
  std::error_code ec;
  if (!fs::exists(db_path, ec)) return {};
  try {
    // Never created here: a file that vanished since is simply missing.
    SQLite::Database db(db_path, SQLite::OPEN_READWRITE);
    db.setBusyTimeout(utils::db::DEFAULT.busy_timeout_ms);
    // One read, so that the stamp and the rows are of the same commit.
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::DEFERRED);
    const int found = db.execAndGet("PRAGMA user_version").getInt();
    // With version 3, a stamp of 2 is pending, while 0 (SQLite's value for a file never stamped)
    // and 4 tell nothing.
    if (found != 0 && found < version) return {.pending = true};
    if (found != version) return {};
    PreUserRows rows;
    SQLite::Statement select(db, db.tableExists("pre_user_owner") ? "SELECT user_id FROM pre_user_owner LIMIT 1"
                                                                  : oldest_owner_sql);
    if (select.executeStep() && !select.getColumn(0).isNull()) rows.owner = select.getColumn(0).getString();
    return rows;
  } catch (const SQLite::Exception& e) {
    // The low byte of an extended SQLite code is its primary code.
    if ((e.getErrorCode() & 0xff) == SQLITE_NOTADB) return {};
    throw utils::db::database_error("cannot read", db_path, e);
  }
}

}  // namespace velk_agent_harness::toolkits::memory::_internal
