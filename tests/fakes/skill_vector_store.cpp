/*
 * Answers vector store operations from documents held in memory. Each operation first hands its
 * arguments to record(), which logs them, runs the observer and throws an armed error; only then
 * does it read or change the stored documents, so a failed call is logged but changes nothing.
 * Searches return scripted hits while a script is set and rank the stored documents otherwise.
 */
#include "fakes/skill_vector_store.hpp"

#include <algorithm>
#include <utility>

#include "velk/errors.hpp"

namespace velk::testing {

// The failure is looked up after on_call has run, so a hook can arm or clear an error for the very
// call it sees. The reference the hook gets points into calls and is valid only until that vector
// grows.
void RecordingSkillVectorStore::record(Call call) {
  calls.push_back(std::move(call));
  if (on_call) on_call(calls.back());
  auto it = failures_.find(calls.back().method);
  // fail(method, nullptr) leaves a null entry in the map, which must be skipped because rethrowing
  // a null pointer is undefined.
  if (it != failures_.end() && it->second) std::rethrow_exception(it->second);
}

velk::Awaitable<void> RecordingSkillVectorStore::upsert(std::string collection, std::vector<VectorDocument> documents) {
  Call call{.method = "upsert", .collection = collection};
  for (const auto& d : documents) call.ids.push_back(d.id);
  record(std::move(call));
  // Creates the collection even for an empty batch, after which get_collection_info finds it.
  auto& stored = collections_[collection];
  for (auto& d : documents) {
    // Documents added earlier in the same batch are found too: ids a, b, a leave a and b, with a
    // holding its second version.
    auto it = std::find_if(stored.begin(), stored.end(), [&d](const VectorDocument& s) { return s.id == d.id; });
    if (it != stored.end()) {
      *it = std::move(d);
    } else {
      stored.push_back(std::move(d));
    }
  }
  co_return;
}

velk::Awaitable<void> RecordingSkillVectorStore::delete_(std::string collection, std::vector<std::string> ids) {
  record(Call{.method = "delete", .collection = collection, .ids = ids});
  auto it = collections_.find(collection);
  if (it == collections_.end()) co_return;
  std::erase_if(it->second,
                [&ids](const VectorDocument& d) { return std::find(ids.begin(), ids.end(), d.id) != ids.end(); });
}

velk::Awaitable<std::vector<RecordingSkillVectorStore::VectorSearchResult>> RecordingSkillVectorStore::search(
    std::string collection, std::vector<float> vector, SearchOptions options) {
  record(Call{.method = "search", .collection = collection, .limit = options.limit, .filters = options.filters});
  std::vector<VectorSearchResult> hits;
  // A script bypasses both filters and limit, and an empty script is still a script: it gives no
  // hits.
  if (script_) {
    for (const std::string& id : *script_) {
      std::optional<VectorDocument> found = document(collection, id);
      hits.push_back(VectorSearchResult{.score = 1.0, .document = found ? *found : VectorDocument{.id = id}});
    }
    co_return hits;
  }
  for (const VectorDocument& d : documents(collection)) {
    bool passes = true;
    for (auto f = options.filters.begin(); f != options.filters.end(); ++f) {
      auto v = d.metadata.find(f.key());
      // The boolean test keeps true from matching 1 should the two compare equal as Json.
      if (v == d.metadata.end() || *v != f.value() || v->is_boolean() != f.value().is_boolean()) passes = false;
    }
    if (!passes) continue;
    double score = 0.0;
    // Extra components of the longer vector are ignored: {1, 2} against {3, 4, 5} scores 3 + 8 =
    // 11.
    for (std::size_t i = 0; i < vector.size() && i < d.vector.size(); ++i) score += double{vector[i]} * d.vector[i];
    hits.push_back(VectorSearchResult{.score = score, .document = d});
  }
  // A stable sort keeps documents of equal score in insertion order.
  std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  // Clamped before the cast, since -1 as std::size_t would be huge and cut nothing.
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(options.limit, 0));
  if (hits.size() > limit) hits.resize(limit);
  co_return hits;
}

velk::Awaitable<RecordingSkillVectorStore::CollectionInfo> RecordingSkillVectorStore::get_collection_info(
    std::string collection) {
  record(Call{.method = "get_collection_info", .collection = collection});
  auto it = collections_.find(collection);
  if (it == collections_.end()) throw velk::ValueError("Collection '" + collection + "' does not exist");
  const std::int64_t dimension = it->second.empty() ? 0 : static_cast<std::int64_t>(it->second.front().vector.size());
  co_return CollectionInfo{
      .name = collection, .document_count = static_cast<std::int64_t>(it->second.size()), .dimension = dimension};
}

RecordingSkillVectorStore& RecordingSkillVectorStore::fail(const std::string& method, std::exception_ptr error) {
  // The key is the name as recorded, so deletions are armed with "delete", not "delete_".
  failures_[method] = std::move(error);
  return *this;
}

RecordingSkillVectorStore& RecordingSkillVectorStore::script_hits(std::optional<std::vector<std::string>> ids) {
  script_ = std::move(ids);
  return *this;
}

std::vector<RecordingSkillVectorStore::Call> RecordingSkillVectorStore::calls_of(const std::string& method) const {
  std::vector<Call> out;
  for (const Call& c : calls) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

std::vector<RecordingSkillVectorStore::VectorDocument> RecordingSkillVectorStore::documents(
    const std::string& collection) const {
  auto it = collections_.find(collection);
  return it == collections_.end() ? std::vector<VectorDocument>{} : it->second;
}

std::optional<RecordingSkillVectorStore::VectorDocument> RecordingSkillVectorStore::document(
    const std::string& collection, const std::string& id) const {
  for (const VectorDocument& d : documents(collection)) {
    if (d.id == id) return d;
  }
  return std::nullopt;
}

}  // namespace velk::testing
