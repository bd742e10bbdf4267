// [INPUT]
// - velk async and logging.
// [OUTPUT]
// - EmbeddingProtocol: text to vector (embed, embed_batch, dimension).
// - EmbeddingCacheProtocol: vectors already computed, by text.
// - embed_batch: one vector per text, through the cache when there is one.
// [POS]
// Host embedding interface (reference implementation of its helpers). The
// memory manager, the deduplicator and the recurrence detector reach an
// embedding model only through these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velk/async.hpp"

namespace velk_agent_harness::toolkits::memory::protocols {

using Vector = std::vector<float>;

// An embedding model. Vectors of one model all have dimension() components.
class EmbeddingProtocol {
 public:
  virtual ~EmbeddingProtocol() = default;

  // The number of components of every vector this model gives.
  virtual std::int64_t dimension() const = 0;
  // The vector of one text.
  virtual velk::Awaitable<Vector> embed(std::string text) = 0;
  // One vector per text, in the order of the texts.
  virtual velk::Awaitable<std::vector<Vector>> embed_batch(std::vector<std::string> texts) = 0;
};

// A cache of vectors by text, for one embedding model.
class EmbeddingCacheProtocol {
 public:
  virtual ~EmbeddingCacheProtocol() = default;

  // One slot per text, in order: the cached vector, or nothing.
  virtual velk::Awaitable<std::vector<std::optional<Vector>>> get_many(std::vector<std::string> texts) = 0;
  // Remembers vectors[i] as the vector of texts[i].
  virtual velk::Awaitable<void> put_many(std::vector<std::string> texts, std::vector<Vector> vectors) = 0;
};

// One vector per text, in the order of the texts. Without a cache this is
// `embedding.embed_batch(texts)` as the model gives it. With a cache, the
// cached texts are taken from it, the others are embedded in one call and
// written back; the result stops at the first text the model gave no vector
// for. The cache only saves work: a cache that fails is logged at warning
// level and the texts are embedded as if it had none. Errors of the model
// reach the caller.
velk::Awaitable<std::vector<Vector>> embed_batch(std::vector<std::string> texts, EmbeddingProtocol& embedding,
                                                 EmbeddingCacheProtocol* cache);

}  // namespace velk_agent_harness::toolkits::memory::protocols
