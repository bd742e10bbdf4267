/*
 * Wraps PCRE2 behind value types with Python-style searching, splitting and substitution. The
 * Regex constructor compiles the pattern and records its group count and names in one shared Impl.
 * A search allocates match data, runs the matcher and copies the result into a Match. Single
 * lookups go through _match_at; finditer, findall, findall_groups, sub and split hand a callback
 * to _scan, which does the stepping from match to match. A string replacement is first parsed into
 * pieces and then fed to the callback form of sub.
 */
#include "velk/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "velk/errors.hpp"

namespace velk {

namespace {

// Marks a group that took no part in a match and, in TemplatePiece, a piece that is literal text.
constexpr std::size_t kUnset = std::string::npos;
using GroupNames = std::map<std::string, std::size_t, std::less<>>;

// PCRE2 returns the message length, or a negative value when the code is unknown or the buffer too
// small; the fallback then still reports the number.
std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return "PCRE2 error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

// PCRE2 objects must be released by their own free functions; this deleter and the two after it
// let unique_ptr do that, also when an exception unwinds.
struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct CompileContextDeleter {
  void operator()(pcre2_compile_context* context) const { pcre2_compile_context_free(context); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// A pointer PCRE2 accepts even for an empty view.
PCRE2_SPTR subject_ptr(std::string_view subject) {
  return reinterpret_cast<PCRE2_SPTR>(subject.data() ? subject.data() : "");
}

// Writes one or two bytes, so it holds only up to 0x7FF. The escape \351 is 233 (0xE9): 0xC0 | 3
// gives 0xC3, and 0x80 | 0x29 gives 0xA9.
void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else {  // template escapes stop at U+00FF
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Unlike the <cctype> functions, these range tests do not depend on the locale and accept a
// negative char.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

struct Regex::Impl {
  std::string pattern;
  std::unique_ptr<pcre2_code, CodeDeleter> code;
  std::size_t group_count = 0;
  // Shared with each Match, so lookup by name still works after the Regex is destroyed.
  std::shared_ptr<const Match::Names> names;

  // Sizes the offset vector from the compiled pattern: one pair for group 0 and one per capturing
  // group. make_match relies on this when it reads group_count + 1 pairs.
  MatchData new_match_data() const {
    MatchData data(pcre2_match_data_create_from_pattern(code.get(), nullptr));
    if (!data) throw std::bad_alloc();
    return data;
  }

  // Runs one match; returns false when there is none. Bad subjects and
  // exhausted limits throw.
  bool run(std::string_view subject, std::size_t pos, std::uint32_t options,
           pcre2_match_data* data) const {
    int rc = pcre2_match(code.get(), subject_ptr(subject), subject.size(), pos, options, data,
                         nullptr);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
      // The JIT's small stack ran out on a deeply nested match; the
      // interpreter keeps its state on the heap.
      rc = pcre2_match(code.get(), subject_ptr(subject), subject.size(), pos,
                       options | PCRE2_NO_JIT, data, nullptr);
    }
    // On success rc is one more than the highest group that was set. It is not needed further,
    // because PCRE2 marks the groups beyond it as PCRE2_UNSET.
    if (rc >= 0) return true;
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    // PCRE2 error codes are negative, so ERR1 is the largest of the UTF-8 range and the
    // comparisons run downwards. Bad text or a bad start offset is the caller's input and becomes
    // ValueError; other failures, such as an exhausted match limit, become RuntimeError.
    if ((rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) ||
        rc == PCRE2_ERROR_BADUTFOFFSET || rc == PCRE2_ERROR_BADOFFSET) {
      throw ValueError("regex subject: " + pcre2_message(rc));
    }
    throw RuntimeError("regex match failed: " + pcre2_message(rc));
  }

  // Copies everything out of the match data, which the next run overwrites. spans_ and texts_ get
  // one entry per group in step, so one index serves both. For "(a)|(b)" on "b" the spans are
  // 0..1, unset, 0..1 and the texts "b", "", "b".
  Match make_match(std::string_view subject, pcre2_match_data* data) const {
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    Match m;
    m.spans_.reserve(group_count + 1);
    m.texts_.reserve(group_count + 1);
    for (std::size_t i = 0; i <= group_count; ++i) {
      PCRE2_SIZE s = ovector[2 * i];
      PCRE2_SIZE e = ovector[2 * i + 1];
      // The e < s test keeps e - s from wrapping round to a huge length.
      if (s == PCRE2_UNSET || e == PCRE2_UNSET || e < s) {
        m.spans_.emplace_back(kUnset, kUnset);
        m.texts_.emplace_back();
      } else {
        m.spans_.emplace_back(s, e);
        m.texts_.emplace_back(subject.substr(s, e - s));
      }
    }
    m.names_ = names;
    return m;
  }
};

// ---- Match ----------------------------------------------------------------

void Match::check(std::size_t i) const {
  if (i >= spans_.size()) throw std::out_of_range("no such group: " + std::to_string(i));
}

// The map's std::less<> comparator lets find take the view without building a string. names_ is
// null in a Match that make_match did not fill.
std::size_t Match::index_of(std::string_view name) const {
  if (names_) {
    auto it = names_->find(name);
    if (it != names_->end()) return it->second;
  }
  throw KeyError("no such group: " + std::string(name));
}

std::string Match::group(std::size_t i) const {
  check(i);
  return texts_[i];
}
std::string Match::group(std::string_view name) const { return group(index_of(name)); }

std::optional<std::string> Match::group_opt(std::size_t i) const {
  // has_group does the bounds check, so a bad index throws; nullopt means only that the group took
  // no part.
  if (!has_group(i)) return std::nullopt;
  return texts_[i];
}
std::optional<std::string> Match::group_opt(std::string_view name) const {
  return group_opt(index_of(name));
}

bool Match::has_group(std::size_t i) const {
  check(i);
  // Testing one half is enough, because make_match sets both halves to npos together.
  return spans_[i].first != kUnset;
}

std::size_t Match::start(std::size_t i) const {
  check(i);
  return spans_[i].first;
}
std::size_t Match::end(std::size_t i) const {
  check(i);
  return spans_[i].second;
}
std::size_t Match::start(std::string_view name) const { return start(index_of(name)); }
std::size_t Match::end(std::string_view name) const { return end(index_of(name)); }

// ---- Regex ----------------------------------------------------------------

Regex::Regex(std::string_view pattern, Flags flags) {
  auto impl = std::make_shared<Impl>();
  impl->pattern = std::string(pattern);

  std::unique_ptr<pcre2_compile_context, CompileContextDeleter> context(
      pcre2_compile_context_create(nullptr));
  if (!context) throw std::bad_alloc();
  // Fixes what ".", "^" and "$" take as a line end, whatever default the PCRE2 library was built
  // with.
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);

  // \C could split a UTF-8 sequence; Python has no such escape either.
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_NEVER_BACKSLASH_C;
  if (flags.ignore_case) options |= PCRE2_CASELESS;
  if (flags.dot_all) options |= PCRE2_DOTALL;
  if (flags.multiline) options |= PCRE2_MULTILINE;
  if (flags.verbose) options |= PCRE2_EXTENDED;

  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(subject_ptr(pattern), pattern.size(), options, &error,
                                   &offset, context.get());
  if (!code) {
    throw ValueError(pcre2_message(error) + " at position " + std::to_string(offset) +
                     " in pattern: " + impl->pattern);
  }
  // Impl owns the code from here on, so the allocations below may throw without leaking it. The
  // raw pointer stays usable for the queries.
  impl->code.reset(code);
  // Without JIT support the interpreter is used; both give the same results.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);

  std::uint32_t capture_count = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &capture_count);
  impl->group_count = capture_count;

  auto names = std::make_shared<Match::Names>();
  std::uint32_t name_count = 0;
  std::uint32_t entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &name_count);
  pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table);
  for (std::uint32_t i = 0; i < name_count; ++i) {
    // An entry holds the group number in two bytes, high byte first, then the zero-terminated
    // name; entry_size is the stride. Bytes 0 and 2 followed by "year" map "year" to group 2. The
    // table belongs to the compiled code, so the name is copied into the map, where emplace keeps
    // the first entry for a repeated name.
    PCRE2_SPTR entry = table + static_cast<std::size_t>(i) * entry_size;
    std::size_t number = (static_cast<std::size_t>(entry[0]) << 8) | entry[1];
    names->emplace(reinterpret_cast<const char*>(entry + 2), number);
  }
  impl->names = std::move(names);
  impl_ = std::move(impl);
}

