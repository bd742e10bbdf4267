// str()/repr() of values, json.dumps and json.loads.
#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <locale.h>
#include <unordered_map>

#include "velk/errors.hpp"
#include "velk/py.hpp"
#include "velk/py/detail.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace velk::py {

namespace {

// The first byte at or after `i` that a scan of JSON text must look at
// itself: a quote, a backslash, a control character or a non-ASCII byte, and
// also DEL when `del` is set; s.size() when there is none. Runs of plain
// ASCII are skipped sixteen bytes a step.
std::size_t plain_ascii_end(std::string_view s, std::size_t i, bool del) noexcept {
  // Needs i <= s.size(): the block loop below tests n - i without a sign, so a larger i would wrap
  // round and read past the end.
  const std::size_t n = s.size();
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  // When DEL is not wanted this repeats the quote test, which changes nothing in the result and
  // keeps the loop free of a branch on `del`.
  const __m128i del_byte = _mm_set1_epi8(del ? 0x7F : '"');
  while (n - i >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // Signed: below 0x20 holds the control characters and every byte from 0x80.
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del_byte)));
    const int mask = _mm_movemask_epi8(special);
    // Bit k of the mask stands for byte k of the block, so the lowest set bit is the first hit: a
    // mask of binary 101000 gives i + 3.
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  // Finishes the last fifteen bytes or fewer, or the whole text where SSE2 is absent. Its tests
  // must stay equal to the vector ones, or the result would depend on where a byte falls.
  for (; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80 || (del && b == 0x7F)) return i;
  }
  return n;
}

}  // namespace

namespace detail {

void append_hex_escape(std::string& out, char prefix, char32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('\\');
  out.push_back(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

void append_repr(std::string& out, std::string_view s, bool ascii) {
  // Python prefers single quotes and switches to double quotes only when the
  // text holds a single quote and no double quote.
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  // So it's comes out as "it's", while a text holding both kinds keeps single quotes and has its
  // single quotes escaped below.
  const char quote = has_single && !has_double ? '"' : '\'';
  out.push_back(quote);
  for (std::size_t pos = 0; pos < s.size();) {
    // decode_next moves pos past the character it returns; the loop has no other step forward.
    const char32_t c = decode_next(s, pos);
    if (c == static_cast<char32_t>(quote) || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\t') {
      out.append("\\t");
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c < 0x20 || c == 0x7F) {
      // DEL is caught here because the branch below copies characters under 0x7F as they are.
      append_hex_escape(out, 'x', c, 2);
    } else if (c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else if (!ascii && is_printable(c)) {
      append_utf8(out, c);
    } else if (c <= 0xFF) {
      append_hex_escape(out, 'x', c, 2);
    } else if (c <= 0xFFFF) {
      append_hex_escape(out, 'u', c, 4);
    } else {
      append_hex_escape(out, 'U', c, 8);
    }
  }
  out.push_back(quote);
}

}  // namespace detail

// ----------------------------------------------------------- str / repr --

std::string float_repr(double v) {
  // NaN and infinity must leave first: to_chars writes them as words with no exponent, which the
  // parsing below relies on.
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Shortest round-trip digits, then Python's layout: positional for
  // decimal exponents -4..15, scientific with a signed two-digit exponent
  // otherwise, and ".0" on whole numbers.
  char buf[64];
  // The sign is removed here and put back from signbit, so -0.0 keeps its minus and prints as
  // -0.0. Shortest digits need at most 17 figures, so the buffer cannot run out.
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  // The scientific format puts an exponent on every finite number, zero included (0e+00), so 'e'
  // is found.
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e_pos))
    if (ch != '.') digits.push_back(ch);
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so only a plus is stepped over. 123.45 arrives
  // as 1.2345e+02 and leaves digits 12345 and exp 2.
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);

