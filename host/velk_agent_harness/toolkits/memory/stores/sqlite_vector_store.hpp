// [INPUT]
// - protocols.vector: the interface and its records.
// - utils.db.sqlite: opening and preparing the database file.
// - utils.db.json_column: the stored form of payloads.
// [OUTPUT]
// - SQLiteVectorStore: a persistent VectorStoreProtocol on one SQLite file.
// - SQLiteSkillVectorStore: the same store as the skill side's VectorStore.
// [POS]
// Host reference memory vector store. Every collection and document lives in
// one database file: vectors as float32 blobs, payloads as JSON text, and the
// insertion order as an ever-growing sequence number. Search is exact: each
// collection keeps its vectors, scaled to unit length, in one contiguous
// float32 matrix in memory, loaded when the store opens, and a search scores
// every row that passes the filter. A payload key used in a filter gets a
// small in-memory column (one value number per row), built from the file the
// first time the key is filtered on and kept up to date afterwards.
//
// Every write is one SQLite transaction, applied to memory only after it has
// committed, so a failed write leaves file and memory as they were. Several
// stores, in one process or several, may share the file: a write takes the
// file's write lock when its transaction begins (waiting for another writer
// within the busy timeout), and every operation first checks the file's
// change counter and reloads the collections when another connection has
// committed since, so it sees what the others wrote. The operations run
// inline on the caller's thread; a mutex makes one store safe to share
// between threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk_agent_harness/toolkits/memory/protocols/vector.hpp"
#include "velk_agent_harness/toolkits/retriever/vector/base.hpp"
#include "velk_agent_harness/utils/db/sqlite.hpp"

namespace velk_agent_harness::toolkits::memory::stores {

class SQLiteVectorStore final : public protocols::VectorStoreProtocol {
 public:
  // Opens (or creates) the database file and loads every collection. Its
  // folder must exist. A file that is not a vector store database, or whose
  // stored vectors are damaged, gives velk::OSError naming the path; the
  // file is left as it is.
  explicit SQLiteVectorStore(std::filesystem::path db_path,
                             const utils::db::ConnectionProfile& profile = utils::db::DEFAULT);
  ~SQLiteVectorStore() override;
  SQLiteVectorStore(const SQLiteVectorStore&) = delete;
  SQLiteVectorStore& operator=(const SQLiteVectorStore&) = delete;

  const std::filesystem::path& db_path() const;

  // The collection's dimension, or nothing when it does not exist.
  std::optional<std::int64_t> collection_dimension(std::string_view name) const;

  // Creating a collection that exists already (made by this store or
  // another) keeps it as it is, dimension included.
  velk::Awaitable<void> ensure_collection(std::string name, std::int64_t dimension,
                                          std::string distance = "cosine") override;
  // A payload holding text that is not UTF-8 is refused as a bad vector is;
  // so are filters holding such text (search, count and scroll).
  velk::Awaitable<void> upsert(std::string collection, std::vector<protocols::VectorDocument> documents) override;
  velk::Awaitable<std::vector<protocols::VectorSearchResult>> search(std::string collection,
                                                                     std::vector<float> query_vector,
                                                                     protocols::SearchOptions options = {}) override;
  velk::Awaitable<std::vector<protocols::VectorDocument>> get(std::string collection,
                                                              std::vector<std::string> ids) override;
  velk::Awaitable<std::int64_t> count(std::string collection, velk::Json filters = velk::Json::object()) override;
  velk::Awaitable<protocols::ScrollPage> scroll(std::string collection, protocols::ScrollOptions options = {}) override;
  velk::Awaitable<void> delete_(std::string collection, std::vector<std::string> ids) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A SQLiteVectorStore serving the skill side's VectorStore interface: the
// first upsert into a collection creates it with that upsert's dimension;
// search and delete in a collection that does not exist find nothing. Filters
// and ordering are the store's (payload equality that keeps kinds apart;
// best score first).
class SQLiteSkillVectorStore final : public retriever::vector::VectorStore {
 public:
  explicit SQLiteSkillVectorStore(std::shared_ptr<SQLiteVectorStore> store);

  const std::shared_ptr<SQLiteVectorStore>& store() const { return store_; }

  velk::Awaitable<void> upsert(std::string collection, std::vector<protocols::VectorDocument> documents) override;
  velk::Awaitable<void> delete_(std::string collection, std::vector<std::string> ids) override;
  velk::Awaitable<std::vector<protocols::VectorSearchResult>> search(
      std::string collection, std::vector<float> vector, retriever::vector::SearchOptions options = {}) override;
  velk::Awaitable<retriever::vector::CollectionInfo> get_collection_info(std::string collection) override;

 private:
  std::shared_ptr<SQLiteVectorStore> store_;
};

}  // namespace velk_agent_harness::toolkits::memory::stores
