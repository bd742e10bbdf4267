// Code points, whitespace, strip/split and case mapping.
#include <algorithm>
#include <cstring>
#include <utility>
#include <utf8proc.h>

#include "velk/errors.hpp"
#include "velk/py.hpp"
#include "velk/py/detail.hpp"

namespace velk::py {

namespace detail {

// Reads UTF-8 as a run of code points and builds Python's length, slicing, stripping, splitting
// and case mapping on it. sequence_length decides what is well-formed; the forward reader
// decode_next and the backward reader decode_prev both rely on it, so they agree on every
// boundary, and a malformed byte counts as one U+FFFD. Positions are byte offsets that must lie on
// such boundaries, and the readers need at least one byte to read. advance and retreat carry len
// and slice, the skip helpers carry strip and split, and lower and upper write their result
// through append_utf8.
std::size_t sequence_length(std::string_view s, std::size_t pos) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  const unsigned char b0 = p[pos];
  // The bounds test comes first, so a sequence cut off by the end of the text counts as invalid
  // and nothing past the end is read.
  auto cont = [&](std::size_t i, unsigned char lo, unsigned char hi) {
    return pos + i < n && p[pos + i] >= lo && p[pos + i] <= hi;
  };
  if (b0 < 0x80) return 1;
  if (b0 < 0xC2) return 0;  // stray continuation byte or overlong lead
  if (b0 < 0xE0) return cont(1, 0x80, 0xBF) ? 2 : 0;
  if (b0 < 0xF0) {
    // After E0 a second byte below A0 would spell a value under U+0800, which has a shorter form;
    // E0 80 80 is therefore refused.
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (b0 < 0xF5) {
    // After F0 a second byte below 90 would encode a value under U+10000, again a longer form than
    // needed.
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

namespace {

// Does no checking: `len` must come from sequence_length for the same bytes. E2 82 AC gives (2 <<
// 12) | (2 << 6) | 0x2C = U+20AC.
char32_t decode_at(const unsigned char* p, std::size_t len) noexcept {
  switch (len) {
    case 1: return p[0];
    case 2: return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3: return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    case 4:
      return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
             (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    default: return kReplacement;
  }
}

}  // namespace

char32_t decode_prev(std::string_view s, std::size_t end, std::size_t& start) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (p[end - 1] < 0x80) {
    start = end - 1;
    return p[end - 1];
  }
  // A lead byte is never part of another sequence, so the forward scan reads
  // the nearest lead within three bytes as one code point exactly when its
  // sequence ends here; otherwise the last byte stands alone.
  for (std::size_t back = 2; back <= 4 && back <= end; ++back) {
    const std::size_t i = end - back;
    // Continuation bytes are passed over until a byte of another kind is found; that byte alone
    // decides, and the loop ends with it.
    if ((p[i] & 0xC0) == 0x80) continue;
    // The length must match exactly. In E2 82 AC 80 with end = 4 the lead is four bytes back but
    // its sequence has three, so the final 80 is read as a lone U+FFFD.
    if (sequence_length(s, i) == back) {
      start = i;
      return decode_at(p + i, back);
    }
    break;
  }
  start = end - 1;
  return kReplacement;
}

int decimal_value(char32_t c) noexcept {
  // First code point (the zero) of every run of ten decimal digits, as in
  // Python 3.11's Unicode database. Every Nd digit belongs to such a run.
  static constexpr char32_t kZeros[] = {
      0x0030,  0x0660,  0x06F0,  0x07C0,  0x0966,  0x09E6,  0x0A66,  0x0AE6,  0x0B66,
      0x0BE6,  0x0C66,  0x0CE6,  0x0D66,  0x0DE6,  0x0E50,  0x0ED0,  0x0F20,  0x1040,
      0x1090,  0x17E0,  0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,
      0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,
      0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450,
      0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0,
      0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140,
      0x1E2F0, 0x1E950, 0x1FBF0};
  if (c >= '0' && c <= '9') return int(c - '0');
  // No decimal digit lies between '9' and U+0660. Leaving here also ensures that the search below
  // finds an entry at or before c, so it - 1 is valid.
  if (c < 0x660) return -1;
  // The binary search needs kZeros in ascending order; a new run must be inserted in its place.
  const auto* it = std::upper_bound(std::begin(kZeros), std::end(kZeros), c);
  const char32_t zero = *(it - 1);
  // U+0967 finds the zero U+0966 and gives 1, while U+0970 is ten past it and gives -1.
  return c - zero < 10 ? int(c - zero) : -1;
}

bool is_printable(char32_t c) noexcept {
  // The ASCII blank is accepted here; other space separators, such as U+00A0, are refused by the
  // category switch.
  if (c < 0x7F) return c >= 0x20;
  // Assigned only after Unicode 14, so Python 3.11 still treats them as
  // unassigned (and escapes them) where utf8proc knows them.
  static constexpr std::pair<char32_t, char32_t> kNewer[] = {
      {0xCF3, 0xCF3}, {0xECE, 0xECE}, {0x10EFD, 0x10EFF}, {0x1123F, 0x11241}, {0x11B00, 0x11B09},
      {0x11F00, 0x11F10}, {0x11F12, 0x11F3A}, {0x11F3E, 0x11F59}, {0x1342F, 0x1342F},
      {0x13440, 0x13455}, {0x1B132, 0x1B132}, {0x1B155, 0x1B155}, {0x1D2C0, 0x1D2D3},
      {0x1DF25, 0x1DF2A}, {0x1E030, 0x1E06D}, {0x1E08F, 0x1E08F}, {0x1E4D0, 0x1E4F9},
      {0x1F6DC, 0x1F6DC}, {0x1F774, 0x1F776}, {0x1F77B, 0x1F77F}, {0x1F7D9, 0x1F7D9},
      {0x1FA75, 0x1FA77}, {0x1FA87, 0x1FA88}, {0x1FAAD, 0x1FAAF}, {0x1FABB, 0x1FABD},
      {0x1FABF, 0x1FABF}, {0x1FACE, 0x1FACF}, {0x1FADA, 0x1FADB}, {0x1FAE8, 0x1FAE8},
      {0x1FAF7, 0x1FAF8}, {0x2B739, 0x2B739}, {0x31350, 0x323AF}};
  // Finds the last range starting at or before c, which requires kNewer to be sorted and free of
  // overlaps. U+11F11 lands on the range ending at U+11F10, so it is not caught and goes on to the
  // category test.
  const auto* it = std::upper_bound(std::begin(kNewer), std::end(kNewer), c,
                                    [](char32_t v, const auto& r) { return v < r.first; });
  if (it != std::begin(kNewer) && c <= (it - 1)->second) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP: return false;
    default: return true;
  }
}

}  // namespace detail

using detail::kReplacement;

// ---------------------------------------------------------------- UTF-8 --

char32_t decode_next(std::string_view s, std::size_t& pos) noexcept {
  // `pos` must be below s.size(). It moves by at least one byte on every path, which is what makes
  // the loops built on this function end.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  if (*p < 0x80) {
    ++pos;
    return *p;
  }
  const std::size_t n = detail::sequence_length(s, pos);
  if (n == 0) {
    // A single byte is skipped, so the next call can start a new sequence right after it.
    ++pos;
    return kReplacement;
  }
  pos += n;
  return detail::decode_at(p, n);
}

namespace {

// Moves `pos` forward over `count` code points (or to the end); returns how
// many were passed.
std::size_t advance(std::string_view s, std::size_t& pos, std::size_t count) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t done = 0;
  while (done < count && pos < n) {
    // Eight ASCII bytes at a time.
    if (count - done >= 8 && n - pos >= 8) {
      std::uint64_t word;
      // memcpy permits a load from an unaligned address, and the mask tests the top bit of each
      // byte, so byte order does not matter.
      std::memcpy(&word, p + pos, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        pos += 8;
        done += 8;
        continue;
      }
    }
    if (p[pos] < 0x80) {
      ++pos;
    } else {
      const std::size_t len = detail::sequence_length(s, pos);
      // A malformed byte is one step, just as decode_next treats it; otherwise len and the decoded
      // text would disagree.
      pos += len == 0 ? 1 : len;
    }
    ++done;
  }
  return done;
}

// Moves `pos` back over `count` code points (or to the start), reading them
// as the forward scan does; `pos` must be a code-point boundary.
void retreat(std::string_view s, std::size_t& pos, std::size_t count) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t done = 0;
  while (done < count && pos > 0) {
    if (count - done >= 8 && pos >= 8) {
      std::uint64_t word;
      // Looks at the eight bytes before `pos`. If one is not ASCII, a single code point is taken
      // by decode_prev and the fast path is tried again.
      std::memcpy(&word, p + pos - 8, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        pos -= 8;
        done += 8;
        continue;
      }
    }
    std::size_t start = 0;
    detail::decode_prev(s, pos, start);
    pos = start;
    ++done;
  }
}

}  // namespace