  std::string out;
  if (std::signbit(v)) out.push_back('-');
  const int ndigits = static_cast<int>(digits.size());
  if (exp >= -4 && exp < 16) {
    const int point = exp + 1;  // digits before the decimal point
    // For 0.00012 the digits are 12 and exp is -4, so point is -3: three zeros follow "0." before
    // the digits.
    if (point <= 0) {
      out.append("0.");
      out.append(static_cast<std::size_t>(-point), '0');
      out.append(digits);
    } else if (point >= ndigits) {
      // For 1500 the digits are 15 and point is 4, so two zeros are added before ".0". Zero itself
      // comes this way as digit 0 with point 1, giving 0.0.
      out.append(digits);
      out.append(static_cast<std::size_t>(point - ndigits), '0');
      out.append(".0");
    } else {
      // For 123.45 point is 3, which splits 12345 into 123 and 45.
      out.append(digits, 0, static_cast<std::size_t>(point));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(point));
    }
  } else {
    // 1.5e16 has exp 16, just outside the positional range, and gives 1.5e+16; a single digit gets
    // no point, as in 1e-05.
    out.push_back(digits[0]);
    if (ndigits > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int mag = std::abs(exp);
    if (mag < 10) out.push_back('0');
    out.append(std::to_string(mag));
  }
  return out;
}

namespace {

// Appends to one shared string while recursing, so nested values make no temporary containers of
// text. The call depth follows the nesting of the value.
void append_repr_value(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out.append("None"); return;
    case Json::value_t::boolean: out.append(v.get<bool>() ? "True" : "False"); return;
    case Json::value_t::number_integer: out.append(std::to_string(v.get<std::int64_t>())); return;
    case Json::value_t::number_unsigned: out.append(std::to_string(v.get<std::uint64_t>())); return;
    case Json::value_t::number_float: out.append(float_repr(v.get<double>())); return;
    // Strings inside a list or map are quoted and escaped here, even when the caller is str().
    case Json::value_t::string: detail::append_repr(out, v.get_ref<const std::string&>(), false); return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.append(", ");
        first = false;
        append_repr_value(out, item);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out.append(", ");
        first = false;
        detail::append_repr(out, key, false);
        out.append(": ");
        append_repr_value(out, item);
      }
      out.push_back('}');
      return;
    }
    // These kinds leave the switch and reach the throw; whatever was appended before them is still
    // in `out`.
    case Json::value_t::binary:
    case Json::value_t::discarded: break;
  }
  throw TypeError("a binary value has no text form");
}

}  // namespace

std::string repr(const Json& v) {
  std::string out;
  append_repr_value(out, v);
  return out;
}

std::string repr(std::string_view s) {
  std::string out;
  // Room for the text and its two quotes; escapes may still make the string grow.
  out.reserve(s.size() + 2);
  detail::append_repr(out, s, false);
  return out;
}
// Without exact overloads for C strings and std::string, such an argument could convert to Json as
// well as to string_view and the call would be ambiguous.
std::string repr(const char* s) { return repr(std::string_view(s)); }
std::string repr(const std::string& s) { return repr(std::string_view(s)); }

std::string str(const Json& v) {
  // Only a string at the top is returned bare: the string a gives a, but a list holding it gives
  // ['a'].
  if (v.is_string()) return v.get<std::string>();
  return repr(v);
}
std::string str(double v) { return float_repr(v); }
std::string str(std::string_view s) { return std::string(s); }
std::string str(const char* s) { return std::string(s); }
std::string str(const std::string& s) { return s; }

bool truthy(const Json& v) noexcept {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    // Negative zero compares equal to 0.0, so it is false.
    case Json::value_t::number_float: return v.get<double>() != 0.0;  // NaN is true
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    case Json::value_t::binary: return !v.get_binary().empty();
    case Json::value_t::discarded: return false;
  }
  return false;
}

// ------------------------------------------------------------ json_dumps --

namespace {

// Writes a value as JSON into a string owned by the caller. It holds the options and the sink by
// reference, so both must outlive it. value() recurses, separate() and close() place commas, line
// breaks and brackets, and separate() is also the point where finished text may be handed on.
class Dumper {
 public:
  // An item separator given by the caller wins. Otherwise indented output uses a bare comma, since
  // a line break follows it. An indent of zero or less still breaks lines, only without leading
  // spaces, because the later tests ask whether an indent is set and not how large it is.
  Dumper(const DumpsOptions& o, std::string& sink)
      : out(sink),
        opt_(o),
        item_sep_(o.item_separator ? *o.item_separator : (o.indent ? "," : ", ")),
        indent_(o.indent ? static_cast<std::size_t>(std::max(*o.indent, 0)) : 0) {}

