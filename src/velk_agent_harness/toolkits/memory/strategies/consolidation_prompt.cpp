// The consolidation model's prompts: the fixed system prompt, the short ids
// under which the cycle's memories are shown, and the user prompt that lists
// them.
#include <algorithm>
#include <cstdio>

#include "velk/py.hpp"
#include "velk_agent_harness/toolkits/memory/strategies/consolidation.hpp"

namespace velk_agent_harness::toolkits::memory::strategies {

using velk::time::DateTime;
using detail::date_text;
using detail::id_of;

namespace detail {

// The markers named here must match what _build_user_prompt writes: `[NEW]`, `type=procedural`,
// `corrects:` and `source_error`. The reply words update_content, `operations` and `insights` must
// match the table and schemas in consolidation_records.cpp. Change both sides together, or the
// model is told about labels it never sees or answers with names the reply reader does not know.
// The date "provided below" is the first line of the user prompt. A closing parenthesis directly
// followed by a double quote would end the raw literal, so the text must not contain that pair.
const std::string_view SYSTEM_PROMPT =
    R"(You are a memory consolidation agent. Analyze the user's memories (semantic facts, episodic events, and procedural rules) and identify:

1. **Contradictions**: Memories that conflict (e.g., "prefers Python" vs "prefers Rust")
2. **Redundancies**: Multiple memories expressing the same fact → merge into one
3. **Date conversion**: Relative dates ("yesterday", "last week") → absolute dates (YYYY-MM-DD)
4. **Enrichment**: Fragmented memories that can be combined into a richer single memory
5. **Stale corrections**: When multiple corrections exist on the same topic (indicated by `corrects:` or similar `source_error`), keep the newest correction and demote older ones via update_content (set importance to 0.05)

## Rubric (Class-First 评分标准)
Before proposing any consolidation operation, strictly evaluate it against these dimensions:
1. **准确性 (Accuracy)**: Does the merged/updated memory accurately reflect the underlying truth without hallucination?
2. **防碎片化 (Anti-fragmentation)**: Does this operation combine fragmented pieces into a cohesive, complete whole?
3. **冗余度 (Redundancy)**: Does this operation successfully eliminate duplicate or overlapping information?

## Rules
- Only output actions when there is clear evidence. Do NOT fabricate connections.
- Preserve all unique information when merging. Never discard details.
- Use absolute dates based on today's date provided below.
- Keep the original language (Chinese stays Chinese, English stays English).
- For procedural rules (type=procedural), use ONLY update_content (NOT merge or correct, since rules have structured trigger/action fields).
- Memories tagged [NEW] are recently added. Pay special attention to contradictions between [NEW] and existing memories.

## Output
Output a structured JSON object containing `operations` and `insights`.
)";

}  // namespace detail

namespace {

// Pads with a zero to at least two places, so 7 gives "07". The width is a minimum and a longer
// number comes out whole; 16 bytes hold any 32-bit int with its sign and terminator.
std::string two_digits(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}
std::string four_digits(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d", v);
  return buf;
}

// The first 8 characters of an id: its short form when no map names it.
std::string prefix8(std::string_view id) { return velk::py::slice(id, 0, 8); }

}  // namespace

// The lambda spells out its return type because a plain `auto` would copy the id and leave the
// caller a reference to a dead temporary. The result lives only as long as `m`.
const std::string& detail::id_of(const AnyMemory& m) {
  return std::visit([](const auto& x) -> const std::string& { return x.id; }, m);
}

// Gives the YYYY-MM-DD form the system prompt asks for, taken from the fields as `t` holds them,
// with no zone conversion here.
std::string detail::date_text(const DateTime& t) {
  return four_digits(t.year()) + "-" + two_digits(t.month()) + "-" + two_digits(t.day());
}

// ---------------------------------------------------------------------------
// Short ids and the user prompt

void IdMap::set(std::string short_id, std::string full_id) {
  // `index_` maps a short id to its position in `entries_`, which keeps insertion order. A short
  // id set again gets its full id replaced in place, so positions held in the index stay right.
  if (auto it = index_.find(short_id); it != index_.end()) {
    entries_[it->second].second = std::move(full_id);
    return;
  }
  // The size before the append is the new entry's position. The index has to copy `short_id`
  // first, since the next line moves it away.
  index_.emplace(short_id, entries_.size());
  entries_.emplace_back(std::move(short_id), std::move(full_id));
}

