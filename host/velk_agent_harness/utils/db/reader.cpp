/*
 * Binds JSON values to an SQLite statement, steps it to the end and keeps the rows in memory as
 * JSON objects. execute prepares the statement, binds, collects column names once, then builds one
 * object per step through column_value. The statement is gone when execute returns, so the Cursor
 * it hands back no longer depends on the connection. Cursor gives rows out by moving them, with
 * next_ marking the first one not yet fetched.
 */
#include "velk_agent_harness/utils/db/reader.hpp"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "velk/errors.hpp"

namespace velk_agent_harness::utils::db {

namespace {

void bind(SQLite::Statement& stmt, int index, const velk::Json& value) {
  switch (value.type()) {
    case velk::Json::value_t::null:
      // Binding an index without a value sets it to NULL.
      stmt.bind(index);
      return;
    case velk::Json::value_t::boolean:
      stmt.bind(index, value.get<bool>() ? 1 : 0);
      return;
    case velk::Json::value_t::number_integer:
      stmt.bind(index, value.get<std::int64_t>());
      return;
    case velk::Json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      // SQLite integers are signed, so 9223372036854775808 would turn negative in the cast below;
      // it is refused instead.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) {
        throw velk::ValueError("parameter " + std::to_string(index) + " does not fit a 64-bit integer");
      }
      stmt.bind(index, static_cast<std::int64_t>(u));
      return;
    }
    case velk::Json::value_t::number_float:
      stmt.bind(index, value.get<double>());
      return;
    case velk::Json::value_t::string:
      stmt.bind(index, value.get_ref<const std::string&>());
      return;
    default:
      throw velk::TypeError("parameter " + std::to_string(index) + " cannot be bound: " +
                            std::string(value.type_name()));
  }
}

}  // namespace

void bind(SQLite::Statement& stmt, const Params& params) {
  // SQLite numbers placeholders from 1, so params[0] goes to index 1. A placeholder left without a
  // value reads as NULL.
  for (std::size_t i = 0; i < params.size(); ++i) bind(stmt, static_cast<int>(i + 1), params[i]);
}

velk::Json column_value(const SQLite::Column& column) {
  // The type is asked once: each call into SQLite takes the connection's lock.
  switch (column.getType()) {
    case SQLITE_INTEGER:
      return column.getInt64();
    case SQLITE_FLOAT:
      return column.getDouble();
    case SQLITE_TEXT:
      return column.getString();
    case SQLITE_BLOB: {
      // SQLite may give a null pointer for an empty blob; its length is then 0 and the result is
      // an empty binary value.
      const auto* bytes = static_cast<const std::uint8_t*>(column.getBlob());
      return velk::Json::binary(std::vector<std::uint8_t>(bytes, bytes + column.getBytes()));
    }
    default:
      return nullptr;
  }
}

std::vector<velk::Json> Cursor::fetchall() {
  std::vector<velk::Json> out;
  if (next_ == 0) {
    out = std::move(rows_);
  } else {
    out.assign(std::make_move_iterator(rows_.begin() + static_cast<std::ptrdiff_t>(next_)),
               std::make_move_iterator(rows_.end()));
  }
  // A moved-from vector has no promised content, so it is emptied here; later fetches then find
  // nothing.
  rows_.clear();
  next_ = 0;
  return out;
}

std::optional<velk::Json> Cursor::fetchone() {
  if (next_ >= rows_.size()) return std::nullopt;
  // The slot left behind is not read again, because next_ has already passed it.
  return std::move(rows_[next_++]);
}

Cursor execute(SQLite::Database& connection, std::string_view sql, const Params& params) {
  SQLite::Statement stmt(connection, std::string(sql));
  bind(stmt, params);
  const int columns = stmt.getColumnCount();
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(columns));
  bool unique = true;
  for (int c = 0; c < columns; ++c) {
    std::string name = stmt.getColumnName(c);
    // One repeated name, as in a join selecting two "id" columns, switches all rows to the slower
    // keyed insert below.
    for (const std::string& seen : names) unique = unique && seen != name;
    names.push_back(std::move(name));
  }
  std::vector<velk::Json> rows;
  while (stmt.executeStep()) {
    velk::Json row = velk::Json::object();
    auto& entries = row.get_ref<velk::Json::object_t&>();
    entries.reserve(names.size());
    for (int c = 0; c < columns; ++c) {
      // Distinct names go straight to the end; a repeated name keeps its
      // first place and takes the last value, as a map built column by column.
      if (unique) {
        entries.emplace_back(names[static_cast<std::size_t>(c)], column_value(stmt.getColumn(c)));
      } else {
        row[names[static_cast<std::size_t>(c)]] = column_value(stmt.getColumn(c));
      }
    }
    rows.push_back(std::move(row));
  }
  return Cursor(std::move(rows));
}

}  // namespace velk_agent_harness::utils::db
