/*
 * Builds reuse keys and keeps offload results in a bounded store ordered by use. A list holds the
 * entries and a hash map leads from each key to its list node, so a lookup needs no scan. Every
 * insertion and removal must change both, or the map would hold a dangling iterator.
 */
#include "velk_agent_harness/agent/context_management/pipeline/processors/offload_result_cache.hpp"

#include <initializer_list>
#include <iterator>

#include "velk/crypto.hpp"
#include "velk/py.hpp"
#include "velk_agent_harness/agent/context_management/infra/tool_output_persister.hpp"

namespace velk_agent_harness::agent::context_management::pipeline::processors {

std::optional<std::string> OffloadResultCache::key(std::string_view chat_id, std::string_view tool_name,
                                                   std::string_view tool_call_id, std::string_view content) {
  constexpr char kNul = '\0';
  if (chat_id.empty()) return std::nullopt;
  // Without this check, chat "a\0b" with tool "c" and chat "a" with tool "b\0c" would both start
  // "a\0b\0c\0". Content needs no check, as only its length and digest enter the key.
  for (std::string_view part : {chat_id, tool_name, tool_call_id})
    if (part.find(kNul) != std::string_view::npos) return std::nullopt;
  std::string key;
  // 90 covers 64 hex digits, four NULs and a length of up to 20 digits, 88 in all.
  key.reserve(chat_id.size() + tool_name.size() + tool_call_id.size() + 90);
  key.append(chat_id).push_back(kNul);
  key.append(tool_name).push_back(kNul);
  key.append(tool_call_id).push_back(kNul);
  key.append(std::to_string(velk::py::len(content))).push_back(kNul);
  key.append(velk::sha256_hex(content));
  return key;
}

std::optional<OffloadResultCache::Hit> OffloadResultCache::get(const std::string& key) {
  auto it = _index.find(key);
  if (it == _index.end()) return std::nullopt;
  // Splicing relinks the node without invalidating iterators, so the one stored in the map stays
  // good.
  _entries.splice(_entries.end(), _entries, it->second);
  return it->second->hit;
}

void OffloadResultCache::remember(const std::string& key, const infra::ContextOffloadResult& result,
                                  bool left_to_batch) {
  auto it = _index.find(key);
  if (it != _index.end()) {
    it->second->hit = Hit{.result = result, .left_to_batch = left_to_batch};
    _entries.splice(_entries.end(), _entries, it->second);
  } else {
    _entries.push_back({.key = key, .hit = {.result = result, .left_to_batch = left_to_batch}});
    _index.emplace(key, std::prev(_entries.end()));
  }
  while (_entries.size() > detail::OFFLOAD_IDEMPOTENCY_CACHE_LIMIT) {
    // The map goes first because the key is read from the node that pop_front destroys.
    _index.erase(_entries.front().key);
    _entries.pop_front();
  }
}

void OffloadResultCache::forget(const std::string& key) {
  auto it = _index.find(key);
  if (it == _index.end()) return;
  // The node is erased while the map entry still holds its iterator.
  _entries.erase(it->second);
  _index.erase(it);
}

std::vector<std::string> OffloadResultCache::keys() const {
  std::vector<std::string> keys;
  keys.reserve(_entries.size());
  for (const auto& entry : _entries) keys.push_back(entry.key);
  return keys;
}

std::vector<std::string> OffloadResultCache::keys_in(const infra::PersistBatch& batch) const {
  std::vector<std::string> keys;
  // Walking the list directly leaves the order of use unchanged.
  for (const auto& entry : _entries)
    if (batch.holds(entry.hit.result.path)) keys.push_back(entry.key);
  return keys;
}

}  // namespace velk_agent_harness::agent::context_management::pipeline::processors
