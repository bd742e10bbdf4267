// int()/float() on text, floor division and modulo, %-formatting.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <locale.h>

#include "velk/errors.hpp"
#include "velk/py.hpp"
#include "velk/py/detail.hpp"
#include "velk/record.hpp"

namespace velk::py {

// -------------------------------------------------------------- parsing --

namespace {

// Converts text to numbers, divides with Python's rounding, and renders values through
// %-templates. Both parsers first reduce the text to trimmed ASCII, then settle the underscores,
// then check the syntax themselves; text they refuse comes back as an empty optional, which
// float_of turns into a ValueError. percent_format walks the template from left to right, fills a
// FormatSpec for each directive and passes it with one argument to the formatter for that
// conversion. The number formatters keep sign, prefix and digits apart so that pad_number can put
// zeros between them. Nothing is kept between calls but the C locale held by parse_float.
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Python first rewrites the text to ASCII: code points below 127 stay,
// Unicode whitespace becomes a blank and decimal digits their ASCII digit;
// anything else makes the text invalid. Only then are blanks trimmed (ASCII
// ones only: U+001C..U+001F survive the rewrite and then fail).
std::optional<std::string> to_ascii_number(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = decode_next(text, pos);
    // U+007F is not below 127, so it falls through to the last branch and makes the text invalid.
    // A malformed byte does too, since decode_next reports it as U+FFFD.
    if (c < 127) {
      out.push_back(static_cast<char>(c));
    } else if (is_space(c)) {
      out.push_back(' ');
    } else if (const int d = detail::decimal_value(c); d >= 0) {
      // U+0663 has the value 3 and becomes '3', so digits of several scripts may be mixed in one
      // number.
      out.push_back(static_cast<char>('0' + d));
    } else {
      return std::nullopt;
    }
  }
  // An all-blank text ends with b == e and gives an empty string, not a failure; the parsers
  // refuse it later, when they find no digit.
  std::size_t b = 0, e = out.size();
  while (b < e && ascii_space(out[b])) ++b;
  while (e > b && ascii_space(out[e - 1])) --e;
  return out.substr(b, e - b);
}

// Underscores must sit between two digits; they are then dropped.
std::optional<std::string> drop_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Starting with a non-digit makes a leading underscore fail the same test as one after a sign or
  // a point.
  char prev = '\0';
  for (char c : s) {
    if (c == '_') {
      // "1_000" becomes "1000", while "1__0" stops here because the second underscore follows an
      // underscore.
      if (!ascii_digit(prev)) return std::nullopt;
    } else {
      if (prev == '_' && !ascii_digit(c)) return std::nullopt;
      out.push_back(c);
    }
    prev = c;
  }
  // A trailing underscore has no next character to trip the check in the loop, so it is caught
  // here.
  if (prev == '_') return std::nullopt;
  return out;
}

// Compares without regard to ASCII case. `b` must be given in lower-case letters, because the 0x20
// bit is set on `a` alone: 'I' (0x49) becomes 'i' (0x69).
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if ((a[i] | 0x20) != b[i]) return false;
  return true;
}

}  // namespace

// Accepts an optional sign and decimal digits, and gives no value when the result does not fit 64
// signed bits. The magnitude is gathered unsigned and the sign applied last, because the most
// negative value has no positive counterpart in int64_t.
std::optional<std::int64_t> parse_int(std::string_view text) {
  auto ascii = to_ascii_number(text);
  if (!ascii) return std::nullopt;
  std::string_view s = *ascii;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A digit must follow the sign directly, so "", "+", "- 5" and "+_5" all fail here.
  if (s.empty() || !ascii_digit(s[0])) return std::nullopt;
  const auto digits = drop_underscores(s);
  if (!digits) return std::nullopt;
  std::uint64_t mag = 0;
  for (char c : *digits) {
    if (!ascii_digit(c)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so mag * 10 + d cannot wrap. With d = 5 the limit is
    // 1844674407370955161, which still lets 18446744073709551615 through; the signed range is
    // checked after the loop.
    if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    mag = mag * 10 + d;
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (mag > kMax + 1) return std::nullopt;
    // 9223372036854775808 with a minus sign is returned as the minimum itself, since casting that
    // magnitude to int64_t and negating it would not work.
    return mag == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
  }
  if (mag > kMax) return std::nullopt;
  return static_cast<std::int64_t>(mag);
}

// Checks the whole grammar by hand before calling strtod_l, which on its own would also take forms
// that Python refuses, such as hexadecimal "0x10". Signed "inf", "infinity" and "nan" are answered
// without it.
std::optional<double> parse_float(std::string_view text) {
  auto ascii = to_ascii_number(text);
  if (!ascii) return std::nullopt;
  auto cleaned = drop_underscores(*ascii);
  if (!cleaned) return std::nullopt;
  std::string_view s = *cleaned;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (iequals(s, "inf") || iequals(s, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (iequals(s, "nan")) return negative ? -std::nan("") : std::nan("");
  // digits [. digits] | . digits, then an optional exponent with digits.
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < s.size() && ascii_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && ascii_digit(s[i])) ++i, ++frac_digits;
  }
  // "5." and ".5" pass with one digit on either side; "." and an empty text do not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t exp_start = i;
    while (i < s.size() && ascii_digit(s[i])) ++i;
    // "1e" and "1e+" are refused here, where strtod would quietly read the 1 and stop.
    if (i == exp_start) return std::nullopt;
  }
  // Whatever follows the number, such as "1.5x" or an inner blank, makes the whole text invalid.
  if (i != s.size()) return std::nullopt;
  // Overflow gives +-inf and underflow 0.0 or a subnormal, as in Python.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  // Reads `cleaned`, not `s`, so the sign is still in front and "-0.0" keeps it. The fixed C
  // locale makes '.' the decimal point whatever locale the process has set.
  return strtod_l(cleaned->c_str(), nullptr, c_locale);
}

