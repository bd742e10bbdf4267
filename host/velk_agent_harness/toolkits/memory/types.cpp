#include "velk_agent_harness/toolkits/memory/types.hpp"

#include <array>
#include <ostream>
#include <utility>

#include "velk/errors.hpp"
#include "velk/py.hpp"

namespace velk_agent_harness::toolkits::memory {

namespace {

template <class E, std::size_t N>
using Table = std::array<std::pair<E, std::string_view>, N>;

constexpr Table<MemoryType, 5> kMemoryTypes{{
    {MemoryType::PROFILE, "profile"},
    {MemoryType::SEMANTIC, "semantic"},
    {MemoryType::EPISODIC, "episodic"},
    {MemoryType::PROCEDURAL, "procedural"},
    {MemoryType::TASK_DIGEST, "task_digest"},
}};
constexpr Table<PreferenceType, 2> kPreferenceTypes{{
    {PreferenceType::EXPLICIT, "explicit"},
    {PreferenceType::IMPLICIT, "implicit"},
}};
constexpr Table<ToolRulePriority, 3> kPriorities{{
    {ToolRulePriority::CRITICAL, "critical"},
    {ToolRulePriority::HIGH, "high"},
    {ToolRulePriority::NORMAL, "normal"},
}};
constexpr Table<ClaimConflictState, 2> kConflictStates{{
    {ClaimConflictState::NONE, "none"},
    {ClaimConflictState::CONFLICTED, "conflicted"},
}};

template <class E, std::size_t N>
std::string_view value_of(const Table<E, N>& table, E member) noexcept {
  for (const auto& [m, text] : table) {
    if (m == member) return text;
  }
  return {};
}

template <class E, std::size_t N>
E member_of(const Table<E, N>& table, std::string_view value, std::string_view enum_name) {
  for (const auto& [m, text] : table) {
    if (text == value) return m;
  }
  throw velk::ValueError(velk::py::repr(value) + " is not a valid " + std::string(enum_name));
}

}  // namespace

std::string_view to_string(MemoryType type) noexcept { return value_of(kMemoryTypes, type); }
MemoryType memory_type_from_string(std::string_view value) { return member_of(kMemoryTypes, value, "MemoryType"); }

std::string_view to_string(PreferenceType type) noexcept { return value_of(kPreferenceTypes, type); }
PreferenceType preference_type_from_string(std::string_view value) {
  return member_of(kPreferenceTypes, value, "PreferenceType");
}

std::string_view to_string(ToolRulePriority priority) noexcept { return value_of(kPriorities, priority); }
ToolRulePriority tool_rule_priority_from_string(std::string_view value) {
  return member_of(kPriorities, value, "ToolRulePriority");
}

std::string_view to_string(ClaimConflictState state) noexcept { return value_of(kConflictStates, state); }
ClaimConflictState claim_conflict_state_from_string(std::string_view value) {
  return member_of(kConflictStates, value, "ClaimConflictState");
}

bool operator==(MemoryType type, std::string_view value) noexcept { return to_string(type) == value; }
bool operator==(PreferenceType type, std::string_view value) noexcept { return to_string(type) == value; }
bool operator==(ToolRulePriority priority, std::string_view value) noexcept { return to_string(priority) == value; }
bool operator==(ClaimConflictState state, std::string_view value) noexcept { return to_string(state) == value; }

std::ostream& operator<<(std::ostream& os, MemoryType type) { return os << to_string(type); }
std::ostream& operator<<(std::ostream& os, PreferenceType type) { return os << to_string(type); }
std::ostream& operator<<(std::ostream& os, ToolRulePriority priority) { return os << to_string(priority); }
std::ostream& operator<<(std::ostream& os, ClaimConflictState state) { return os << to_string(state); }

MemoryLifecycle MemoryLifecycle::new_task_digest() { return MemoryLifecycle{.stage = "task_digest"}; }

}  // namespace velk_agent_harness::toolkits::memory
