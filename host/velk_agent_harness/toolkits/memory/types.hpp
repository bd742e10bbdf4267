// [INPUT]
// - velk time, JSON and crypto (ids).
// [OUTPUT]
// - MemoryType, PreferenceType, ToolRulePriority, ClaimConflictState: text enumerations.
// - MemoryLifecycle with new_task_digest.
// - SemanticMemory, EpisodicMemory, ProceduralMemory, ProfileEntry and AnyMemory.
// [POS]
// Host memory model (reference implementation): the records that the
// extraction, derivation, deduplication and maintenance strategies build and
// read, and that the memory manager stores.
//
// Records are plain values built by designated initialisers; every field not
// given takes its default. A new record has a random UUID `id`, an aware UTC
// `created_at` read from the clock when it is built, and the `memory_type` of
// its kind. Which record carries which optional field is fixed here once:
//   - `confidence`, `preference_type`, `preference_strength`, `tags`,
//     `correction_of` and `source_error`: semantic memories only;
//   - `user_rating` and `last_accessed_at`: semantic and episodic memories
//     (the memories kept in the vector store); rules carry neither;
//   - `event_type`, `lifecycle`, `related_entities`: episodic memories only;
//   - `user_id` (the owner, which the manager's searches and scrolls filter
//     on): semantic and episodic memories; rules are scoped by `namespace_`.
// A time read back without a zone is taken as UTC (see _internal/storage).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velk/crypto.hpp"
#include "velk/json.hpp"
#include "velk/time.hpp"

namespace velk_agent_harness::toolkits::memory {

// ---------------------------------------------------------------------------
// Enumerations. Each member has a text value; `..._from_string` accepts
// exactly those texts (case-sensitive) and throws velk::ValueError
// ("'x' is not a valid MemoryType") for any other.

enum class MemoryType {
  PROFILE,      // "profile"
  SEMANTIC,     // "semantic"
  EPISODIC,     // "episodic"
  PROCEDURAL,   // "procedural"
  TASK_DIGEST,  // "task_digest"
};
std::string_view to_string(MemoryType type) noexcept;
MemoryType memory_type_from_string(std::string_view value);

enum class PreferenceType {
  EXPLICIT,  // "explicit"
  IMPLICIT,  // "implicit"
};
std::string_view to_string(PreferenceType type) noexcept;
PreferenceType preference_type_from_string(std::string_view value);

// How strongly a rule about a tool binds the agent.
enum class ToolRulePriority {
  CRITICAL,  // "critical"
  HIGH,      // "high"
  NORMAL,    // "normal"
};
std::string_view to_string(ToolRulePriority priority) noexcept;
ToolRulePriority tool_rule_priority_from_string(std::string_view value);

// Whether a claim of the memory graph has conflicting evidence; the value is
// what claim nodes store in "contradiction_status".
enum class ClaimConflictState {
  NONE,        // "none"
  CONFLICTED,  // "conflicted"
};
std::string_view to_string(ClaimConflictState state) noexcept;
ClaimConflictState claim_conflict_state_from_string(std::string_view value);

// A member compares equal to its value text and prints as it.
bool operator==(MemoryType type, std::string_view value) noexcept;
bool operator==(PreferenceType type, std::string_view value) noexcept;
bool operator==(ToolRulePriority priority, std::string_view value) noexcept;
bool operator==(ClaimConflictState state, std::string_view value) noexcept;
std::ostream& operator<<(std::ostream& os, MemoryType type);
std::ostream& operator<<(std::ostream& os, PreferenceType type);
std::ostream& operator<<(std::ostream& os, ToolRulePriority priority);
std::ostream& operator<<(std::ostream& os, ClaimConflictState state);

// ---------------------------------------------------------------------------
// Where an episode stands in its life. Ordinary episodes are "active"; the
// episode of a task digest, the working state of the user's latest task, is
// "task_digest", so that maintenance can tell digests from events.
struct MemoryLifecycle {
  std::string stage = "active";

