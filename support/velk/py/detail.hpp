// Pieces shared by the velk::py sources; not part of the public interface.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velk::py::detail {

inline constexpr char32_t kReplacement = 0xFFFD;

// Length of the well-formed sequence starting at s[pos], or 0 when the byte
// there is invalid (it then stands alone for U+FFFD).
std::size_t sequence_length(std::string_view s, std::size_t pos) noexcept;

// The code point that ends at byte `end` (> 0), read the way a forward scan
// would read it; `start` receives its first byte.
char32_t decode_prev(std::string_view s, std::size_t end, std::size_t& start) noexcept;

// Value of a Unicode decimal digit (category Nd), or -1.
int decimal_value(char32_t c) noexcept;

// Python's str.isprintable() for one code point (repr escapes the others).
bool is_printable(char32_t c) noexcept;

// Appends a string literal as Python's repr() writes it; with `ascii` every
// non-ASCII code point is escaped as well (Python's ascii()).
void append_repr(std::string& out, std::string_view s, bool ascii);

// "\\x%02x" / "\\u%04x" / "\\U%08x" as Python spells escapes (lower-case).
void append_hex_escape(std::string& out, char prefix, char32_t value, int digits);

}  // namespace velk::py::detail
