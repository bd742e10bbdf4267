/*
 * Keeps two sets of links in memory: skill-to-skill edges, stored in both directions, and
 * skill-to-tool links, stored per skill by source and inverted by tool. Adding or removing an edge
 * changes both directions together, and the batch ordering relies on that: it counts a skill's
 * prerequisites in one map and releases waiting skills through the other. Text scans and observed
 * calls fill separate per-skill sets but share one inverted index, which answers the lookups by
 * tool. Queries look up without inserting, so asking about an unknown id leaves no entry behind.
 */
#include "velk_agent_harness/agent/skills/evolution/execution/dependency.hpp"

#include <algorithm>
#include <deque>

#include "velk/json.hpp"
#include "velk/logging.hpp"
#include "velk/py.hpp"
#include "velk/regex.hpp"

namespace velk_agent_harness::agent::skills::evolution::execution {

namespace {

velk::Logger& logger() {
  static velk::Logger& l = velk::get_logger("velk_agent_harness.agent.skills.evolution.execution.dependency");
  return l;
}

// ['a', 'b'], as Python writes a list of texts.
std::string list_form(const std::vector<std::string>& ids) {
  velk::Json list = velk::Json::array();
  for (const std::string& id : ids) list.push_back(id);
  return velk::py::str(list);
}

// edges returns a reference, so its empty answer needs an object that outlives the call.
const std::vector<std::string> kNone;

// The result refers to the map's own list: don't hold it across a change to that list. The public
// getters copy it.
const std::vector<std::string>& edges(const std::unordered_map<std::string, std::vector<std::string>>& map,
                                      const std::string& id) {
  const auto it = map.find(id);
  return it == map.end() ? kNone : it->second;
}

// The linear scan keeps recording order, which a hash set would lose and get_evolution_order
// depends on.
void append_once(std::vector<std::string>& list, const std::string& id) {
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

// Removing one match is enough because append_once admits no duplicates. An emptied list stays
// under its key and reads the same as an absent one.
void erase_one(std::unordered_map<std::string, std::vector<std::string>>& map, const std::string& key,
               const std::string& id) {
  const auto it = map.find(key);
  if (it == map.end()) return;
  const auto pos = std::find(it->second.begin(), it->second.end(), id);
  if (pos != it->second.end()) it->second.erase(pos);
}

// The decorator mention @tool_use("name") (either quote on either side).
const velk::Regex& decorator_pattern() {
  static const velk::Regex pattern(R"re(@tool_use\(["']([^"']+)["']\))re");
  return pattern;
}

// "uses:", optional whitespace (Python's), then a run of a-z and _.
const velk::Regex& uses_pattern() {
  // Capitals and digits end the name: "uses: web2" yields "web", and "uses: Search" yields
  // nothing.
  static const velk::Regex pattern(std::string("uses:[").append(velk::py::WHITESPACE_CLASS).append("]*([a-z_]+)"));
  return pattern;
}

// A whole word ending in _api, _tool or _client.
const velk::Regex& suffix_pattern() {
  // Something must precede the suffix, and a digit breaks the word: "web_search_api" matches,
  // while "_api" and "search_tool2" do not.
  static const velk::Regex pattern(R"re(\b([a-z_]+_(?:api|tool|client))\b)re");
  return pattern;
}

}  // namespace

void SkillDependencyTracker::add_dependency(const std::string& skill_id, const std::string& depends_on_id) {
  append_once(_dependencies[skill_id], depends_on_id);
  append_once(_dependents[depends_on_id], skill_id);
  logger().debugf("Dependency: %s depends on %s", skill_id, depends_on_id);
}

void SkillDependencyTracker::remove_dependency(const std::string& skill_id, const std::string& depends_on_id) {
  erase_one(_dependencies, skill_id, depends_on_id);
  erase_one(_dependents, depends_on_id, skill_id);
}

std::vector<std::string> SkillDependencyTracker::get_dependencies(const std::string& skill_id) const {
  return edges(_dependencies, skill_id);
}

std::vector<std::string> SkillDependencyTracker::get_dependents(const std::string& skill_id) const {
  return edges(_dependents, skill_id);
}

std::pair<bool, std::string> SkillDependencyTracker::can_evolve_safely(const std::string& skill_id) const {
  const std::vector<std::string>& dependents = edges(_dependents, skill_id);
  if (dependents.empty()) return {true, "No dependents"};
  std::string warning = "Warning: ";
  warning.append(std::to_string(dependents.size())).append(" skills depend on this: ").append(list_form(dependents));
  return {true, warning};
}

// With A and C both depending on B, the batch {A, B, C} starts with counts 1, 0, 1. B is placed
// first and releases A, then C, giving B, A, C.
std::vector<std::string> SkillDependencyTracker::get_evolution_order(const std::vector<std::string>& skill_ids) const {
  // Keys view the texts of `skill_ids`, which outlives these maps.
  std::unordered_map<std::string_view, std::int64_t> in_degree;
  // Every id gets its zero before any edge is counted, so the membership test below also sees ids
  // that come later in the batch.
  for (const std::string& id : skill_ids) in_degree.emplace(id, 0);
  for (const std::string& id : skill_ids) {
    for (const std::string& dep : edges(_dependencies, id)) {
      // A repeated id counts its edges once per occurrence. In {A, B, B} with B depending on A, B
      // reaches 2 and the single A lowers it only to 1, so both B entries go through the leftover
      // branch.
      if (in_degree.contains(dep)) ++in_degree[id];
    }
  }

  std::deque<std::string_view> queue;
  for (const std::string& id : skill_ids) {
    if (in_degree[id] == 0) queue.push_back(id);
  }
  std::vector<std::string> result;
  result.reserve(skill_ids.size());
  while (!queue.empty()) {
    const std::string_view current = queue.front();
    queue.pop_front();
    result.emplace_back(current);
    for (const std::string& dependent : edges(_dependents, result.back())) {
      const auto it = in_degree.find(dependent);
      if (it == in_degree.end()) continue;
      // Testing for exactly zero queues a waiting skill once: in {A, A, B} with B depending on A,
      // the second A takes B to -1 and adds nothing.
      if (--it->second == 0) queue.push_back(it->first);
    }
  }

  if (result.size() < skill_ids.size()) {
    // What is left, by occurrence: an entry is placed already only while the
    // result still holds an occurrence of its id not matched yet, so repeated
    // ids are never lost.
    std::unordered_map<std::string_view, std::size_t> placed;
    // These keys view strings inside result, so result must stay unchanged until the matching
    // below is done.
    for (const std::string& id : result) ++placed[id];
    std::vector<std::string> remaining;
    for (const std::string& id : skill_ids) {
      const auto it = placed.find(id);
      if (it != placed.end() && it->second > 0) {
        --it->second;
      } else {
        remaining.push_back(id);
      }
    }
    logger().warningf("Dependency cycle detected, appending remaining: %s", list_form(remaining));
    result.insert(result.end(), remaining.begin(), remaining.end());
  }
  return result;
}

void SkillDependencyTracker::clear() {
  _dependencies.clear();
  _dependents.clear();
  _skill_tools_static.clear();
  _skill_tools_runtime.clear();
  // The inverted index must go with the per-skill sets, or find_skills_by_tool would name skills
  // whose get_tool_usage is empty.
  _tool_skills.clear();
}

void SkillDependencyTracker::auto_track_from_content(const std::string& skill_id, std::string_view skill_content) {
  // The texts a skill file holds may carry stray bytes; read them as U+FFFD.
  const std::string content = velk::py::to_valid_utf8(skill_content);
  std::vector<std::string> matches = decorator_pattern().findall(content);
  for (std::string& tool : uses_pattern().findall(content)) matches.push_back(std::move(tool));
  // Only this pass lowers the text, so @tool_use("Web_API") records both "Web_API" and "web_api"
  // as separate tools.
  for (std::string& tool : suffix_pattern().findall(velk::py::lower(content))) matches.push_back(std::move(tool));
  // Leaving before the subscript below keeps skills without mentions out of the map.
  if (matches.empty()) return;

  std::unordered_set<std::string>& tools = _skill_tools_static[skill_id];
  for (const std::string& tool : matches) tools.insert(tool);
  for (const std::string& tool : matches) _tool_skills[tool].insert(skill_id);
  if (logger().is_enabled_for(velk::LogLevel::debug)) {
    std::string message = "[DependencyTracker] Static analysis: ";
    message.append(velk::escape_log_text(skill_id)).append(" uses ").append(std::to_string(matches.size()));
    logger().debug(message.append(" tools"));
  }
}

void SkillDependencyTracker::track_runtime_call(const std::string& skill_id, const std::string& tool_name) {
  _skill_tools_runtime[skill_id].insert(tool_name);
  _tool_skills[tool_name].insert(skill_id);
  if (logger().is_enabled_for(velk::LogLevel::debug)) {
    std::string message = "[DependencyTracker] Runtime: ";
    message.append(velk::escape_log_text(skill_id)).append(" called ").append(velk::escape_log_text(tool_name));
    logger().debug(message);
  }
}

std::vector<std::string> SkillDependencyTracker::find_skills_by_tool(const std::string& tool_name) const {
  const auto it = _tool_skills.find(tool_name);
  if (it == _tool_skills.end()) return {};
  return std::vector<std::string>(it->second.begin(), it->second.end());
}

std::vector<std::string> SkillDependencyTracker::get_tool_usage(const std::string& skill_id) const {
  // A tool may be both mentioned and called, so the union goes through a set.
  std::unordered_set<std::string> tools;
  if (const auto it = _skill_tools_static.find(skill_id); it != _skill_tools_static.end()) {
    tools.insert(it->second.begin(), it->second.end());
  }
  if (const auto it = _skill_tools_runtime.find(skill_id); it != _skill_tools_runtime.end()) {
    tools.insert(it->second.begin(), it->second.end());
  }
  return std::vector<std::string>(tools.begin(), tools.end());
}

// Repeated calls by one skill do not raise this: five calls from the same skill still count as 1.
std::int64_t SkillDependencyTracker::get_tool_usage_count(const std::string& tool_name) const {
  const auto it = _tool_skills.find(tool_name);
  return it == _tool_skills.end() ? 0 : static_cast<std::int64_t>(it->second.size());
}

SkillDependencyTracker& get_dependency_tracker() {
  static SkillDependencyTracker tracker;
  return tracker;
}

}  // namespace velk_agent_harness::agent::skills::evolution::execution
