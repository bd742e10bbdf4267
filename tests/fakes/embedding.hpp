// Embedding doubles for tests of the memory layer.
//
// ScriptedEmbedding is an EmbeddingProtocol of a fixed dimension: a text
// given a vector with set() gets that vector, any other text the vector of a
// FeatureHashingEmbedding of the same dimension. Every call is recorded (the
// texts of each embed / embed_batch call); fail_next() makes the next call
// throw, and short_by(n) makes embed_batch give n vectors fewer than asked.
//
// MemoryEmbeddingCache is an EmbeddingCacheProtocol over a map, recording
// its reads and writes, and failing on demand.
//
// RecordingEmbedding wraps any EmbeddingProtocol (the reference embedder,
// usually) and counts its calls and the texts they carry.
//
//   auto model = std::make_shared<velk::testing::ScriptedEmbedding>(4);
//   model->set("dark mode", {1, 0, 0, 0});
//   velk::run(model->embed("dark mode"));   // {1, 0, 0, 0}
//   model->calls();                          // {{"dark mode"}}
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velk_agent_harness/toolkits/memory/embeddings/feature_hashing.hpp"
#include "velk_agent_harness/toolkits/memory/protocols/embedding.hpp"

namespace velk::testing {

class ScriptedEmbedding : public velk_agent_harness::toolkits::memory::protocols::EmbeddingProtocol {
 public:
  using Vector = velk_agent_harness::toolkits::memory::protocols::Vector;

  explicit ScriptedEmbedding(std::int64_t dimension = 8);

  ScriptedEmbedding& set(const std::string& text, Vector vector);
  // The next call (embed or embed_batch) throws `error`.
  ScriptedEmbedding& fail_next(std::exception_ptr error);
  // embed_batch calls give `missing` vectors fewer than texts, until reset with 0.
  ScriptedEmbedding& short_by(std::size_t missing);

  std::int64_t dimension() const override { return dimension_; }
  velk::Awaitable<Vector> embed(std::string text) override;
  velk::Awaitable<std::vector<Vector>> embed_batch(std::vector<std::string> texts) override;

  // The texts of every call, in call order (one text for an embed call).
  const std::vector<std::vector<std::string>>& calls() const { return calls_; }

 private:
  Vector vector_of(const std::string& text) const;
  void maybe_fail();

  std::int64_t dimension_;
  velk_agent_harness::toolkits::memory::embeddings::FeatureHashingEmbedding fallback_;
  std::map<std::string, Vector> vectors_;
  std::exception_ptr fail_next_;
  std::size_t short_by_ = 0;
  std::vector<std::vector<std::string>> calls_;
};

class MemoryEmbeddingCache : public velk_agent_harness::toolkits::memory::protocols::EmbeddingCacheProtocol {
 public:
  using Vector = velk_agent_harness::toolkits::memory::protocols::Vector;

  velk::Awaitable<std::vector<std::optional<Vector>>> get_many(std::vector<std::string> texts) override;
  velk::Awaitable<void> put_many(std::vector<std::string> texts, std::vector<Vector> vectors) override;

  // Reads / writes throw `error` until cleared with nullptr.
  MemoryEmbeddingCache& fail_reads(std::exception_ptr error);
  MemoryEmbeddingCache& fail_writes(std::exception_ptr error);

  std::map<std::string, Vector> entries;
  std::vector<std::vector<std::string>> reads;   // texts of each get_many
  std::vector<std::vector<std::string>> writes;  // texts of each put_many

 private:
  std::exception_ptr fail_reads_;
  std::exception_ptr fail_writes_;
};

class RecordingEmbedding : public velk_agent_harness::toolkits::memory::protocols::EmbeddingProtocol {
 public:
  using Vector = velk_agent_harness::toolkits::memory::protocols::Vector;

  explicit RecordingEmbedding(std::shared_ptr<EmbeddingProtocol> inner);

  std::int64_t dimension() const override { return inner_->dimension(); }
  velk::Awaitable<Vector> embed(std::string text) override;
  velk::Awaitable<std::vector<Vector>> embed_batch(std::vector<std::string> texts) override;

  // The texts of every call, in call order (one text for an embed call).
  std::vector<std::vector<std::string>> calls;
  std::size_t embed_calls = 0;
  std::size_t batch_calls = 0;
  std::size_t texts_embedded = 0;  // over both kinds of call
  void clear();

 private:
  std::shared_ptr<EmbeddingProtocol> inner_;
};

}  // namespace velk::testing
