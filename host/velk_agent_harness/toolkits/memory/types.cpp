/*
 * Converts the memory enumerations to and from their texts through one constant table per
 * enumeration. Comparison and printing go through to_string, so a text changed in a table changes
 * in parsing, equality and output together. The tables are read-only and the functions keep no
 * state.
 */
#include "velk_agent_harness/toolkits/memory/types.hpp"

#include <array>
#include <ostream>
#include <utility>

#include "velk/enum_table.hpp"
#include "velk/errors.hpp"
#include "velk/py.hpp"

namespace velk_agent_harness::toolkits::memory {

namespace {

// The count is part of the table's type, so a new enumerator needs both a row here and a higher
// count.
constexpr velk::EnumTable<MemoryType, 5> kMemoryTypes{{
    {MemoryType::PROFILE, "profile"},
    {MemoryType::SEMANTIC, "semantic"},
    {MemoryType::EPISODIC, "episodic"},
    {MemoryType::PROCEDURAL, "procedural"},
    {MemoryType::TASK_DIGEST, "task_digest"},
}};
constexpr velk::EnumTable<PreferenceType, 2> kPreferenceTypes{{
    {PreferenceType::EXPLICIT, "explicit"},
    {PreferenceType::IMPLICIT, "implicit"},
}};
constexpr velk::EnumTable<ToolRulePriority, 3> kPriorities{{
    {ToolRulePriority::CRITICAL, "critical"},
    {ToolRulePriority::HIGH, "high"},
    {ToolRulePriority::NORMAL, "normal"},
}};
// Claim nodes store these texts, so renaming one would leave stored values that no longer parse.
constexpr velk::EnumTable<ClaimConflictState, 2> kConflictStates{{
    {ClaimConflictState::NONE, "none"},
    {ClaimConflictState::CONFLICTED, "conflicted"},
}};

}  // namespace

std::string_view to_string(MemoryType type) noexcept { return velk::enum_value(kMemoryTypes, type); }
// The last argument is the type name that appears in the error for an unknown text.
MemoryType memory_type_from_string(std::string_view value) { return velk::enum_member(kMemoryTypes, value, "MemoryType"); }

std::string_view to_string(PreferenceType type) noexcept { return velk::enum_value(kPreferenceTypes, type); }
PreferenceType preference_type_from_string(std::string_view value) {
  return velk::enum_member(kPreferenceTypes, value, "PreferenceType");
}

std::string_view to_string(ToolRulePriority priority) noexcept { return velk::enum_value(kPriorities, priority); }
ToolRulePriority tool_rule_priority_from_string(std::string_view value) {
  return velk::enum_member(kPriorities, value, "ToolRulePriority");
}

std::string_view to_string(ClaimConflictState state) noexcept { return velk::enum_value(kConflictStates, state); }
ClaimConflictState claim_conflict_state_from_string(std::string_view value) {
  return velk::enum_member(kConflictStates, value, "ClaimConflictState");
}

// Compares texts instead of parsing `value`, so an unknown text such as `Profile` is simply
// unequal and nothing is thrown, as noexcept requires.
bool operator==(MemoryType type, std::string_view value) noexcept { return to_string(type) == value; }
bool operator==(PreferenceType type, std::string_view value) noexcept { return to_string(type) == value; }
bool operator==(ToolRulePriority priority, std::string_view value) noexcept { return to_string(priority) == value; }
bool operator==(ClaimConflictState state, std::string_view value) noexcept { return to_string(state) == value; }

std::ostream& operator<<(std::ostream& os, MemoryType type) { return os << to_string(type); }
std::ostream& operator<<(std::ostream& os, PreferenceType type) { return os << to_string(type); }
std::ostream& operator<<(std::ostream& os, ToolRulePriority priority) { return os << to_string(priority); }
std::ostream& operator<<(std::ostream& os, ClaimConflictState state) { return os << to_string(state); }

// This literal is separate from the equal text in kMemoryTypes; changing one does not change the
// other.
MemoryLifecycle MemoryLifecycle::new_task_digest() { return MemoryLifecycle{.stage = "task_digest"}; }

}  // namespace velk_agent_harness::toolkits::memory
