#include "velk_agent_harness/backends/skills/_utils.hpp"

#include <gtest/gtest.h>

#include <string>

#include "velk/errors.hpp"

namespace {

using velk_agent_harness::backends::skills::_utils::parse_skill_frontmatter;

TEST(ParseSkillFrontmatter, ReadsTheLockFromTheHeaderBlock) {
  struct Case {
    std::string content;
    bool locked;
  };
  const Case cases[] = {
      {"---\nname: pdf\nevolution_locked: true\n---\n# body", true},
      {"---\r\nevolution_locked: YES\r\n---\r\n", true},
      {"---\nevolution_locked: 'on'\n---\n", true},
      {"---  \nevolution_locked:1\n---", true},
      {"---\nevolution_locked: false\n---\n", false},
      {"---\nevolution_locked: no\n---\n", false},
      {"---\nevolution_locked: truthy\n---\n", false},
      {"---\nname: pdf\n---\nevolution_locked: true\n", false},  // below the block: body text
      {"# no header\nevolution_locked: true\n", false},
      {"", false},
      {"\n---\nevolution_locked: true\n---\n", false},  // the block must open on the first line
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_skill_frontmatter(c.content, "s1").evolution_locked, c.locked) << c.content;
  }
}

TEST(ParseSkillFrontmatter, KeepsEntriesAndRefusesAnUnclosedBlock) {
  const auto header = parse_skill_frontmatter("---\nname: \"pdf tools\"\nnot an entry\nurl: http://x:1\n---\n", "s1");
  EXPECT_EQ(header.fields.dump(), R"({"name":"pdf tools","url":"http://x:1"})");

  try {
    parse_skill_frontmatter("---\nevolution_locked: true\n# body without a closing line\n", "skill-42");
    FAIL() << "an unclosed block must raise";
  } catch (const velk::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("skill-42"), std::string::npos) << e.what();
  }
}

}  // namespace
