/*
 * Throws the ValueError that enum_member ends in when no text matches, quoting the value with
 * py::repr.
 */
#include "velk/enum_table.hpp"

#include <string>

#include "velk/errors.hpp"
#include "velk/py.hpp"

namespace velk::detail {

void throw_not_a_valid_member(std::string_view value, std::string_view enum_name) {
  throw ValueError(py::repr(value) + " is not a valid " + std::string(enum_name));
}

}  // namespace velk::detail
