// Regular expressions with Python `re` semantics, over PCRE2.
//
// Patterns are compiled once per Regex, always in UTF mode with Unicode
// classes (UCP), LF as the only newline and JIT when the platform has it.
// A Regex is immutable: copies share the compiled code and every method
// allocates its own match data, so one object may be used from several
// threads at once.
//
// Subjects are UTF-8; positions (`pos`, `start`, `end`) are byte offsets and
// must fall on code-point boundaries. A subject that is not valid UTF-8 is
// rejected with velk::ValueError.
//
// Differences from Python callers should know about:
//   - Python's `\s` also matches U+001C..U+001F; PCRE2's does not. Spell the
//     class out (velk::py has it) where that matters.
//   - Python's `\Z` is PCRE2's `\z` (PCRE2's `\Z` also matches before a final
//     newline).
//   - Python's `\uhhhh` and `\Uhhhhhhhh` escapes do not compile; write
//     `\x{hhhh}`.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk {

class Regex;

// Compile flags, Python's re.IGNORECASE, DOTALL, MULTILINE and VERBOSE:
// `Regex(p, {.ignore_case = true})`.
struct RegexFlags {
  bool ignore_case = false;  // Unicode case folding
  bool dot_all = false;      // `.` also matches LF
  bool multiline = false;    // `^`/`$` also at line starts/ends
  bool verbose = false;      // whitespace and `#` comments ignored
};

// One successful match. It owns copies of the matched texts, so it stays
// valid after the subject and the Regex are gone.
class Match {
 public:
  // Group 0 is the whole match. A group that did not take part in the match
  // reads as "" here; use has_group/group_opt to tell it from an empty one.
  // An index above groups() throws std::out_of_range, an unknown name
  // velk::KeyError.
  std::string group(std::size_t i = 0) const;
  std::string group(std::string_view name) const;
  std::optional<std::string> group_opt(std::size_t i) const;
  std::optional<std::string> group_opt(std::string_view name) const;
  bool has_group(std::size_t i) const;

  // Byte offsets into the subject; std::string::npos for a group that did
  // not take part.
  std::size_t start(std::size_t i = 0) const;
  std::size_t end(std::size_t i = 0) const;
  std::size_t start(std::string_view name) const;
  std::size_t end(std::string_view name) const;

  // Number of capturing groups in the pattern (not counting group 0).
  std::size_t groups() const { return spans_.size() - 1; }

 private:
  friend class Regex;

// Compile flags, Python's re.IGNORECASE, DOTALL, MULTILINE and VERBOSE:
// `Regex(p, {.ignore_case = true})`.
struct RegexFlags {
  bool ignore_case = false;  // Unicode case folding
  bool dot_all = false;      // `.` also matches LF
  bool multiline = false;    // `^`/`$` also at line starts/ends
  bool verbose = false;      // whitespace and `#` comments ignored
};
  using Names = std::map<std::string, std::size_t, std::less<>>;

  std::size_t index_of(std::string_view name) const;
  void check(std::size_t i) const;

  std::vector<std::pair<std::size_t, std::size_t>> spans_;  // npos when unset
  std::vector<std::string> texts_;
  std::shared_ptr<const Names> names_;
};

class Regex {
 public:
  using Flags = RegexFlags;

  // Throws velk::ValueError with PCRE2's message (and the offset) for a
  // pattern that does not compile.
  explicit Regex(std::string_view pattern, Flags flags = {});

  const std::string& pattern() const;
  // Number of capturing groups.
  std::size_t groups() const;

  // First match at or after `pos` (Python re.search).
  std::optional<Match> search(std::string_view subject, std::size_t pos = 0) const;
  // A match that starts exactly at `pos` (Python re.match).
  std::optional<Match> match(std::string_view subject, std::size_t pos = 0) const;
  // A match that spans from `pos` to the end of the subject (Python re.fullmatch).
  std::optional<Match> fullmatch(std::string_view subject, std::size_t pos = 0) const;

  // Every non-overlapping match, left to right. Empty matches are included
  // as Python 3.7+ finds them (an empty match right after a non-empty one is
  // kept; the scan always advances).
  std::vector<Match> finditer(std::string_view subject, std::size_t pos = 0) const;

  // Python re.findall for patterns with no group (whole matches) or one
  // group (that group's text). A pattern with several groups throws
  // velk::ValueError: use findall_groups.
  std::vector<std::string> findall(std::string_view subject, std::size_t pos = 0) const;
  // Per match, the texts of groups 1..n ("" for a group that did not take
  // part); for a pattern without groups, the whole match alone.
  std::vector<std::vector<std::string>> findall_groups(std::string_view subject,
                                                       std::size_t pos = 0) const;

  // Python re.sub. The replacement template understands \1..\99, \g<1>,
  // \g<name>, \0 and three-digit octal escapes, and \a \b \f \n \r \t \v \\;
  // any other backslash before an ASCII letter, a bad group reference or a
  // trailing backslash throws velk::ValueError (even when nothing matches).
  // `count` 0 replaces every match.
  std::string sub(std::string_view replacement, std::string_view subject,
                  std::size_t count = 0) const;
  std::string sub(const std::function<std::string(const Match&)>& replacement,
                  std::string_view subject, std::size_t count = 0) const;

  // Python re.split: the texts between matches, with the texts of the
  // pattern's groups in between ("" for a group that did not take part).
  // `maxsplit` 0 splits at every match.
  std::vector<std::string> split(std::string_view subject, std::size_t maxsplit = 0) const;

 private:
  struct Impl;
  std::optional<Match> _match_at(std::string_view subject, std::size_t pos,
                                 unsigned options) const;
  // Calls `on_match` for each match, as finditer finds them, until it
  // returns false.
  void _scan(std::string_view subject, std::size_t pos,
             const std::function<bool(Match&&)>& on_match) const;

  std::shared_ptr<const Impl> impl_;
};

}  // namespace velk
