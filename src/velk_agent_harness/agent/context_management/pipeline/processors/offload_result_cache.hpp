// [INPUT]
// - infra.schemas: ContextOffloadResult; infra.tool_output_persister: PersistBatch (read only).
// - velk::crypto: the content's SHA-256 in the key.
// [OUTPUT]
// - OffloadResultCache: successful offloads by key, least recently used dropped first.
// [POS]
// The reuse side of the expired-cache trim processor's archiving: a tool
// result archived once in a chat is not archived again while its entry lives.
// One cache per processor, never shared; used on the event loop's thread only.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velk_agent_harness/agent/context_management/infra/schemas.hpp"

namespace velk_agent_harness::agent::context_management::pipeline::processors {

namespace detail {

// Entries kept in the offload reuse cache.
inline constexpr std::size_t OFFLOAD_IDEMPOTENCY_CACHE_LIMIT = 512;

}  // namespace detail

class OffloadResultCache {
 public:
  // A remembered offload, and whether its archive was left to a pass's batch:
  // a pass that reuses such an archive flushes it again, since the writing
  // pass may not have synced it yet.
  struct Hit {
    infra::ContextOffloadResult result;
    bool left_to_batch = false;
  };

  // The reuse key: chat id, tool name, tool call id, the content's length in
  // characters and its SHA-256, joined by NUL. Nothing when the chat id is
  // empty, or when an id or the tool name itself holds a NUL (such a key could
  // collide with another chat's).
  static std::optional<std::string> key(std::string_view chat_id, std::string_view tool_name,
                                        std::string_view tool_call_id, std::string_view content);

  // The entry under `key` (now the most recently used), or nothing.
  std::optional<Hit> get(const std::string& key);
  // Stores `result` under `key` as the most recently used, replacing an
  // earlier entry and its batch mark; keeps at most
  // detail::OFFLOAD_IDEMPOTENCY_CACHE_LIMIT entries, dropping the least recently used.
  void remember(const std::string& key, const infra::ContextOffloadResult& result, bool left_to_batch = false);
  // Drops the entry under `key`, if any.
  void forget(const std::string& key);

  // Keys, least recently used first.
  std::vector<std::string> keys() const;
  // Keys whose archive waits in `batch` for its next sync, least recently used first.
  std::vector<std::string> keys_in(const infra::PersistBatch& batch) const;

 private:
  struct Entry {
    std::string key;
    Hit hit;
  };
  std::list<Entry> _entries;  // least recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> _index;
};

}  // namespace velk_agent_harness::agent::context_management::pipeline::processors
