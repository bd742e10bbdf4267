/*
 * Turns a patch text into new skill content, and turns two texts into a diff. Applying starts by
 * classifying the patch; the kind found decides whether the text is taken whole, run through the
 * hunk parser and matcher, or split at file markers. Both directions work on lines that keep their
 * line feeds, so a missing final line feed counts as a difference and is carried by the diff's
 * no-newline marker. Hunks are parsed in full before the first is applied, and the output is built
 * in a separate string, so a failure can hand back the original.
 */
#include "velk_agent_harness/agent/skills/evolution/pipeline/patch.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <optional>

#include "velk/errors.hpp"
#include "velk/fs.hpp"

namespace velk_agent_harness::agent::skills::evolution::pipeline {

namespace {

constexpr std::size_t kContext = 3;
// Above this many cells the changed middle is diffed as one replaced block:
// still a correct diff, only not a minimal one.
constexpr std::size_t kMaxLcsCells = 4'000'000;
constexpr std::string_view kNoNewline = "\\ No newline at end of file";
constexpr std::string_view kMarkerOpen = "=== FILE: ";
constexpr std::string_view kMarkerClose = " ===";

// Lines with their line feeds; the last one may lack it.
std::vector<std::string_view> split_keep_ends(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    // The line feed belongs to the line it ends: "a\nb" gives "a\n" and "b", and an empty text
    // gives no lines.
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

std::string_view without_end(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

std::optional<std::string> marker_path(std::string_view line) {
  line = without_end(line);
  // A carriage return is dropped too, so markers in text with CRLF line ends are recognised.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.starts_with(kMarkerOpen) || !line.ends_with(kMarkerClose)) return std::nullopt;
  // In "=== FILE: ===" the opening and closing parts share one space: 13 characters where 14 are
  // needed. Without this test the length passed to substr below would wrap around, and "===" would
  // become the path.
  if (line.size() < kMarkerOpen.size() + kMarkerClose.size()) return std::nullopt;
  return std::string(line.substr(kMarkerOpen.size(), line.size() - kMarkerOpen.size() - kMarkerClose.size()));
}

void check_relative_path(const std::string& path) {
  if (path.empty()) throw velk::ValueError("empty file path in patch");
  if (path.front() == '/') throw velk::ValueError("absolute file path in patch: " + path);
  // path_segments drops empty and "." parts: the path is sound only when no
  // part was dropped (its kept parts and the slashes between them make up
  // the whole text) and none climbs out with "..".
  const std::vector<std::string_view> parts = velk::fs::path_segments(path);
  // Starts with the number of slashes between the parts. "a/b" gives 1 + 1 + 1 = 3, its full
  // length; "a//b" also gives 3 but is 4 long, so it is refused.
  std::size_t kept = parts.empty() ? 0 : parts.size() - 1;
  for (const std::string_view part : parts) {
    if (part == "..") throw velk::ValueError("bad file path in patch: " + path);
    kept += part.size();
  }
  if (kept != path.size()) throw velk::ValueError("bad file path in patch: " + path);
}

// ------------------------------------------------------------------ diff --

struct Edit {
  char op;  // ' ', '-' or '+'
  std::string_view line;
};

// Strips the common head and tail first, so the quadratic table covers just the changed middle,
// then walks that table to emit kept, removed and added lines in order. The views in the result
// point into the caller's texts, which must outlive it.
std::vector<Edit> edit_script(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  std::size_t suffix = 0;
  // The bounds leave out the prefix, so no line is matched twice. For a = {x} and b = {x, x} the
  // prefix takes the one x of a, the suffix stays 0, and the second x of b becomes an insertion.
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) {
    ++suffix;
  }
  const std::size_t n = a.size() - prefix - suffix;
  const std::size_t m = b.size() - prefix - suffix;

  std::vector<Edit> script;
  for (std::size_t i = 0; i < prefix; ++i) script.push_back({' ', a[i]});
  // The test is strict: a middle of 2000 by 2000 lines still gets the table, 2001 by 2000 does
  // not. It bounds both the time and the memory of the table.
  if (n * m > kMaxLcsCells) {
    for (std::size_t i = 0; i < n; ++i) script.push_back({'-', a[prefix + i]});
    for (std::size_t j = 0; j < m; ++j) script.push_back({'+', b[prefix + j]});
  } else {
    // lcs[i][j]: length of the longest common subsequence of a[i..] and b[j..].
    std::vector<std::size_t> lcs((n + 1) * (m + 1), 0);
    const auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return lcs[i * (m + 1) + j]; };
    // Filled from the end backwards, because a cell reads its neighbours at i + 1 and j + 1. The
    // extra last row and column stay 0 and stand for an exhausted side.
    for (std::size_t i = n; i-- > 0;) {
      for (std::size_t j = m; j-- > 0;) {
        at(i, j) = a[prefix + i] == b[prefix + j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
      }
    }
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < n || j < m) {
      // Taking an equal pair at once loses nothing, since the table gave this cell the diagonal
      // value plus one.
      if (i < n && j < m && a[prefix + i] == b[prefix + j]) {
        script.push_back({' ', a[prefix + i]});
        ++i;
        ++j;
      } else if (j == m || (i < n && at(i + 1, j) >= at(i, j + 1))) {
        // Removals come before insertions within a change.
        script.push_back({'-', a[prefix + i]});
        ++i;
      } else {
        script.push_back({'+', b[prefix + j]});
        ++j;
      }
    }
  }
  for (std::size_t i = a.size() - suffix; i < a.size(); ++i) script.push_back({' ', a[i]});
  return script;
}

// difflib's range form: "start" for one line, "start,count" otherwise, with
// the line before the range for an empty one.
std::string range(std::size_t pos, std::size_t count) {
  if (count == 1) return std::to_string(pos + 1);
  // An empty range has no first line, so pos stays unshifted: pos 4 with count 3 gives "5,3",
  // while pos 4 with count 0 gives "4,0". apply_diff undoes the same shift when it places a hunk.
  return std::to_string(count == 0 ? pos : pos + 1) + "," + std::to_string(count);
}

void append_line(std::string& out, char op, std::string_view line) {
  out += op;
  out += line;
  // Just the last line of a text can lack its line feed. One is added to keep the diff line-based,
  // and the marker tells the reader to take it off again.
  if (line.empty() || line.back() != '\n') {
    out += '\n';
    out += kNoNewline;
    out += '\n';
  }
}

// ----------------------------------------------------------------- apply --

struct Hunk {
  std::size_t old_start = 0;
  std::size_t old_count = 1;
  std::size_t new_start = 0;
  std::size_t new_count = 1;
  // The text is compared whole with the lines of the original, so whether it ends in a line feed
  // matters as much as its words.
  std::vector<std::pair<char, std::string>> lines;  // op, text with its line feed
};

bool parse_number(std::string_view text, std::size_t& out) {
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The number must fill the text: "3x", an empty text, a signed number and one too large for
  // size_t are refused.
  return ec == std::errc() && ptr == text.data() + text.size();
}

bool parse_range(std::string_view text, std::size_t& start, std::size_t& count) {
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) {
    // A range without a comma means one line, so "5" reads as start 5, count 1.
    count = 1;
    return parse_number(text, start);
  }
  return parse_number(text.substr(0, comma), start) && parse_number(text.substr(comma + 1), count);
}

// "@@ -a,b +c,d @@ ..." -> the hunk's ranges.
bool parse_header(std::string_view line, Hunk& hunk) {
  if (!line.starts_with("@@ -")) return false;
  // The search starts after the opening "@@ -". In "@@ -1,3 +1,4 @@ title" it finds the close at
  // 12, which leaves "1,3 +1,4" to split at the plus; the title is ignored.
  const std::size_t close = line.find(" @@", 4);
  if (close == std::string_view::npos) return false;
  const std::string_view ranges = line.substr(4, close - 4);
  const std::size_t plus = ranges.find(" +");
  if (plus == std::string_view::npos) return false;
  return parse_range(ranges.substr(0, plus), hunk.old_start, hunk.old_count) &&
         parse_range(ranges.substr(plus + 2), hunk.new_start, hunk.new_count);
}

SkillPatchResult failed(std::string_view original, PatchType type, std::string error) {
  return {.success = false, .patch_type = type, .content = std::string(original), .error = std::move(error)};
}

// Works in two passes: read the hunks and check their line counts, then replay them over the
// original with one forward-moving cursor. A mismatch in a late hunk drops the partly built
// output.
SkillPatchResult apply_diff(std::string_view original, std::string_view patch) {
  const std::vector<std::string_view> diff = split_keep_ends(patch);
  std::vector<Hunk> hunks;
  std::size_t k = 0;
  while (k < diff.size() && !without_end(diff[k]).starts_with("@@ -")) ++k;
  while (k < diff.size()) {
    const std::string_view header = without_end(diff[k]);
    if (header.starts_with("--- ") || header.starts_with("+++ ")) {  // another file's headers
      ++k;
      continue;
    }
    Hunk hunk;
    if (!parse_header(header, hunk)) {
      return failed(original, PatchType::UNIFIED_DIFF, "bad hunk header: " + std::string(header));
    }
    ++k;
    std::size_t old_seen = 0;
    std::size_t new_seen = 0;
    // The header's counts, not the look of the lines, decide where the body ends. A removed line
    // whose text is "-- x" appears as "--- x" and must still be read as a removal, not as a file
    // header.
    while (k < diff.size() && (old_seen < hunk.old_count || new_seen < hunk.new_count)) {
      const std::string_view line = without_end(diff[k]);
      const char op = line.empty() ? ' ' : line.front();  // a bare empty line is empty context
      if (op == '\\') {
        // The marker speaks of the line before it, so the line feed added when that line was
        // stored is taken back. This branch handles a marker in mid-hunk, as between a removed
        // last line and its replacement.
        if (!hunk.lines.empty() && hunk.lines.back().second.ends_with('\n')) hunk.lines.back().second.pop_back();
        ++k;
        continue;
      }
      if (op != ' ' && op != '-' && op != '+') break;
      // The line feed is put back even when the patch itself ends without one; only a no-newline
      // marker removes it.
      hunk.lines.emplace_back(op, std::string(line.empty() ? line : line.substr(1)) + "\n");
      // Context lines count on both sides, removals on the old side and additions on the new one.
      if (op != '+') ++old_seen;
      if (op != '-') ++new_seen;
      ++k;
    }
    // The loop above stops as soon as both counts are met, so a marker after the hunk's last line
    // is still unread at this point.
    if (k < diff.size() && without_end(diff[k]).starts_with('\\')) {
      if (!hunk.lines.empty() && hunk.lines.back().second.ends_with('\n')) hunk.lines.back().second.pop_back();
      ++k;
    }
    // Testing for inequality also catches a side that ran past its count while the other was still
    // short.
    if (old_seen != hunk.old_count || new_seen != hunk.new_count) {
      return failed(original, PatchType::UNIFIED_DIFF,
                    "hunk " + std::to_string(hunks.size() + 1) + " is shorter than its header says");
    }
    hunks.push_back(std::move(hunk));
    while (k < diff.size() && !without_end(diff[k]).starts_with("@@ -")) ++k;
  }
  if (hunks.empty()) return failed(original, PatchType::UNIFIED_DIFF, "no hunks in diff");

  const std::vector<std::string_view> lines = split_keep_ends(original);
  std::string out;
  std::size_t cursor = 0;
  for (std::size_t h = 0; h < hunks.size(); ++h) {
    const Hunk& hunk = hunks[h];
    const std::string label = "hunk " + std::to_string(h + 1);
    const std::size_t at = hunk.old_count == 0 ? hunk.old_start : (hunk.old_start == 0 ? 0 : hunk.old_start - 1);
    // A position before the cursor would reuse lines an earlier hunk has consumed. A position
    // equal to the number of lines is allowed, as an insertion at the end needs it.
    if ((hunk.old_count > 0 && hunk.old_start == 0) || at < cursor || at > lines.size()) {
      return failed(original, PatchType::UNIFIED_DIFF, label + " is out of order or out of range");
    }
    // Copies the untouched lines between the previous hunk and this one.
    for (; cursor < at; ++cursor) out += lines[cursor];
    for (const auto& [op, text] : hunk.lines) {
      if (op == '+') {
        out += text;
        continue;
      }
      if (cursor >= lines.size() || lines[cursor] != text) {
        return failed(original, PatchType::UNIFIED_DIFF,
                      label + " does not match the content at line " + std::to_string(cursor + 1));
      }
      if (op == ' ') out += text;
      // Context and removed lines both consume a line of the original; additions skipped this step
      // above.
      ++cursor;
    }
  }
  for (; cursor < lines.size(); ++cursor) out += lines[cursor];
  return {.success = true, .patch_type = PatchType::UNIFIED_DIFF, .content = std::move(out)};
}

}  // namespace

