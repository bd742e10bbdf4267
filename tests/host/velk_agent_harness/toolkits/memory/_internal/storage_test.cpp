/*
 * Checks the conversions between memory structs and the forms they are stored in: vector documents
 * for semantic and episodic memories, a JSON map for rules. The round trips compare whole structs,
 * so a field lost on either side makes them differ, provided the test gave it a value other than
 * its default. Reading is then tested on its own with hand-made payloads, since a payload may lack
 * keys or hold values of the wrong kind.
 */
#include "velk_agent_harness/toolkits/memory/_internal/storage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velk/errors.hpp"
#include "velk/time.hpp"

namespace {

using namespace velk_agent_harness::toolkits::memory;
using namespace velk_agent_harness::toolkits::memory::_internal;
using protocols::VectorDocument;
using velk::Json;
using velk::time::DateTime;

TEST(MemoryStorage, SemanticAndEpisodicMemoriesRoundTripThroughTheirDocuments) {
  // Nearly every field gets a value unlike its default, because a dropped field that came back as
  // its default would otherwise go unseen. A new field of the struct should be given a value here
  // too.
  SemanticMemory semantic{.content = "User prefers tea",
                          .importance = 0.7,
                          .created_at = DateTime::make(2026, 3, 14, 9, 5, 0, 123, 0),
                          .access_count = 3,
                          .pinned = true,
                          .language = "zh",
                          .user_id = "u1",
                          .updated_at = DateTime::make(2026, 3, 15, 0, 0, 0, 0, 0),
                          .embedding = std::vector<float>{0.5f, -1.0f},
                          .metadata = {{"b", 1}, {"a", 0.0}},
                          .merge_count = 2,
                          .merge_history = "03-14 09:05|MERGE|tea",
                          .source_chat_id = "chat-1",
                          .confidence = 1.2,
                          .preference_type = PreferenceType::IMPLICIT,
                          .preference_strength = 0.6,
                          .source_error = "User prefers coffee",
                          .correction_of = "old-id",
                          .tags = {"x", "y"},
                          .user_rating = 0.9,
                          .last_accessed_at = DateTime::make(2026, 3, 16, 1, 2, 3, 0, 0)};
  const VectorDocument doc = semantic_to_doc(semantic);
  EXPECT_EQ(doc.id, semantic.id);
  EXPECT_EQ(doc.content, "User prefers tea");
  EXPECT_EQ(doc.vector, *semantic.embedding);
  EXPECT_EQ(doc.metadata["user_id"], "u1");  // the key searches and scrolls filter on
  // The 123 microseconds are written with six digits, as .000123, so the time read back is equal
  // to the one written.
  EXPECT_EQ(doc.metadata["created_at"], "2026-03-14T09:05:00.000123+00:00");
  // The confidence of 1.2 comes back as it went in, so neither direction clamps it to 1.
  EXPECT_EQ(doc_to_semantic(doc), semantic);

  EpisodicMemory episodic{.content = "Finished the migration",
                          .user_id = "u1",
                          .embedding = std::vector<float>{1.0f},
                          .source_chat_id = "chat-2",
                          .event_type = "task_digest",
                          .lifecycle = MemoryLifecycle::new_task_digest(),
                          .related_entities = {"memory_system"}};
  EXPECT_EQ(doc_to_episodic(episodic_to_doc(episodic)), episodic);

  // A document needs a vector, so a memory that has not been embedded is refused instead of being
  // written with an empty one.
  EXPECT_THROW(semantic_to_doc(SemanticMemory{.content = "no vector"}), velk::ValueError);
}

TEST(MemoryStorage, ReadingIsStrictAboutKindsAndLenientAboutAbsence) {
  // Holds two payload keys and leaves the rest out, which must give defaults and not errors. The
  // id, content and vector come from the document itself.
  const VectorDocument sparse{.id = "m1", .content = "c", .vector = {1.0f},
                              .metadata = {{"created_at", "2026-01-02T03:04:05"}, {"importance", 1}}};
  const SemanticMemory m = doc_to_semantic(sparse);
  EXPECT_EQ(m.id, "m1");
  EXPECT_EQ(m.created_at.isoformat(), "2026-01-02T03:04:05+00:00");  // no zone: UTC
  // The payload holds the integer 1, which is accepted where a floating-point number is wanted.
  EXPECT_EQ(m.importance, 1.0);
  EXPECT_EQ(m.memory_type, MemoryType::SEMANTIC);
  EXPECT_EQ(m.merge_count, 0);
  EXPECT_FALSE(m.preference_type);
  // The document names no memory type, so it can be read as an episodic memory as well.
  EXPECT_EQ(doc_to_episodic(sparse).event_type, "general");

  struct Case {
    Json payload;
    std::string message;
  };
  // A key that is present with the wrong kind is an error, unlike an absent one. The message gives
  // the path to the value, counting from zero: in the tags "a" and 1 the second is at fault, hence
  // payload.tags[1]. A boolean does not pass for a number, nor 1.5 for a count.
  const std::vector<Case> bad = {
      {{{"importance", "high"}}, "payload.importance: expected a number"},
      {{{"importance", true}}, "payload.importance: expected a number"},
      {{{"merge_count", 1.5}}, "payload.merge_count"},
      {{{"created_at", "yesterday"}}, "payload.created_at"},
      {{{"memory_type", "fact"}}, "payload.memory_type: 'fact' is not a valid MemoryType"},
      {{{"tags", {"a", 1}}}, "payload.tags[1]"},
      {{{"metadata", "x"}}, "payload.metadata"},
      {Json::array(), "payload"},
  };
  for (const Case& c : bad) {
    const VectorDocument doc{.id = "m", .content = "c", .vector = {1.0f}, .metadata = c.payload};
    try {
      doc_to_semantic(doc);
      // Reached when nothing was thrown. An exception of another type is not caught here and fails
      // the test as well.
      ADD_FAILURE() << c.payload.dump();
    } catch (const velk::ValueError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message));
    }
  }
}

TEST(MemoryStorage, RulesRoundTripThroughTheirStoredMap) {
  const ProceduralMemory rule{.content = "never use sudo",
                              .importance = 1.0,
                              .language = "en",
                              .trigger = "Never use sudo",
                              .action = "Respect user directive: Never use sudo",
                              .tool_name = "bash",
                              .tool_rule_priority = ToolRulePriority::CRITICAL,
                              .namespace_ = "u1"};
  EXPECT_EQ(rule_from_json(rule_to_json(rule)), rule);
  // An unknown priority is an error; it does not fall back to a default.
  EXPECT_THROW(rule_from_json({{"tool_rule_priority", "urgent"}}), velk::ValueError);
  EXPECT_NE(WORKING_STATE_PROFILE_KEY, WORKING_STATE_UPDATED_AT_KEY);
}

}  // namespace
