// Python-compatible text, number and JSON helpers.
//
// Every exact text the system shows a model, writes to a log or stores goes
// through these, so they reproduce Python 3.11 byte for byte: code-point
// lengths and slices, str.strip() and its 29 whitespace code points, full
// Unicode lower()/upper(), str()/repr() of values, json.dumps/json.loads,
// int()/float() on text, floor division and modulo, and %-formatting.
//
// Texts are UTF-8. Python strings cannot hold invalid UTF-8 and ours can, so
// one rule holds everywhere here: a byte that does not start a complete,
// well-formed sequence (no overlongs, no surrogates, nothing above U+10FFFF)
// counts as one code point on its own and reads as U+FFFD. Nothing here
// crashes or reads out of bounds on such input; texts that are produced
// (json_dumps, repr, lower, ...) carry U+FFFD in its place.
//
// Errors: velk::ValueError where Python raises ValueError (and, documented per
// function, ZeroDivisionError and OverflowError), velk::TypeError where Python
// raises TypeError.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/json.hpp"

namespace velk::py {

// ---------------------------------------------------------------- UTF-8 --

// Decodes the code point at byte `pos` and advances `pos` past it (one byte
// for an invalid one, which reads as U+FFFD). `pos` must be < s.size().
char32_t decode_next(std::string_view s, std::size_t& pos) noexcept;

// Number of code points, as Python's len().
std::size_t len(std::string_view s) noexcept;

// s[start:stop] on code points, with Python's rules: negative indices count
// from the end, out-of-range indices clamp, nullopt means the open end.
std::string slice(std::string_view s, std::optional<std::int64_t> start,
                  std::optional<std::int64_t> stop = std::nullopt);

// Byte offset of code point `index` (0 <= index); s.size() when index >= len.
std::size_t byte_offset(std::string_view s, std::size_t index) noexcept;

std::u32string decode_utf8(std::string_view s);
// Surrogates and values above U+10FFFF are written as U+FFFD.
std::string encode_utf8(std::u32string_view s);
void append_utf8(std::string& out, char32_t c);

// True when every byte belongs to a well-formed UTF-8 sequence.
bool is_valid_utf8(std::string_view s) noexcept;
// `s` with every invalid byte replaced by U+FFFD (unchanged when valid).
std::string to_valid_utf8(std::string_view s);

// ----------------------------------------------------------- whitespace --

// Python's str.isspace() for one code point: U+0009..000D, U+001C..001F,
// U+0020, U+0085, U+00A0, U+1680, U+2000..200A, U+2028, U+2029, U+202F,
// U+205F, U+3000. (U+200B and U+FEFF are not whitespace.)
bool is_space(char32_t c) noexcept;

// The same 29 code points as a PCRE2 character-class body, for use inside
// [...] in UTF mode (PCRE2's own \s misses U+001C..U+001F).
inline constexpr std::string_view WHITESPACE_CLASS =
    R"(\x{09}-\x{0D}\x{1C}-\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

// str.strip() / lstrip() / rstrip(). Without `chars` the whitespace above is
// removed; with `chars`, any of its code points. The *_view forms return a
// view into `s` and allocate nothing.
std::string_view strip_view(std::string_view s) noexcept;
std::string_view lstrip_view(std::string_view s) noexcept;
std::string_view rstrip_view(std::string_view s) noexcept;
std::string_view strip_view(std::string_view s, std::string_view chars);
std::string_view lstrip_view(std::string_view s, std::string_view chars);
std::string_view rstrip_view(std::string_view s, std::string_view chars);
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
std::string strip(std::string_view s, std::string_view chars);
std::string lstrip(std::string_view s, std::string_view chars);
std::string rstrip(std::string_view s, std::string_view chars);

// str.split(): on runs of whitespace, no empty parts.
std::vector<std::string> split(std::string_view s);
// str.split(sep, maxsplit). A nullopt `sep` splits on whitespace; a negative
// maxsplit means no limit. An empty `sep` throws velk::ValueError.
std::vector<std::string> split(std::string_view s, std::optional<std::string_view> sep,
                               std::int64_t maxsplit = -1);

// sep.join(parts) over any range of things convertible to std::string_view.
template <class Range>
std::string join(std::string_view sep, const Range& parts) {
  std::string out;
  bool first = true;
  for (const auto& part : parts) {
    if (!first) out.append(sep);
    first = false;
    out.append(std::string_view(part));
  }
  return out;
}

// ----------------------------------------------------------------- case --

// str.lower() / str.upper(): full Unicode mappings, as Python applies them
// ("ß" -> "SS", "İ" -> "i̇", final sigma "ΑΣ" -> "ας", "ﬁ" -> "FI").
std::string lower(std::string_view s);
std::string upper(std::string_view s);
// Only A-Z / a-z change; every other byte is kept.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

inline bool startswith(std::string_view s, std::string_view prefix) noexcept {
  return s.substr(0, prefix.size()) == prefix;
}
inline bool endswith(std::string_view s, std::string_view suffix) noexcept {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
inline bool contains(std::string_view s, std::string_view needle) noexcept {
  return s.find(needle) != std::string_view::npos;
}

// ----------------------------------------------------------- str / repr --

// repr(float): shortest text that reads back to the same double, in Python's
// layout: "1.0", "0.1", "1e-05", "1e+16", "1.5e+16", "inf", "-inf", "nan",
// "-0.0".
std::string float_repr(double v);

// str(value): a text as itself, everything else as repr().
std::string str(const Json& v);
std::string str(double v);
std::string str(std::string_view s);
std::string str(const char* s);
std::string str(const std::string& s);
// There is no character type in Python; say str(std::string_view(&c, 1)).
std::string str(char) = delete;
// Integers print in decimal; a bool prints "True"/"False".
template <std::integral T>
std::string str(T v) {
  if constexpr (std::same_as<T, bool>) {
    return v ? "True" : "False";
  } else {
    return std::to_string(v);
  }
}

// repr(value): texts quoted as Python quotes them ('a', "it's", '\n',
// '\x00'); lists "['a', 1]", maps "{'k': 1.5}", None, True, False, floats as
// float_repr. A binary value throws velk::TypeError.
std::string repr(const Json& v);
std::string repr(std::string_view s);
std::string repr(const char* s);
std::string repr(const std::string& s);

// Python truthiness: null, false, 0, 0.0, "", [] and {} are false.
bool truthy(const Json& v) noexcept;

// ----------------------------------------------------------------- JSON --

struct DumpsOptions {
  // Like Python's indent: nullopt writes one line; n >= 0 puts every item on
  // its own line indented by n blanks per level (n <= 0: no blanks).
  std::optional<int> indent;
  // Non-ASCII as lower-case \uXXXX (surrogate pairs above the BMP); U+007F
  // is escaped as well, as Python does.
  bool ensure_ascii = true;
  // Map keys in code-point order; otherwise insertion order.
  bool sort_keys = false;
  // Python's separators. nullopt selects Python's default: ", " on one line,
  // "," when indent is set.
  std::optional<std::string> item_separator;
  std::string key_separator = ": ";
};

// json.dumps(value, ...) byte for byte. Floats as float_repr; NaN, Infinity
// and -Infinity as bare words, as Python writes them. Invalid UTF-8 in texts
// is written as U+FFFD. A binary value throws velk::TypeError.
std::string json_dumps(const Json& v, const DumpsOptions& options = {});
// The same text appended to `out`, so a caller can write into a buffer it
// has sized (or reuses) instead of a new one. On an error `out` may hold a
// part of the text.
void json_dumps_into(std::string& out, const Json& v, const DumpsOptions& options = {});
// The same text handed to `write` in pieces of about `piece_size` bytes (a
// piece holds at least one whole text, so it may run longer), so that a large
// document is never held whole. On an error a part may have been written.
void json_dumps_pieces(const Json& v, const DumpsOptions& options, const std::function<void(std::string_view)>& write,
                       std::size_t piece_size = std::size_t{1} << 20);

// The deepest nesting of lists and maps json_loads reads (the top list or
// map is level 1).
inline constexpr int kJsonMaxDepth = 1000;

struct LoadsOptions {
  // Refuses, as bad JSON, what Python reads but this value could not carry
  // back out unchanged: NaN, Infinity and -Infinity, a number beyond a
  // double's range (1e400), an integer outside 64 bits (below -2^63 or above
  // 2^64-1), invalid UTF-8 and an escaped lone surrogate, in texts and keys
  // alike. Each names its place as the other errors do ("NaN is not allowed:
  // line 1 column 8 (char 7)").
  bool exact = false;
  // An integer outside 64 bits reads as the text of its digits (what
  // Python's str() gives for it) instead of a float, for a caller that needs
  // those digits. `exact` still refuses it.
  bool big_integers_as_text = false;
};

// json.loads(text): standard JSON plus the words NaN, Infinity and -Infinity;
// the last of duplicate keys wins (at the first one's position). Integers
// outside 64 bits become floats; an escaped lone surrogate reads as U+FFFD,
// as do invalid UTF-8 bytes inside texts (unless `options.exact`). Throws
// velk::ValueError with Python's message ("Expecting value: line 1 column 1
// (char 0)") on bad JSON, a leading byte-order mark, or nesting deeper than
// kJsonMaxDepth levels.
Json json_loads(std::string_view text, const LoadsOptions& options = {});
// json_loads for a look at the top of a document: the text is checked whole,
// exactly as json_loads checks it (the same errors), but only what an outline
// shows is built. Of a map, its members, and their members as nulls (a member
// keeps its kind and size); of a list, the first item as a map is built above,
// and the other items as nulls. Everything deeper reads as null.
Json json_loads_outline(std::string_view text, const LoadsOptions& options = {});

// -------------------------------------------------------------- numbers --

// int(text) in base 10: surrounding whitespace, one sign, single
// underscores between digits, any Unicode decimal digits ("１２", "١٢").
// nullopt where Python raises ValueError, and for values outside int64.
std::optional<std::int64_t> parse_int(std::string_view text);

// float(text): as parse_int plus a decimal point, an exponent, and
// "nan"/"inf"/"infinity" in any case. Too large gives +-inf, too small 0.0,
// as in Python. nullopt where Python raises ValueError.
std::optional<double> parse_float(std::string_view text);

// float(value) of a decoded JSON value: numbers as they are, true and false
// as 1.0 and 0.0, numeric text as parse_float reads it. Other text throws
// velk::ValueError and other kinds velk::TypeError, with Python's messages.
double float_of(const Json& value);

// a // b and a % b with Python's rules: the quotient rounds toward minus
// infinity and the remainder takes the sign of the divisor. A zero divisor
// throws velk::ValueError (Python's ZeroDivisionError), as does
// INT64_MIN // -1, whose result does not fit.
std::int64_t floordiv_int(std::int64_t a, std::int64_t b);
std::int64_t mod_int(std::int64_t a, std::int64_t b);
double floordiv(double a, double b);
double mod(double a, double b);
template <std::integral A, std::integral B>
std::int64_t floordiv(A a, B b) {
  return floordiv_int(static_cast<std::int64_t>(a), static_cast<std::int64_t>(b));
}
template <std::integral A, std::integral B>
std::int64_t mod(A a, B b) {
  return mod_int(static_cast<std::int64_t>(a), static_cast<std::int64_t>(b));
}

// fmt % tuple(args): conversions s r a d i u o x X e E f F g G c %, flags
// "-+ #0", width and precision (also "*"). Widths and %.Ns count code points.
// Too few or too many arguments, a wrong argument kind or a mapping key throw
// velk::TypeError; an unknown conversion or a trailing "%" throws
// velk::ValueError, as does %d of NaN or infinity.
std::string percent_format(std::string_view fmt, const std::vector<Json>& args);

// "%.<digits>f" % value: the double rounded correctly to `digits` decimals
// (an exact tie to even), "nan", "inf" and "-inf" as Python prints them.
// The one fixed-point formatter for log lines, prompts and reports.
std::string fixed(double value, int digits);

}  // namespace velk::py