// The byte count is a sufficient limit, since a code point takes at least one byte: "aé" has three
// bytes and length 2.
std::size_t len(std::string_view s) noexcept {
  std::size_t pos = 0;
  return advance(s, pos, s.size());
}

// An index beyond the text gives s.size(), because advance stops at the end.
std::size_t byte_offset(std::string_view s, std::size_t index) noexcept {
  std::size_t pos = 0;
  advance(s, pos, index);
  return pos;
}

// Follows Python's s[start:stop] with indices in code points: out-of-range ones are held to the
// ends of the text, and a missing one means that end.
std::string slice(std::string_view s, std::optional<std::int64_t> start,
                  std::optional<std::int64_t> stop) {
  // Negative indices walk back from the end, so "the last N characters" of a
  // large text costs O(N). Both ends land on boundaries of the forward
  // reading, so comparing byte offsets compares code-point indices.
  auto locate = [&](std::int64_t index, std::size_t from) {
    std::size_t pos;
    if (index >= 0) {
      pos = from;
      advance(s, pos, static_cast<std::size_t>(index));
    } else {
      pos = s.size();
      // Adding 1 before negating keeps the minimum int64_t from overflowing. For -3, -(-3 + 1) + 1
      // is 3, so "héllo" is cut before "llo".
      retreat(s, pos, static_cast<std::size_t>(-(index + 1)) + 1);
    }
    return pos;
  };
  const std::size_t first = start ? locate(*start, 0) : 0;
  std::size_t last = s.size();
  // For [3:5] the stop is found two code points after `first`, which saves scanning the first
  // three twice.
  if (stop) {
    // A non-negative stop is counted on from a non-negative start.
    last = *stop >= 0 && start && *start >= 0 && *stop >= *start
               ? locate(*stop - *start, first)
               : locate(*stop, 0);
  }
  // Crossed or equal ends give an empty string; without this test the length would wrap around.
  if (last <= first) return {};
  return std::string(s.substr(first, last - first));
}

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  // The byte count is an upper bound for the code points, so the loop does not need to grow the
  // buffer.
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) out.push_back(decode_next(s, pos));
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values above U+10FFFF have no UTF-8 form; replacing them keeps what is appended
  // well-formed.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits: U+20AC splits into 2, 2 and 2C and is written as E2 82
    // AC.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  // A starting size that suffices for ASCII; longer sequences make the string grow.
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