  // `level` counts the containers around v: items are laid out at level + 1, and the closing
  // bracket at level, under the line that opened it.
  void value(const Json& v, std::size_t level) {
    switch (v.type()) {
      case Json::value_t::null: out.append("null"); return;
      case Json::value_t::boolean: out.append(v.get<bool>() ? "true" : "false"); return;
      case Json::value_t::number_integer: out.append(std::to_string(v.get<std::int64_t>())); return;
      case Json::value_t::number_unsigned: out.append(std::to_string(v.get<std::uint64_t>())); return;
      case Json::value_t::number_float: number(v.get<double>()); return;
      case Json::value_t::string: string(v.get_ref<const std::string&>()); return;
      case Json::value_t::array: {
        // Returning early keeps an empty list as [] even when indenting, where close() would put a
        // line break between the brackets.
        if (v.empty()) {
          out.append("[]");
          return;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& item : v) {
          // The separator goes before an item and not after it, so no comma can trail the last
          // one.
          separate(first, level + 1);
          value(item, level + 1);
        }
        close(level, ']');
        return;
      }
      case Json::value_t::object: {
        if (v.empty()) {
          out.append("{}");
          return;
        }
        out.push_back('{');
        bool first = true;
        // Shared by the sorted and unsorted paths; `first` is captured by reference so that it
        // carries over from one member to the next.
        auto member = [&](const std::string& key, const Json& item) {
          separate(first, level + 1);
          string(key);
          out.append(opt_.key_separator);
          value(item, level + 1);
        };
        if (opt_.sort_keys) {
          // Byte order of UTF-8 is code-point order.
          std::vector<std::pair<const std::string*, const Json*>> members;
          // Sorts pointers to the keys and values inside v, which copies neither; v must stay
          // unchanged while they are in use.
          members.reserve(v.size());
          for (const auto& [key, item] : v.items()) members.emplace_back(&key, &item);
          std::sort(members.begin(), members.end(),
                    [](const auto& a, const auto& b) { return *a.first < *b.first; });
          for (const auto& [key, item] : members) member(*key, *item);
        } else {
          for (const auto& [key, item] : v.items()) member(key, item);
        }
        close(level, '}');
        return;
      }
      case Json::value_t::binary:
      case Json::value_t::discarded: break;
    }
    throw TypeError("Object of type bytes is not JSON serializable");
  }

  // Hands what is written so far to `write` whenever it reaches `piece_size` bytes.
  void write_in_pieces(const std::function<void(std::string_view)>* write, std::size_t piece_size) {
    // Only the pointer is kept, so the function must live until the last flush(). The size is a
    // threshold and not a limit: output is handed over between items, so one long string makes a
    // longer piece.
    write_ = write;
    piece_size_ = piece_size;
  }
  void flush() {
    // Without a receiver the text simply stays in `out`, and a receiver is not called with empty
    // text.
    if (write_ == nullptr || out.empty()) return;
    (*write_)(out);
    // The string keeps its capacity when cleared, so later pieces reuse the same memory.
    out.clear();
  }

  std::string& out;

 private:
  void separate(bool& first, std::size_t level) {
    // With a piece size of 100 and 90 bytes waiting, a 50-byte item is still added whole, and the
    // 140 bytes leave at the next call here.
    if (out.size() >= piece_size_) flush();
    if (!first) out.append(item_sep_);
    first = false;
    if (opt_.indent) newline(level);
  }

  void close(std::size_t level, char bracket) {
    if (opt_.indent) newline(level);
    out.push_back(bracket);
  }

  void newline(std::size_t level) {
    out.push_back('\n');
    // With an indent of 4, level 2 gives eight spaces and level 0 gives none.
    out.append(indent_ * level, ' ');
  }

  // The words for NaN and infinity differ from those of float_repr. They are not standard JSON,
  // but Loader reads them back unless its exact option is set.
  void number(double d) {
    if (std::isnan(d)) {
      out.append("NaN");
    } else if (std::isinf(d)) {
      out.append(d < 0 ? "-Infinity" : "Infinity");
    } else {
      out.append(float_repr(d));
    }
  }

