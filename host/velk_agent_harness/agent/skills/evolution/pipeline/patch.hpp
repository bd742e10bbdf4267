// [INPUT]
// - velk errors.
// [OUTPUT]
// - PatchType: what a patch text is (full text, unified diff, several files).
// - SkillPatchResult: the outcome of applying a patch to a skill.
// - detect_patch_type, apply_skill_patch, parse_multi_file_full.
// - unified_diff: the unified line diff that apply_skill_patch reads.
// [POS]
// Host skill patching (reference stand-in). A model may answer an evolution
// with the whole new text, with a unified diff against the current content,
// or with several files. A diff is applied only when every hunk matches the
// current content exactly at the lines it names; otherwise nothing changes
// and the result says which hunk failed and why.
//
// The several-files form is a sequence of blocks, each opened by a marker
// line of its own:
//
//   === FILE: SKILL.md ===
//   <the whole text of SKILL.md>
//   === FILE: scripts/run.sh ===
//   <the whole text of scripts/run.sh>
//
// A file's text is everything between its marker line and the next marker
// (or the end). File paths come from model text: only relative paths without
// "." or ".." components are accepted, so a caller writing the files below a
// skill folder stays inside it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk_agent_harness::agent::skills::evolution::pipeline {

enum class PatchType {
  FULL,        // the whole new content
  UNIFIED_DIFF,  // a unified diff against the current content
  MULTI_FILE,  // several files in the marker form
};

struct SkillPatchResult {
  bool success = false;
  PatchType patch_type = PatchType::FULL;
  std::string content{};  // the new content; the original one on failure
  // MULTI_FILE: the files, in patch order.
  std::vector<std::pair<std::string, std::string>> files{};
  std::string error{};  // why it failed; empty on success

  bool operator==(const SkillPatchResult&) const = default;
};

// MULTI_FILE when a line is a file marker; UNIFIED_DIFF when a "--- " line is
// followed by a "+++ " line and then a "@@ -" hunk header; FULL otherwise.
PatchType detect_patch_type(std::string_view patch);

// Applies `patch` (of the detected type) to `original`:
// - FULL: the patch is the new content; a blank patch fails ("empty patch").
// - UNIFIED_DIFF: every hunk must match the original at its stated lines;
//   hunks in order, not overlapping.
// - MULTI_FILE: the files are parsed; the content becomes that of the file
//   named "SKILL.md" when there is one, else stays the original.
// Never throws for bad patch content: the result carries the reason.
SkillPatchResult apply_skill_patch(std::string_view original, std::string_view patch);

// The files of a patch in the marker form, in order; a repeated path keeps its
// last text. Throws velk::ValueError for non-blank text before the first
// marker, an empty path, an absolute path or a "." / ".." component.
std::vector<std::pair<std::string, std::string>> parse_multi_file_full(std::string_view patch);

// The unified diff turning `original` into `proposed`, with three lines of
// context and "--- a/<name>" / "+++ b/<name>" headers; "" when they are equal.
// A last line without a line feed is marked "\ No newline at end of file".
std::string unified_diff(std::string_view original, std::string_view proposed, std::string_view name = "SKILL.md");

}  // namespace velk_agent_harness::agent::skills::evolution::pipeline