bool is_valid_utf8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t pos = 0; pos < s.size();) {
    if (p[pos] < 0x80) {
      ++pos;
      // Plain ASCII eight bytes a step.
      while (s.size() - pos >= 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, p + pos, 8);
        // Stops at the first block holding a non-ASCII byte and leaves `pos` before it, so the
        // outer loop examines that block byte by byte.
        if ((word & 0x8080808080808080ULL) != 0) break;
        pos += 8;
      }
      continue;
    }
    const std::size_t n = detail::sequence_length(s, pos);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

// Copies valid stretches whole and puts one U+FFFD in place of each malformed byte, the same
// reading as decode_next gives. Valid input comes out unchanged.
std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t run = 0;  // start of the pending valid run
  for (std::size_t pos = 0; pos < s.size();) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t n = detail::sequence_length(s, pos);
    if (n != 0) {
      pos += n;
      continue;
    }
    out.append(s.substr(run, pos - run));
    append_utf8(out, kReplacement);
    // The next run starts after the bad byte. For 'a', FF, 'b' the first run is copied, FF is
    // replaced, and the tail append adds 'b'.
    run = ++pos;
  }
  out.append(s.substr(run));
  return out;
}

// ----------------------------------------------------------- whitespace --

bool is_space(char32_t c) noexcept {
  // U+001C to U+001F count as blanks here, as in Python's str.isspace(), though ascii_space in the
  // number parser leaves them out.
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

template <class Pred>
std::size_t skip_front(std::string_view s, Pred pred) noexcept {
  std::size_t pos = 0;
  while (pos < s.size()) {
    // Decodes into a copy, so `pos` stays before the first code point that the predicate refuses.
    std::size_t next = pos;
    if (!pred(decode_next(s, next))) break;
    pos = next;
  }
  return pos;
}

template <class Pred>
std::size_t skip_back(std::string_view s, std::size_t floor, Pred pred) noexcept {
  // Walks back from the end but not past `floor`, which must be a code-point boundary. If
  // everything matches, the result is `floor` itself.
  std::size_t end = s.size();
  while (end > floor) {
    std::size_t start = 0;
    if (!pred(detail::decode_prev(s, end, start))) break;
    end = start;
  }
  return end;
}

// The characters to strip, tested by a linear search. Malformed bytes in the set and in the text
// both read as U+FFFD and so match each other.
struct CharSet {
  std::u32string chars;
  bool operator()(char32_t c) const noexcept {
    return chars.find(c) != std::u32string::npos;
  }
};

}  // namespace

