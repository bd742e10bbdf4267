/*
 * Turns skill records into documents for the vector store and removes them again by id. Saving one
 * skill and synchronising the whole table take the same path: _build_embed_text gives the text,
 * the embedding model turns it into a vector, and make_document joins that vector with the payload
 * for an upsert, so both write the same document for the same record. Each coroutine keeps a
 * caught exception until its try block has ended, lets a cancellation through first, and only then
 * logs what is left.
 */
#include "velk_agent_harness/agent/skills/evolution/db/_vector_mirror.hpp"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "velk/errors.hpp"
#include "velk/logging.hpp"

namespace velk_agent_harness::agent::skills::evolution::db {

namespace {

using core::SkillRecord;
using toolkits::retriever::vector::VectorDocument;
using velk::Json;

velk::Logger& logger() { return velk::get_logger("velk_agent_harness.agent.skills.evolution.db._vector_mirror"); }

// The error's message for a log line, control characters escaped.
std::string message_of(std::exception_ptr error) { return velk::escape_log_text(velk::error_message(error)); }

VectorDocument make_document(const SkillRecord& record, std::vector<float> vector) {
  // The stored content is shorter than the embedded text: the skill's content and traps shape the
  // vector but are not kept here. A skill with an empty description shows its name instead.
  return VectorDocument{.id = record.skill_id,
                        .content = record.description.empty() ? record.name : record.description,
                        .vector = std::move(vector),
                        .metadata = _build_payload(record)};
}

}  // namespace

std::string _build_embed_text(const SkillRecord& record) {
  std::string text = record.name + "\n" + record.description + "\n" + record.content;
  if (!record.traps.empty()) {
    text += "\nTraps: ";
    bool first = true;
    for (const Json& trap : record.traps) {
      // The separator goes in before the trap is examined, so an entry that is skipped below still
      // holds its place: descriptions "a" and "b" around a trap without one give "a, , b".
      if (!first) text += ", ";
      first = false;
      if (!trap.is_object()) continue;
      auto it = trap.find("description");
      if (it == trap.end()) continue;
      // A description that is not text goes in as compact JSON, so the number 42 reads "42". The
      // replace handler substitutes invalid UTF-8 in that dump instead of throwing.
      text += it->is_string() ? it->get_ref<const std::string&>() : it->dump(-1, ' ', false, Json::error_handler_t::replace);
    }
  }
  return text;
}

Json _build_payload(const SkillRecord& record) {
  Json payload = Json::object();
  payload["skill_id"] = record.skill_id;
  payload["name"] = record.name;
  // search_skills filters on the integer 1, so the value written here must keep that form to be
  // matched.
  payload["is_active"] = record.is_active ? 1 : 0;
  if (record.environment) payload["os_platform"] = record.environment->os_platform;
  return payload;
}

velk::Awaitable<void> SkillVectorSyncMixin::_sync_skill_to_vector(SkillRecord record) {
  std::shared_ptr<toolkits::retriever::vector::VectorStore> vectors = _vector_store();
  std::shared_ptr<toolkits::memory::protocols::EmbeddingProtocol> embedding = _embedding();
  if (!vectors || !embedding || !record.is_active) co_return;
  std::exception_ptr failure;
  try {
    std::vector<float> vector = co_await embedding->embed(_build_embed_text(record));
    std::vector<VectorDocument> documents;
    documents.push_back(make_document(record, std::move(vector)));
    co_await vectors->upsert(vector_collection_name(), std::move(documents));
  } catch (...) {
    failure = std::current_exception();
  }
  // Must come before the logging, or a cancelled task would be reported as a failed sync and carry
  // on as if finished.
  velk::rethrow_if_cancelled(failure);
  if (failure) {
    logger().warning("Failed to sync skill " + velk::escape_log_text(record.skill_id) +
                     " to vector store: " + message_of(failure));
  }
}

velk::Awaitable<void> SkillVectorSyncMixin::_delete_skill_from_vector(std::string skill_id) {
  std::shared_ptr<toolkits::retriever::vector::VectorStore> vectors = _vector_store();
  if (!vectors) co_return;
  std::exception_ptr failure;
  try {
    std::vector<std::string> ids;
    // Copied, not moved, because the warning below still needs the id.
    ids.push_back(skill_id);
    co_await vectors->delete_(vector_collection_name(), std::move(ids));
  } catch (...) {
    failure = std::current_exception();
  }
  velk::rethrow_if_cancelled(failure);
  if (failure) {
    logger().warning("Failed to delete skill " + velk::escape_log_text(skill_id) +
                     " from vector store: " + message_of(failure));
  }
}

velk::Awaitable<void> SkillVectorSyncMixin::sync_vectors() {
  std::shared_ptr<toolkits::retriever::vector::VectorStore> vectors = _vector_store();
  std::shared_ptr<toolkits::memory::protocols::EmbeddingProtocol> embedding = _embedding();
  if (!vectors || !embedding) co_return;
  _ensure_open();  // its error reaches the caller

  std::exception_ptr failure;
  try {
    // All records are read before the first suspension, so a skill changed during the run is
    // written as it stood here.
    std::vector<SkillRecord> records = _query_records("SELECT * FROM skills WHERE is_active = 1");
    if (records.empty()) co_return;
    const std::string collection = vector_collection_name();

    // Only a courtesy check: its answer and its failure are ignored.
    auto info = [&vectors, &collection] { return vectors->get_collection_info(collection); };
    (void)co_await velk::settle(info);

    std::size_t written = 0;
    // With 45 records the ranges are 0 to 20, 20 to 40 and 40 to 45, the end excluded.
    for (std::size_t start = 0; start < records.size(); start += kSyncBatchSize) {
      const std::size_t end = std::min(records.size(), start + kSyncBatchSize);
      std::vector<std::string> texts;
      texts.reserve(end - start);
      for (std::size_t i = start; i < end; ++i) texts.push_back(_build_embed_text(records[i]));
      std::vector<std::vector<float>> batch_vectors = co_await embedding->embed_batch(std::move(texts));
      // Vectors pair with records by position. For 20 texts and 18 vectors the last two records
      // are left out; surplus vectors are ignored.
      const std::size_t paired = std::min(end - start, batch_vectors.size());
      std::vector<VectorDocument> documents;
      documents.reserve(paired);
      for (std::size_t k = 0; k < paired; ++k) {
        documents.push_back(make_document(records[start + k], std::move(batch_vectors[k])));
      }
      co_await vectors->upsert(collection, std::move(documents));
      written += paired;
      if (paired < end - start) {
        // Moving the inner vectors out left the outer size unchanged, so it still gives the number
        // the model returned.
        logger().warning("Embedding model returned " + std::to_string(batch_vectors.size()) + " vectors for " +
                         std::to_string(end - start) + " skills; " + std::to_string(end - start - paired) +
                         " skills were not synchronized to vector store.");
      }
    }
    logger().info("Successfully synchronized " + std::to_string(written) + " skills to vector store.");
  } catch (...) {
    failure = std::current_exception();
  }
  velk::rethrow_if_cancelled(failure);
  if (failure) logger().error("Failed to synchronize vectors: " + message_of(failure));
}

}  // namespace velk_agent_harness::agent::skills::evolution::db