  // Copies stretches of unchanged bytes in one go. `run` marks the first byte not yet written and
  // `pos` the scan; only a character that needs rewriting causes the stretch before it to be
  // appended.
  void string(std::string_view s) {
    out.push_back('"');
    std::size_t run = 0;  // start of bytes to copy as they are
    for (std::size_t pos = 0; pos < s.size();) {
      pos = plain_ascii_end(s, pos, true);
      if (pos >= s.size()) break;
      const auto b = static_cast<unsigned char>(s[pos]);
      if (b >= 0x80 && !opt_.ensure_ascii) {
        // A valid sequence stays part of the run. Length 0 marks an invalid byte, which falls
        // through to be decoded and replaced.
        if (const std::size_t length = detail::sequence_length(s, pos); length != 0) {
          pos += length;
          continue;
        }
      }
      if (b == 0x7F && !opt_.ensure_ascii) {
        ++pos;
        continue;
      }
      // The pending run must be written before its replacement to keep the order. decode_next then
      // moves pos past the character, and the next run starts there.
      out.append(s.substr(run, pos - run));
      const char32_t c = decode_next(s, pos);
      run = pos;
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        default:
          if (!opt_.ensure_ascii && c >= 0x20) {
            append_utf8(out, c);  // an invalid byte, written as U+FFFD
          } else if (c >= 0x10000) {
            const char32_t v = c - 0x10000;
            detail::append_hex_escape(out, 'u', 0xD800 + (v >> 10), 4);
            detail::append_hex_escape(out, 'u', 0xDC00 + (v & 0x3FF), 4);
          } else {
            detail::append_hex_escape(out, 'u', c, 4);
          }
      }
    }
    // Writes the last run, which is the whole text when nothing needed escaping.
    out.append(s.substr(run));
    out.push_back('"');
  }

  const DumpsOptions& opt_;
  std::string item_sep_;
  std::size_t indent_;
  const std::function<void(std::string_view)>* write_ = nullptr;
  // The largest size cannot be reached, so separate() does not flush until write_in_pieces() sets
  // a real threshold.
  std::size_t piece_size_ = std::numeric_limits<std::size_t>::max();
};

}  // namespace

std::string json_dumps(const Json& v, const DumpsOptions& options) {
  std::string out;
  json_dumps_into(out, v, options);
  return out;
}

// Appends after whatever `out` already holds. If v contains a binary value the exception leaves
// the part written so far in place.
void json_dumps_into(std::string& out, const Json& v, const DumpsOptions& options) {
  Dumper d(options, out);
  d.value(v, 0);
}

void json_dumps_pieces(const Json& v, const DumpsOptions& options, const std::function<void(std::string_view)>& write,
                       std::size_t piece_size) {
  std::string buffer;
  // A piece overshoots its size by the last item written, so a quarter more avoids most regrowth.
  buffer.reserve(piece_size + piece_size / 4);
  Dumper d(options, buffer);
  d.write_in_pieces(&write, piece_size);
  d.value(v, 0);
  // Sends the remainder, which is below the threshold for most documents. Should value() throw,
  // this is skipped, but pieces already handed over stay with the receiver.
  d.flush();
}

// ------------------------------------------------------------ json_loads --

namespace {

double c_strtod(const char* text) {
  // Fixing the "C" locale keeps '.' as the decimal point whatever locale the process has set. The
  // locale object is made once, on first use, and kept for the life of the program.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return strtod_l(text, nullptr, c_locale);
}

// A recursive-descent reader over a view of the text, which must outlive it. Reading methods take
// pos at the first byte of their item and leave it just after the last; errors leave by exception
// through fail(). An outline goes through the same grammar, but from a chosen depth down
// check_value() and check_string() take over and nulls stand in for the values.
class Loader {
 public:
  Loader(std::string_view text, const LoadsOptions& options)
      : s_(text), exact_(options.exact), big_integers_as_text_(options.big_integers_as_text) {}

  // Builds only the top of the document (see json_loads_outline).
  void outline_only() { outline_ = true; }

  Json document() {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
    std::size_t pos = skip_ws(0);
    // A map's members are built with their own kinds and sizes; a list's
    // first item is built a level deeper, as its members are shown too.
    if (outline_) build_below_ = pos < s_.size() && s_[pos] == '[' ? 3 : 2;
    // value() does not skip white space itself, so callers do it before and after. Empty text
    // reaches it with pos at the end and fails as "Expecting value".
    Json v = value(pos, 0);
    pos = skip_ws(pos);
    // Only white space may follow the value: "1 2" fails at the 2.
    if (pos != s_.size()) fail("Extra data", pos);
    return v;
  }

