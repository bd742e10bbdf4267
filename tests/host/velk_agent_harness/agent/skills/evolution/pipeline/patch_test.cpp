#include "velk_agent_harness/agent/skills/evolution/pipeline/patch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "velk/errors.hpp"

namespace velk_agent_harness::agent::skills::evolution::pipeline {
namespace {

std::string numbered(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

// What a diff is made from must be what applying it gives back, whatever
// the change: edits at both ends, far apart, a missing final line feed.
TEST(SkillPatch, ADiffAppliesBackToTheProposedText) {
  const std::string base = numbered(1, 20);
  std::string far_apart = base;
  far_apart.replace(far_apart.find("line 2\n"), 7, "line two\n");
  far_apart.replace(far_apart.find("line 18\n"), 8, "line 18\nline 18b\n");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {base, far_apart},
      {base, "new first\n" + base},
      {base, numbered(2, 20)},
      {base, base + "tail without feed"},
      {"no feed", "no feed\n"},
      {"", "# Skill\n\nDo it.\n"},
      {"# Skill\n", ""},
      {"a\nb\nc\n", "c\nb\na\n"},
  };
  for (const auto& [from, to] : cases) {
    const std::string diff = unified_diff(from, to);
    ASSERT_EQ(detect_patch_type(diff), PatchType::UNIFIED_DIFF) << diff;
    const SkillPatchResult applied = apply_skill_patch(from, diff);
    EXPECT_TRUE(applied.success) << applied.error << "\n" << diff;
    EXPECT_EQ(applied.content, to) << diff;
  }
  EXPECT_EQ(unified_diff(base, base), "");
}

TEST(SkillPatch, DiffLooksLikeAUnifiedDiff) {
  const std::string diff = unified_diff(numbered(1, 10), [] {
    std::string s = numbered(1, 10);
    s.replace(s.find("line 5\n"), 7, "line five\n");
    return s;
  }());
  EXPECT_EQ(diff,
            "--- a/SKILL.md\n+++ b/SKILL.md\n@@ -2,7 +2,7 @@\n line 2\n line 3\n line 4\n-line 5\n+line five\n"
            " line 6\n line 7\n line 8\n");
  EXPECT_EQ(unified_diff("x", "y"), "--- a/SKILL.md\n+++ b/SKILL.md\n@@ -1 +1 @@\n-x\n\\ No newline at end of file\n+y\n"
                                    "\\ No newline at end of file\n");
}

// A diff that does not fit the current content changes nothing.
TEST(SkillPatch, ADiffAppliesOnlyWhenEveryHunkMatches) {
  const std::string base = numbered(1, 20);
  std::string edited = base;
  edited.replace(edited.find("line 3\n"), 7, "LINE 3\n");
  edited.replace(edited.find("line 17\n"), 8, "LINE 17\n");
  const std::string diff = unified_diff(base, edited);
  std::string drifted = base;
  drifted.replace(drifted.find("line 16\n"), 8, "changed meanwhile\n");
  const SkillPatchResult result = apply_skill_patch(drifted, diff);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.content, drifted);
  EXPECT_EQ(result.error, "hunk 2 does not match the content at line 16");

  const std::vector<std::pair<std::string, std::string>> broken = {
      {"--- a/x\n+++ b/x\n@@ -1,3 +1,3 @@\n line 1\n-line 2\n", "hunk 1 is shorter than its header says"},
      {"--- a/x\n+++ b/x\n@@ -40 +40 @@\n-line 40\n+x\n", "hunk 1 is out of order or out of range"},
      {"--- a/x\n+++ b/x\n@@ -5 +5 @@\n-line 5\n+x\n@@ -2 +2 @@\n-line 2\n+y\n", "hunk 2 is out of order or out of range"},
  };
  for (const auto& [patch, error] : broken) {
    const SkillPatchResult r = apply_skill_patch(base, patch);
    EXPECT_FALSE(r.success) << patch;
    EXPECT_EQ(r.error, error) << patch;
    EXPECT_EQ(r.content, base);
  }
}

TEST(SkillPatch, FullTextAndSeveralFiles) {
  EXPECT_EQ(detect_patch_type("# New skill\n--- not a diff\n"), PatchType::FULL);
  const SkillPatchResult full = apply_skill_patch("old", "# New\n");
  EXPECT_TRUE(full.success);
  EXPECT_EQ(full.content, "# New\n");
  EXPECT_EQ(apply_skill_patch("old", " \n").error, "empty patch");

  const std::string multi = "\n=== FILE: SKILL.md ===\n# Skill\n=== FILE: scripts/run.sh ===\necho hi\n";
  EXPECT_EQ(detect_patch_type(multi), PatchType::MULTI_FILE);
  const SkillPatchResult files = apply_skill_patch("old", multi);
  EXPECT_TRUE(files.success);
  EXPECT_EQ(files.content, "# Skill\n");
  EXPECT_EQ(files.files, (std::vector<std::pair<std::string, std::string>>{{"SKILL.md", "# Skill\n"},
                                                                            {"scripts/run.sh", "echo hi\n"}}));
  // Without SKILL.md the content stays; a repeated path keeps its last text.
  const SkillPatchResult other = apply_skill_patch("old", "=== FILE: a.md ===\n1\n=== FILE: a.md ===\n2\n");
  EXPECT_EQ(other.content, "old");
  EXPECT_EQ(other.files, (std::vector<std::pair<std::string, std::string>>{{"a.md", "2\n"}}));
}

// File paths come from model text and must stay below the skill's folder.
TEST(SkillPatch, SeveralFilesRejectPathsThatLeaveTheSkill) {
  for (const std::string bad : {"/etc/passwd", "../x", "a/../../x", "a//b", "./a", "", "a/", ".", "a/./b", "a/b/.."}) {
    const std::string patch = "=== FILE: " + bad + " ===\nx\n";
    EXPECT_THROW(parse_multi_file_full(patch), velk::ValueError) << bad;
    const SkillPatchResult r = apply_skill_patch("old", patch);
    EXPECT_FALSE(r.success) << bad;
    EXPECT_EQ(r.content, "old");
  }
  EXPECT_THROW(parse_multi_file_full("preamble\n=== FILE: a ===\nx\n"), velk::ValueError);
}

}  // namespace
}  // namespace velk_agent_harness::agent::skills::evolution::pipeline
