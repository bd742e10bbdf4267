// [INPUT]
// - toolkits.memory.protocols.embedding: EmbeddingCacheProtocol.
// [OUTPUT]
// - EmbeddingCache: a bounded cache of vectors by text, in memory.
// - get_embedding_cache: the process-wide cache.
// - clear_embedding_cache: empties the process-wide cache.
// [POS]
// Host reference embedding cache (stand-in), for embed_batch: texts embedded
// once are not sent to the model again while they stay in the cache. It keeps
// at most `max_entries` texts and drops the least recently used first, so a
// long run does not grow without bound. Nothing is kept across processes.
// A cache serves one embedding model: vectors of different models must not
// share one. Use it from one thread (the host's event loop).
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velk_agent_harness/toolkits/memory/protocols/embedding.hpp"

namespace velk_agent_harness::toolkits::retriever::embedding {

using memory::protocols::Vector;

class EmbeddingCache final : public memory::protocols::EmbeddingCacheProtocol {
 public:
  // velk::ValueError when `max_entries` is 0.
  explicit EmbeddingCache(std::size_t max_entries = 10000);

  // A text found counts as used.
  velk::Awaitable<std::vector<std::optional<Vector>>> get_many(std::vector<std::string> texts) override;
  // Pairs texts and vectors up to the shorter list; a text already cached
  // gets the new vector and counts as used.
  velk::Awaitable<void> put_many(std::vector<std::string> texts, std::vector<Vector> vectors) override;

  // Forgets every text.
  void clear();

  std::size_t size() const noexcept { return entries_.size(); }
  std::size_t max_entries() const noexcept { return max_entries_; }
  bool contains(const std::string& text) const { return index_.contains(text); }

 private:
  using Entry = std::pair<std::string, Vector>;

  void touch(std::list<Entry>::iterator it);

  std::size_t max_entries_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// The process-wide cache (10000 texts), created on first use; the same object
// for the life of the process.
EmbeddingCache& get_embedding_cache();

// Empties the process-wide cache (it stays the same object).
void clear_embedding_cache();

}  // namespace velk_agent_harness::toolkits::retriever::embedding