 private:
  static constexpr int kMaxDepth = kJsonMaxDepth;

  [[noreturn]] void fail(std::string_view msg, std::size_t byte_pos) const {
    // Python reports positions in characters: line, column and offset.
    const std::string_view before = s_.substr(0, byte_pos);
    const std::size_t nl = before.rfind('\n');
    const std::size_t line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    const std::size_t chr = len(before);
    const std::size_t col = nl == std::string_view::npos ? chr + 1 : len(before.substr(nl + 1)) + 1;
    throw ValueError(std::string(msg) + ": line " + std::to_string(line) + " column " +
                     std::to_string(col) + " (char " + std::to_string(chr) + ")");
  }

  // Takes just the four white space characters of JSON; others, such as a form feed or a no-break
  // space, are errors.
  std::size_t skip_ws(std::size_t pos) const {
    while (pos < s_.size() && (s_[pos] == ' ' || s_[pos] == '\t' || s_[pos] == '\n' || s_[pos] == '\r')) ++pos;
    return pos;
  }

  // Compares a prefix only, so "nullx" reads as null and the caller then fails on the x. pos must
  // not be past the end, or substr would throw.
  bool word(std::size_t pos, std::string_view w) const { return s_.substr(pos, w.size()) == w; }

  Json value(std::size_t& pos, int depth) {
    // The null keeps the place of an unbuilt value, so its container still has the right size.
    // With a limit of 2, a top map's members are built at depth 1 and their own children become
    // nulls.
    if (depth >= build_below_) {
      check_value(pos, depth);
      return Json(nullptr);
    }
    if (pos >= s_.size()) fail("Expecting value", pos);
    switch (s_[pos]) {
      case '"': return Json(string(pos));
      // The depth passed on counts this container itself, so the outermost one has depth 1.
      case '{': return object(pos, depth + 1);
      case '[': return array(pos, depth + 1);
      case 'n':
        if (word(pos, "null")) { pos += 4; return Json(nullptr); }
        break;
      case 't':
        if (word(pos, "true")) { pos += 4; return Json(true); }
        break;
      case 'f':
        if (word(pos, "false")) { pos += 5; return Json(false); }
        break;
      case 'N':
        if (word(pos, "NaN")) { constant(pos, "NaN"); return Json(std::nan("")); }
        break;
      case 'I':
        if (word(pos, "Infinity")) { constant(pos, "Infinity"); return Json(HUGE_VAL); }
        break;
      case '-':
        if (word(pos, "-Infinity")) { constant(pos, "-Infinity"); return Json(-HUGE_VAL); }
        break;
      default: break;
    }
    // Also reached by misspelt words, which number() refuses with "Expecting value" since they
    // start with no digit, and by ordinary negative numbers.
    return number(pos);
  }

