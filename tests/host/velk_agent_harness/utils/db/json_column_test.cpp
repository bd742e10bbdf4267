#include "velk_agent_harness/utils/db/json_column.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "velk/errors.hpp"

namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;
using velk::Json;
using velk_agent_harness::utils::db::check_json_column;
using velk_agent_harness::utils::db::decode_json_column;
using velk_agent_harness::utils::db::encode_json_column;

// `levels` lists, one inside the other, around 0.
Json nested_lists(int levels) {
  Json value = 0;
  for (int i = 0; i < levels; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

TEST(JsonColumn, ValuesAreStoredCompactWithTheirUtf8AsItIsAndReadBackEqual) {
  struct Case {
    Json value;
    std::string text;  // exactly as the stores have always written it
  };
  const std::vector<Case> cases = {
      {Json{{"a", Json::array({1, "é"})}}, "{\"a\":[1,\"\xC3\xA9\"]}"},
      {"端口被占用 😀", "\"\xE7\xAB\xAF\xE5\x8F\xA3\xE8\xA2\xAB\xE5\x8D\xA0\xE7\x94\xA8 \xF0\x9F\x98\x80\""},
      {Json{{"b", 1}, {"a", Json{{"c", Json::array({true, nullptr, 1.5, 1.0})}}}},
       R"({"b":1,"a":{"c":[true,null,1.5,1.0]}})"},
      {"line\nbreak \"quoted\" \\ tab\t", R"("line\nbreak \"quoted\" \\ tab\t")"},
      {Json::array({std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(), -0.0, 1e300}),
       "[-9223372036854775808,18446744073709551615,-0.0,1e+300]"},
      {Json::object(), "{}"},
      {Json::array(), "[]"},
      {nullptr, "null"},
      {Json{{"k\xC3\xA9y", ""}}, "{\"k\xC3\xA9y\":\"\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = encode_json_column(c.value, "value");
    EXPECT_EQ(text, c.text);
    const Json back = decode_json_column(text, "value");
    EXPECT_EQ(back, c.value);
    EXPECT_EQ(encode_json_column(back, "value"), text);  // kinds kept: 1.0 stays a float
  }
}

TEST(JsonColumn, TextThatIsNotUtf8IsRefusedNamingTheValue) {
  const std::vector<std::string> bad = {
      "\xFF",              // never part of UTF-8
      "a\x80",             // a lone continuation byte
      "\xC0\x80",          // an overlong form
      "\xED\xA0\x80",      // a surrogate
      "\xF4\x90\x80\x80",  // beyond U+10FFFF
      "\xE2\x82",          // cut short
  };
  for (const std::string& bytes : bad) {
    for (const Json& value : {Json(bytes), Json::array({1, Json{{"deep", bytes}}}), Json{{bytes, 1}}}) {
      SCOPED_TRACE(value.dump(-1, ' ', false, Json::error_handler_t::replace));
      EXPECT_THAT([&] { encode_json_column(value, "profile value of 'city'"); },
                  ThrowsMessage<velk::ValueError>(StrEq("profile value of 'city' holds text that is not UTF-8")));
      EXPECT_THAT([&] { check_json_column(value, "filters"); },
                  ThrowsMessage<velk::ValueError>(StrEq("filters holds text that is not UTF-8")));
    }
  }
}

TEST(JsonColumn, OnlyWhatCanBeReadBackIsWritten) {
  const Json deepest = nested_lists(1000);
  EXPECT_EQ(decode_json_column(encode_json_column(deepest, "value"), "value"), deepest);
  // One level more could be written but never read: refused, as is a value
  // far deeper, without a crash.
  for (int levels : {1001, 200000}) {
    EXPECT_THAT([&] { encode_json_column(nested_lists(levels), "rule 'r1'"); },
                ThrowsMessage<velk::ValueError>(StrEq("rule 'r1' nests lists and maps deeper than 1000 levels")));
  }
  EXPECT_THROW(decode_json_column("[" + encode_json_column(deepest, "value") + "]", "value"), velk::ValueError);
}

TEST(JsonColumn, DamagedStoredTextNamesThePlaceAndTheFault) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "column traps is not JSON (Expecting value: line 1 column 1 (char 0))"},
      {"{\"a\": ", "column traps is not JSON (Expecting value: line 1 column 7 (char 6))"},
      {"[1] [2]", "column traps is not JSON (Extra data: line 1 column 5 (char 4))"},
      {"[NaN]", "column traps is not JSON (NaN is not allowed: line 1 column 2 (char 1))"},
      {"1e400", "column traps is not JSON (Number out of range: line 1 column 1 (char 0))"},
      {"[\"a\xFF\"]", "column traps is not JSON (Invalid UTF-8: line 1 column 4 (char 3))"},
      {R"("\ud800")", "column traps is not JSON (Lone surrogate escape: line 1 column 2 (char 1))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT([&] { decode_json_column(c.text, "column traps"); }, ThrowsMessage<velk::ValueError>(StrEq(c.error)));
  }

  // A caller reading many rows names the place only when it must.
  int named = 0;
  const auto name = [&] {
    ++named;
    return std::string("payload of document 'd1'");
  };
  EXPECT_EQ(decode_json_column(R"({"user_id":"ann"})", name), (Json{{"user_id", "ann"}}));
  EXPECT_EQ(named, 0);
  EXPECT_THAT([&] { decode_json_column("{", name); },
              ThrowsMessage<velk::ValueError>(StrEq("payload of document 'd1' is not JSON (Expecting property name "
                                                    "enclosed in double quotes: line 1 column 2 (char 1))")));
  EXPECT_EQ(named, 1);
}

}  // namespace
