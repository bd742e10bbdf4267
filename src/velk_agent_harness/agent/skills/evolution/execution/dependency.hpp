// [INPUT]
// - (none)
//
// [OUTPUT]
// - SkillDependency: a skill with the skills it depends on and those that use it.
// - SkillDependencyTracker: skill-to-skill and skill-to-tool records, and the
//   dependencies-first order of a batch of skills.
// - get_dependency_tracker: the process-wide tracker.
//
// [POS]
// Skill dependency management for evolution safety.
//
// Skill ids and tool names are plain texts, compared exactly; the tracker
// never asks whether a skill or tool exists. Everything lives in memory, is
// lost with the process and only grows until clear(). All operations are
// synchronous and take no lock: use one tracker from one thread (the host's
// event loop). Debug and warning lines go to the logger
// "velk_agent_harness.agent.skills.evolution.execution.dependency".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velk_agent_harness::agent::skills::evolution::execution {

// Defined for hosts; the tracker neither builds nor reads it.
struct SkillDependency {
  std::string skill_id;
  std::vector<std::string> depends_on;
  std::vector<std::string> used_by;

  bool operator==(const SkillDependency&) const = default;
};

class SkillDependencyTracker {
 public:
  SkillDependencyTracker() = default;

  // Records that `skill_id` depends on `depends_on_id` (a skill may depend on
  // itself). Each list holds an id once, in recording order; the edge is
  // logged at debug level even when it was already there.
  void add_dependency(const std::string& skill_id, const std::string& depends_on_id);
  // Removes the edge if present; an edge recorded again later goes last.
  void remove_dependency(const std::string& skill_id, const std::string& depends_on_id);

  // Copies, in recording order; empty for an unknown skill.
  std::vector<std::string> get_dependencies(const std::string& skill_id) const;
  std::vector<std::string> get_dependents(const std::string& skill_id) const;

  // Always true (the check never refuses), with "No dependents" or
  // "Warning: <n> skills depend on this: ['B', 'C']". Logs nothing.
  std::pair<bool, std::string> can_evolve_safely(const std::string& skill_id) const;

  // The batch ordered so that every skill comes after the batch skills it
  // depends on (Kahn's sort with a first-in, first-out queue): skills free of
  // dependencies lead in input order, and a skill freed by another joins the
  // back of the queue in the order its edges were recorded. Dependencies on
  // skills outside the batch are ignored. Entries that cannot be placed (a
  // cycle, or a repeated id whose count the sort cannot meet) are appended in
  // input order after a warning "Dependency cycle detected, appending
  // remaining: [...]". Every input entry comes out exactly as often as it
  // went in.
  std::vector<std::string> get_evolution_order(const std::vector<std::string>& skill_ids) const;

  // Empties every record; the tracker itself stays the same object.
  void clear();

  // Records as the skill's tools the names its text mentions: decorator
  // mentions @tool_use("name"), "uses: name", and any word ending in _api,
  // _tool or _client (read in lower case). Only adds: tools of earlier scans
  // stay. Logs "[DependencyTracker] Static analysis: <skill> uses <n> tools"
  // at debug level, n counting repeats, when anything was found.
  void auto_track_from_content(const std::string& skill_id, std::string_view skill_content);

  // Records a tool call the skill actually made; logged at debug level.
  void track_runtime_call(const std::string& skill_id, const std::string& tool_name);

  // Skills found statically or at run time to use the tool, each once, in no
  // defined order.
  std::vector<std::string> find_skills_by_tool(const std::string& tool_name) const;
  // The skill's tools from both sources, each once, in no defined order.
  std::vector<std::string> get_tool_usage(const std::string& skill_id) const;
  // How many distinct skills use the tool.
  std::int64_t get_tool_usage_count(const std::string& tool_name) const;

 private:
  std::unordered_map<std::string, std::vector<std::string>> _dependencies;
  std::unordered_map<std::string, std::vector<std::string>> _dependents;
  std::unordered_map<std::string, std::unordered_set<std::string>> _skill_tools_static;
  std::unordered_map<std::string, std::unordered_set<std::string>> _skill_tools_runtime;
  std::unordered_map<std::string, std::unordered_set<std::string>> _tool_skills;
};

// The process-wide tracker, created on first use and never replaced (clear()
// empties it in place).
SkillDependencyTracker& get_dependency_tracker();

}  // namespace velk_agent_harness::agent::skills::evolution::execution