  // The lifecycle of a new task-digest episode: stage "task_digest".
  static MemoryLifecycle new_task_digest();

  bool operator==(const MemoryLifecycle&) const = default;
};

// ---------------------------------------------------------------------------
// Records.

// A fact or preference about the user or the world.
struct SemanticMemory {
  std::string id = velk::uuid4();
  std::string content;
  MemoryType memory_type = MemoryType::SEMANTIC;
  double importance = 0.5;  // 0..1
  velk::time::DateTime created_at = velk::time::DateTime::now_utc();
  std::int64_t access_count = 0;
  bool pinned = false;
  std::string language = "en";  // "en" or "zh"
  std::string user_id;          // owner; the manager fills it when empty

  std::optional<velk::time::DateTime> updated_at;
  std::optional<std::vector<float>> embedding;
  velk::Json metadata = velk::Json::object();  // string-keyed, ordered
  std::int64_t merge_count = 0;
  std::optional<std::string> merge_history;  // "|"-separated entries, one per line
  std::optional<std::string> source_chat_id;
  std::optional<std::string> source_message_id;

  double confidence = 1.0;  // not limited to 1.0
  std::optional<PreferenceType> preference_type;
  double preference_strength = 0.0;
  std::optional<std::string> source_error;   // what the user corrected, when this fact is a correction
  std::optional<std::string> correction_of;  // id of the memory this one corrects
  std::vector<std::string> tags;
  double user_rating = 0.5;  // 0.5: not rated
  std::optional<velk::time::DateTime> last_accessed_at;

  bool operator==(const SemanticMemory&) const = default;
};

// An event: something that happened in a conversation or in the system.
struct EpisodicMemory {
  std::string id = velk::uuid4();
  std::string content;
  MemoryType memory_type = MemoryType::EPISODIC;
  double importance = 0.5;
  velk::time::DateTime created_at = velk::time::DateTime::now_utc();
  std::int64_t access_count = 0;
  bool pinned = false;
  std::string language = "en";
  std::string user_id;

  std::optional<velk::time::DateTime> updated_at;
  std::optional<std::vector<float>> embedding;
  velk::Json metadata = velk::Json::object();
  std::int64_t merge_count = 0;
  std::optional<std::string> merge_history;
  std::optional<std::string> source_chat_id;
  std::optional<std::string> source_message_id;

  std::string event_type = "general";  // "extracted", "task_digest", "consolidation", ...
  MemoryLifecycle lifecycle;
  std::vector<std::string> related_entities;
  double user_rating = 0.5;
  std::optional<velk::time::DateTime> last_accessed_at;

  bool operator==(const EpisodicMemory&) const = default;
};

// A rule: when `trigger` holds, do `action`.
struct ProceduralMemory {
  std::string id = velk::uuid4();
  std::string content;
  MemoryType memory_type = MemoryType::PROCEDURAL;
  double importance = 0.5;
  velk::time::DateTime created_at = velk::time::DateTime::now_utc();
  std::int64_t access_count = 0;
  bool pinned = false;
  std::string language = "en";

  std::string trigger;
  std::string action;
  std::string reasoning;
  std::string application;
  std::optional<std::string> tool_name;
  ToolRulePriority tool_rule_priority = ToolRulePriority::NORMAL;
  bool active = true;
  // The rule scope the relational store lists rules by; the manager fills
  // it with its primary namespace when empty.
  std::string namespace_;

  bool operator==(const ProceduralMemory&) const = default;
};

// One user attribute (job title, working state, ...), kept in the relational
// store under its key.
struct ProfileEntry {
  std::string key;
  std::string value;
  std::string language = "en";
  MemoryType memory_type = MemoryType::PROFILE;
  velk::time::DateTime created_at = velk::time::DateTime::now_utc();

  bool operator==(const ProfileEntry&) const = default;
};

// A stored memory of any kind; the kind is the record class.
using AnyMemory = std::variant<SemanticMemory, EpisodicMemory, ProceduralMemory>;

}  // namespace velk_agent_harness::toolkits::memory