// Mirrors float() on a JSON value: booleans count as 1.0 and 0.0, numbers are converted and
// strings are parsed. Null, arrays and objects raise a TypeError, unreadable text a ValueError.
double float_of(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (std::optional<double> parsed = parse_float(text)) return *parsed;
    throw ValueError("could not convert string to float: " + repr(text));
  }
  throw TypeError("float() argument must be a string or a real number, not " + std::string(json_kind_name(value)));
}

// ------------------------------------------------------- floor division --

std::int64_t floordiv_int(std::int64_t a, std::int64_t b) {
  if (b == 0) throw ValueError("integer division or modulo by zero");
  // The quotient would be 2^63, one more than int64_t holds, and the division itself would be
  // undefined.
  if (a == std::numeric_limits<std::int64_t>::min() && b == -1) throw ValueError("integer overflow");
  std::int64_t q = a / b;
  // C++ division truncates toward zero; an inexact quotient with operands of unlike sign must go
  // one lower. For -7 and 2, q is -3 with remainder -1, so the result is -4.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t mod_int(std::int64_t a, std::int64_t b) {
  if (b == 0) throw ValueError("integer division or modulo by zero");
  // Every integer is a multiple of -1, and answering early avoids the minimum value % -1, which is
  // undefined.
  if (b == -1) return 0;
  std::int64_t r = a % b;
  // Gives the remainder the sign of the divisor: -7 mod 3 has r = -1 and yields 2, and 7 mod -3
  // yields -2. The two have opposite signs, so the sum cannot overflow. This keeps a ==
  // floordiv_int(a, b) * b + mod_int(a, b).
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

// The same steps as CPython's float divmod, so signs of zero, infinities and
// rounding agree.
double floordiv(double a, double b) {
  if (b == 0.0) throw ValueError("float floor division by zero");
  double m = std::fmod(a, b);
  // Removing the remainder first leaves a near-whole quotient. For -7.5 and 2.0, m is -1.5 and div
  // is -3.0; the sign test below then lowers it to -4.0.
  double div = (a - m) / b;
  if (m != 0.0) {
    if ((b < 0) != (m < 0)) div -= 1.0;
  }
  double floordiv;
  if (div != 0.0) {
    // Rounding may leave div slightly under a whole number, and floor would then lose a full unit;
    // the next step puts it back when the gap exceeds one half.
    floordiv = std::floor(div);
    if (div - floordiv > 0.5) floordiv += 1.0;
  } else {
    // A zero result still takes the sign of the true quotient, so -0.0 over 2.0 gives -0.0.
    floordiv = std::copysign(0.0, a / b);
  }
  return floordiv;
}

double mod(double a, double b) {
  if (b == 0.0) throw ValueError("float modulo");
  double m = std::fmod(a, b);
  if (m != 0.0) {
    // As in mod_int, the result follows the divisor's sign: 5.5 mod -2.0 has m = 1.5 and gives
    // -0.5.
    if ((b < 0) != (m < 0)) m += b;
  } else {
    // An exact multiple gives a zero signed like the divisor, so 4.0 mod -2.0 is -0.0.
    m = std::copysign(0.0, b);
  }
  return m;
}

// ---------------------------------------------------------- %-formatting --

namespace {

// Python's type names for the error texts of the formatters below; signed and unsigned JSON
// integers are both "int".
std::string_view type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "NoneType";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "str";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    default: return "bytes";
  }
}