  // Steps over a non-standard constant, which exact reading refuses.
  void constant(std::size_t& pos, std::string_view w) const {
    // Fails before pos moves, so the error points at the start of the word.
    if (exact_) fail(std::string(w) + " is not allowed", pos);
    pos += w.size();
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  Json number(std::size_t& pos) {
    const std::size_t start = pos;
    std::size_t i = pos;
    const std::size_t n = s_.size();
    if (i < n && s_[i] == '-') ++i;
    // A leading zero ends the whole part at once: "01" reads as 0 and the caller then trips over
    // the 1.
    if (i < n && s_[i] >= '1' && s_[i] <= '9') {
      while (i < n && digit(s_[i])) ++i;
    } else if (i < n && s_[i] == '0') {
      ++i;
    } else {
      fail("Expecting value", start);
    }
    bool is_float = false;
    // A point counts only with a digit after it, so "1." reads as 1 and leaves the point for the
    // caller to refuse.
    if (i + 1 < n && s_[i] == '.' && digit(s_[i + 1])) {
      is_float = true;
      i += 2;
      while (i < n && digit(s_[i])) ++i;
    }
    if (i < n && (s_[i] == 'e' || s_[i] == 'E')) {
      std::size_t j = i + 1;
      if (j < n && (s_[j] == '-' || s_[j] == '+')) ++j;
      const std::size_t digits = j;
      while (j < n && digit(s_[j])) ++j;
      if (j > digits) {  // otherwise the number ends before the 'e'
        is_float = true;
        i = j;
      }
    }
    pos = i;
    // strtod needs a terminating null, which the view does not have, hence the copy.
    const std::string text(s_.substr(start, i - start));
    if (!is_float) {
      std::int64_t iv = 0;
      const auto r = std::from_chars(text.data(), text.data() + text.size(), iv);
      // Signed is tried first, so a number is stored unsigned only when it must be:
      // 9223372036854775808 fails here and fits below, while 18446744073709551616 fits neither.
      if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return Json(iv);
      std::uint64_t uv = 0;
      const auto r2 = std::from_chars(text.data(), text.data() + text.size(), uv);
      if (r2.ec == std::errc() && r2.ptr == text.data() + text.size()) return Json(uv);
      if (exact_) fail("Integer out of 64-bit range", start);
      // Keeps the digits of the integer exactly. Without this option it falls through and becomes
      // the nearest double.
      if (big_integers_as_text_) return Json(text);
    }
    const double d = c_strtod(text.c_str());
    // A number such as 1e400 overflows to infinity, which is kept unless reading is exact.
    if (exact_ && std::isinf(d)) fail("Number out of range", start);
    return Json(d);
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits at pos, or -1.
  int hex4(std::size_t pos) const {
    int v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // The bounds test is made for each digit, so an escape cut off by the end of the text gives
      // -1 as a bad digit does. A result of 0 or more therefore proves that all four bytes exist.
      const int h = pos + k < s_.size() ? hex_value(s_[pos + k]) : -1;
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // Bytes from `from` up to the closing quote of the text it lies in (or to
  // the end): the decoded text is no longer (unless invalid bytes become
  // U+FFFD), so one allocation holds it.
  std::size_t raw_length(std::size_t from) const {
    std::size_t i = from;
    while (true) {
      const void* quote = std::memchr(s_.data() + i, '"', s_.size() - i);
      if (quote == nullptr) return s_.size() - from;
      const std::size_t q = static_cast<std::size_t>(static_cast<const char*>(quote) - s_.data());
      std::size_t backslashes = 0;
      while (q - backslashes > from && s_[q - backslashes - 1] == '\\') ++backslashes;
      // An even count means the backslashes escape each other and the quote closes the text; an
      // odd count means the last one escapes the quote, and the search goes on after it.
      if (backslashes % 2 == 0) return q - from;
      i = q + 1;
    }
  }

  // pos is at the opening quote; leaves pos after the closing one.
  std::string string(std::size_t& pos) {
    // Kept so that an unterminated string is reported at its opening quote and not at the end of
    // the text.
    const std::size_t begin = pos;
    const std::size_t n = s_.size();
    std::size_t i = pos + 1;
    std::string out;
    out.reserve(raw_length(i));
    while (true) {
      std::size_t run = i;
      while (true) {
        // DEL is allowed raw in JSON text, so the scan need not stop for it.
        i = plain_ascii_end(s_, i, false);
        if (i >= n || s_[i] == '"' || s_[i] == '\\') break;
        const auto b = static_cast<unsigned char>(s_[i]);
        if (b < 0x20) fail("Invalid control character at", i);
        if (b < 0x80) {
          ++i;
        } else if (const std::size_t l = detail::sequence_length(s_, i); l != 0) {
          i += l;
        } else {
          // Otherwise the good bytes before it are written, U+FFFD takes the place of this single
          // byte, and a new run starts after it.
          if (exact_) fail("Invalid UTF-8", i);
          out.append(s_.substr(run, i - run));
          append_utf8(out, detail::kReplacement);
          run = ++i;
        }
      }
      // The run goes out before the stop is looked at, so both the closing quote and an escape
      // find the text up to them in place.
      out.append(s_.substr(run, i - run));
      if (i >= n) fail("Unterminated string starting at", begin);
      if (s_[i] == '"') {
        pos = i + 1;
        return out;
      }
      // Backslash escape.
      if (i + 1 >= n) fail("Unterminated string starting at", begin);
      const char e = s_[i + 1];
      if (e != 'u') {
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          default: fail("Invalid \\escape", i);
        }
        i += 2;
        continue;
      }
      // The digits start two bytes after the backslash; hex4 checks the end of the text itself.
      const int hi = hex4(i + 2);
      if (hi < 0) fail("Invalid \\uXXXX escape", i + 1);
      const std::size_t escape = i;
      i += 6;
      char32_t c = static_cast<char32_t>(hi);
      // A high surrogate is joined only with an escape that follows directly.
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s_[i] == '\\' && s_[i + 1] == 'u') {
        const int lo = hex4(i + 2);
        if (lo < 0) fail("Invalid \\uXXXX escape", i + 1);
        // If the second escape is not a low surrogate, i stays on it and the next round reads it
        // as a character of its own.
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
          i += 6;
        }
      }
      // A joined pair is at least 0x10000 by now, so what is still in the surrogate range had no
      // partner.
      if (exact_ && c >= 0xD800 && c <= 0xDFFF) fail("Lone surrogate escape", escape);
      append_utf8(out, c);  // a lone surrogate becomes U+FFFD
    }
  }

