// A recording double of the skill side's VectorStore
// (toolkits/retriever/vector/base).
//
// Documents are kept in memory per collection, in insertion order (an upsert
// of a stored id replaces it in place). Every call is recorded; fail(method)
// makes every call of that method throw until cleared; script_hits(ids) makes
// search give exactly those documents (stored ones, or bare ones with that
// id), in that order, whatever the query; without a script, search ranks the
// stored documents that pass the filters by dot product, best first.
// on_call runs after each call is recorded, before it acts.
//
//   auto vectors = std::make_shared<velk::testing::RecordingSkillVectorStore>();
//   vectors->script_hits({"s3", "s1"});
//   vectors->fail("upsert", std::make_exception_ptr(velk::OSError("down")));
//   vectors->calls_of("upsert").size();
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "velk/json.hpp"
#include "velk_agent_harness/toolkits/retriever/vector/base.hpp"

namespace velk::testing {

class RecordingSkillVectorStore : public velk_agent_harness::toolkits::retriever::vector::VectorStore {
 public:
  using VectorDocument = velk_agent_harness::toolkits::retriever::vector::VectorDocument;
  using VectorSearchResult = velk_agent_harness::toolkits::retriever::vector::VectorSearchResult;
  using SearchOptions = velk_agent_harness::toolkits::retriever::vector::SearchOptions;
  using CollectionInfo = velk_agent_harness::toolkits::retriever::vector::CollectionInfo;

  struct Call {
    std::string method;  // "upsert", "delete", "search" or "get_collection_info"
    std::string collection;
    std::vector<std::string> ids;  // upserted document ids, or deleted ids
    std::int64_t limit = 0;        // search only
    velk::Json filters;            // search only
  };

  velk::Awaitable<void> upsert(std::string collection, std::vector<VectorDocument> documents) override;
  velk::Awaitable<void> delete_(std::string collection, std::vector<std::string> ids) override;
  velk::Awaitable<std::vector<VectorSearchResult>> search(std::string collection, std::vector<float> vector,
                                                          SearchOptions options = {}) override;
  velk::Awaitable<CollectionInfo> get_collection_info(std::string collection) override;

  // Calls of `method` throw `error` until fail(method, nullptr).
  RecordingSkillVectorStore& fail(const std::string& method, std::exception_ptr error);
  RecordingSkillVectorStore& script_hits(std::optional<std::vector<std::string>> ids);

  std::vector<Call> calls_of(const std::string& method) const;
  // The stored documents of a collection, in insertion order.
  std::vector<VectorDocument> documents(const std::string& collection) const;
  std::optional<VectorDocument> document(const std::string& collection, const std::string& id) const;

  std::vector<Call> calls;
  std::function<void(const Call&)> on_call;

 private:
  void record(Call call);

  std::map<std::string, std::vector<VectorDocument>> collections_;
  std::map<std::string, std::exception_ptr> failures_;
  std::optional<std::vector<std::string>> script_;
};

}  // namespace velk::testing
