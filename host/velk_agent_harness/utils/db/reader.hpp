// [INPUT]
// - SQLiteCpp: the connection a read runs on.
// [OUTPUT]
// - Params: the values bound to one statement.
// - Cursor: the rows of one executed statement, each a map from column name to value.
// - Reader: a read scope over one connection, borrowed or owned.
// - execute: one statement with bound values, its rows read.
// - bind, column_value: binding values and reading a column as execute does,
//   for a caller that steps a statement itself.
// [POS]
// Host SQLite read helpers (reference implementation): the read connection
// that a store hands to its queries. It knows nothing of what the tables hold.
//
//   utils::db::Reader reader(db);
//   for (const velk::Json& row : reader.execute("SELECT * FROM t WHERE k = ?", {key}).fetchall()) ...
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "velk/json.hpp"

namespace velk_agent_harness::utils::db {

// One value per "?", in order: null, an integer, a float or a text; a bool
// binds as 1 or 0. A list, a map or a binary value cannot be bound
// (velk::TypeError naming its place).
using Params = std::vector<velk::Json>;

// The rows of one executed statement. Each row is a map from column name to
// value in column order: NULL is null, INTEGER an integer, REAL a float, TEXT
// a text (kept byte for byte) and BLOB a binary value.
class Cursor {
 public:
  explicit Cursor(std::vector<velk::Json> rows) : rows_(std::move(rows)) {}

  // The rows not fetched yet, in order.
  std::vector<velk::Json> fetchall();
  // The next row, or nothing after the last.
  std::optional<velk::Json> fetchone();

 private:
  std::vector<velk::Json> rows_;
  std::size_t next_ = 0;
};

// Binds `params` to the "?" of `stmt`, in order, by the rules of Params.
void bind(SQLite::Statement& stmt, const Params& params);

// The value of one column of the current row, as a row of execute holds it.
velk::Json column_value(const SQLite::Column& column);

// Runs `sql` on `connection` with `params` bound and reads all of its rows
// (none for a statement that writes). SQLite's errors (SQLite::Exception)
// reach the caller unchanged.
Cursor execute(SQLite::Database& connection, std::string_view sql, const Params& params = {});

// A read scope: statements run on its connection until the scope ends. An
// owned connection is closed with the scope; a borrowed one must outlive it.
class Reader {
 public:
  explicit Reader(SQLite::Database& connection) : connection_(&connection) {}
  explicit Reader(std::unique_ptr<SQLite::Database> connection)
      : owned_(std::move(connection)), connection_(owned_.get()) {}
  Reader(Reader&&) noexcept = default;
  Reader& operator=(Reader&&) noexcept = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // db::execute on the scope's connection.
  Cursor execute(std::string_view sql, const Params& params = {}) { return db::execute(*connection_, sql, params); }

  SQLite::Database& connection() { return *connection_; }

 private:
  std::unique_ptr<SQLite::Database> owned_;
  SQLite::Database* connection_;
};

}  // namespace velk_agent_harness::utils::db
