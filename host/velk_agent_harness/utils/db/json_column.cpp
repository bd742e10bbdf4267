#include "velk_agent_harness/utils/db/json_column.hpp"

#include "velk/py.hpp"

namespace velk_agent_harness::utils::db {

namespace {

using velk::Json;

[[noreturn]] void not_utf8(std::string_view what) {
  throw velk::ValueError(std::string(what) + " holds text that is not UTF-8");
}

// Lists and maps at `level` and below (the top one is level 1); recursion
// stops at the reader's limit, so a value of any depth is checked safely.
void check(const Json& value, int level, std::string_view what) {
  switch (value.type()) {
    case Json::value_t::string:
      if (!velk::py::is_valid_utf8(value.get_ref<const std::string&>())) not_utf8(what);
      return;
    case Json::value_t::object:
    case Json::value_t::array:
      if (level > velk::py::kJsonMaxDepth) {
        throw velk::ValueError(std::string(what) + " nests lists and maps deeper than " +
                               std::to_string(velk::py::kJsonMaxDepth) + " levels");
      }
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (value.is_object() && !velk::py::is_valid_utf8(it.key())) not_utf8(what);
        check(*it, level + 1, what);
      }
      return;
    default:
      return;
  }
}

}  // namespace

void check_json_column(const Json& value, std::string_view what) { check(value, 1, what); }

std::string encode_json_column(const Json& value, std::string_view what) {
  check(value, 1, what);
  // Compact, UTF-8 as is; after the check the strict handler finds nothing.
  return value.dump();
}

namespace detail {

Json parse_json_column(std::string_view text) { return velk::py::json_loads(text, {.exact = true}); }

void throw_damaged_json_column(std::string_view what, const velk::ValueError& error) {
  throw velk::ValueError(std::string(what) + " is not JSON (" + error.what() + ")");
}

}  // namespace detail

}  // namespace velk_agent_harness::utils::db
