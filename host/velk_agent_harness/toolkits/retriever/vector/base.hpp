// [INPUT]
// - toolkits.memory.protocols.vector: VectorDocument and VectorSearchResult,
//   the document and hit records both kinds of vector store share.
// [OUTPUT]
// - VectorStore: named collections of documents searched by vector.
// - SearchOptions, CollectionInfo.
// [POS]
// Host vector base module: the vector store interface of the skill store's
// mirror and hybrid search. The memory layer's SQLite vector store serves it
// through SQLiteSkillVectorStore (toolkits/memory/stores/sqlite_vector_store).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velk/async.hpp"
#include "velk/json.hpp"
#include "velk_agent_harness/toolkits/memory/protocols/vector.hpp"

namespace velk_agent_harness::toolkits::retriever::vector {

using memory::protocols::VectorDocument;
using memory::protocols::VectorSearchResult;

struct SearchOptions {
  std::int64_t limit = 10;  // at most this many hits
  // Payload equality: a document passes when its payload holds every key with
  // an equal value of the same kind (the integer 1 matches 1, never true or "1").
  velk::Json filters = velk::Json::object();
};

struct CollectionInfo {
  std::string name;
  std::int64_t document_count = 0;
  std::int64_t dimension = 0;

  bool operator==(const CollectionInfo&) const = default;
};

// A store of named collections. A collection comes into being with the first
// upsert into it, with the dimension of that upsert's vectors; reading from or
// deleting in a collection that does not exist finds nothing.
class VectorStore {
 public:
  virtual ~VectorStore() = default;

  // Stores each document under its id, replacing a stored document with the
  // same id. An empty list writes nothing.
  virtual velk::Awaitable<void> upsert(std::string collection, std::vector<VectorDocument> documents) = 0;

  // Removes the documents with these ids; an id not stored is no error.
  virtual velk::Awaitable<void> delete_(std::string collection, std::vector<std::string> ids) = 0;

  // The `limit` documents most similar to `vector` that pass the filters,
  // best first; none for a collection that does not exist.
  virtual velk::Awaitable<std::vector<VectorSearchResult>> search(std::string collection, std::vector<float> vector,
                                                                  SearchOptions options = {}) = 0;

  // The collection's name, document count and dimension; velk::ValueError for
  // a collection that does not exist.
  virtual velk::Awaitable<CollectionInfo> get_collection_info(std::string collection) = 0;
};

}  // namespace velk_agent_harness::toolkits::retriever::vector
