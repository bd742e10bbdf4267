// [INPUT]
// - velk::llm::entry_content_text: the text of an entry's content.
// - velk::py: upper() of the role.
// [OUTPUT]
// - transcript: conversation entries as the "[ROLE]: content" lines a model
//   is shown.
// [POS]
// The one rendering of a conversation for the memory toolkit's prompts: the
// extractor's pass and goal learnings, and the cognitive deriver.
#pragma once

#include <string>
#include <vector>

#include "velk/json.hpp"

namespace velk_agent_harness::toolkits::memory {

// "[ROLE]: content" per entry, in order, joined by line feeds (no line feed
// after the last; "" for no entries). The role is upper-cased; a missing
// role reads "user". An entry that is not a map, or whose role or content is
// of the wrong kind, is a velk::TypeError.
std::string transcript(const std::vector<const velk::Json*>& entries);

}  // namespace velk_agent_harness::toolkits::memory
