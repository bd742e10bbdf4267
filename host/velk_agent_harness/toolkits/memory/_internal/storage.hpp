// [INPUT]
// - types: the memory records.
// - protocols.vector: VectorDocument; protocols.embedding: embed_batch.
// [OUTPUT]
// - WORKING_STATE_PROFILE_KEY, WORKING_STATE_UPDATED_AT_KEY: the profile keys of the latest task's working state.
// - doc_to_semantic, doc_to_episodic: a stored vector document back to its memory record.
// - semantic_to_doc, episodic_to_doc: a memory record to the document that stores it.
// - rule_to_json, rule_from_json: a procedural rule to and from its stored map.
// - embed_batch (from protocols.embedding).
// [POS]
// Host memory storage helpers (reference implementation). They fix how the
// memory manager lays memories out in its stores; the deduplicator and the
// consolidation cycle read stored documents back through them.
//
// A semantic or episodic memory is stored as a document with its id, its
// content, its embedding as the vector, and every other field in the payload
// under the field's name (times as ISO-8601 text, enumerations by their
// value text, absent values as null). Reading goes through the strict record
// reader: a field of the wrong kind gives velk::ValueError naming it
// ("payload.importance: expected a number, got text"); a field that is
// missing or null takes the record's default. A stored time without zone is
// read as UTC.
#pragma once

#include <string_view>

#include "velk/json.hpp"
#include "velk_agent_harness/toolkits/memory/protocols/embedding.hpp"
#include "velk_agent_harness/toolkits/memory/protocols/vector.hpp"
#include "velk_agent_harness/toolkits/memory/types.hpp"

namespace velk_agent_harness::toolkits::memory::_internal {

inline constexpr std::string_view WORKING_STATE_PROFILE_KEY = "_system.working_state";
inline constexpr std::string_view WORKING_STATE_UPDATED_AT_KEY = "_system.working_state_updated_at";

using protocols::embed_batch;

SemanticMemory doc_to_semantic(const protocols::VectorDocument& doc);
EpisodicMemory doc_to_episodic(const protocols::VectorDocument& doc);

// velk::ValueError when the memory has no embedding.
protocols::VectorDocument semantic_to_doc(const SemanticMemory& memory);
protocols::VectorDocument episodic_to_doc(const EpisodicMemory& memory);

velk::Json rule_to_json(const ProceduralMemory& rule);
// Strict as above, with paths under "rule".
ProceduralMemory rule_from_json(const velk::Json& value);

}  // namespace velk_agent_harness::toolkits::memory::_internal
