// Text-valued enumerations: one constant table of members and their texts
// serves both directions, as a Python string Enum does.
//
//   constexpr velk::EnumTable<Colour, 2> kColours{{{Colour::RED, "red"}, {Colour::BLUE, "blue"}}};
//   velk::enum_value(kColours, Colour::RED)          // "red"
//   velk::enum_member(kColours, "blue", "Colour")    // Colour::BLUE
//   velk::enum_member(kColours, "x", "Colour")       // ValueError: 'x' is not a valid Colour
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

namespace velk {

template <class E, std::size_t N>
using EnumTable = std::array<std::pair<E, std::string_view>, N>;

namespace detail {
[[noreturn]] void throw_not_a_valid_member(std::string_view value, std::string_view enum_name);
}  // namespace detail

// The member's text; empty for a value outside the table.
template <class E, std::size_t N>
constexpr std::string_view enum_value(const EnumTable<E, N>& table, E member) noexcept {
  for (const auto& [m, text] : table) {
    if (m == member) return text;
  }
  return {};
}

// The member with that text; velk::ValueError ("'x' is not a valid <enum_name>")
// for any other text.
template <class E, std::size_t N>
E enum_member(const EnumTable<E, N>& table, std::string_view value, std::string_view enum_name) {
  for (const auto& [m, text] : table) {
    if (text == value) return m;
  }
  detail::throw_not_a_valid_member(value, enum_name);
}

}  // namespace velk
