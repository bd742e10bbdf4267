// [INPUT]
// - protocols.embedding: EmbeddingCacheProtocol.
// [OUTPUT]
// - InMemoryEmbeddingCache: a bounded cache of vectors by text, in memory.
// [POS]
// Host reference embedding cache, for embed_batch: texts embedded once are
// not sent to the model again while they stay in the cache. It keeps at most
// `max_entries` texts and drops the least recently used first, so a long run
// does not grow without bound. Nothing is kept across processes.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velk_agent_harness/toolkits/memory/protocols/embedding.hpp"

namespace velk_agent_harness::toolkits::memory::embeddings {

class InMemoryEmbeddingCache final : public protocols::EmbeddingCacheProtocol {
 public:
  // velk::ValueError when `max_entries` is 0.
  explicit InMemoryEmbeddingCache(std::size_t max_entries = 10000);

  // A text found counts as used.
  velk::Awaitable<std::vector<std::optional<protocols::Vector>>> get_many(std::vector<std::string> texts) override;
  // Pairs texts and vectors up to the shorter list; a text already cached
  // gets the new vector.
  velk::Awaitable<void> put_many(std::vector<std::string> texts, std::vector<protocols::Vector> vectors) override;

  std::size_t size() const noexcept { return entries_.size(); }
  std::size_t max_entries() const noexcept { return max_entries_; }
  bool contains(const std::string& text) const { return index_.contains(text); }

 private:
  using Entry = std::pair<std::string, protocols::Vector>;

  void touch(std::list<Entry>::iterator it);

  std::size_t max_entries_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace velk_agent_harness::toolkits::memory::embeddings
