// Vector store double for tests and benchmarks of the memory layer.
//
// RecordingVectorStore wraps any VectorStoreProtocol (the reference SQLite
// store, usually) and passes every call through, except that:
//   - search, get and count are recorded (with their arguments) and counted
//     before anything else happens, failed calls included; ensure_collection,
//     upsert, scroll and delete_ are recorded too, and `operations` names
//     every call in call order ("ensure_collection", "search", ...);
//   - fail_next_*(error) makes the next such call throw `error` (one request
//     per call, in order); fail_*_always(error) makes every such call throw
//     until cleared with nullptr;
//   - script_search(collection, query, hits) answers a search for exactly
//     that collection and query vector at once with `hits`, without asking
//     the wrapped store (limit and threshold are not applied again);
//   - remember_searches() keeps every hit list the wrapped store gives as the
//     script of its query, so a second run can be answered at once.
//
//   auto store = std::make_shared<velk::testing::RecordingVectorStore>(
//       std::make_shared<SQLiteVectorStore>(dir / "vectors.db"));
//   store->fail_next_search(std::make_exception_ptr(velk::RuntimeError("down")));
//   ... run the code ...
//   store->searches.size();   // searches asked, the failed one included
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "velk/json.hpp"
#include "velk_agent_harness/toolkits/memory/protocols/vector.hpp"

namespace velk::testing {

class RecordingVectorStore : public velk_agent_harness::toolkits::memory::protocols::VectorStoreProtocol {
 public:
  using VectorDocument = velk_agent_harness::toolkits::memory::protocols::VectorDocument;
  using VectorSearchResult = velk_agent_harness::toolkits::memory::protocols::VectorSearchResult;
  using SearchOptions = velk_agent_harness::toolkits::memory::protocols::SearchOptions;
  using ScrollOptions = velk_agent_harness::toolkits::memory::protocols::ScrollOptions;
  using ScrollPage = velk_agent_harness::toolkits::memory::protocols::ScrollPage;

  struct SearchCall {
    std::string collection;
    std::vector<float> query_vector;
    SearchOptions options;
  };
  struct GetCall {
    std::string collection;
    std::vector<std::string> ids;
  };
  struct CountCall {
    std::string collection;
    Json filters;
  };
  struct EnsureCall {
    std::string name;
    std::int64_t dimension = 0;
    std::string distance;
  };
  struct UpsertCall {
    std::string collection;
    std::vector<VectorDocument> documents;
  };
  struct ScrollCall {
    std::string collection;
    ScrollOptions options;
  };
  struct DeleteCall {
    std::string collection;
    std::vector<std::string> ids;
  };

  explicit RecordingVectorStore(std::shared_ptr<VectorStoreProtocol> inner);

  // What was asked, in call order.
  std::vector<SearchCall> searches;
  std::vector<GetCall> gets;
  std::vector<CountCall> counts;
  std::vector<EnsureCall> ensures;
  std::vector<UpsertCall> upserts;
  std::vector<ScrollCall> scrolls;
  std::vector<DeleteCall> deletes;
  std::vector<std::string> operations;
  void clear_calls();

  // Failures.
  RecordingVectorStore& fail_next_search(std::exception_ptr error);
  RecordingVectorStore& fail_next_get(std::exception_ptr error);
  RecordingVectorStore& fail_next_count(std::exception_ptr error);
  RecordingVectorStore& fail_next_ensure(std::exception_ptr error);
  RecordingVectorStore& fail_next_delete(std::exception_ptr error);
  RecordingVectorStore& fail_searches_always(std::exception_ptr error);
  RecordingVectorStore& fail_gets_always(std::exception_ptr error);
  RecordingVectorStore& fail_counts_always(std::exception_ptr error);

  // Scripted searches.
  RecordingVectorStore& script_search(std::string collection, std::vector<float> query_vector,
                                      std::vector<VectorSearchResult> hits);
  RecordingVectorStore& remember_searches(bool on = true);
  std::size_t scripted_searches() const noexcept { return scripted_.size(); }
  // Searches answered from the script since the last clear_calls().
  std::size_t scripted_answers() const noexcept { return scripted_answers_; }

  const std::shared_ptr<VectorStoreProtocol>& inner() const noexcept { return inner_; }

  Awaitable<void> ensure_collection(std::string name, std::int64_t dimension, std::string distance = "cosine") override;
  Awaitable<void> upsert(std::string collection, std::vector<VectorDocument> documents) override;
  Awaitable<std::vector<VectorSearchResult>> search(std::string collection, std::vector<float> query_vector,
                                                    SearchOptions options = {}) override;
  Awaitable<std::vector<VectorDocument>> get(std::string collection, std::vector<std::string> ids) override;
  Awaitable<std::int64_t> count(std::string collection, Json filters = Json::object()) override;
  Awaitable<ScrollPage> scroll(std::string collection, ScrollOptions options = {}) override;
  Awaitable<void> delete_(std::string collection, std::vector<std::string> ids) override;

 private:
  struct Failures {
    std::deque<std::exception_ptr> next;
    std::exception_ptr always;
    void maybe_throw();
  };

  std::shared_ptr<VectorStoreProtocol> inner_;
  Failures search_failures_;
  Failures get_failures_;
  Failures count_failures_;
  Failures ensure_failures_;
  Failures delete_failures_;
  std::map<std::pair<std::string, std::vector<float>>, std::vector<VectorSearchResult>> scripted_;
  bool remember_ = false;
  std::size_t scripted_answers_ = 0;
};

}  // namespace velk::testing
