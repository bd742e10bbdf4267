#include "velk_agent_harness/utils/db/sqlite.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fakes/subprocess.hpp"
#include "velk/async.hpp"
#include "velk/errors.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velk_agent_harness::utils::db;

class SqliteHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = velk::testing::make_temp_dir("velk-sqlite"); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path file(const std::string& name) const { return fs::path(dir_) / name; }

  std::string dir_;
};

TEST_F(SqliteHelpersTest, TheDefaultProfileIsAppliedToEveryConnection) {
  SQLite::Database opened = open_database(file("a.db"));
  SQLite::Database plain(file("b.db"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  velk::run(harden_connection_async(plain, DEFAULT, file("b.db")));
  for (SQLite::Database* db : {&opened, &plain}) {
    EXPECT_EQ(db->execAndGet("PRAGMA journal_mode").getString(), "wal");
    EXPECT_EQ(db->execAndGet("PRAGMA busy_timeout").getInt(), 5000);
    EXPECT_EQ(db->execAndGet("PRAGMA foreign_keys").getInt(), 1);
    EXPECT_EQ(db->execAndGet("PRAGMA synchronous").getInt(), 1);  // NORMAL
  }
}

// Connections opening one new file at once race to switch it to WAL; SQLite
// answers such a race "database is locked" at once, without waiting.
TEST_F(SqliteHelpersTest, ConnectionsOpeningOneNewFileAtOnceAllGetIt) {
  constexpr int kFiles = 20;
  constexpr int kConnections = 8;
  std::atomic<int> failures{0};
  std::string first_failure;
  for (int f = 0; f < kFiles; ++f) {
    const fs::path path = file("race" + std::to_string(f) + ".db");
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < kConnections; ++c) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        try {
          SQLite::Database db = open_database(path);
          db.exec("CREATE TABLE IF NOT EXISTS t (x INTEGER)");
          db.exec("INSERT INTO t VALUES (1)");
        } catch (const std::exception& e) {
          if (failures.fetch_add(1) == 0) first_failure = e.what();
        }
      });
    }
    go.store(true);
    for (std::thread& t : threads) t.join();
  }
  EXPECT_EQ(failures.load(), 0) << first_failure;

  // The race made certain: a connection is writing to the new file, still
  // in the journal mode a new file starts with, while another opens it. The
  // switch is refused at once until the write ends, 150 ms later.
  const fs::path path = file("held.db");
  SQLite::Database writer(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  writer.exec("BEGIN IMMEDIATE");
  writer.exec("CREATE TABLE t (x INTEGER)");
  std::thread commit([&writer] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    writer.exec("COMMIT");
  });
  try {
    SQLite::Database db = open_database(path);
    EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  commit.join();
}

TEST_F(SqliteHelpersTest, AnotherProfileIsAppliedAsGiven) {
  const ConnectionProfile profile{.journal_mode = JournalMode::DELETE_MODE,
                                  .busy_timeout_ms = 250,
                                  .foreign_keys = false,
                                  .synchronous = SynchronousMode::FULL};
  SQLite::Database db = open_database(file("c.db"), profile);
  EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "delete");
  EXPECT_EQ(db.execAndGet("PRAGMA busy_timeout").getInt(), 250);
  EXPECT_EQ(db.execAndGet("PRAGMA foreign_keys").getInt(), 0);
  EXPECT_EQ(db.execAndGet("PRAGMA synchronous").getInt(), 2);
}

TEST_F(SqliteHelpersTest, AJournalModeSqliteDoesNotApplyIsAnError) {
  // SQLite keeps an in-memory database in "memory" mode without failing the
  // PRAGMA; a connection without its write-ahead log must not pass as hardened.
  SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  try {
    velk::run(harden_connection_async(db, DEFAULT, ":memory:"));
    FAIL() << "hardened a connection that kept journal mode memory";
  } catch (const velk::OSError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("journal mode is 'memory', not 'wal'"));
  }
}

TEST_F(SqliteHelpersTest, AFileThatIsNotADatabaseIsNamedAndLeftUntouched) {
  const std::string garbage = "this is not a database, but it is somebody's file\n" + std::string(1000, '#');
  velk::testing::write_file(file("notes.db").string(), garbage);
  try {
    open_database(file("notes.db"));
    FAIL() << "opened a file that is not a database";
  } catch (const velk::OSError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr(file("notes.db").string()));
  }
  EXPECT_EQ(velk::testing::read_file(file("notes.db").string()), garbage);
  EXPECT_THROW(open_database(file("missing-folder/x.db")), velk::OSError);
}

}  // namespace
