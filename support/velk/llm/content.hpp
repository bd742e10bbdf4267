// The text of a message content, whatever its form.
//
// A conversation entry (a message map with "role" and "content") or a
// message object may carry its content as one text or as a list of content
// blocks (multimodal messages: text blocks beside images). Code that measures,
// shows or scans what was said reads the content through content_to_text, so
// that a block list counts by its text and never by its blocks.
#pragma once

#include <string>

#include "velk/json.hpp"

namespace velk::llm {

// The text of `content`:
//   - a text: itself;
//   - null: "";
//   - a list: the "text" of every {"type": "text"} block whose text is a
//     text, and every bare text element, in order, joined by "\n"; other
//     blocks (images, ...) add nothing;
//   - anything else: velk::TypeError.
std::string content_to_text(const Json& content);

// The text of the "content" of the conversation entry `entry`: "" when the
// member is missing, else content_to_text of it. velk::TypeError when the
// entry is not a map.
std::string entry_content_text(const Json& entry);

}  // namespace velk::llm
