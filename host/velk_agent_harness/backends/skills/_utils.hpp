// [INPUT]
// - (none)
// [OUTPUT]
// - SkillFrontmatter: the header block of a skill document.
// - parse_skill_frontmatter: reads it.
// [POS]
// Host skill-document helpers (reference stand-in for the host's skills
// backend). A skill document (SKILL.md) may open with a header block that
// the host reads for settings; the evolution screener reads the user's
// protection flag from it.
//
//   ---
//   name: pdf-tools
//   evolution_locked: true
//   ---
//   # PDF tools ...
#pragma once

#include <string>
#include <string_view>

#include "velk/json.hpp"

namespace velk_agent_harness::backends::skills::_utils {

struct SkillFrontmatter {
  // The header's entries in document order, key to value text; empty when the
  // document has no header.
  velk::Json fields = velk::Json::object();
  // The user protected the skill from automatic evolution.
  bool evolution_locked = false;
};

// The header is the lines between a first line "---" and the next line
// "---" (trailing blanks and a CR ignored on both). Each line "key: value"
// gives an entry, key and value stripped and one pair of matching quotes
// around the value removed; other lines are skipped, and a repeated key keeps
// its last value. evolution_locked is true when that entry reads true, yes,
// on or 1, in any case. A document without a header gives an empty record; a
// header that never closes is a velk::ValueError naming `skill_id`.
SkillFrontmatter parse_skill_frontmatter(std::string_view content, std::string_view skill_id);

}  // namespace velk_agent_harness::backends::skills::_utils
