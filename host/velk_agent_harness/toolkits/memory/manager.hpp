// [INPUT]
// - types, config: the memory records and configuration.
// - protocols.embedding, protocols.vector: embedding model and vector store interfaces.
// - embeddings.feature_hashing: the default embedding model.
// - stores: SQLiteVectorStore, RelationalStore, GraphStore.
// - _internal.storage: how records are laid out in the stores.
// - infra.files: the folder's lock, held while old store files are upgraded.
// - velk::llm: LLMFunc.
// [OUTPUT]
// - MemoryManager: the facade the memory strategies store and read memories through.
// - MemoryManagerOptions, StoreOptions, MemoryUpdate, EventOptions, MemorySearchOptions, MemorySearchResult.
// [POS]
// Host memory manager (reference implementation). Opened on one folder, it
// keeps everything in SQLite files there and finds it again when opened
// anew: semantic and episodic memories in vectors.db (one collection each,
// named by MemoryConfig), profile attributes and procedural rules in
// relational.db, and the memory graph in graph.db.
//
// One folder holds any number of users; a manager serves one, its
// `user_id`. What it stores belongs to that user (a memory that names no
// owner is given the manager's), and everything it reads, searches, counts,
// checks for duplicates or deletes is that user's alone: its vector store (`_vec`) keeps to the documents whose payload
// names the user, and its relational and graph stores to the user's rows.
// A folder written before users were kept apart is upgraded as it is opened:
// its profile, rules and graph go to the user who opens it first, together,
// even when that opening is stopped part way or another user opens the
// folder at the same time.
// Several managers, in one process or several, may share a folder: each
// store write takes the file's write lock when it begins, and the vector
// store reloads what other processes committed before it reads. The deriver stores its
// preferences through it and the consolidation cycle reads and rewrites
// memories through it.
//
// All operations are coroutines on the caller's event loop; the stores run
// their statements inline. Each store write is atomic: a write that fails
// leaves what was stored before. Operations are virtual so that a test can
// stand in for a manager whose calls fail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velk/async.hpp"
#include "velk/json.hpp"
#include "velk/llm/chat_model.hpp"
#include "velk_agent_harness/toolkits/memory/config.hpp"
#include "velk_agent_harness/toolkits/memory/protocols/embedding.hpp"
#include "velk_agent_harness/toolkits/memory/protocols/vector.hpp"
#include "velk_agent_harness/toolkits/memory/stores/graph.hpp"
#include "velk_agent_harness/toolkits/memory/stores/relational.hpp"
#include "velk_agent_harness/toolkits/memory/types.hpp"

namespace velk_agent_harness::toolkits::memory {

struct MemoryManagerOptions {
  std::string user_id = "default";
  // Rule namespaces this manager reads; the first is where its new rules
  // go. Empty: the user id alone.
  std::vector<std::string> namespaces;
  MemoryConfig config;
  // Null: a FeatureHashingEmbedding of dimension 384.
  std::shared_ptr<protocols::EmbeddingProtocol> embedding;
  std::shared_ptr<protocols::EmbeddingCacheProtocol> embedding_cache;
  velk::llm::LLMFunc consolidation_llm;
  // Which stores to open; a manager without one reports it through
  // has_vector / has_relational (and a null graph_store).
  bool with_vector = true;
  bool with_relational = true;
  bool with_graph = true;
};

struct StoreOptions {
  // The reference manager has no approval step: a memory is stored either
  // way.
  bool _bypass_approval = false;
};

// What update_memory changes; a field left empty keeps the stored value.
struct MemoryUpdate {
  std::optional<std::string> content;
  std::optional<double> importance;  // stored within 0..1
  // Merged into the stored metadata: its keys replace or join the stored
  // ones; stored keys it does not name stay.
  std::optional<velk::Json> metadata;
};

struct EventOptions {
  std::string event_type = "general";
  std::vector<std::string> related_entities;
};

struct MemorySearchOptions {
  std::int64_t limit = 5;
};

struct MemorySearchResult {
  AnyMemory memory;
  double score = 0.0;  // cosine similarity of the query and the memory
};

class MemoryManager {
 public:
  // Opens the stores in `folder`, creating the folder and the files when
  // missing, and makes sure the two memory collections exist. A store file
  // that cannot be used gives velk::OSError naming it; memory collections
  // whose vectors have another dimension than the embedding model's give
  // velk::ValueError naming the folder. While the folder holds a store file
  // written before users were kept apart, the stores are opened under the
  // folder's lock (infra::FolderLock), waited for; a caller that holds that
  // lock already must not open a manager on such a folder.
  explicit MemoryManager(std::filesystem::path folder, MemoryManagerOptions options = {});
  virtual ~MemoryManager();
  MemoryManager(const MemoryManager&) = delete;
  MemoryManager& operator=(const MemoryManager&) = delete;

