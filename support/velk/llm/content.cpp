/*
 * Flattens message content into one string; entry_content_text only looks up the member and hands
 * it to content_to_text, so both follow the same rules.
 */
#include "velk/llm/content.hpp"

#include <string_view>

#include "velk/errors.hpp"
#include "velk/record.hpp"

namespace velk::llm {

std::string content_to_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (content.is_null()) return "";
  if (!content.is_array()) {
    throw TypeError("message content must be a text or a list of blocks, got " +
                    std::string(json_kind_name(content)));
  }
  std::string out;
  // A flag rather than a test of out being empty, so an empty first part still gets its separator:
  // ["", "a"] gives "\na".
  bool first = true;
  auto add = [&](const std::string& part) {
    if (!first) out += '\n';
    first = false;
    out += part;
  };
  for (const Json& block : content) {
    if (block.is_string()) {
      add(block.get_ref<const std::string&>());
      continue;
    }
    // Inside a list, a stray number or null is skipped, while a number as the whole content
    // throws.
    if (!block.is_object()) continue;
    const auto type = block.find("type");
    // The kind is tested before get_ref, which throws on a non-string.
    if (type == block.end() || !type->is_string() || type->get_ref<const std::string&>() != "text") continue;
    const auto text = block.find("text");
    if (text != block.end() && text->is_string()) add(text->get_ref<const std::string&>());
  }
  return out;
}

std::string entry_content_text(const Json& entry) {
  if (!entry.is_object()) {
    throw TypeError("a conversation entry must be a map, got " + std::string(json_kind_name(entry)));
  }
  const auto content = entry.find("content");
  return content == entry.end() ? std::string() : content_to_text(*content);
}

}  // namespace velk::llm