const std::string& Regex::pattern() const { return impl_->pattern; }
std::size_t Regex::groups() const { return impl_->group_count; }

std::optional<Match> Regex::_match_at(std::string_view subject, std::size_t pos,
                                      unsigned options) const {
  // A position past the end counts as no match instead of reaching PCRE2 as a bad offset. pos
  // equal to the size is still tried, since a pattern such as "a*" can match the empty text there.
  if (pos > subject.size()) return std::nullopt;
  MatchData data = impl_->new_match_data();
  if (!impl_->run(subject, pos, options, data.get())) return std::nullopt;
  return impl_->make_match(subject, data.get());
}

std::optional<Match> Regex::search(std::string_view subject, std::size_t pos) const {
  return _match_at(subject, pos, 0);
}

std::optional<Match> Regex::match(std::string_view subject, std::size_t pos) const {
  return _match_at(subject, pos, PCRE2_ANCHORED);
}

std::optional<Match> Regex::fullmatch(std::string_view subject, std::size_t pos) const {
  // With PCRE2_ENDANCHORED the matcher itself backtracks until a match reaches the end: "a|ab"
  // fully matches "ab", though match() would stop after "a".
  return _match_at(subject, pos, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

void Regex::_scan(std::string_view subject, std::size_t pos,
                  const std::function<bool(Match&&)>& on_match) const {
  if (pos > subject.size()) return;
  MatchData data = impl_->new_match_data();
  // The subject's UTF-8 is checked on the first call only.
  std::uint32_t options = 0;
  // pos and options carry the state between rounds. "a*" on "ba" yields the empty match at 0, then
  // "a" at 1..2 because an empty match at 0 is now barred, then the empty match at 2. The next try
  // at 2 finds nothing and ends the loop.
  while (impl_->run(subject, pos, options, data.get())) {
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    const std::size_t start = ovector[0];
    const std::size_t end = ovector[1];
    if (!on_match(impl_->make_match(subject, data.get()))) return;
    // After an empty match the next one may not be empty at the same place;
    // PCRE2 then moves on by a whole code point itself.
    options = PCRE2_NO_UTF_CHECK | (end == start ? PCRE2_NOTEMPTY_ATSTART : 0);
    // Going on from end keeps matches from overlapping. The whole subject is passed again, so
    // lookbehind and \b still see the text before pos.
    pos = end;
  }
}

std::vector<Match> Regex::finditer(std::string_view subject, std::size_t pos) const {
  std::vector<Match> out;
  _scan(subject, pos, [&](Match&& m) {
    out.push_back(std::move(m));
    return true;
  });
  return out;
}

std::vector<std::string> Regex::findall(std::string_view subject, std::size_t pos) const {
  const std::size_t n = impl_->group_count;
  if (n > 1) {
    throw ValueError("findall: pattern has " + std::to_string(n) +
                     " groups; use findall_groups");
  }
  std::vector<std::string> out;
  _scan(subject, pos, [&](Match&& m) {
    // n is 0 or 1 here, so this picks the whole match or the only group's text.
    out.push_back(std::move(m.texts_[n]));
    return true;
  });
  return out;
}

std::vector<std::vector<std::string>> Regex::findall_groups(std::string_view subject,
                                                            std::size_t pos) const {
  std::vector<std::vector<std::string>> out;
  _scan(subject, pos, [&](Match&& m) {
    if (m.texts_.size() == 1) {
      out.push_back(std::move(m.texts_));
    } else {
      // Starts at index 1 to leave out the whole match. The strings can be moved because the Match
      // is dropped after the callback.
      out.emplace_back(std::make_move_iterator(m.texts_.begin() + 1),
                       std::make_move_iterator(m.texts_.end()));
    }
    return true;
  });
  return out;
}

namespace {

// A parsed replacement template: literal texts and group references.
struct TemplatePiece {
  std::string literal;
  std::size_t group = kUnset;  // set for a group reference
};

// Literal characters gather in one buffer, which add_group flushes before it adds a reference, so
// "a\1b" gives "a", group 1 and "b". Each reference is checked here against group_count or names,
// which is why sub can index texts_ without a check.
std::vector<TemplatePiece> parse_template(std::string_view t, std::size_t group_count,
                                          const GroupNames& names) {
  std::vector<TemplatePiece> pieces;
  std::string literal;
  auto fail = [&](const std::string& what, std::size_t at) {
    throw ValueError(what + " at position " + std::to_string(at) +
                     " in replacement: " + std::string(t));
  };
  auto add_group = [&](std::size_t index, std::size_t at) {
    if (index > group_count) fail("invalid group reference " + std::to_string(index), at);
    // The text before a reference must be pushed first to keep the order; clear then gives the
    // moved-from string a known empty state.
    if (!literal.empty()) pieces.push_back({std::move(literal), kUnset});
    literal.clear();
    pieces.push_back({std::string(), index});
  };

  std::size_t i = 0;
  while (i < t.size()) {
    char c = t[i];
    if (c != '\\') {
      literal += c;
      ++i;
      continue;
    }
    const std::size_t at = i;
    if (i + 1 >= t.size()) fail("bad escape (end of pattern)", at);
    char e = t[i + 1];
    i += 2;
    if (e == 'g') {
      if (i >= t.size() || t[i] != '<') fail("missing <", i);
      std::size_t close = t.find('>', i + 1);
      if (close == std::string_view::npos) fail("missing >, unterminated name", i + 1);
      std::string_view name = t.substr(i + 1, close - i - 1);
      if (name.empty()) fail("missing group name", i + 1);
      std::size_t index = 0;
      bool numeric = true;
      for (char d : name) numeric = numeric && is_ascii_digit(d);
      // Only a name made up of digits is an index; "1a" is looked up as a name and fails, since a
      // PCRE2 group name cannot start with a digit.
      if (numeric) {
        for (char d : name) {  // saturates; anything this large is invalid anyway
          // The cap keeps long digit strings from overflowing: the largest value before min is
          // 100000 * 10 + 9.
          index = std::min<std::size_t>(index * 10 + static_cast<std::size_t>(d - '0'), 100000);
        }
      } else {
        auto it = names.find(name);
        if (it == names.end()) fail("unknown group name '" + std::string(name) + "'", i + 1);
        index = it->second;
      }
      add_group(index, at);
      i = close + 1;
    } else if (e == '0') {
      // At most two more octal digits belong to \0, so "\0123" is the character 10 followed by a
      // literal "3".
      unsigned value = 0;
      for (int k = 0; k < 2 && i < t.size() && is_octal_digit(t[i]); ++k, ++i) {
        value = value * 8 + static_cast<unsigned>(t[i] - '0');
      }
      append_utf8(literal, value & 0xFF);
    } else if (is_ascii_digit(e)) {
      // \N, \NN, or a three-digit octal escape \OOO.
      if (i < t.size() && is_ascii_digit(t[i])) {
        char d2 = t[i];
        // Three octal digits win over a two-digit reference: "\101" is 64 + 0 + 1 = 65, the letter
        // A, while "\108" is group 10 followed by a literal "8". "\400" would be 256 and is
        // refused.
        if (is_octal_digit(e) && is_octal_digit(d2) && i + 1 < t.size() &&
            is_octal_digit(t[i + 1])) {
          unsigned value = static_cast<unsigned>((e - '0') * 64 + (d2 - '0') * 8 + (t[i + 1] - '0'));
          if (value > 0377) fail("octal escape value outside of range 0-0o377", at);
          append_utf8(literal, value);
          i += 2;
          continue;
        }
        add_group(static_cast<std::size_t>((e - '0') * 10 + (d2 - '0')), at);
        ++i;
      } else {
        add_group(static_cast<std::size_t>(e - '0'), at);
      }
    } else {
      switch (e) {
        case 'a': literal += '\a'; break;
        case 'b': literal += '\b'; break;
        case 'f': literal += '\f'; break;
        case 'n': literal += '\n'; break;
        case 'r': literal += '\r'; break;
        case 't': literal += '\t'; break;
        case 'v': literal += '\v'; break;
        case '\\': literal += '\\'; break;
        default:
          if (is_ascii_letter(e)) fail(std::string("bad escape \\") + e, at);
          // Any other escaped character stays as written, backslash included.
          literal += '\\';
          literal += e;
      }
    }
  }
  if (!literal.empty()) pieces.push_back({std::move(literal), kUnset});
  return pieces;
}

}  // namespace

std::string Regex::sub(std::string_view replacement, std::string_view subject,
                       std::size_t count) const {
  // Parsed once for all matches. The lambda may hold pieces by reference, because the other sub
  // finishes its scan before it returns.
  const auto pieces = parse_template(replacement, impl_->group_count, *impl_->names);
  return sub(
      [&](const Match& m) {
        std::string out;
        for (const auto& piece : pieces) {
          if (piece.group == kUnset) {
            out += piece.literal;
          } else {
            out += m.texts_[piece.group];
          }
        }
        return out;
      },
      subject, count);
}

std::string Regex::sub(const std::function<std::string(const Match&)>& replacement,
                       std::string_view subject, std::size_t count) const {
  std::string out;
  std::size_t last = 0;
  std::size_t done = 0;
  _scan(subject, 0, [&](Match&& m) {
    // last is the end of the previous match, so each round copies the untouched gap and then the
    // replacement. Replacing "b" with "-" in "abc" appends "a" and "-" and sets last to 2; the
    // tail after the scan adds "c".
    out.append(subject.substr(last, m.start() - last));
    out += replacement(m);
    last = m.end();
    ++done;
    // done is raised before this test, so the scan stops right after match number count.
    return count == 0 || done < count;
  });
  out.append(subject.substr(last));
  return out;
}

std::vector<std::string> Regex::split(std::string_view subject, std::size_t maxsplit) const {
  std::vector<std::string> out;
  std::size_t last = 0;
  std::size_t done = 0;
  _scan(subject, 0, [&](Match&& m) {
    // An empty pattern on "ab" matches at 0, 1 and 2 and gives "", "a", "b", "".
    out.emplace_back(subject.substr(last, m.start() - last));
    for (std::size_t i = 1; i < m.texts_.size(); ++i) out.push_back(std::move(m.texts_[i]));
    last = m.end();
    ++done;
    return maxsplit == 0 || done < maxsplit;
  });
  // Added even when empty, so a subject without a match comes back as a single element.
  out.emplace_back(subject.substr(last));
  return out;
}

}  // namespace velk
