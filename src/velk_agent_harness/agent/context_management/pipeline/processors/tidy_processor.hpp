// [INPUT]
// - BaseMessage (velk::llm messages).
// [OUTPUT]
// - TidyProcessor.
// [POS]
// Provides that class.
//
// The tidy processor ("normalize") makes the text of every message of a model
// call byte-stable before it is sent, so that a conversation sent again turn
// after turn renders identically and keeps matching the provider's prompt
// cache: one line-ending convention, no zero-width characters, never more than
// one blank line in a row, no leading or trailing whitespace. It runs before
// the explicit cache processor, so that cache markers fall on tidied text.
#pragma once

#include <string>
#include <string_view>

#include "velk/async.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/base.hpp"

namespace velk_agent_harness::agent::context_management::pipeline::processors {

// The tidied form of `content`, in these steps:
// 1. every CR LF becomes LF, then every remaining CR becomes LF;
// 2. U+200B, U+200C, U+200D and U+FEFF are deleted (U+2060, U+00AD stay);
// 3. in every maximal run of whitespace holding three or more LFs, the stretch
//    from its first LF to its last becomes exactly "\n\n" (only LF counts as
//    a line break; whatever stands before the first and after the last stays);
// 4. whitespace is trimmed at both ends.
// Whitespace is Python's set of 29 code points (velk::py::is_space). Empty
// text comes back empty; tidying tidied text changes nothing. Bytes that are
// not valid UTF-8 are kept as they are, unless deleting a zero-width
// character between them makes them one: that one is deleted too, so the
// result never holds a zero-width character.
std::string normalize_content(std::string_view content);

class TidyProcessor : public BaseProcessor {
 public:
  // Always "normalize".
  std::string_view name() const noexcept override { return "normalize"; }

  // Always true.
  velk::Awaitable<bool> should_process(ContextPtr context) override;

  // Tidies, in place on the context's message objects, every text content and
  // the "text" entry of every block {"type": "text", "text": ...} of a list
  // content (a non-text "text" value is left alone). Every holder of those
  // messages sees the change; the list itself is kept. Logs at debug level how
  // many messages changed, when any did. Never suspends; an error stops the
  // pass with the messages before it already tidied.
  velk::Awaitable<ContextPtr> process(ContextPtr context) override;
};

}  // namespace velk_agent_harness::agent::context_management::pipeline::processors
