// [INPUT]
// - velk::Regex, velk::py text helpers.
// [OUTPUT]
// - ToolEdict: one directive about using a tool, found in a user's text.
// - extract_tool_edicts: the directives of one text, in order.
// - associate_tool: the tool a rule text concerns, or nothing.
// [POS]
// Host tool capture (reference implementation). The extractor turns every
// edict found in a user message into a critical procedural rule, without a
// model call. The rules are small and literal: an edict is "never" or
// "always" followed by a verb of use (use, run, call, execute, invoke) and
// its object, in English ("never use sudo", "don't run rm -rf", "always use
// pnpm") or Chinese ("不要使用sudo", "禁止运行 rm -rf", "总是用 pnpm").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk_agent_harness::toolkits::memory {

struct ToolEdict {
  // The directive as a rule: "Never use sudo", "Always use pnpm",
  // "不要使用sudo", "总是用pnpm".
  std::string rule_text;
  // The piece of the user's text the directive was read from, as written.
  std::string original_match;

  bool operator==(const ToolEdict&) const = default;
};

// The edicts in `text`, in the order they appear; an edict that repeats an
// earlier rule text is left out. The object of a directive ends at the end
// of its clause (punctuation, a line break, or "and", "but", "because",
// "unless", "since", "so") and is at most 60 characters long.
std::vector<ToolEdict> extract_tool_edicts(std::string_view text);

// The name of the tool that `rule_text` concerns: "bash" for shell commands
// and programs (sudo, rm, git, npm, pip, docker, curl, the terminal, ...),
// "web_search" for web search, "browser" for the browser; nothing
// otherwise. With `available_tools`, the answer is one of those names: a
// listed name that the rule mentions as a word, else the table's answer
// when it is listed, else nothing.
std::optional<std::string> associate_tool(std::string_view rule_text,
                                          const std::optional<std::vector<std::string>>& available_tools);

}  // namespace velk_agent_harness::toolkits::memory