// One parsed directive. A width of 0 means no padding, while an absent precision differs from 0:
// "%s" keeps the whole text and "%.0s" keeps none of it.
struct FormatSpec {
  bool left = false, plus = false, blank = false, alt = false, zero = false;
  std::size_t width = 0;
  std::optional<std::size_t> precision;
};

// sign + prefix + body, padded to the width as Python pads numbers.
void pad_number(std::string& out, const FormatSpec& fmt_spec, std::string_view sign, std::string_view prefix,
                std::string_view body) {
  // Byte counts serve as the width here because sign, prefix and body are ASCII; pad_text has to
  // count code points.
  const std::size_t size = sign.size() + prefix.size() + body.size();
  const std::size_t fill = fmt_spec.width > size ? fmt_spec.width - size : 0;
  if (fmt_spec.left) {
    out.append(sign).append(prefix).append(body).append(fill, ' ');
  } else if (fmt_spec.zero) {
    // Zeros go between prefix and digits, so "%#08x" of 255 gives 0x0000ff. Left alignment is
    // tested first and therefore overrides the zero flag.
    out.append(sign).append(prefix).append(fill, '0').append(body);
  } else {
    out.append(fill, ' ').append(sign).append(prefix).append(body);
  }
}

void pad_text(std::string& out, const FormatSpec& fmt_spec, std::string text) {
  // Precision cuts and width pads in code points: "%5.2s" of "abc" gives three blanks and "ab".
  // The cut comes first, so the padding fits the shortened text. The zero flag has no effect on
  // text.
  if (fmt_spec.precision) text = slice(text, 0, static_cast<std::int64_t>(*fmt_spec.precision));
  const std::size_t n = len(text);
  const std::size_t fill = fmt_spec.width > n ? fmt_spec.width - n : 0;
  if (!fmt_spec.left) out.append(fill, ' ');
  out.append(text);
  if (fmt_spec.left) out.append(fill, ' ');
}

std::string sign_of(const FormatSpec& fmt_spec, bool negative) {
  if (negative) return "-";
  // '+' wins over the blank flag when both are given.
  if (fmt_spec.plus) return "+";
  if (fmt_spec.blank) return " ";
  return "";
}

