#include "velk_agent_harness/utils/db/sqlite.hpp"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "velk/enum_table.hpp"

namespace velk_agent_harness::utils::db {

namespace {

// Each mode by the name PRAGMA journal_mode reports; the statement that
// asks for it uses the same name (SQLite reads it in any case).
constexpr velk::EnumTable<JournalMode, 5> kJournalModes{{
    {JournalMode::DELETE_MODE, "delete"},
    {JournalMode::TRUNCATE, "truncate"},
    {JournalMode::PERSIST, "persist"},
    {JournalMode::MEMORY, "memory"},
    {JournalMode::WAL, "wal"},
}};

constexpr velk::EnumTable<SynchronousMode, 4> kSynchronousModes{{
    {SynchronousMode::OFF, "OFF"},
    {SynchronousMode::NORMAL, "NORMAL"},
    {SynchronousMode::FULL, "FULL"},
    {SynchronousMode::EXTRA, "EXTRA"},
}};

// The mode's name as PRAGMA journal_mode reports it.
std::string journal_mode_name(JournalMode mode) {
  const std::string_view name = velk::enum_value(kJournalModes, mode);
  if (name.empty()) throw velk::ValueError("unknown journal mode");
  return std::string(name);
}

std::string journal_mode_pragma(JournalMode mode) { return "PRAGMA journal_mode=" + journal_mode_name(mode); }

std::string synchronous_pragma(SynchronousMode mode) {
  const std::string_view name = velk::enum_value(kSynchronousModes, mode);
  if (name.empty()) throw velk::ValueError("unknown synchronous mode");
  return "PRAGMA synchronous=" + std::string(name);
}

// Asks for the profile's journal mode and returns the mode SQLite answers
// with. Connections opening one new file at once race to switch it to WAL: the
// switch needs the file to itself, and SQLite answers BUSY at once, without
// calling the busy handler, while another connection is between reading the
// file and writing it (waiting there could deadlock). The statement is tried
// again, its locks given up in between, until the busy timeout has passed.
std::string apply_journal_mode(SQLite::Database& conn, const ConnectionProfile& profile) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(profile.busy_timeout_ms, 0));
  std::chrono::milliseconds pause{1};
  for (;;) {
    try {
      SQLite::Statement journal(conn, journal_mode_pragma(profile.journal_mode));
      std::string applied;
      while (journal.executeStep()) applied = journal.getColumn(0).getString();
      return applied;
    } catch (const SQLite::Exception& e) {
      if ((e.getErrorCode() & 0xff) != SQLITE_BUSY || Clock::now() >= deadline) throw;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

std::mutex schema_hook_mutex;
std::function<void(const std::filesystem::path&)> schema_hook;

}  // namespace

void set_schema_hook(std::function<void(const std::filesystem::path&)> hook) {
  const std::lock_guard lock(schema_hook_mutex);
  schema_hook = std::move(hook);
}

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
    const std::string applied = apply_journal_mode(conn, profile);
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
  std::function<void(const std::filesystem::path&)> hook;
  {
    const std::lock_guard lock(schema_hook_mutex);
    hook = schema_hook;
  }
  if (hook) hook(db_path);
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
