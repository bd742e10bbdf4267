/*
 * Pulls tool directives out of user text with a fixed set of regexes, and separately maps a rule
 * text to a tool name. Each match has its object trimmed and is rewritten as a uniform rule from
 * its polarity, verb and object; the results are then put in text order and repeated rules
 * dropped. Trimming hands back views into the caller's text, because the quoted original is cut
 * out by pointer distance. Association tries listed tool names first, then a keyword table.
 */
#include "velk_agent_harness/toolkits/memory/tool_capture.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <unordered_set>
#include <utility>

#include "velk/py.hpp"
#include "velk/regex.hpp"

namespace velk_agent_harness::toolkits::memory {

namespace {

// Counted in characters, not bytes: a Chinese character takes three bytes in UTF-8.
constexpr std::size_t kMaxObjectChars = 60;

struct EdictPattern {
  velk::Regex regex;
  bool chinese;
  bool negative;
};

// Each regex must define the groups `verb` and `obj`, which extraction reads by name.
const std::vector<EdictPattern>& patterns() {
  static const std::vector<EdictPattern> all = [] {
    const velk::RegexFlags flags{.ignore_case = true};
    std::vector<EdictPattern> p;
    p.push_back({velk::Regex(R"(\b(?:never|don['’]t|do\s+not|dont|stop|avoid|no\s+longer)\s+(?:ever\s+)?(?:again\s+)?)"
                             R"((?<verb>use|using|run|running|call|calling|execute|executing|invoke|invoking)\s+)"
                             R"((?<obj>[^\n.,;:!?]+))",
                             flags),
                 false, true});
    p.push_back({velk::Regex(R"(\balways\s+(?<verb>use|run|call|execute|invoke)\s+(?<obj>[^\n.,;:!?]+))", flags), false,
                 false});
    // No \b or blank is required around the verb, since Chinese writes words together.
    p.push_back({velk::Regex(R"((?:永远不要|千万不要|不要|别再|别|禁止|不准|不许)(?<verb>使用|用|运行|执行|调用)\s*)"
                             R"((?<obj>[^\n，。；：！？,.;:!?]+))"),
                 true, true});
    p.push_back({velk::Regex(R"((?:总是|一律|始终|务必)(?<verb>使用|用|运行|执行|调用)\s*(?<obj>[^\n，。；：！？,.;:!?]+))"), true,
                 false});
    return p;
  }();
  return all;
}

std::string base_verb(const std::string& verb) {
  const std::string v = velk::py::ascii_lower(verb);
  if (v == "using") return "use";
  if (v == "running") return "run";
  if (v == "calling") return "call";
  if (v == "executing") return "execute";
  if (v == "invoking") return "invoke";
  return v;
}

// What a directive's object holds, as byte spans of `object`: `written`,
// the part up to the first conjunction without a trailing "please" /
// "again" / "anymore" and at most kMaxObjectChars characters (cut at a blank
// when there is one); `target`, the same without enclosing quotes. Both
// empty when nothing is left.
struct ObjectSpans {
  std::string_view written;
  std::string_view target;
};

// The filler pattern is anchored at the end, so the conjunction must be cut first: `sudo again
// please because it broke` becomes `sudo again please`, then `sudo`.
ObjectSpans object_spans(std::string_view object) {
  static const velk::Regex conjunction(R"(\s+(?:and|but|because|unless|since|so)\b)", {.ignore_case = true});
  static const velk::Regex filler(R"((?:\s+(?:please|again|anymore|any\s+more|ever))+\s*$)", {.ignore_case = true});
  std::string_view kept = object;
  if (auto m = conjunction.search(kept)) kept = kept.substr(0, m->start());
  if (auto m = filler.search(kept)) kept = kept.substr(0, m->start());
  if (velk::py::len(kept) > kMaxObjectChars) {
    // Turns the character limit into a byte offset, so the cut can't split a UTF-8 character.
    kept = kept.substr(0, velk::py::byte_offset(kept, kMaxObjectChars));
    const std::size_t blank = kept.find_last_of(' ');
    if (blank != std::string_view::npos && blank > 0) kept = kept.substr(0, blank);
  }
  const std::string_view written = velk::py::strip_view(kept);
  const std::string_view target = velk::py::strip_view(written, "\"'`“”‘’");
  // An object made only of quotes or blanks ends up here.
  if (target.empty()) return {};
  return {written, target};
}

struct Found {
  std::size_t start;
  ToolEdict edict;
};

struct ToolKeyword {
  velk::Regex pattern;
  std::string_view tool;
};

// Row order matters: the first row that matches decides the tool.
const std::vector<ToolKeyword>& tool_table() {
  static const std::vector<ToolKeyword> table = [] {
    const velk::RegexFlags flags{.ignore_case = true};
    std::vector<ToolKeyword> t;
    t.push_back({velk::Regex(R"(\b(?:sudo|rm|chmod|chown|git|npm|pnpm|yarn|npx|pip3?|apt(?:-get)?|brew|docker|kubectl)"
                             R"(|curl|wget|make|bash|zsh|shell|terminal|command[\s-]line)\b|终端|命令行)",
                             flags),
                 "bash"});
    t.push_back({velk::Regex(R"(\b(?:web\s+search|search\s+engine|google|bing|internet\s+search)\b|网络搜索|网页搜索|搜索引擎)", flags),
                 "web_search"});
    t.push_back({velk::Regex(R"(\b(?:browser|browsing|selenium|playwright)\b|浏览器)", flags), "browser"});
    return t;
  }();
  return table;
}

// Hyphen and underscore count as word bytes, so `git` is not found in `git-lfs`. An empty word is
// refused up front because find would report it at every position.
bool mentions_word(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  const std::string lowered = velk::py::lower(text);
  const std::string needle = velk::py::lower(word);
  const auto is_word_byte = [](unsigned char c) { return std::isalnum(c) != 0 || c == '_' || c == '-'; };
  for (std::size_t pos = lowered.find(needle); pos != std::string::npos; pos = lowered.find(needle, pos + 1)) {
    const std::size_t end = pos + needle.size();
    const bool left = pos == 0 || !is_word_byte(static_cast<unsigned char>(lowered[pos - 1]));
    const bool right = end == lowered.size() || !is_word_byte(static_cast<unsigned char>(lowered[end]));
    if (left && right) return true;
  }
  return false;
}

}  // namespace

std::vector<ToolEdict> extract_tool_edicts(std::string_view text) {
  std::vector<Found> found;
  // Each pattern scans the whole text on its own, so `never use sudo and always use pnpm` yields
  // both rules although the first object match runs over the second directive.
  for (const EdictPattern& pattern : patterns()) {
    for (const velk::Match& m : pattern.regex.finditer(text)) {
      const std::size_t obj_start = m.start("obj");
      const ObjectSpans spans = object_spans(text.substr(obj_start, m.end("obj") - obj_start));
      if (spans.target.empty()) continue;
      const std::string target(spans.target);
      const std::string verb = m.group("verb");
      std::string rule;
      if (pattern.chinese) {
        rule = (pattern.negative ? "不要" : "总是") + verb + target;
      } else {
        // The base form makes `stop using sudo` and `never use sudo` the same rule text, which the
        // duplicate check below relies on.
        rule = (pattern.negative ? "Never " : "Always ") + base_verb(verb) + " " + target;
      }
      // Measured from `written`, not `target`, so a closing quote stays in the original match
      // while the rule text has none.
      const std::size_t end = static_cast<std::size_t>(spans.written.data() + spans.written.size() - text.data());
      found.push_back({m.start(), ToolEdict{std::move(rule), std::string(text.substr(m.start(), end - m.start()))}});
    }
  }
  // Matches arrive grouped by pattern; sorting before the duplicate check makes the earliest
  // wording in the text the one that is kept.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.start < b.start; });
  std::vector<ToolEdict> out;
  std::unordered_set<std::string> seen;
  for (Found& f : found) {
    if (seen.insert(f.edict.rule_text).second) out.push_back(std::move(f.edict));
  }
  return out;
}

// An absent list lets the table answer freely; a present but empty list gives nothing for any
// rule.
std::optional<std::string> associate_tool(std::string_view rule_text,
                                          const std::optional<std::vector<std::string>>& available_tools) {
  if (available_tools) {
    for (const std::string& name : *available_tools) {
      if (mentions_word(rule_text, name)) return name;
    }
  }
  for (const ToolKeyword& entry : tool_table()) {
    if (!entry.pattern.search(rule_text)) continue;
    if (!available_tools) return std::string(entry.tool);
    for (const std::string& name : *available_tools) {
      if (name == entry.tool) return name;
    }
    // Later rows are not tried: with only `web_search` listed, `Never use curl or google` matches
    // the bash row first and gives nothing.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace velk_agent_harness::toolkits::memory
