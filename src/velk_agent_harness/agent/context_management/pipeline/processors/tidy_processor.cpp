#include "velk_agent_harness/agent/context_management/pipeline/processors/tidy_processor.hpp"

#include <cstdint>
#include <optional>

#include "velk/errors.hpp"
#include "velk/py.hpp"
#include "velk_agent_harness/utils/logger_utils.hpp"

namespace velk_agent_harness::agent::context_management::pipeline::processors {

namespace {

velk::Logger& logger() {
  static velk::Logger& l = utils::logger_utils::get_agent_logger(
      "velk_agent_harness.agent.context_management.pipeline.processors.tidy_processor");
  return l;
}

// U+200B, U+200C, U+200D (E2 80 8B..8D) or U+FEFF (EF BB BF) at byte i.
bool zero_width_at(std::string_view s, std::size_t i) noexcept {
  if (i + 2 >= s.size()) return false;
  const auto b0 = static_cast<unsigned char>(s[i]);
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  const auto b2 = static_cast<unsigned char>(s[i + 2]);
  return (b0 == 0xE2 && b1 == 0x80 && b2 >= 0x8B && b2 <= 0x8D) || (b0 == 0xEF && b1 == 0xBB && b2 == 0xBF);
}

bool needs_unifying(unsigned char b) noexcept { return b == '\r' || b == 0xE2 || b == 0xEF; }

// The last byte of a zero-width character.
bool ends_zero_width(unsigned char b) noexcept { return (b >= 0x8B && b <= 0x8D) || b == 0xBF; }

// Line endings and zero-width characters, written to `out`; false (and `out`
// untouched) when there is nothing to change. A CR pairs with an LF that
// follows it in the original text, so "\r\u200b\n" gives two LFs, as
// replacing the pairs before deleting the zero-width characters does.
//
// A zero-width character is deleted wherever one stands in what is kept so
// far, so bytes that are not UTF-8 on both sides of a deleted one cannot join
// into a new one ("\xe2\x80" U+200B "\x8b" leaves nothing): the result holds
// none, and tidying it again changes nothing.
bool unify_line_endings_and_drop_zero_width(std::string_view s, std::string& out) {
  std::size_t i = 0;
  while (i < s.size() && !(needs_unifying(static_cast<unsigned char>(s[i])) && (s[i] == '\r' || zero_width_at(s, i))))
    ++i;
  if (i == s.size()) return false;
  out.reserve(s.size());
  std::size_t copied = 0;
  for (; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == '\r') {
      out.append(s, copied, i - copied);
      const bool pair = i + 1 < s.size() && s[i + 1] == '\n';
      if (!pair) out.push_back('\n');
      copied = i + 1;
    } else if (ends_zero_width(b)) {
      out.append(s, copied, i + 1 - copied);
      copied = i + 1;
      if (out.size() >= 3 && zero_width_at(out, out.size() - 3)) out.resize(out.size() - 3);
    }
  }
  out.append(s, copied, std::string_view::npos);
  return true;
}

bool ascii_space(unsigned char c) noexcept { return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20); }

// Whitespace code point at byte i? Sets `next` past it either way.
bool space_at(std::string_view s, std::size_t i, std::size_t& next) noexcept {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    next = i + 1;
    return ascii_space(b);
  }
  next = i;
  return velk::py::is_space(velk::py::decode_next(s, next));
}

// Every maximal whitespace run with three or more LFs: first LF .. last LF
// becomes "\n\n". Written to `out`; false (and `out` untouched) when no run
// has three LFs.
bool collapse_blank_lines(std::string_view s, std::string& out) {
  bool changed = false;
  std::size_t copied = 0;
  std::size_t next = 0;
  for (std::size_t i = 0; i < s.size();) {
    // Printable ASCII is never whitespace: the common case.
    const auto b = static_cast<unsigned char>(s[i]);
    if (b > 0x20 && b < 0x80) {
      ++i;
      continue;
    }
    if (!space_at(s, i, next)) {
      i = next;
      continue;
    }
    std::size_t first_lf = 0;
    std::size_t last_lf = 0;
    int lf_count = 0;
    std::size_t j = i;
    while (j < s.size() && space_at(s, j, next)) {
      if (s[j] == '\n') {
        if (lf_count++ == 0) first_lf = j;
        last_lf = j;
      }
      j = next;
    }
    if (lf_count >= 3) {
      if (!changed) out.reserve(s.size());
      changed = true;
      out.append(s, copied, first_lf - copied);
      out.append("\n\n");
      copied = last_lf + 1;
    }
    i = j;
  }
  if (changed) out.append(s, copied, std::string_view::npos);
  return changed;
}

// The tidied text, or nullopt when it equals `content`. Every step that
// changes something shortens the text or replaces a CR, so "a step changed
// something" and "the result differs" are the same.
std::optional<std::string> tidied_if_changed(std::string_view content) {
  if (content.empty()) return std::nullopt;
  std::string unified;
  const bool unify_changed = unify_line_endings_and_drop_zero_width(content, unified);
  const std::string_view stage1 = unify_changed ? std::string_view(unified) : content;
  std::string collapsed;
  const bool collapse_changed = collapse_blank_lines(stage1, collapsed);
  const std::string_view stage2 = collapse_changed ? std::string_view(collapsed) : stage1;
  const std::string_view trimmed = velk::py::strip_view(stage2);
  if (!unify_changed && !collapse_changed && trimmed.size() == stage2.size()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::string normalize_content(std::string_view content) {
  auto tidied = tidied_if_changed(content);
  return tidied ? std::move(*tidied) : std::string(content);
}

velk::Awaitable<bool> TidyProcessor::should_process(ContextPtr /*context*/) { co_return true; }

velk::Awaitable<ContextPtr> TidyProcessor::process(ContextPtr context) {
  if (!context) throw velk::ValueError("the tidy processor needs a context");
  std::int64_t changed_messages = 0;
  const auto& messages = *context->messages;
  for (std::size_t index = 0; index < messages.size(); ++index) {
    const auto& message = messages[index];
    if (!message) throw velk::TypeError("message " + std::to_string(index) + " of the context is None");
    velk::Json& content = message->content;
    if (content.is_string()) {
      if (auto tidied = tidied_if_changed(content.get_ref<const std::string&>())) {
        content = std::move(*tidied);
        ++changed_messages;
      }
    } else if (content.is_array()) {
      bool changed = false;
      for (velk::Json& block : content) {
        if (!block.is_object()) continue;
        auto type = block.find("type");
        if (type == block.end() || *type != "text") continue;
        auto text = block.find("text");
        // A "text" entry that is not text is left alone.
        if (text == block.end() || !text->is_string()) continue;
        if (auto tidied = tidied_if_changed(text->get_ref<const std::string&>())) {
          *text = std::move(*tidied);
          changed = true;
        }
      }
      if (changed) ++changed_messages;
    }
  }
  if (changed_messages > 0) logger().debugf(" [Normalize] 规范化了 %d 条消息的格式", changed_messages);
  co_return context;
}

}  // namespace velk_agent_harness::agent::context_management::pipeline::processors
