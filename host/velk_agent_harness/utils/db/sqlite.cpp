#include "velk_agent_harness/utils/db/sqlite.hpp"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

namespace velk_agent_harness::utils::db {

namespace {

const char* journal_mode_pragma(JournalMode mode) {
  switch (mode) {
    case JournalMode::DELETE_MODE: return "PRAGMA journal_mode=DELETE";
    case JournalMode::TRUNCATE: return "PRAGMA journal_mode=TRUNCATE";
    case JournalMode::PERSIST: return "PRAGMA journal_mode=PERSIST";
    case JournalMode::MEMORY: return "PRAGMA journal_mode=MEMORY";
    case JournalMode::WAL: return "PRAGMA journal_mode=WAL";
  }
  throw velk::ValueError("unknown journal mode");
}

// The mode's name as PRAGMA journal_mode reports it.
std::string journal_mode_name(JournalMode mode) {
  switch (mode) {
    case JournalMode::DELETE_MODE: return "delete";
    case JournalMode::TRUNCATE: return "truncate";
    case JournalMode::PERSIST: return "persist";
    case JournalMode::MEMORY: return "memory";
    case JournalMode::WAL: return "wal";
  }
  throw velk::ValueError("unknown journal mode");
}

const char* synchronous_pragma(SynchronousMode mode) {
  switch (mode) {
    case SynchronousMode::OFF: return "PRAGMA synchronous=OFF";
    case SynchronousMode::NORMAL: return "PRAGMA synchronous=NORMAL";
    case SynchronousMode::FULL: return "PRAGMA synchronous=FULL";
    case SynchronousMode::EXTRA: return "PRAGMA synchronous=EXTRA";
  }
  throw velk::ValueError("unknown synchronous mode");
}

}  // namespace

velk::OSError database_error(std::string_view what, const std::filesystem::path& db_path,
                             const SQLite::Exception& error) {
  return velk::OSError(std::string(what) + " " + db_path.string() + ": " + error.what());
}

void harden_connection(SQLite::Database& conn, const ConnectionProfile& profile,
                       const std::filesystem::path& db_path) {
  try {
    conn.setBusyTimeout(profile.busy_timeout_ms);
    // The first statement reads the file header: a file that is not a
    // database fails here, before anything is written to it.
    SQLite::Statement journal(conn, journal_mode_pragma(profile.journal_mode));
    std::string applied;
    while (journal.executeStep()) applied = journal.getColumn(0).getString();
    // SQLite answers with the mode now in force and does not fail when it
    // cannot switch (an in-memory database stays "memory"): compare.
    if (applied != journal_mode_name(profile.journal_mode)) {
      throw velk::OSError("cannot prepare database " + db_path.string() + ": journal mode is '" + applied +
                          "', not '" + journal_mode_name(profile.journal_mode) + "'");
    }
    conn.exec(synchronous_pragma(profile.synchronous));
    conn.exec(profile.foreign_keys ? "PRAGMA foreign_keys=ON" : "PRAGMA foreign_keys=OFF");
  } catch (const SQLite::Exception& e) {
    throw database_error("cannot prepare database", db_path, e);
  }
}

velk::Awaitable<void> harden_connection_async(SQLite::Database& conn, const ConnectionProfile& profile,
                                              const std::filesystem::path& db_path) {
  harden_connection(conn, profile, db_path);
  co_return;
}

SQLite::Database open_database(const std::filesystem::path& db_path, const ConnectionProfile& profile) {
  try {
    SQLite::Database conn(db_path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    harden_connection(conn, profile, db_path);
    return conn;
  } catch (const SQLite::Exception& e) {
    throw database_error("cannot open database", db_path, e);
  }
}

void ensure_schema(SQLite::Database& db, const std::filesystem::path& db_path, std::string_view what,
                   const char* schema, int version, const std::vector<Migration>& migrations) {
  // Foreign keys cannot be switched inside a transaction: off around it, so
  // that a migration may rebuild a table that other rows refer to.
  const bool foreign_keys = db.execAndGet("PRAGMA foreign_keys").getInt() != 0;
  if (foreign_keys) db.exec("PRAGMA foreign_keys=OFF");
  try {
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    const int found = db.execAndGet("PRAGMA user_version").getInt();
    if (found > version) {
      throw velk::OSError("cannot open " + std::string(what) + " " + db_path.string() +
                          ": written by a newer version (" + std::to_string(found) + ")");
    }
    if (found != 0 && found < version) {
      if (static_cast<std::size_t>(version - 1) > migrations.size()) {
        throw velk::OSError("cannot open " + std::string(what) + " " + db_path.string() + ": version " +
                            std::to_string(found) + " cannot be upgraded");
      }
      for (int from = found; from < version; ++from) migrations[static_cast<std::size_t>(from - 1)](db);
      // What the upgrade rebuilt must still hold together.
      SQLite::Statement check(db, "PRAGMA foreign_key_check");
      if (check.executeStep()) {
        throw velk::OSError("cannot open " + std::string(what) + " " + db_path.string() +
                            ": the upgrade left a row that refers to nothing in " + check.getColumn(0).getString());
      }
    }
    db.exec(schema);
    // PRAGMA takes no bound values; the version is our own integer.
    if (found != version) db.exec("PRAGMA user_version = " + std::to_string(version));
    tx.commit();
  } catch (...) {
    if (foreign_keys) db.exec("PRAGMA foreign_keys=ON");
    throw;
  }
  if (foreign_keys) db.exec("PRAGMA foreign_keys=ON");
}

std::int64_t data_version(SQLite::Database& db) { return db.execAndGet("PRAGMA data_version").getInt64(); }

}  // namespace velk_agent_harness::utils::db