// `fmt` must take its precision through '*' and then one double. The first call measures, the
// second writes; the extra byte holds the terminator and is cut off again.
std::string printf_double(const char* fmt, int precision, double v) {
  const int n = std::snprintf(nullptr, 0, fmt, precision, v);
  std::string s(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(s.data(), s.size(), fmt, precision, v);
  s.resize(static_cast<std::size_t>(n));
  return s;
}

void format_int(std::string& out, const FormatSpec& fmt_spec, char conv, const Json& v) {
  bool negative = false;
  std::string digits;
  const bool decimal = conv == 'd' || conv == 'i' || conv == 'u';
  std::uint64_t mag = 0;
  if (v.is_boolean()) {
    mag = v.get<bool>() ? 1 : 0;
  } else if (v.is_number_unsigned()) {
    // Must be tested before the signed branch, because is_number_integer() is true for unsigned
    // values as well and a value above the int64_t range would then be read as negative.
    mag = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    negative = i < 0;
    // Subtracting in unsigned arithmetic gives 2^63 for the minimum value, where negating the
    // signed number would overflow.
    mag = negative ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
  } else if (v.is_number_float() && decimal) {
    const double d = v.get<double>();
    if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
    // "%d" drops the fraction, so -3.7 prints as -3; -0.5 becomes zero and prints without a sign.
    // The hexadecimal and octal conversions refuse floats.
    const double t = std::trunc(d);
    if (t == 0.0) {
      // Not `digits = "0"`: GCC 12 at -O3 reports a false overlap there (-Wrestrict).
      digits.assign(1, '0');
    } else {
      negative = t < 0;
      digits = printf_double("%.*f", 0, std::fabs(t));  // exact for whole doubles
    }
  } else if (decimal) {
    throw TypeError("%" + std::string(1, conv) + " format: a real number is required, not " +
                    std::string(type_name(v)));
  } else {
    throw TypeError("%" + std::string(1, conv) + " format: an integer is required, not " +
                    std::string(type_name(v)));
  }
  // Empty digits mean that the value is in `mag`; a float has already written its own, as it may
  // exceed 64 bits.
  if (digits.empty()) {
    char buf[32];
    const char* f = conv == 'o' ? "%llo" : conv == 'x' ? "%llx" : conv == 'X' ? "%llX" : "%llu";
    std::snprintf(buf, sizeof buf, f, static_cast<unsigned long long>(mag));
    digits = buf;
  }
  // Precision is the least number of digits, without sign or prefix: "%.5d" of -42 gives -00042.
  if (fmt_spec.precision && digits.size() < *fmt_spec.precision) digits.insert(0, *fmt_spec.precision - digits.size(), '0');
  std::string_view prefix;
  if (fmt_spec.alt) prefix = conv == 'o' ? "0o" : conv == 'x' ? "0x" : conv == 'X' ? "0X" : "";
  pad_number(out, fmt_spec, sign_of(fmt_spec, negative), prefix, digits);
}

void format_float(std::string& out, const FormatSpec& fmt_spec, char conv, const Json& v) {
  double d = 0;
  if (v.is_boolean()) {
    d = v.get<bool>() ? 1.0 : 0.0;
  } else if (v.is_number()) {
    d = v.get<double>();
  } else {
    throw TypeError("must be real number, not " + std::string(type_name(v)));
  }
  const bool upper = conv == 'F' || conv == 'E' || conv == 'G';
  std::string body;
  bool negative = false;
  if (std::isnan(d)) {
    body = upper ? "NAN" : "nan";  // Python drops the sign of a NaN
  } else if (std::isinf(d)) {
    negative = d < 0;
    body = upper ? "INF" : "inf";
  } else {
    // signbit also sees the sign of -0.0, which d < 0 would miss. The digits are then printed from
    // the absolute value and pad_number adds the sign.
    negative = std::signbit(d);
    char fmt[8] = "%";
    std::size_t k = 1;
    // Builds a format such as "%#.*f"; at most six bytes with the terminator, so the array holds
    // it.
    if (fmt_spec.alt) fmt[k++] = '#';
    fmt[k++] = '.';
    fmt[k++] = '*';
    fmt[k++] = conv;
    fmt[k] = '\0';
    body = printf_double(fmt, static_cast<int>(fmt_spec.precision.value_or(6)), std::fabs(d));
  }
  pad_number(out, fmt_spec, sign_of(fmt_spec, negative), "", body);
}

void append_ascii_repr(std::string& out, const Json& v) {
  if (v.is_string()) {
    detail::append_repr(out, v.get_ref<const std::string&>(), true);
    return;
  }
  // ascii() of a container: its repr with every non-ASCII code point escaped.
  const std::string r = repr(v);
  for (std::size_t pos = 0; pos < r.size();) {
    const char32_t c = decode_next(r, pos);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c <= 0xFF) {
      detail::append_hex_escape(out, 'x', c, 2);
    } else if (c <= 0xFFFF) {
      detail::append_hex_escape(out, 'u', c, 4);
    } else {
      detail::append_hex_escape(out, 'U', c, 8);
    }
  }
}

}  // namespace

// Shares the "%.*f" path, so fixed(3.14159, 2) gives "3.14". A negative digit count is treated as
// 0.
std::string fixed(double value, int digits) {
  FormatSpec spec;
  spec.precision = static_cast<std::size_t>(std::max(digits, 0));
  std::string out;
  format_float(out, spec, 'f', Json(value));
  return out;
}

