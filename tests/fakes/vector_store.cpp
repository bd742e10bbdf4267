/*
 * Wraps another vector store and forwards operations to it, keeping a record of what was asked.
 * Each operation stores its arguments in a list of its own kind and its name in the shared
 * operations list, which shows the order across kinds. Armed errors are thrown after recording and
 * before forwarding, so a failed call is visible to the test but never reaches the wrapped store.
 * A search may also be answered from scripted or remembered hits.
 */
#include "fakes/vector_store.hpp"

#include <stdexcept>

namespace velk::testing {

// Queued errors go first, one per call, then the standing one: with two queued and `always` set,
// calls 1 and 2 throw the queued errors and later calls throw `always`. The error is copied and
// popped before the throw so that the next call moves on.
void RecordingVectorStore::Failures::maybe_throw() {
  if (!next.empty()) {
    std::exception_ptr error = next.front();
    next.pop_front();
    std::rethrow_exception(error);
  }
  if (always) std::rethrow_exception(always);
}

RecordingVectorStore::RecordingVectorStore(std::shared_ptr<VectorStoreProtocol> inner) : inner_(std::move(inner)) {
  // Refused here because the forwarding operations use inner_ without checking it.
  if (!inner_) throw std::invalid_argument("RecordingVectorStore needs a store to wrap");
}

// Forgets only the history: armed errors, scripted hits and the remember setting stay.
void RecordingVectorStore::clear_calls() {
  searches.clear();
  gets.clear();
  counts.clear();
  ensures.clear();
  upserts.clear();
  scrolls.clear();
  deletes.clear();
  operations.clear();
  scripted_answers_ = 0;
}

RecordingVectorStore& RecordingVectorStore::fail_next_search(std::exception_ptr error) {
  // Must not be null, since maybe_throw() rethrows queued errors unchecked.
  search_failures_.next.push_back(std::move(error));
  return *this;
}
RecordingVectorStore& RecordingVectorStore::fail_next_get(std::exception_ptr error) {
  get_failures_.next.push_back(std::move(error));
  return *this;
}
RecordingVectorStore& RecordingVectorStore::fail_next_count(std::exception_ptr error) {
  count_failures_.next.push_back(std::move(error));
  return *this;
}
RecordingVectorStore& RecordingVectorStore::fail_next_ensure(std::exception_ptr error) {
  ensure_failures_.next.push_back(std::move(error));
  return *this;
}
RecordingVectorStore& RecordingVectorStore::fail_next_delete(std::exception_ptr error) {
  delete_failures_.next.push_back(std::move(error));
  return *this;
}
RecordingVectorStore& RecordingVectorStore::fail_searches_always(std::exception_ptr error) {
  // Replaces the previous standing error, and null disarms it; errors already queued are
  // unaffected.
  search_failures_.always = std::move(error);
  return *this;
}
RecordingVectorStore& RecordingVectorStore::fail_gets_always(std::exception_ptr error) {
  get_failures_.always = std::move(error);
  return *this;
}
RecordingVectorStore& RecordingVectorStore::fail_counts_always(std::exception_ptr error) {
  count_failures_.always = std::move(error);
  return *this;
}

RecordingVectorStore& RecordingVectorStore::script_search(std::string collection, std::vector<float> query_vector,
                                                          std::vector<VectorSearchResult> hits) {
  // The key is the collection plus the whole query vector, and scripting the same pair again
  // replaces its hits.
  scripted_[{std::move(collection), std::move(query_vector)}] = std::move(hits);
  return *this;
}

RecordingVectorStore& RecordingVectorStore::remember_searches(bool on) {
  // Switching this off stops new answers from being kept, but those already remembered still
  // answer searches.
  remember_ = on;
  return *this;
}

Awaitable<void> RecordingVectorStore::ensure_collection(std::string name, std::int64_t dimension,
                                                        std::string distance) {
  // The arguments are copied into the record first, because forwarding moves them away.
  ensures.push_back(EnsureCall{name, dimension, distance});
  operations.push_back("ensure_collection");
  ensure_failures_.maybe_throw();
  co_await inner_->ensure_collection(std::move(name), dimension, std::move(distance));
}

Awaitable<void> RecordingVectorStore::upsert(std::string collection, std::vector<VectorDocument> documents) {
  // Upserts have no failure to arm, and neither do scrolls.
  upserts.push_back(UpsertCall{collection, documents});
  operations.push_back("upsert");
  co_await inner_->upsert(std::move(collection), std::move(documents));
}

Awaitable<std::vector<RecordingVectorStore::VectorSearchResult>> RecordingVectorStore::search(
    std::string collection, std::vector<float> query_vector, SearchOptions options) {
  searches.push_back(SearchCall{collection, query_vector, options});
  operations.push_back("search");
  // Checked before the script, so an armed error wins over scripted hits.
  search_failures_.maybe_throw();
  auto key = std::make_pair(std::move(collection), std::move(query_vector));
  // The options play no part in the match, so scripted hits come back whole whatever limit or
  // filters were asked for.
  if (const auto found = scripted_.find(key); found != scripted_.end()) {
    ++scripted_answers_;
    co_return found->second;
  }
  // Passes copies of the key's parts, since the key is still needed to remember the answer.
  std::vector<VectorSearchResult> hits = co_await inner_->search(key.first, key.second, std::move(options));
  // Remembered hits share the map with scripted ones: a repeat of this search skips the wrapped
  // store, raises scripted_answers_ and does not see documents upserted since.
  if (remember_) scripted_[std::move(key)] = hits;
  co_return hits;
}

Awaitable<std::vector<RecordingVectorStore::VectorDocument>> RecordingVectorStore::get(std::string collection,
                                                                                        std::vector<std::string> ids) {
  gets.push_back(GetCall{collection, ids});
  operations.push_back("get");
  get_failures_.maybe_throw();
  co_return co_await inner_->get(std::move(collection), std::move(ids));
}

Awaitable<std::int64_t> RecordingVectorStore::count(std::string collection, Json filters) {
  counts.push_back(CountCall{collection, filters});
  operations.push_back("count");
  count_failures_.maybe_throw();
  co_return co_await inner_->count(std::move(collection), std::move(filters));
}

Awaitable<RecordingVectorStore::ScrollPage> RecordingVectorStore::scroll(std::string collection,
                                                                         ScrollOptions options) {
  scrolls.push_back(ScrollCall{collection, options});
  operations.push_back("scroll");
  co_return co_await inner_->scroll(std::move(collection), std::move(options));
}

Awaitable<void> RecordingVectorStore::delete_(std::string collection, std::vector<std::string> ids) {
  deletes.push_back(DeleteCall{collection, ids});
  // Logged as "delete", without the underscore of the method's name.
  operations.push_back("delete");
  delete_failures_.maybe_throw();
  co_await inner_->delete_(std::move(collection), std::move(ids));
}

}  // namespace velk::testing
