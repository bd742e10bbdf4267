/*
 * Renders conversation entries into one labelled text for a prompt. A bad entry throws out of the
 * loop, so the caller gets no partial text.
 */
#include "velk_agent_harness/toolkits/memory/_transcript.hpp"

#include "velk/errors.hpp"
#include "velk/llm/content.hpp"
#include "velk/py.hpp"
#include "velk/record.hpp"

namespace velk_agent_harness::toolkits::memory {

std::string transcript(const std::vector<const velk::Json*>& entries) {
  std::string out;
  bool first = true;
  for (const velk::Json* entry : entries) {
    const std::string content = velk::llm::entry_content_text(*entry);
    std::string role = "user";
    // A role that is present but null is not a missing one: it fails the string test and throws.
    if (const auto it = entry->find("role"); it != entry->end()) {
      if (!it->is_string()) {
        throw velk::TypeError("a conversation entry's role must be a text, got " +
                              std::string(velk::json_kind_name(*it)));
      }
      role = it->get<std::string>();
    }
    if (!first) out += '\n';
    first = false;
    out += '[';
    // Role "assistant" with content "Hi" gives "[ASSISTANT]: Hi".
    out += velk::py::upper(role);
    out += "]: ";
    out += content;
  }
  return out;
}

}  // namespace velk_agent_harness::toolkits::memory