std::string percent_format(std::string_view fmt, const std::vector<Json>& args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  // One cursor serves '*' widths, '*' precisions and values, so "%*.*f" uses three arguments in
  // that order.
  std::size_t next_arg = 0;
  auto take = [&]() -> const Json& {
    if (next_arg >= args.size()) throw TypeError("not enough arguments for format string");
    return args[next_arg++];
  };
  auto star = [&]() -> std::int64_t {
    const Json& v = take();
    if (v.is_number_integer() || v.is_boolean()) return v.is_boolean() ? v.get<bool>() : v.get<std::int64_t>();
    throw TypeError("* wants int");
  };
  auto read_number = [&](std::size_t& i) {
    std::size_t n = 0;
    while (i < fmt.size() && ascii_digit(fmt[i])) {
      n = n * 10 + static_cast<std::size_t>(fmt[i++] - '0');
      // Checking after each digit stops the run long before `n` could wrap. With no digit at all
      // the result is 0, so "%.f" has precision 0.
      if (n > 100000000) throw ValueError("width too big");
    }
    return n;
  };

  std::size_t i = 0;
  while (i < fmt.size()) {
    const std::size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(fmt.substr(i));
      break;
    }
    out.append(fmt.substr(i, pct - i));
    i = pct + 1;
    auto at_end = [&] {
      if (i >= fmt.size()) throw ValueError("incomplete format");
    };
    at_end();
    if (fmt[i] == '%') {  // only a bare "%%" is a literal percent sign
      out.push_back('%');
      ++i;
      continue;
    }
    if (fmt[i] == '(') throw TypeError("format requires a mapping");
    FormatSpec fmt_spec;
    // Flags may come in any order and repeat. A leading '0' is taken here as a flag, so "%05d"
    // leaves 5 for the width.
    for (; i < fmt.size(); ++i) {
      const char c = fmt[i];
      if (c == '-') fmt_spec.left = true;
      else if (c == '+') fmt_spec.plus = true;
      else if (c == ' ') fmt_spec.blank = true;
      else if (c == '#') fmt_spec.alt = true;
      else if (c == '0') fmt_spec.zero = true;
      else break;
    }
    at_end();
    if (fmt[i] == '*') {
      std::int64_t w = star();
      // As in Python, a negative width from an argument means left alignment with its absolute
      // value; a negative precision below counts as 0.
      if (w < 0) {
        fmt_spec.left = true;
        w = -w;
      }
      fmt_spec.width = static_cast<std::size_t>(w);
      ++i;
    } else {
      fmt_spec.width = read_number(i);
    }
    at_end();
    if (fmt[i] == '.') {
      ++i;
      at_end();
      if (fmt[i] == '*') {
        fmt_spec.precision = static_cast<std::size_t>(std::max<std::int64_t>(star(), 0));
        ++i;
      } else {
        fmt_spec.precision = read_number(i);
      }
    }
    at_end();
    // One C length letter is skipped without effect. In "%lld" the second 'l' is taken for the
    // conversion and refused.
    if (fmt[i] == 'h' || fmt[i] == 'l' || fmt[i] == 'L') {
      ++i;
      at_end();
    }
    const char conv = fmt[i];
    const std::size_t conv_pos = i;
    ++i;
    // The argument is taken before the conversion is checked, as Python does.
    const Json& arg = take();
    switch (conv) {
      case 's': pad_text(out, fmt_spec, str(arg)); break;
      case 'r': pad_text(out, fmt_spec, repr(arg)); break;
      case 'a': {
        std::string text;
        append_ascii_repr(text, arg);
        pad_text(out, fmt_spec, std::move(text));
        break;
      }
      case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
        format_int(out, fmt_spec, conv, arg);
        break;
      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
        format_float(out, fmt_spec, conv, arg);
        break;
      case 'c': {
        const Json& v = arg;
        std::string ch;
        if (v.is_string() && len(v.get_ref<const std::string&>()) == 1) {
          ch = v.get<std::string>();
        } else if (v.is_number_integer() || v.is_boolean()) {
          // Unsigned values are capped at 0x110000 before the cast, so a huge one fails the range
          // check instead of turning negative.
          const std::int64_t cp = v.is_boolean()           ? std::int64_t{v.get<bool>()}
                                  : v.is_number_unsigned() ? static_cast<std::int64_t>(
                                                                 std::min<std::uint64_t>(v.get<std::uint64_t>(), 0x110000))
                                                           : v.get<std::int64_t>();
          if (cp < 0 || cp > 0x10FFFF) throw ValueError("%c arg not in range(0x110000)");
          append_utf8(ch, static_cast<char32_t>(cp));
        } else {
          throw TypeError("%c requires int or char");
        }
        // Without this, "%.0c" would cut the character away in pad_text.
        fmt_spec.precision.reset();
        pad_text(out, fmt_spec, std::move(ch));
        break;
      }
      default: {
        // Decodes again from the conversion's first byte, since `conv` may hold just a part of a
        // longer sequence. The index in the message counts code points, not bytes.
        std::size_t p = conv_pos;
        const char32_t c = decode_next(fmt, p);
        char msg[64];
        std::snprintf(msg, sizeof msg, "unsupported format character '%c' (0x%x) at index ",
                      c >= 31 && c <= 126 ? static_cast<char>(c) : '?', static_cast<unsigned>(c));
        throw ValueError(msg + std::to_string(len(fmt.substr(0, conv_pos))));
      }
    }
  }
  // Surplus arguments are an error, even for a template with no directive.
  if (next_arg < args.size()) throw TypeError("not all arguments converted during string formatting");
  return out;
}

}  // namespace velk::py