// The view points into the caller's text, so that text must outlive it; this goes for all the view
// variants.
std::string_view lstrip_view(std::string_view s) noexcept { return s.substr(skip_front(s, is_space)); }

std::string_view rstrip_view(std::string_view s) noexcept {
  return s.substr(0, skip_back(s, 0, is_space));
}

// The right side is trimmed on what the left left over, so an all-blank text gives an empty view.
std::string_view strip_view(std::string_view s) noexcept { return rstrip_view(lstrip_view(s)); }

// An empty `chars` makes a set that matches nothing, and the text comes back whole.
std::string_view lstrip_view(std::string_view s, std::string_view chars) {
  return s.substr(skip_front(s, CharSet{decode_utf8(chars)}));
}

std::string_view rstrip_view(std::string_view s, std::string_view chars) {
  return s.substr(0, skip_back(s, 0, CharSet{decode_utf8(chars)}));
}

std::string_view strip_view(std::string_view s, std::string_view chars) {
  const CharSet set{decode_utf8(chars)};
  const std::size_t first = skip_front(s, set);
  // `first` serves as the floor for the backward walk. For "xxx" stripped of "x" both offsets are
  // 3 and the length is 0; a floor of 0 would give 0 - 3 and wrap.
  return s.substr(first, skip_back(s, first, set) - first);
}

// The string variants return copies, which stay valid after the source text is gone.
std::string strip(std::string_view s) { return std::string(strip_view(s)); }
std::string lstrip(std::string_view s) { return std::string(lstrip_view(s)); }
std::string rstrip(std::string_view s) { return std::string(rstrip_view(s)); }
std::string strip(std::string_view s, std::string_view chars) { return std::string(strip_view(s, chars)); }
std::string lstrip(std::string_view s, std::string_view chars) { return std::string(lstrip_view(s, chars)); }
std::string rstrip(std::string_view s, std::string_view chars) { return std::string(rstrip_view(s, chars)); }

// Like split() without arguments in Python: runs of whitespace separate, with no limit.
std::vector<std::string> split(std::string_view s) { return split(s, std::nullopt, -1); }

std::vector<std::string> split(std::string_view s, std::optional<std::string_view> sep,
                               std::int64_t maxsplit) {
  std::vector<std::string> parts;
  // A negative limit means no limit, so the loops need just one comparison.
  if (maxsplit < 0) maxsplit = INT64_MAX;
  if (sep) {
    if (sep->empty()) throw ValueError("empty separator");
    std::size_t pos = 0;
    for (std::int64_t n = 0; n < maxsplit; ++n) {
      // The bytes are searched directly; in well-formed UTF-8 a separator cannot match from the
      // middle of another character.
      const std::size_t hit = s.find(*sep, pos);
      if (hit == std::string_view::npos) break;
      parts.emplace_back(s.substr(pos, hit - pos));
      pos = hit + sep->size();
    }
    // The remainder is added even when empty, so "a," gives "a" and "", and an empty text gives
    // one empty part. With a limit of 1, "a,b,c" gives "a" and "b,c".
    parts.emplace_back(s.substr(pos));
    return parts;
  }
  // Whitespace: runs of blanks separate; once maxsplit is reached the rest,
  // without its leading blanks, is the last part (trailing ones are kept).
  std::size_t pos = skip_front(s, is_space);
  std::int64_t n = 0;
  while (pos < s.size()) {
    // " a  b  c " with a limit of 1 gives "a" and then "b  c ", its last blank kept.
    if (n == maxsplit) {
      parts.emplace_back(s.substr(pos));
      break;
    }
    std::size_t end = pos;
    while (end < s.size()) {
      std::size_t next = end;
      if (is_space(decode_next(s, next))) break;
      end = next;
    }
    parts.emplace_back(s.substr(pos, end - pos));
    ++n;
    // The helper returns an offset within the substring, so `end` has to be added. Skipping the
    // blanks now means that the loop condition also catches trailing ones.
    pos = end + skip_front(s.substr(end), is_space);
  }
  return parts;
}

