// [INPUT]
// - SQLiteCpp (the connection type), velk errors and async.
// [OUTPUT]
// - ConnectionProfile, JournalMode, SynchronousMode and the profile DEFAULT.
// - harden_connection / harden_connection_async: apply a profile to a new connection.
// - open_database: open (or create) a database file with a profile applied.
// - database_error: an SQLite failure as a velk error that names the file.
// - ensure_schema: create a store's tables, upgrade an older file, stamp or check its version.
// - Migration: one upgrade step of a store's stored format.
// - set_schema_hook: a call as ensure_schema begins, for tests.
// - data_version: tells when other connections have committed.
// [POS]
// Host SQLite helpers (reference implementation). Every store of the memory
// toolkit opens its connection through open_database; a store that opens its
// own connection applies DEFAULT through harden_connection_async.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/async.hpp"
#include "velk/errors.hpp"

namespace velk_agent_harness::utils::db {

// Journal modes a profile may ask for. Members, not texts, so that nothing
// from outside ever reaches a PRAGMA (PRAGMA values cannot be bound).
enum class JournalMode { DELETE_MODE, TRUNCATE, PERSIST, MEMORY, WAL };
enum class SynchronousMode { OFF, NORMAL, FULL, EXTRA };

// What a connection is set to before its first statement.
struct ConnectionProfile {
  JournalMode journal_mode = JournalMode::WAL;
  // How long a statement waits on a lock held by another connection.
  int busy_timeout_ms = 5000;
  bool foreign_keys = true;
  SynchronousMode synchronous = SynchronousMode::NORMAL;
};

// Write-ahead log (readers never block the writer), a 5 s busy timeout,
// foreign keys enforced, and synchronous NORMAL, which in WAL mode keeps the
// database consistent across a crash and may lose only the last commits on
// power loss.
inline const ConnectionProfile DEFAULT{};

// Applies `profile` to `conn`. An SQLite failure (a file that is not a
// database, a read-only folder for the journal, a lock held past the busy
// timeout, ...) or a journal mode that SQLite leaves unapplied (an in-memory
// database) throws velk::OSError whose message names `db_path`.
void harden_connection(SQLite::Database& conn, const ConnectionProfile& profile,
                       const std::filesystem::path& db_path);

// The same, as a coroutine of the event loop; the calls are short and run
// inline.
velk::Awaitable<void> harden_connection_async(SQLite::Database& conn, const ConnectionProfile& profile,
                                              const std::filesystem::path& db_path);

// Opens `db_path` for reading and writing, creating the file when missing
// (its folder must exist), and applies `profile`. An existing file that is
// not a database is reported (velk::OSError naming the path) and left exactly
// as it is.
SQLite::Database open_database(const std::filesystem::path& db_path, const ConnectionProfile& profile = DEFAULT);

// velk::OSError with "<what> <path>: <SQLite's message>".
velk::OSError database_error(std::string_view what, const std::filesystem::path& db_path,
                             const SQLite::Exception& error);

// Brings the tables of a store from one version of its stored format to the
// next, inside the transaction of ensure_schema (foreign keys are off while
// it runs, so that a table can be rebuilt under the rows that refer to it).
using Migration = std::function<void(SQLite::Database&)>;

// Creates the tables of a store in one write transaction (`schema` must be
// idempotent: CREATE ... IF NOT EXISTS), stamps a new file with `version`,
// and upgrades a file stamped with an older version by running
// migrations[found - 1] .. migrations[version - 2] in order before the
// schema. The transaction takes the write lock when it begins, so several
// processes opening one new file at once wait their turn and find the work
// done. A file stamped with a later version was written by a newer store and
// is refused (velk::OSError "cannot open <what> <path>: written by a newer
// version (N)") before anything is written to it; so is a file whose version
// has no migration.
void ensure_schema(SQLite::Database& db, const std::filesystem::path& db_path, std::string_view what,
                   const char* schema, int version, const std::vector<Migration>& migrations = {});

// Has `hook` called with the file's path each time ensure_schema begins,
// before it takes the file's write lock; what it throws reaches the caller
// of ensure_schema, nothing written. Meant for tests that stop a program, or
// hold it, between the openings of the files of a folder, as when several
// files are upgraded one after another. An empty hook: nothing is called.
void set_schema_hook(std::function<void(const std::filesystem::path&)> hook);

// SQLite's PRAGMA data_version: it changes when another connection (of this
// process or another) commits to the file, and never for this connection's
// own commits. Inside a transaction it belongs to that transaction's view.
std::int64_t data_version(SQLite::Database& db);

}  // namespace velk_agent_harness::utils::db