  // --- Members read by the memory strategies.
  const std::string user_id;
  const MemoryConfig config;
  const std::vector<std::string> _namespaces;
  // The plain model call of consolidation and derivation; empty: none.
  velk::llm::LLMFunc _consolidation_llm;
  // Null when the manager has no graph store.
  std::shared_ptr<stores::GraphStore> graph_store;

  const std::filesystem::path& folder() const;
  virtual bool has_vector() const;
  virtual bool has_relational() const;
  // The relational store; velk::RuntimeError when there is none.
  virtual stores::RelationalStore& _rel();
  // The vector store and the embedding model; velk::RuntimeError when there
  // is no vector store.
  virtual std::pair<std::shared_ptr<protocols::VectorStoreProtocol>, std::shared_ptr<protocols::EmbeddingProtocol>>
  _vec();

  // Stores a memory and gives it as stored. A semantic or episodic memory
  // without embedding is embedded first (through the embedding cache, when
  // there is one) and goes to its collection; an empty `user_id` becomes the
  // manager's. A rule goes to the relational store, in the manager's first
  // namespace when it names none; a rule that one of the user's active rules
  // already states (the same trigger, action, content and tool) under
  // another id is not stored again, and that stored rule is given back. A
  // memory whose id is stored already replaces it.
  virtual velk::Awaitable<AnyMemory> store(AnyMemory memory, StoreOptions options = {});
  // Stores a profile entry in the relational store.
  virtual velk::Awaitable<ProfileEntry> store(ProfileEntry entry, StoreOptions options = {});

  // The user's semantic and episodic memories most similar to `query`, best
  // first, at most `limit` of them.
  virtual velk::Awaitable<std::vector<MemorySearchResult>> search(std::string query, MemorySearchOptions options = {});

  // The memory with that id (semantic, episodic or rule), or nothing.
  virtual velk::Awaitable<std::optional<AnyMemory>> get_memory(std::string memory_id);

  // Rewrites the stored memory: a new content is embedded anew, and
  // `updated_at` of a semantic or episodic memory becomes now. Gives the
  // memory as stored. velk::KeyError for an unknown id.
  virtual velk::Awaitable<AnyMemory> update_memory(std::string memory_id, MemoryUpdate update);

  // Stores a new semantic memory that corrects the stored one: its content
  // is `corrected_content`, `correction_of` names the old memory and
  // `source_error` holds the old content; owner, importance, confidence,
  // language and tags are the old memory's. The old memory stays, with
  // "corrected_by" (the new id) added to its metadata. Gives the new memory.
  // velk::KeyError for an unknown id, velk::ValueError when the memory is not
  // a semantic one.
  virtual velk::Awaitable<SemanticMemory> correct_memory(std::string memory_id, std::string corrected_content);

  // Stores an episodic memory of an event of the user.
  virtual velk::Awaitable<EpisodicMemory> add_event(std::string content, EventOptions options = {});

  // The profile value stored under `key`, or nothing. velk::RuntimeError
  // when there is no relational store.
  virtual velk::Awaitable<std::optional<velk::Json>> get_profile_attribute(std::string key);
  virtual velk::Awaitable<void> set_profile_attribute(std::string key, velk::Json value);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk_agent_harness::toolkits::memory