// The pointer leads into `entries_`, so use it before the next set, which may overwrite that
// string. An unknown short id gives nullptr.
const std::string* IdMap::find(std::string_view short_id) const {
  auto it = index_.find(std::string(short_id));
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

// The index knows short ids only, so a full id is looked for by walking the entries.
bool IdMap::has_full_id(std::string_view full_id) const {
  return std::any_of(entries_.begin(), entries_.end(), [full_id](const auto& e) { return e.second == full_id; });
}

// Short ids start at 8 characters and grow by 4 while the candidate is taken. With "abcdefgh1111"
// and then "abcdefgh2222", the first gets "abcdefgh" and the second, finding that taken, gets all
// 12 characters.
IdMap _build_id_map(const std::vector<AnyMemory>& memories) {
  IdMap map;
  for (const AnyMemory& m : memories) {
    const std::string& id = id_of(m);
    const auto id_length = static_cast<std::int64_t>(velk::py::len(id));
    std::int64_t length = 8;
    std::string candidate = velk::py::slice(id, 0, length);
    // The length test ends the loop once the whole id is in use, as for a repeated id. A slice
    // past the end stops at the end, so a 10-character id that clashes at 8 is tried whole at 12.
    while (map.contains(candidate) && length < id_length) {
      length += 4;
      candidate = velk::py::slice(id, 0, length);
    }
    map.set(std::move(candidate), id);
  }
  return map;
}

std::string _build_user_prompt(const std::vector<AnyMemory>& memories, std::string_view today, const IdMap& id_map,
                               const std::unordered_set<std::string>& new_ids) {
  // Each memory is shown under the short id of the last entry leading to it.
  std::unordered_map<std::string, std::string> short_of_full;
  for (const auto& [short_id, full_id] : id_map.entries()) short_of_full[full_id] = short_id;
  // An id outside the map, such as a `correction_of` pointing at a memory not in this list, still
  // gets a readable 8-character prefix.
  const auto short_of = [&short_of_full](const std::string& id) {
    auto it = short_of_full.find(id);
    return it != short_of_full.end() ? it->second : prefix8(id);
  };

  std::vector<std::string> lines;
  // Room for a header, a text line and a blank per memory, plus four opening lines and the closing
  // one. Memories with more lines just make the vector grow.
  lines.reserve(memories.size() * 3 + 5);
  lines.push_back("Today's date: " + std::string(today));
  lines.emplace_back();
  lines.emplace_back("## Memories to analyze");
  lines.emplace_back();
  for (const AnyMemory& memory : memories) {
    std::visit(
        [&](const auto& m) {
          std::vector<std::string> meta;
          meta.push_back("type=" + std::string(to_string(m.memory_type)));
          // The `requires` tests let one lambda serve every record type: a field the type lacks is
          // left out at compile time. An importance of 0.82 shows as "importance=0.8".
          if constexpr (requires { m.importance; }) meta.push_back("importance=" + velk::py::fixed(m.importance, 1));
          if constexpr (requires { m.confidence; }) meta.push_back("confidence=" + velk::py::fixed(m.confidence, 1));
          const DateTime& t = m.created_at;
          meta.push_back("created=" + date_text(t) + " " + two_digits(t.hour()) + ":" + two_digits(t.minute()));
          if constexpr (requires { m.correction_of; }) {
            // Goes through the same `short_of` as the headers, so the model can match the
            // reference to the memory it corrects when that one is listed.
            if (m.correction_of && !m.correction_of->empty()) meta.push_back("corrects:" + short_of(*m.correction_of));
          }
          const bool is_new = new_ids.count(m.id) > 0;
          // Appended piece by piece: `"[" + ...` trips a false -Wrestrict in GCC 12 at -O3.
          std::string header = "[";
          header += short_of(m.id);
          header += ']';
          if (is_new) header += " [NEW]";
          header += " (";
          header += velk::py::join(", ", meta);
          header += ')';
          lines.push_back(std::move(header));

          if constexpr (requires {
                          m.trigger;
                          m.action;
                        }) {
            // Rules have no single content line; trigger and action are shown apart.
            lines.push_back("  trigger: " + m.trigger);
            lines.push_back("  action: " + m.action);
          } else {
            lines.push_back("  " + m.content);
          }
          if constexpr (requires { m.source_error; }) {
            if (m.source_error && !m.source_error->empty()) lines.push_back("  source_error: " + *m.source_error);
          }
          lines.emplace_back();
        },
        memory);
  }
  lines.emplace_back("Analyze these memories and output a JSON object with operations and insights.");
  return velk::py::join("\n", lines);
}
}  // namespace velk_agent_harness::toolkits::memory::strategies