  Json object(std::size_t& pos, int depth) {
    if (depth > kMaxDepth) fail("Maximum nesting depth exceeded", pos);
    // Members gather on a stack shared by every level (nested maps push above
    // and pop back before this one goes on), then move into the map in one
    // step: growing the map's own list would copy its members, whose keys
    // are const and so cannot be moved.
    const std::size_t base = pending_.size();
    // Large maps get a hash index so that finding duplicates stays linear.
    std::unordered_map<std::string, std::size_t> index;
    // A repeated key keeps its first place but takes the last value: a:1, b:2, a:3 gives a:3, b:2.
    // It must run after the item is fully read, when nested maps have popped their members and
    // everything above `base` belongs to this map.
    auto put = [&](std::string key, Json item) {
      const std::size_t count = pending_.size() - base;
      // Up to 16 members a plain scan is used; the next one builds the index, which then stays
      // filled. Positions are stored relative to `base`.
      if (index.empty() && count >= 16)
        for (std::size_t k = 0; k < count; ++k) index.emplace(pending_[base + k].first, k);
      if (index.empty()) {
        for (std::size_t k = base; k < pending_.size(); ++k)
          if (pending_[k].first == key) {
            pending_[k].second = std::move(item);
            return;
          }
      } else if (auto it = index.find(key); it != index.end()) {
        pending_[base + it->second].second = std::move(item);
        return;
      }
      pending_.emplace_back(std::move(key), std::move(item));
      // `key` has been moved from, so the index copies the stored one.
      if (!index.empty()) index.emplace(pending_.back().first, pending_.size() - 1 - base);
    };
    std::size_t i = skip_ws(pos + 1);
    // A text that ends after the brace enters the loop on purpose, where the missing name is
    // reported.
    if (i >= s_.size() || s_[i] != '}') {
      while (true) {
        if (i >= s_.size() || s_[i] != '"') fail("Expecting property name enclosed in double quotes", i);
        std::string key = string(i);
        i = skip_ws(i);
        if (i >= s_.size() || s_[i] != ':') fail("Expecting ':' delimiter", i);
        i = skip_ws(i + 1);
        Json item = value(i, depth);
        put(std::move(key), std::move(item));
        i = skip_ws(i);
        if (i < s_.size() && s_[i] == '}') break;
        if (i >= s_.size() || s_[i] != ',') fail("Expecting ',' delimiter", i);
        // Going round again demands another name, so a comma before the closing brace is an error.
        i = skip_ws(i + 1);
      }
    }
    pos = i + 1;
    Json obj = Json::object();
    // The map is a vector of members underneath; fill it directly.
    auto& members = static_cast<Json::object_t::Container&>(obj.get_ref<Json::object_t&>());
    // put() has already removed repeats, so the members can be added without looking for existing
    // keys, and the count is exact.
    members.reserve(pending_.size() - base);
    for (std::size_t k = base; k < pending_.size(); ++k)
      members.emplace_back(std::move(pending_[k].first), std::move(pending_[k].second));
    // Drops the emptied entries and gives the stack back to the enclosing map as it was, keeping
    // its memory for later maps.
    pending_.resize(base);
    return obj;
  }

  Json array(std::size_t& pos, int depth) {
    if (depth > kMaxDepth) fail("Maximum nesting depth exceeded", pos);
    Json arr = Json::array();
    std::size_t i = skip_ws(pos + 1);
    if (i >= s_.size() || s_[i] != ']') {
      while (true) {
        // Only the first item of a top list is shown; the others are counted.
        if (outline_ && depth == 1 && !arr.empty()) build_below_ = 1;
        // Once an outline has its first item, the lowered limit turns the rest of a top list into
        // nulls, so its length is still right: a map, 5 and "x" give the map and two nulls.
        arr.push_back(value(i, depth));
        i = skip_ws(i);
        if (i < s_.size() && s_[i] == ']') break;
        if (i >= s_.size() || s_[i] != ',') fail("Expecting ',' delimiter", i);
        i = skip_ws(i + 1);
      }
    }
    pos = i + 1;
    return arr;
  }

