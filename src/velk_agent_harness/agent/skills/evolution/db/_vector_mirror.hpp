// [INPUT]
// - VectorStore, VectorDocument (host vector base module).
// - EmbeddingProtocol (host embedding protocol).
// [OUTPUT]
// - SkillVectorSyncMixin.
// [POS]
// Vector store synchronisation of the skill-evolution system.
//
// The relational `skills` table is the source of truth; the skill collection
// (the store's vector_collection_name()) is a search layer derived from it:
// at most one document per skill, keyed by the skill id, written for active
// skills only. The mirror never throws for a failing vector store, embedding
// model or skill read: it logs and returns. The one exception is an error of
// the store's _ensure_open at the start of sync_vectors, which reaches the
// caller. Cancellation always reaches the caller.
#pragma once

#include <string>

#include "velk/async.hpp"
#include "velk/json.hpp"
#include "velk_agent_harness/agent/skills/evolution/db/skill_store_base.hpp"

namespace velk_agent_harness::agent::skills::evolution::db {

// The text embedded for a skill: name, description and content on three lines,
// then, when it has traps, a fourth line "Traps: " with the traps'
// "description" entries joined by ", " (a trap without one adds "").
std::string _build_embed_text(const core::SkillRecord& record);

// The document payload, keys in order: "skill_id", "name", "is_active" (the
// integer 1 or 0, never a bool) and, when the skill has an environment, its
// "os_platform" (an empty text included).
velk::Json _build_payload(const core::SkillRecord& record);

class SkillVectorSyncMixin : public virtual SkillStoreBase {
 public:
  // Writes the skill's document (embedding its embed text). Does nothing for
  // an inactive record or when the vector store or the embedding model is
  // off. A failure is one warning "Failed to sync skill <id> to vector store: <error>".
  velk::Awaitable<void> _sync_skill_to_vector(core::SkillRecord record);

  // Removes the skill's document; needs only the vector store. A failure is
  // one warning "Failed to delete skill <id> from vector store: <error>".
  velk::Awaitable<void> _delete_skill_from_vector(std::string skill_id);

  // Writes the documents of every active skill, in batches of 20 (one
  // embed_batch and one upsert per batch, strictly in turn), then logs at
  // info level "Successfully synchronized <n> skills to vector store." with n
  // the documents written. A batch for which the model gives fewer vectors
  // than texts writes what it got and logs one warning counting the skills
  // left without a document. Any other failure ends the run with one error
  // line "Failed to synchronize vectors: <error>"; earlier batches stay
  // written. Adds and replaces documents; removes none.
  velk::Awaitable<void> sync_vectors();

  static constexpr std::size_t kSyncBatchSize = 20;
};

}  // namespace velk_agent_harness::agent::skills::evolution::db
