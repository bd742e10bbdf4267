/*
 * Keeps vectors in a list ordered by use, with a hash map from each text to its list node, so
 * lookup, reordering and eviction need no scan. Both containers must hold the same texts, so
 * insertion, eviction and clearing change them together.
 */
#include "velk_agent_harness/toolkits/retriever/embedding/cache.hpp"

#include <algorithm>

#include "velk/errors.hpp"

namespace velk_agent_harness::toolkits::retriever::embedding {

EmbeddingCache::EmbeddingCache(std::size_t max_entries) : max_entries_(max_entries) {
  if (max_entries_ == 0) throw velk::ValueError("max_entries must be at least 1");
}

// Splicing relinks the node without invalidating its iterator, so the map needs no update.
void EmbeddingCache::touch(std::list<Entry>::iterator it) { entries_.splice(entries_.begin(), entries_, it); }

velk::Awaitable<std::vector<std::optional<Vector>>> EmbeddingCache::get_many(std::vector<std::string> texts) {
  std::vector<std::optional<Vector>> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    const auto found = index_.find(text);
    if (found == index_.end()) {
      // A miss still adds an empty slot, keeping results aligned with `texts`.
      out.emplace_back();
      continue;
    }
    touch(found->second);
    out.emplace_back(found->second->second);
  }
  co_return out;
}

velk::Awaitable<void> EmbeddingCache::put_many(std::vector<std::string> texts, std::vector<Vector> vectors) {
  const std::size_t n = std::min(texts.size(), vectors.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto found = index_.find(texts[i]);
    if (found != index_.end()) {
      found->second->second = std::move(vectors[i]);
      touch(found->second);
      continue;
    }
    if (entries_.size() >= max_entries_) {
      // The map entry goes first, because its key is read from the node that pop_back destroys.
      index_.erase(entries_.back().first);
      entries_.pop_back();
    }
    entries_.emplace_front(texts[i], std::move(vectors[i]));
    index_.emplace(std::move(texts[i]), entries_.begin());
  }
  co_return;
}

void EmbeddingCache::clear() {
  index_.clear();
  entries_.clear();
}

EmbeddingCache& get_embedding_cache() {
  static EmbeddingCache cache;
  return cache;
}

void clear_embedding_cache() { get_embedding_cache().clear(); }

}  // namespace velk_agent_harness::toolkits::retriever::embedding
