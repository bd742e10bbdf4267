// [INPUT]
// - protocols.embedding: EmbeddingProtocol.
// - utf8proc: the folded word form that is embedded.
// [OUTPUT]
// - FeatureHashingEmbedding: a deterministic lexical embedding.
// [POS]
// Host reference embedding model: a lexical stand-in for a neural embedding
// model, so that the memory layer runs and can be tested without one. It
// hashes the words of a text and the character trigrams of each word into a
// fixed number of signed buckets (Chinese, Japanese and Korean runs also add
// their characters and character pairs, since they have no blanks between
// words) and scales the result to unit length. Equal
// texts give equal vectors; texts that share words or word fragments score
// high under cosine similarity, in any script; it knows nothing of synonyms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velk_agent_harness/toolkits/memory/protocols/embedding.hpp"

namespace velk_agent_harness::toolkits::memory::embeddings {

class FeatureHashingEmbedding final : public protocols::EmbeddingProtocol {
 public:
  // velk::ValueError when `dimension` is not positive.
  explicit FeatureHashingEmbedding(std::int64_t dimension = 384);

  std::int64_t dimension() const override { return dimension_; }
  velk::Awaitable<protocols::Vector> embed(std::string text) override;
  velk::Awaitable<std::vector<protocols::Vector>> embed_batch(std::vector<std::string> texts) override;

  // The vector of `text`, computed at once: unit length, never all zero (a
  // text without words gets the vector of one fixed feature).
  protocols::Vector vector_of(std::string_view text) const;

 private:
  std::int64_t dimension_;
};

}  // namespace velk_agent_harness::toolkits::memory::embeddings