// ----------------------------------------------------------------- case --

namespace {

// Code points whose upper case is more than one code point (Python 3.11).
struct MultiUpper {
  // The search key of the table.
  char32_t from;
  // The replacement in order, filled up with 0 where it has just two code points.
  char32_t to[3];
};
// Must stay sorted by `from`, because upper finds its entry by binary search.
constexpr MultiUpper kMultiUpper[] = {
    {0x00DF, {0x0053, 0x0053, 0x0000}},
    {0x0149, {0x02BC, 0x004E, 0x0000}},
    {0x01F0, {0x004A, 0x030C, 0x0000}},
    {0x0390, {0x0399, 0x0308, 0x0301}},
    {0x03B0, {0x03A5, 0x0308, 0x0301}},
    {0x0587, {0x0535, 0x0552, 0x0000}},
    {0x1E96, {0x0048, 0x0331, 0x0000}},
    {0x1E97, {0x0054, 0x0308, 0x0000}},
    {0x1E98, {0x0057, 0x030A, 0x0000}},
    {0x1E99, {0x0059, 0x030A, 0x0000}},
    {0x1E9A, {0x0041, 0x02BE, 0x0000}},
    {0x1F50, {0x03A5, 0x0313, 0x0000}},
    {0x1F52, {0x03A5, 0x0313, 0x0300}},
    {0x1F54, {0x03A5, 0x0313, 0x0301}},
    {0x1F56, {0x03A5, 0x0313, 0x0342}},
    {0x1F80, {0x1F08, 0x0399, 0x0000}},
    {0x1F81, {0x1F09, 0x0399, 0x0000}},
    {0x1F82, {0x1F0A, 0x0399, 0x0000}},
    {0x1F83, {0x1F0B, 0x0399, 0x0000}},
    {0x1F84, {0x1F0C, 0x0399, 0x0000}},
    {0x1F85, {0x1F0D, 0x0399, 0x0000}},
    {0x1F86, {0x1F0E, 0x0399, 0x0000}},
    {0x1F87, {0x1F0F, 0x0399, 0x0000}},
    {0x1F88, {0x1F08, 0x0399, 0x0000}},
    {0x1F89, {0x1F09, 0x0399, 0x0000}},
    {0x1F8A, {0x1F0A, 0x0399, 0x0000}},
    {0x1F8B, {0x1F0B, 0x0399, 0x0000}},
    {0x1F8C, {0x1F0C, 0x0399, 0x0000}},
    {0x1F8D, {0x1F0D, 0x0399, 0x0000}},
    {0x1F8E, {0x1F0E, 0x0399, 0x0000}},
    {0x1F8F, {0x1F0F, 0x0399, 0x0000}},
    {0x1F90, {0x1F28, 0x0399, 0x0000}},
    {0x1F91, {0x1F29, 0x0399, 0x0000}},
    {0x1F92, {0x1F2A, 0x0399, 0x0000}},
    {0x1F93, {0x1F2B, 0x0399, 0x0000}},
    {0x1F94, {0x1F2C, 0x0399, 0x0000}},
    {0x1F95, {0x1F2D, 0x0399, 0x0000}},
    {0x1F96, {0x1F2E, 0x0399, 0x0000}},
    {0x1F97, {0x1F2F, 0x0399, 0x0000}},
    {0x1F98, {0x1F28, 0x0399, 0x0000}},
    {0x1F99, {0x1F29, 0x0399, 0x0000}},
    {0x1F9A, {0x1F2A, 0x0399, 0x0000}},
    {0x1F9B, {0x1F2B, 0x0399, 0x0000}},
    {0x1F9C, {0x1F2C, 0x0399, 0x0000}},
    {0x1F9D, {0x1F2D, 0x0399, 0x0000}},
    {0x1F9E, {0x1F2E, 0x0399, 0x0000}},
    {0x1F9F, {0x1F2F, 0x0399, 0x0000}},
    {0x1FA0, {0x1F68, 0x0399, 0x0000}},
    {0x1FA1, {0x1F69, 0x0399, 0x0000}},
    {0x1FA2, {0x1F6A, 0x0399, 0x0000}},
    {0x1FA3, {0x1F6B, 0x0399, 0x0000}},
    {0x1FA4, {0x1F6C, 0x0399, 0x0000}},
    {0x1FA5, {0x1F6D, 0x0399, 0x0000}},
    {0x1FA6, {0x1F6E, 0x0399, 0x0000}},
    {0x1FA7, {0x1F6F, 0x0399, 0x0000}},
    {0x1FA8, {0x1F68, 0x0399, 0x0000}},
    {0x1FA9, {0x1F69, 0x0399, 0x0000}},
    {0x1FAA, {0x1F6A, 0x0399, 0x0000}},
    {0x1FAB, {0x1F6B, 0x0399, 0x0000}},
    {0x1FAC, {0x1F6C, 0x0399, 0x0000}},
    {0x1FAD, {0x1F6D, 0x0399, 0x0000}},
    {0x1FAE, {0x1F6E, 0x0399, 0x0000}},
    {0x1FAF, {0x1F6F, 0x0399, 0x0000}},
    {0x1FB2, {0x1FBA, 0x0399, 0x0000}},
    {0x1FB3, {0x0391, 0x0399, 0x0000}},
    {0x1FB4, {0x0386, 0x0399, 0x0000}},
    {0x1FB6, {0x0391, 0x0342, 0x0000}},
    {0x1FB7, {0x0391, 0x0342, 0x0399}},
    {0x1FBC, {0x0391, 0x0399, 0x0000}},
    {0x1FC2, {0x1FCA, 0x0399, 0x0000}},
    {0x1FC3, {0x0397, 0x0399, 0x0000}},
    {0x1FC4, {0x0389, 0x0399, 0x0000}},
    {0x1FC6, {0x0397, 0x0342, 0x0000}},
    {0x1FC7, {0x0397, 0x0342, 0x0399}},
    {0x1FCC, {0x0397, 0x0399, 0x0000}},
    {0x1FD2, {0x0399, 0x0308, 0x0300}},
    {0x1FD3, {0x0399, 0x0308, 0x0301}},
    {0x1FD6, {0x0399, 0x0342, 0x0000}},
    {0x1FD7, {0x0399, 0x0308, 0x0342}},
    {0x1FE2, {0x03A5, 0x0308, 0x0300}},
    {0x1FE3, {0x03A5, 0x0308, 0x0301}},
    {0x1FE4, {0x03A1, 0x0313, 0x0000}},
    {0x1FE6, {0x03A5, 0x0342, 0x0000}},
    {0x1FE7, {0x03A5, 0x0308, 0x0342}},
    {0x1FF2, {0x1FFA, 0x0399, 0x0000}},
    {0x1FF3, {0x03A9, 0x0399, 0x0000}},
    {0x1FF4, {0x038F, 0x0399, 0x0000}},
    {0x1FF6, {0x03A9, 0x0342, 0x0000}},
    {0x1FF7, {0x03A9, 0x0342, 0x0399}},
    {0x1FFC, {0x03A9, 0x0399, 0x0000}},
    {0xFB00, {0x0046, 0x0046, 0x0000}},
    {0xFB01, {0x0046, 0x0049, 0x0000}},
    {0xFB02, {0x0046, 0x004C, 0x0000}},
    {0xFB03, {0x0046, 0x0046, 0x0049}},
    {0xFB04, {0x0046, 0x0046, 0x004C}},
    {0xFB05, {0x0053, 0x0054, 0x0000}},
    {0xFB06, {0x0053, 0x0054, 0x0000}},
    {0xFB13, {0x0544, 0x0546, 0x0000}},
    {0xFB14, {0x0544, 0x0535, 0x0000}},
    {0xFB15, {0x0544, 0x053B, 0x0000}},
    {0xFB16, {0x054E, 0x0546, 0x0000}},
    {0xFB17, {0x0544, 0x053D, 0x0000}},
};

bool is_cased(char32_t c) noexcept {
  const auto cp = static_cast<utf8proc_int32_t>(c);
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT: return true;
    // Some symbols have case without being letters by category: the circled letter U+24D0 maps to
    // U+24B6 and so counts as cased.
    default: return utf8proc_tolower(cp) != cp || utf8proc_toupper(cp) != cp;
  }
}

