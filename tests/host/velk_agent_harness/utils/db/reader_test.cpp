#include "velk_agent_harness/utils/db/reader.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "velk/errors.hpp"

namespace {

using velk::Json;
using velk_agent_harness::utils::db::Params;
using velk_agent_harness::utils::db::Reader;

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v)");
  }
  SQLite::Database db_{":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE};
};

TEST_F(ReaderTest, ValuesKeepTheirStorageClassBothWays) {
  Reader reader(db_);
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  const Params values{nullptr, true, big, 0.5, "text ünïcode", ""};
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Params params{static_cast<std::int64_t>(i), values[i]};
    reader.execute("INSERT INTO t (k, v) VALUES (?, ?)", params);
  }
  const std::vector<Json> rows = reader.execute("SELECT v, typeof(v) AS kind FROM t ORDER BY k").fetchall();
  ASSERT_EQ(rows.size(), values.size());
  EXPECT_EQ(rows[0], (Json{{"v", nullptr}, {"kind", "null"}}));
  EXPECT_EQ(rows[1], (Json{{"v", 1}, {"kind", "integer"}}));  // a bool binds as 1
  EXPECT_EQ(rows[2]["v"].get<std::int64_t>(), big);
  EXPECT_TRUE(rows[2]["v"].is_number_integer());
  EXPECT_TRUE(rows[3]["v"].is_number_float());
  EXPECT_EQ(rows[3]["kind"], "real");
  EXPECT_EQ(rows[4]["v"], "text ünïcode");
  EXPECT_EQ(rows[5], (Json{{"v", ""}, {"kind", "text"}}));
  // Column order is the statement's.
  EXPECT_EQ(rows[0].begin().key(), "v");
}

TEST_F(ReaderTest, CursorHandsOutEachRowOnce) {
  Reader reader(db_);
  reader.execute("INSERT INTO t (k, v) VALUES (1, 'a'), (2, 'b'), (3, 'c')");
  auto cursor = reader.execute("SELECT v FROM t ORDER BY k");
  EXPECT_EQ(cursor.fetchone(), (Json{{"v", "a"}}));
  EXPECT_EQ(cursor.fetchall(), (std::vector<Json>{Json{{"v", "b"}}, Json{{"v", "c"}}}));
  EXPECT_EQ(cursor.fetchone(), std::nullopt);
  EXPECT_TRUE(cursor.fetchall().empty());
  EXPECT_EQ(reader.execute("SELECT v FROM t WHERE k = ?", {Json(9)}).fetchone(), std::nullopt);
  // A repeated column name keeps its first place and the last value.
  EXPECT_EQ(reader.execute("SELECT 1 AS a, 2 AS b, 3 AS a").fetchone()->dump(), R"({"a":3,"b":2})");
}

TEST_F(ReaderTest, UnbindableValuesAndBadSqlAreErrors) {
  Reader reader(db_);
  EXPECT_THROW(reader.execute("SELECT ?", {Json::array({1})}), velk::TypeError);
  EXPECT_THROW(reader.execute("SELECT ?", {Json::object()}), velk::TypeError);
  EXPECT_THROW(reader.execute("SELECT ?", {Json(std::numeric_limits<std::uint64_t>::max())}), velk::ValueError);
  EXPECT_THROW(reader.execute("SELECT * FROM missing"), SQLite::Exception);
}

}  // namespace