PatchType detect_patch_type(std::string_view patch) {
  const std::vector<std::string_view> lines = split_keep_ends(patch);
  // Markers are looked for first, so they win over diff headers. A marker quoted inside a hunk
  // body does not count, because its line begins with a space, plus or minus.
  for (std::string_view line : lines) {
    if (marker_path(line)) return PatchType::MULTI_FILE;
  }
  int stage = 0;  // 1: "--- " seen, 2: then "+++ "
  for (std::string_view line : lines) {
    line = without_end(line);
    if (stage == 0 && line.starts_with("--- ")) {
      stage = 1;
    } else if (stage == 1) {
      // The "+++ " line must come directly after the "--- " line, else the search starts over.
      // Once both are seen, other lines may stand before the hunk header. A bare "---" rule has no
      // trailing space and does not start the sequence.
      stage = line.starts_with("+++ ") ? 2 : 0;
    } else if (stage == 2 && line.starts_with("@@ -")) {
      return PatchType::UNIFIED_DIFF;
    }
  }
  return PatchType::FULL;
}

std::vector<std::pair<std::string, std::string>> parse_multi_file_full(std::string_view patch) {
  std::vector<std::pair<std::string, std::string>> files;
  std::string* current = nullptr;
  for (std::string_view line : split_keep_ends(patch)) {
    if (std::optional<std::string> path = marker_path(line)) {
      check_relative_path(*path);
      const auto same = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.first == *path; });
      // Erasing and appending moves a repeated path to its later place in the order. Both steps
      // can invalidate the current pointer, so it is set anew right after them.
      if (same != files.end()) files.erase(same);
      files.emplace_back(std::move(*path), std::string());
      current = &files.back().second;
      continue;
    }
    if (current == nullptr) {
      // Blank lines ahead of the first marker are tolerated and dropped.
      if (!is_blank(line)) throw velk::ValueError("text before the first file marker");
      continue;
    }
    *current += line;
  }
  return files;
}

