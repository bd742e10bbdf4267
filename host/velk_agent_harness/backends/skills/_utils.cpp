/*
 * Walks a skill document line by line as views into the caller's text, copying out only the keys
 * and values it keeps. One position moves forward through next_line, so each line is read once and
 * the body after the closing fence is left alone. Once a header has opened, no record is returned
 * until it closes.
 */
#include "velk_agent_harness/backends/skills/_utils.hpp"

#include <optional>
#include <string>

#include "velk/errors.hpp"
#include "velk/py.hpp"

namespace velk_agent_harness::backends::skills::_utils {

namespace {

// Takes the next line of `content` from `pos` (without its LF), or nothing at the end.
std::optional<std::string_view> next_line(std::string_view content, std::size_t& pos) {
  if (pos >= content.size()) return std::nullopt;
  const std::size_t end = content.find('\n', pos);
  const std::size_t stop = end == std::string_view::npos ? content.size() : end;
  std::string_view line = content.substr(pos, stop - pos);
  // For "a\nb" pos goes 0, 2, 3, and the call at 3 gives nothing; a final LF adds no empty line.
  pos = end == std::string_view::npos ? content.size() : end + 1;
  return line;
}

bool is_fence(std::string_view line) { return velk::py::rstrip_view(line) == "---"; }

std::string unquote(std::string value) {
  // The size test keeps a lone quote, which is its own front and back, from counting as a pair.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

SkillFrontmatter parse_skill_frontmatter(std::string_view content, std::string_view skill_id) {
  SkillFrontmatter result;
  std::size_t pos = 0;
  const std::optional<std::string_view> first = next_line(content, pos);
  if (!first || !is_fence(*first)) return result;

  bool closed = false;
  while (const std::optional<std::string_view> line = next_line(content, pos)) {
    if (is_fence(*line)) {
      closed = true;
      break;
    }
    // Only the first colon splits: "time: 10:30" gives "time" and "10:30".
    const std::size_t colon = line->find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = velk::py::strip(line->substr(0, colon));
    if (key.empty()) continue;
    result.fields[key] = unquote(velk::py::strip(line->substr(colon + 1)));
  }
  if (!closed) {
    throw velk::ValueError("Unclosed frontmatter block in skill '" + std::string(skill_id) + "'");
  }

  if (result.fields.contains("evolution_locked")) {
    const std::string value = velk::py::lower(result.fields["evolution_locked"].get<std::string>());
    result.evolution_locked = value == "true" || value == "yes" || value == "on" || value == "1";
  }
  return result;
}

}  // namespace velk_agent_harness::backends::skills::_utils
