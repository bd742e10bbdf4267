// The yardstick of the skill-store benchmarks: the same SQL run on a plain
// connection of its own, every row stepped and every column read as text, as
// the sqlite3 shell reads them before printing. A store query's time over
// this one is what the store adds on top of SQLite: building rows and records.
// Times are the thread's processor time (thread_clock.hpp).
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "thread_clock.hpp"
#include "velk/time.hpp"

namespace velk::bench {

class SqlReference {
 public:
  explicit SqlReference(const std::filesystem::path& db) : db_(db, SQLite::OPEN_READONLY) {}

  // Steps every row of `sql` with `params` bound; gives the rows read.
  std::size_t run(const std::string& sql, const std::vector<std::string>& params = {}) {
    SQLite::Statement stmt(db_, sql);
    for (std::size_t i = 0; i < params.size(); ++i) stmt.bind(static_cast<int>(i + 1), params[i]);
    return read_all(stmt);
  }

  // `sql` once for each key (its one parameter), on one prepared statement.
  std::size_t run_each(const std::string& sql, const std::vector<std::string>& keys) {
    SQLite::Statement stmt(db_, sql);
    std::size_t rows = 0;
    for (const std::string& key : keys) {
      stmt.reset();
      stmt.bind(1, key);
      rows += read_all(stmt);
    }
    return rows;
  }

 private:
  static std::size_t read_all(SQLite::Statement& stmt) {
    std::size_t rows = 0;
    std::size_t bytes = 0;
    const int columns = stmt.getColumnCount();
    while (stmt.executeStep()) {
      ++rows;
      for (int c = 0; c < columns; ++c) bytes += stmt.getColumn(c).getString().size();
    }
    sink_ += bytes;
    return rows;
  }

  SQLite::Database db_;
  static inline std::size_t sink_ = 0;  // keeps the reads from being optimised away
};

// The analysis cut-off `days` days back, as the store computes it.
inline std::string cutoff_text(int days) {
  return (velk::time::DateTime::now_local() - std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::days(days)))
      .isoformat();
}

}  // namespace velk::bench
