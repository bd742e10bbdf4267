/*
 * Turns texts into vectors with as few model calls as the cache allows. The cache is asked first,
 * the texts it lacks go to the model in one call, and what comes back is written to the cache
 * before both sources are merged in the order of the texts.
 */
#include "velk_agent_harness/toolkits/memory/protocols/embedding.hpp"

#include <utility>

#include "velk/errors.hpp"
#include "velk/logging.hpp"

namespace velk_agent_harness::toolkits::memory::protocols {

namespace {

velk::Logger& logger() { return velk::get_logger("velk_agent_harness.toolkits.memory.protocols.embedding"); }

}  // namespace

velk::Awaitable<std::vector<Vector>> embed_batch(std::vector<std::string> texts, EmbeddingProtocol& embedding,
                                                 EmbeddingCacheProtocol* cache) {
  if (texts.empty()) co_return std::vector<Vector>{};
  if (cache == nullptr) co_return co_await embedding.embed_batch(std::move(texts));

  // The cache only saves work: its failures are logged and worked around.
  const auto read = [cache, &texts] { return cache->get_many(texts); };
  velk::Outcome<std::vector<std::optional<Vector>>> cached_outcome = co_await velk::settle(read);
  std::vector<std::optional<Vector>> cached;
  if (cached_outcome.ok()) {
    cached = std::move(*cached_outcome.value);
  } else {
    logger().warningf("Embedding cache read failed: %s", velk::error_message(cached_outcome.error));
  }
  // After a failed read `cached` is empty, so this leaves an empty slot for each text and the
  // model embeds them all.
  cached.resize(texts.size());

  std::vector<std::string> missing;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // A text that is missing twice is sent twice, which keeps `fresh` aligned with the empty
    // slots.
    if (!cached[i]) missing.push_back(texts[i]);
  }
  std::vector<Vector> fresh;
  if (!missing.empty()) {
    fresh = co_await embedding.embed_batch(missing);
    if (fresh.size() > missing.size()) fresh.resize(missing.size());
    std::vector<std::string> written(missing.begin(), missing.begin() + static_cast<std::ptrdiff_t>(fresh.size()));
    const auto write = [cache, &written, &fresh] { return cache->put_many(std::move(written), fresh); };
    const velk::Outcome<void> stored = co_await velk::settle(write);
    if (!stored.ok()) logger().warningf("Embedding cache write failed: %s", velk::error_message(stored.error));
  }

  std::vector<Vector> out;
  out.reserve(texts.size());
  std::size_t next_fresh = 0;
  // With texts a, b, c, only b cached and one fresh vector, the result is a, b: c has none, so the
  // loop stops there.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (cached[i]) {
      out.push_back(std::move(*cached[i]));
    } else if (next_fresh < fresh.size()) {
      out.push_back(std::move(fresh[next_fresh++]));
    } else {
      break;
    }
  }
  co_return out;
}

}  // namespace velk_agent_harness::toolkits::memory::protocols