  // Checks the value at pos as value() reads it, without building it (the
  // outline has no use for it); leaves pos after it.
  void check_value(std::size_t& pos, int depth) {
    if (pos >= s_.size()) fail("Expecting value", pos);
    const char c = s_[pos];
    if (c == '"') {
      check_string(pos);
    } else if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      // Uses depth + 1, the depth value() would pass on, so the nesting limit falls at the same
      // place whether or not a value is built.
      if (depth + 1 > kMaxDepth) fail("Maximum nesting depth exceeded", pos);
      std::size_t i = skip_ws(pos + 1);
      if (i >= s_.size() || s_[i] != close) {
        while (true) {
          if (c == '{') {
            if (i >= s_.size() || s_[i] != '"') fail("Expecting property name enclosed in double quotes", i);
            check_string(i);
            i = skip_ws(i);
            if (i >= s_.size() || s_[i] != ':') fail("Expecting ':' delimiter", i);
            i = skip_ws(i + 1);
          }
          check_value(i, depth + 1);
          i = skip_ws(i);
          if (i < s_.size() && s_[i] == close) break;
          if (i >= s_.size() || s_[i] != ',') fail("Expecting ',' delimiter", i);
          i = skip_ws(i + 1);
        }
      }
      pos = i + 1;
    } else {
      // Words and numbers build nothing on the heap.
      const int below = build_below_;
      // Lifting the limit is needed because value() would otherwise call back here without end. It
      // is restored afterwards so that the values that follow are again only checked.
      build_below_ = std::numeric_limits<int>::max();
      (void)value(pos, depth);
      build_below_ = below;
    }
  }

  // Checks the text at pos as string() reads it; leaves pos after it.
  void check_string(std::size_t& pos) {
    // Exact reading also refuses invalid UTF-8 and lone surrogates, tests that string() makes
    // while decoding, so the text is built and dropped.
    if (exact_) {
      (void)string(pos);
      return;
    }
    const std::size_t begin = pos;
    const std::size_t n = s_.size();
    std::size_t i = pos + 1;
    while (true) {
      i = plain_ascii_end(s_, i, false);
      if (i >= n) fail("Unterminated string starting at", begin);
      const auto b = static_cast<unsigned char>(s_[i]);
      if (b == '"') {
        pos = i + 1;
        return;
      }
      if (b == '\\') {
        if (i + 1 >= n) fail("Unterminated string starting at", begin);
        const char e = s_[i + 1];
        if (e == 'u') {
          // Surrogates need no pairing here, since a lone one is replaced and not refused in this
          // mode. A bad second escape is met on the next round and reported at the same place.
          if (hex4(i + 2) < 0) fail("Invalid \\uXXXX escape", i + 1);
          i += 6;
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
          i += 2;
        } else {
          fail("Invalid \\escape", i);
        }
        continue;
      }
      if (b < 0x20) fail("Invalid control character at", i);
      ++i;  // other bytes: invalid UTF-8 is replaced when not exact, never refused
    }
  }

  // A view and not a copy; keys and strings in the result own their bytes.
  std::string_view s_;
  bool exact_;
  bool big_integers_as_text_;
  bool outline_ = false;
  int build_below_ = std::numeric_limits<int>::max();  // depth from which values are checked only
  std::vector<std::pair<std::string, Json>> pending_;  // members of the maps being read
};

}  // namespace

// Each call has its own Loader, and the result does not refer to `text`, which need only last for
// the call.
Json json_loads(std::string_view text, const LoadsOptions& options) { return Loader(text, options).document(); }

// The whole text is still read and checked, so a mistake deep inside fails here as it does in
// json_loads; what is saved is building the values that the outline leaves as nulls.
Json json_loads_outline(std::string_view text, const LoadsOptions& options) {
  Loader loader(text, options);
  loader.outline_only();
  return loader.document();
}

}  // namespace velk::py
