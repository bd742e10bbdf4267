/*
 * Converts memory records to and from the JSON maps they are stored as. Writing a semantic or
 * episodic memory fills a payload with the shared members, adds those of its type, and wraps it in
 * a document; reading starts from a default record and overwrites what the payload holds.
 * Procedural rules have no document around them and go to and from one flat map. The keys on the
 * writing and reading sides must stay equal: a key renamed on one side only reads back as a
 * default, without an error.
 */
#include "velk_agent_harness/toolkits/memory/_internal/storage.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velk/errors.hpp"
#include "velk/py.hpp"
#include "velk/record.hpp"
#include "velk/time.hpp"

namespace velk_agent_harness::toolkits::memory::_internal {

using protocols::VectorDocument;
using velk::Json;
using velk::time::DateTime;

namespace {

// Readers of the members that take a text form: a time and the enumerations.
// An absent or null member keeps the record's default.
void read_time(const velk::JsonReader& in, std::string_view key, DateTime& out) {
  // The target is assigned only once the text has parsed, so a missing or null member leaves the
  // caller's value as it was.
  if (std::optional<velk::JsonReader> m = in.get(key)) {
    try {
      out = DateTime::fromisoformat(m->text()).with_utc_if_naive();
    } catch (const velk::ValueError& e) {
      m->bad_value(e.what());
    }
  }
}

void read_optional_time(const velk::JsonReader& in, std::string_view key, std::optional<DateTime>& out) {
  // Presence is tested here because read_time leaves its target alone for a missing member;
  // without the test, a null "updated_at" would come back as a default-constructed time instead of
  // none.
  if (in.get(key)) {
    DateTime t;
    read_time(in, key, t);
    out = t;
  } else {
    out.reset();
  }
}

// Parses a text member with the given function. Only a missing or null member falls back to the
// value already in the target; text that the parser refuses is reported through the member's own
// reader, not replaced by the default.
template <class T, class Parse>
void read_value(const velk::JsonReader& in, std::string_view key, T& out, Parse parse) {
  if (std::optional<velk::JsonReader> m = in.get(key)) {
    try {
      out = parse(m->text());
    } catch (const velk::ValueError& e) {
      m->bad_value(e.what());
    }
  }
}

// An absent value is written as an explicit null, which the readers treat like a missing key.
Json time_or_null(const std::optional<DateTime>& t) { return t ? Json(t->isoformat()) : Json(nullptr); }
Json text_or_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// The payload members that semantic and episodic memories share.
template <class M>
Json common_payload(const M& m) {
  // The id, content and embedding are left out on purpose: to_doc puts them in the document's own
  // fields, and read_common takes them from there.
  Json p = Json::object();
  p["memory_type"] = std::string(to_string(m.memory_type));
  p["user_id"] = m.user_id;
  p["created_at"] = m.created_at.isoformat();
  p["updated_at"] = time_or_null(m.updated_at);
  p["importance"] = m.importance;
  p["access_count"] = m.access_count;
  p["pinned"] = m.pinned;
  p["language"] = m.language;
  p["metadata"] = m.metadata;
  p["merge_count"] = m.merge_count;
  p["merge_history"] = text_or_null(m.merge_history);
  p["source_chat_id"] = text_or_null(m.source_chat_id);
  p["source_message_id"] = text_or_null(m.source_message_id);
  return p;
}

// Counterpart of common_payload. The current value of a member serves as its fallback, so the
// record passed in must be freshly made; a reused one would leak old values into missing fields.
template <class M>
void read_common(const VectorDocument& doc, const velk::JsonReader& r, M& m) {
  m.id = doc.id;
  m.content = doc.content;
  // A document that came without its vector gives a record without an embedding, which to_doc
  // refuses to write back until one is set.
  if (!doc.vector.empty()) m.embedding = doc.vector;
  read_value(r, "memory_type", m.memory_type, memory_type_from_string);
  m.user_id = r.text_or("user_id", m.user_id);
  read_time(r, "created_at", m.created_at);
  read_optional_time(r, "updated_at", m.updated_at);
  m.importance = r.number_or("importance", m.importance);
  m.access_count = r.integer_or("access_count", m.access_count);
  m.pinned = r.boolean_or("pinned", m.pinned);
  m.language = r.text_or("language", m.language);
  if (std::optional<velk::JsonReader> metadata = r.get("metadata")) m.metadata = metadata->map();
  m.merge_count = r.integer_or("merge_count", m.merge_count);
  m.merge_history = r.optional_text("merge_history");
  m.source_chat_id = r.optional_text("source_chat_id");
  m.source_message_id = r.optional_text("source_message_id");
}

// Takes the finished payload by value so that it can be moved into the document. The check guards
// the dereference of the embedding below; it tests presence, not length.
template <class M>
VectorDocument to_doc(const M& m, Json payload) {
  if (!m.embedding) throw velk::ValueError("memory " + velk::py::repr(m.id) + " has no embedding");
  return VectorDocument{.id = m.id, .content = m.content, .vector = *m.embedding, .metadata = std::move(payload)};
}

}  // namespace

SemanticMemory doc_to_semantic(const VectorDocument& doc) {
  const velk::JsonReader r(doc.metadata, "payload");
  // Called for its check alone, so that a payload that is not a map is reported before a member is
  // looked up.
  r.map();
  SemanticMemory m;
  read_common(doc, r, m);
  m.confidence = r.number_or("confidence", m.confidence);
  // The record holds an optional enumeration but read_value fills a plain one, hence the local. An
  // absent or null preference stays none, as semantic_to_doc wrote it.
  if (r.get("preference_type")) {
    PreferenceType type{};
    read_value(r, "preference_type", type, preference_type_from_string);
    m.preference_type = type;
  }
  m.preference_strength = r.number_or("preference_strength", m.preference_strength);
  m.source_error = r.optional_text("source_error");
  m.correction_of = r.optional_text("correction_of");
  if (std::optional<velk::JsonReader> tags = r.get("tags")) m.tags = tags->texts();
  m.user_rating = r.number_or("user_rating", m.user_rating);
  read_optional_time(r, "last_accessed_at", m.last_accessed_at);
  return m;
}

EpisodicMemory doc_to_episodic(const VectorDocument& doc) {
  const velk::JsonReader r(doc.metadata, "payload");
  r.map();
  EpisodicMemory m;
  read_common(doc, r, m);
  m.event_type = r.text_or("event_type", m.event_type);
  // The stage sits in a nested record but is stored flat, as plain text under "lifecycle";
  // episodic_to_doc writes it the same way.
  m.lifecycle.stage = r.text_or("lifecycle", m.lifecycle.stage);
  if (std::optional<velk::JsonReader> entities = r.get("related_entities")) m.related_entities = entities->texts();
  m.user_rating = r.number_or("user_rating", m.user_rating);
  read_optional_time(r, "last_accessed_at", m.last_accessed_at);
  return m;
}

VectorDocument semantic_to_doc(const SemanticMemory& m) {
  Json p = common_payload(m);
  p["confidence"] = m.confidence;
  p["preference_type"] = m.preference_type ? Json(std::string(to_string(*m.preference_type))) : Json(nullptr);
  p["preference_strength"] = m.preference_strength;
  p["source_error"] = text_or_null(m.source_error);
  p["correction_of"] = text_or_null(m.correction_of);
  p["tags"] = m.tags;
  p["user_rating"] = m.user_rating;
  p["last_accessed_at"] = time_or_null(m.last_accessed_at);
  return to_doc(m, std::move(p));
}

VectorDocument episodic_to_doc(const EpisodicMemory& m) {
  Json p = common_payload(m);
  p["event_type"] = m.event_type;
  p["lifecycle"] = m.lifecycle.stage;
  p["related_entities"] = m.related_entities;
  p["user_rating"] = m.user_rating;
  p["last_accessed_at"] = time_or_null(m.last_accessed_at);
  return to_doc(m, std::move(p));
}

// With no document to carry them, the id and content go into the map itself. A member survives
// storage only if it is both written here and read in rule_from_json, so a new one has to be added
// to both.
Json rule_to_json(const ProceduralMemory& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["content"] = m.content;
  j["memory_type"] = std::string(to_string(m.memory_type));
  j["importance"] = m.importance;
  j["created_at"] = m.created_at.isoformat();
  j["access_count"] = m.access_count;
  j["pinned"] = m.pinned;
  j["language"] = m.language;
  j["trigger"] = m.trigger;
  j["action"] = m.action;
  j["reasoning"] = m.reasoning;
  j["application"] = m.application;
  j["tool_name"] = text_or_null(m.tool_name);
  j["tool_rule_priority"] = std::string(to_string(m.tool_rule_priority));
  j["active"] = m.active;
  j["namespace"] = m.namespace_;
  return j;
}

ProceduralMemory rule_from_json(const Json& value) {
  const velk::JsonReader r(value, "rule");
  r.map();
  ProceduralMemory m;
  // A rule stored without an id is not refused; it keeps the one a new record starts with.
  m.id = r.text_or("id", m.id);
  m.content = r.text_or("content", m.content);
  read_value(r, "memory_type", m.memory_type, memory_type_from_string);
  m.importance = r.number_or("importance", m.importance);
  read_time(r, "created_at", m.created_at);
  m.access_count = r.integer_or("access_count", m.access_count);
  m.pinned = r.boolean_or("pinned", m.pinned);
  m.language = r.text_or("language", m.language);
  m.trigger = r.text_or("trigger", m.trigger);
  m.action = r.text_or("action", m.action);
  m.reasoning = r.text_or("reasoning", m.reasoning);
  m.application = r.text_or("application", m.application);
  m.tool_name = r.optional_text("tool_name");
  read_value(r, "tool_rule_priority", m.tool_rule_priority, tool_rule_priority_from_string);
  m.active = r.boolean_or("active", m.active);
  // The trailing underscore is only in the C++ name, since namespace is a keyword; the stored key
  // has none.
  m.namespace_ = r.text_or("namespace", m.namespace_);
  return m;
}

}  // namespace velk_agent_harness::toolkits::memory::_internal