bool is_case_ignorable(char32_t c) noexcept {
  switch (c) {
    // Word_Break MidLetter, MidNumLet and Single_Quote.
    case 0x27: case 0x2E: case 0x3A: case 0xB7: case 0x387: case 0x55F: case 0x5F4:
    case 0x2018: case 0x2019: case 0x2024: case 0x2027: case 0xFE13: case 0xFE52:
    case 0xFE55: case 0xFF07: case 0xFF0E: case 0xFF1A: return true;
    default: break;
  }
  // Combining marks, format characters and modifiers are skipped by category; the punctuation
  // above has to be listed because its categories also hold characters that are not ignorable.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK: return true;
    default: return false;
  }
}

// Capital sigma lowers to final sigma when a cased letter precedes it and
// none follows (case-ignorable code points in between are skipped).
bool is_final_sigma(std::string_view s, std::size_t start, std::size_t end) {
  // Looks at the source text on both sides of the sigma, whose bytes run from `start` to `end`. In
  // "ΟΔΟΣ" the last letter has a cased one before it and nothing after, so it takes the final
  // form.
  bool before = false;
  for (std::size_t pos = start; pos > 0;) {
    std::size_t prev = 0;
    const char32_t c = detail::decode_prev(s, pos, prev);
    pos = prev;
    if (!is_case_ignorable(c)) {
      // The nearest code point that is not ignorable settles the question, whether it is cased or
      // not; at the start of the text `before` stays false.
      before = is_cased(c);
      break;
    }
  }
  if (!before) return false;
  for (std::size_t pos = end; pos < s.size();) {
    const char32_t c = decode_next(s, pos);
    if (!is_case_ignorable(c)) return !is_cased(c);
  }
  // Nothing but ignorable code points follows, so the word ends here.
  return true;
}

}  // namespace

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      // ASCII is mapped without decoding or a library call.
      out.push_back(b >= 'A' && b <= 'Z' ? char(b + 32) : char(b));
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    const char32_t c = decode_next(s, pos);
    if (c == 0x130) {
      // This letter lowers to two code points, which utf8proc_tolower cannot return, as it maps
      // one to one.
      out.append("i\xCC\x87");  // i + COMBINING DOT ABOVE
    } else if (c == 0x3A3) {
      // `pos` is already past the sigma, so `start` and `pos` enclose it exactly.
      append_utf8(out, is_final_sigma(s, start, pos) ? 0x3C2 : 0x3C3);
    } else {
      // A malformed byte arrives as U+FFFD, which has no case, and is written out as that
      // character.
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      out.push_back(b >= 'a' && b <= 'z' ? char(b - 32) : char(b));
      ++pos;
      continue;
    }
    const char32_t c = decode_next(s, pos);
    // Gives the first entry not below c, which may belong to another code point; hence the
    // equality test that follows.
    const auto* it = std::lower_bound(std::begin(kMultiUpper), std::end(kMultiUpper), c,
                                      [](const MultiUpper& m, char32_t v) { return m.from < v; });
    if (it != std::end(kMultiUpper) && it->from == c) {
      // U+00DF writes "SS" and skips the filler zero, while U+FB03 uses all three places and
      // writes "FFI".
      for (char32_t t : it->to)
        if (t != 0) append_utf8(out, t);
    } else {
      append_utf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))));
    }
  }
  return out;
}

// Changes A to Z alone and leaves bytes from 0x80 up as they are, so the length and any malformed
// bytes are preserved, unlike in lower.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  return out;
}

// The counterpart for a to z; "ß" stays as it is here, where upper would write "SS".
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
  return out;
}

}  // namespace velk::py
