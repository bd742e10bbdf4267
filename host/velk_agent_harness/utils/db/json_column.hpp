// [INPUT]
// - velk::py: the strict JSON reader and the UTF-8 check.
// [OUTPUT]
// - encode_json_column: the text a JSON column stores for a value.
// - check_json_column: the same refusals without the text, for a value
//   compared with stored ones.
// - decode_json_column: the value a JSON column's stored text holds.
// [POS]
// Host SQLite helpers (reference implementation): the one codec of the JSON
// columns of every store (the skill store, the relational, graph and vector
// stores of the memory toolkit).
//
// A value holding text that is not UTF-8 is refused, never repaired:
// replacing its bytes would store something other than what was given, and
// two values that differed could come out equal (a graph match key, a
// payload filter). What is written reads back equal, kinds included, except
// a NaN or infinite float (written as null) and a binary value (written as a
// map of its bytes), as these columns have always held them.
//
//   upsert.bind(3, utils::db::encode_json_column(value, "property " + velk::py::repr(key)));
//   node.properties = utils::db::decode_json_column(text, "properties of node 'n1'");
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <utility>

#include "velk/errors.hpp"
#include "velk/json.hpp"

namespace velk_agent_harness::utils::db {

// Refuses what encode_json_column refuses, without writing any text.
// velk::ValueError "<what> holds text that is not UTF-8" when a text or a map
// key is not well-formed UTF-8; "<what> nests lists and maps deeper than 1000
// levels" (velk::py::kJsonMaxDepth) when decode_json_column could not read its
// text back.
void check_json_column(const velk::Json& value, std::string_view what);

// The stored text of `value`: compact JSON ({"a":[1,"é"]}), text kept as its
// UTF-8 bytes (never \u-escaped), map members in their order. Equal values of
// the same kinds give equal texts, so a stored text serves as a key to
// compare. Refuses as check_json_column does, before anything is written.
std::string encode_json_column(const velk::Json& value, std::string_view what);

namespace detail {
velk::Json parse_json_column(std::string_view text);
[[noreturn]] void throw_damaged_json_column(std::string_view what, const velk::ValueError& error);
}  // namespace detail

// The value whose stored text is `text`, read strictly: text that is not
// JSON, or JSON that encode_json_column never writes (NaN, a number out of
// range, text that is not UTF-8), throws velk::ValueError "<what> is not JSON
// (<the reader's message, with its line and column>)".
inline velk::Json decode_json_column(std::string_view text, std::string_view what) {
  try {
    return detail::parse_json_column(text);
  } catch (const velk::ValueError& e) {
    detail::throw_damaged_json_column(what, e);
  }
}

// The same for a caller that reads many rows: `what()` builds the name of the
// place only when the text is damaged.
template <std::invocable What>
velk::Json decode_json_column(std::string_view text, What&& what) {
  try {
    return detail::parse_json_column(text);
  } catch (const velk::ValueError& e) {
    detail::throw_damaged_json_column(std::forward<What>(what)(), e);
  }
}

}  // namespace velk_agent_harness::utils::db
