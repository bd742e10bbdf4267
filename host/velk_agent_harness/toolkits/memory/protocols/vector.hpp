// [INPUT]
// - velk async and JSON.
// [OUTPUT]
// - VectorDocument, VectorSearchResult, ScrollPage and the option records.
// - VectorStoreProtocol: collections of documents searched by vector.
// [POS]
// Host memory vector store interface. Memories, the recurrence buffer and any
// other collection of embedded texts go through it; SQLiteVectorStore
// (stores/sqlite_vector_store) is the reference implementation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velk/async.hpp"
#include "velk/json.hpp"

namespace velk_agent_harness::toolkits::memory::protocols {

// One stored text with its vector and a payload map.
struct VectorDocument {
  std::string id;
  std::string content;
  std::vector<float> vector;
  velk::Json metadata = velk::Json::object();  // string-keyed, ordered

  bool operator==(const VectorDocument&) const = default;
};

// One hit of a search: the cosine similarity of the query and the document's
// vector (higher is more similar, at most 1), and the document.
struct VectorSearchResult {
  double score = 0.0;
  VectorDocument document;

  bool operator==(const VectorSearchResult&) const = default;
};

// A filter map keeps the documents whose payload holds every key of the map
// with an equal value: texts compare exactly, numbers by value (1 equals
// 1.0), a bool is not a number, null matches only null, lists and maps
// compare whole. A key the payload lacks does not match.

struct SearchOptions {
  std::int64_t limit = 5;  // at most this many hits; 0 or less gives none
  velk::Json filters = velk::Json::object();
  std::optional<double> score_threshold;  // hits scoring below it are left out
};

struct ScrollOptions {
  std::int64_t limit = 10;  // at most this many documents; 0 or less gives none
  velk::Json filters = velk::Json::object();
  std::optional<std::string> offset;  // a cursor from an earlier page; none: from the start
};

// One page of a scroll: documents oldest first, and the cursor of the next
// page (none when this page reaches the end).
struct ScrollPage {
  std::vector<VectorDocument> documents;
  std::optional<std::string> next_offset;
};

// A store of named collections. Every collection has a fixed dimension; a
// document's id is unique within its collection. Operations on a collection
// that does not exist throw velk::ValueError naming it, except
// ensure_collection, which creates it.
class VectorStoreProtocol {
 public:
  virtual ~VectorStoreProtocol() = default;

  // Creates the collection when it is missing; an existing collection is
  // left unchanged (whatever dimension is asked for). Only the "cosine"
  // distance is offered; another gives velk::ValueError.
  virtual velk::Awaitable<void> ensure_collection(std::string name, std::int64_t dimension,
                                                  std::string distance = "cosine") = 0;

  // Stores the documents; a document whose id is already stored replaces it
  // and keeps its place in insertion order. A vector of the wrong dimension,
  // with a NaN or infinite component, or of length zero gives
  // velk::ValueError and nothing of the call is stored.
  virtual velk::Awaitable<void> upsert(std::string collection, std::vector<VectorDocument> documents) = 0;

  // The most similar documents, best first (equal scores in insertion
  // order); empty when nothing qualifies. The query follows the rules of a
  // stored vector.
  virtual velk::Awaitable<std::vector<VectorSearchResult>> search(std::string collection,
                                                                  std::vector<float> query_vector,
                                                                  SearchOptions options = {}) = 0;

  // The stored documents among `ids`, in the order of `ids`; unknown ids are
  // left out, and an id asked for twice is given once.
  virtual velk::Awaitable<std::vector<VectorDocument>> get(std::string collection, std::vector<std::string> ids) = 0;

  // The number of documents that pass `filters`.
  virtual velk::Awaitable<std::int64_t> count(std::string collection, velk::Json filters = velk::Json::object()) = 0;

  // Documents in insertion order, oldest first, a page at a time.
  virtual velk::Awaitable<ScrollPage> scroll(std::string collection, ScrollOptions options = {}) = 0;

  // Removes the documents with these ids; ids that are not stored are
  // ignored.
  virtual velk::Awaitable<void> delete_(std::string collection, std::vector<std::string> ids) = 0;
};

}  // namespace velk_agent_harness::toolkits::memory::protocols