SkillPatchResult apply_skill_patch(std::string_view original, std::string_view patch) {
  const PatchType type = detect_patch_type(patch);
  switch (type) {
    case PatchType::FULL:
      if (is_blank(patch)) return failed(original, type, "empty patch");
      return {.success = true, .patch_type = type, .content = std::string(patch)};
    case PatchType::UNIFIED_DIFF:
      return apply_diff(original, patch);
    case PatchType::MULTI_FILE:
      break;
  }
  std::vector<std::pair<std::string, std::string>> files;
  try {
    files = parse_multi_file_full(patch);
  } catch (const velk::ValueError& e) {
    // Turns the parser's exception into a failed result, which still carries the original content.
    return failed(original, type, e.what());
  }
  SkillPatchResult result{.success = true, .patch_type = type, .content = std::string(original)};
  for (const auto& [path, text] : files) {
    if (path == "SKILL.md") result.content = text;
  }
  // The files are moved out only after the loop above has read them.
  result.files = std::move(files);
  return result;
}

std::string unified_diff(std::string_view original, std::string_view proposed, std::string_view name) {
  const std::vector<std::string_view> a = split_keep_ends(original);
  const std::vector<std::string_view> b = split_keep_ends(proposed);
  const std::vector<Edit> script = edit_script(a, b);
  // Positions in a and b before each edit.
  std::vector<std::size_t> apos(script.size() + 1, 0);
  std::vector<std::size_t> bpos(script.size() + 1, 0);
  for (std::size_t k = 0; k < script.size(); ++k) {
    // A removal advances a alone and an addition b alone, so the difference of two entries is the
    // number of lines a hunk covers on that side.
    apos[k + 1] = apos[k] + (script[k].op != '+' ? 1 : 0);
    bpos[k + 1] = bpos[k] + (script[k].op != '-' ? 1 : 0);
  }
  std::string out;
  std::size_t k = 0;
  // Each round emits one hunk. With ten lines and the fifth replaced, the script has the change at
  // 4 and 5, start becomes 1 and end 9, and the header reads "@@ -2,7 +2,7 @@".
  while (k < script.size()) {
    std::size_t change = k;
    while (change < script.size() && script[change].op == ' ') ++change;
    if (change == script.size()) break;
    // Leading context stops at k, the end of the previous hunk, so hunks do not overlap; the
    // conditional keeps the subtraction from wrapping near the top.
    const std::size_t start = std::max(k, change >= kContext ? change - kContext : 0);
    std::size_t last = change;
    for (std::size_t j = change + 1; j < script.size(); ++j) {
      if (script[j].op != ' ') {
        last = j;
      } else if (j - last > 2 * kContext) {
        // Two changes share a hunk while at most six equal lines lie between them, since their
        // contexts of three would touch or overlap. The seventh equal line ends the search.
        break;
      }
    }
    const std::size_t end = std::min(last + kContext + 1, script.size());
    // The file headers are written with the first hunk, which is why equal texts give an empty
    // result.
    if (out.empty()) {
      out.append("--- a/").append(name).append("\n+++ b/").append(name).append("\n");
    }
    out.append("@@ -")
        .append(range(apos[start], apos[end] - apos[start]))
        .append(" +")
        .append(range(bpos[start], bpos[end] - bpos[start]))
        .append(" @@\n");
    for (std::size_t j = start; j < end; ++j) append_line(out, script[j].op, script[j].line);
    k = end;
  }
  return out;
}

}  // namespace velk_agent_harness::agent::skills::evolution::pipeline
