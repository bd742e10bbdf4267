#include "fakes/embedding.hpp"

#include <utility>

namespace velk::testing {

ScriptedEmbedding::ScriptedEmbedding(std::int64_t dimension) : dimension_(dimension), fallback_(dimension) {}

ScriptedEmbedding& ScriptedEmbedding::set(const std::string& text, Vector vector) {
  vectors_[text] = std::move(vector);
  return *this;
}

ScriptedEmbedding& ScriptedEmbedding::fail_next(std::exception_ptr error) {
  fail_next_ = std::move(error);
  return *this;
}

ScriptedEmbedding& ScriptedEmbedding::short_by(std::size_t missing) {
  short_by_ = missing;
  return *this;
}

ScriptedEmbedding::Vector ScriptedEmbedding::vector_of(const std::string& text) const {
  auto it = vectors_.find(text);
  return it != vectors_.end() ? it->second : fallback_.vector_of(text);
}

void ScriptedEmbedding::maybe_fail() {
  // The exchange clears the stored error before throwing it, so exactly one call fails and the
  // next works again.
  if (fail_next_) std::rethrow_exception(std::exchange(fail_next_, nullptr));
}

velk::Awaitable<ScriptedEmbedding::Vector> ScriptedEmbedding::embed(std::string text) {
  calls_.push_back({text});
  maybe_fail();
  co_return vector_of(text);
}

velk::Awaitable<std::vector<ScriptedEmbedding::Vector>> ScriptedEmbedding::embed_batch(std::vector<std::string> texts) {
  calls_.push_back(texts);
  maybe_fail();
  std::vector<Vector> out;
  // The sizes are unsigned, so the comparison prevents wrap-around: 5 texts with `short_by_` 2
  // give the first 3 vectors, and 1 text with `short_by_` 2 gives none.
  const std::size_t n = texts.size() > short_by_ ? texts.size() - short_by_ : 0;
  for (std::size_t i = 0; i < n; ++i) out.push_back(vector_of(texts[i]));
  co_return out;
}

velk::Awaitable<std::vector<std::optional<MemoryEmbeddingCache::Vector>>> MemoryEmbeddingCache::get_many(
    std::vector<std::string> texts) {
  reads.push_back(texts);
  // The error is kept, unlike in ScriptedEmbedding, so later reads fail too.
  if (fail_reads_) std::rethrow_exception(fail_reads_);
  std::vector<std::optional<Vector>> out;
  for (const std::string& text : texts) {
    auto it = entries.find(text);
    // A miss still takes its slot, so result i belongs to text i.
    out.push_back(it != entries.end() ? std::optional<Vector>(it->second) : std::nullopt);
  }
  co_return out;
}

velk::Awaitable<void> MemoryEmbeddingCache::put_many(std::vector<std::string> texts, std::vector<Vector> vectors) {
  writes.push_back(texts);
  if (fail_writes_) std::rethrow_exception(fail_writes_);
  // Stops at the shorter list, so surplus texts or vectors are not stored; a repeated text keeps
  // its last vector.
  for (std::size_t i = 0; i < texts.size() && i < vectors.size(); ++i) entries[texts[i]] = vectors[i];
  co_return;
}

MemoryEmbeddingCache& MemoryEmbeddingCache::fail_reads(std::exception_ptr error) {
  fail_reads_ = std::move(error);
  return *this;
}

MemoryEmbeddingCache& MemoryEmbeddingCache::fail_writes(std::exception_ptr error) {
  fail_writes_ = std::move(error);
  return *this;
}

RecordingEmbedding::RecordingEmbedding(std::shared_ptr<EmbeddingProtocol> inner) : inner_(std::move(inner)) {}

velk::Awaitable<RecordingEmbedding::Vector> RecordingEmbedding::embed(std::string text) {
  calls.push_back({text});
  ++embed_calls;
  ++texts_embedded;
  co_return co_await inner_->embed(std::move(text));
}

velk::Awaitable<std::vector<RecordingEmbedding::Vector>> RecordingEmbedding::embed_batch(
    std::vector<std::string> texts) {
  calls.push_back(texts);
  ++batch_calls;
  // Counted before forwarding, as `texts` is moved from below.
  texts_embedded += texts.size();
  co_return co_await inner_->embed_batch(std::move(texts));
}

void RecordingEmbedding::clear() {
  calls.clear();
  embed_calls = 0;
  batch_calls = 0;
  texts_embedded = 0;
}

}  // namespace velk::testing
