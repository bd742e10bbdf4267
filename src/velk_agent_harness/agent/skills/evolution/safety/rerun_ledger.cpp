/*
 * Remembers in memory which skills were handled under each trigger type and key, and counts how
 * often each skill was evolved. Marks sit in nested hash maps; expiries are kept beside them in
 * insertion order, and a key may have marks without an expiry. Public operations take the lock
 * first and then use helpers that assume it is held. Clearing a key removes its marks and its
 * expiry together, while attempt counts are untouched by clearing or expiry.
 */
#include "velk_agent_harness/agent/skills/evolution/safety/rerun_ledger.hpp"

#include <iterator>

#include "velk/logging.hpp"
#include "velk/time.hpp"

namespace velk_agent_harness::agent::skills::evolution::safety {

namespace {

velk::Logger& logger() {
  static velk::Logger& l = velk::get_logger("velk_agent_harness.agent.skills.evolution.safety.rerun_ledger");
  return l;
}

}  // namespace

// ------------------------------------------------------------- ExpiryMap --

const double* InMemoryRerunLedger::ExpiryMap::find(const std::string& key) const {
  // The pointer leads into a list node, so it stays good while other keys come and go, until this
  // key is erased.
  const auto it = index_.find(key);
  return it == index_.end() ? nullptr : &it->second->second;
}

void InMemoryRerunLedger::ExpiryMap::set(const std::string& key, double expire_at) {
  const auto it = index_.find(key);
  if (it != index_.end()) {
    it->second->second = expire_at;
    return;
  }
  // The node is appended first because the index stores an iterator to it. List iterators survive
  // changes to other entries, which the index relies on.
  entries_.emplace_back(key, expire_at);
  index_.emplace(key, std::prev(entries_.end()));
}

void InMemoryRerunLedger::ExpiryMap::erase(const std::string& key) {
  const auto it = index_.find(key);
  if (it == index_.end()) return;
  // The list node goes first, while the index entry still holds the iterator to it.
  entries_.erase(it->second);
  index_.erase(it);
}

// Returns copies, so that prune_expired can erase entries while it walks the result.
std::vector<std::string> InMemoryRerunLedger::ExpiryMap::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& entry : entries_) out.push_back(entry.first);
  return out;
}

// --------------------------------------------------------------- helpers --

const InMemoryRerunLedger::ExpiryMap* InMemoryRerunLedger::_find_expiry(const std::string& trigger_type) const {
  // The index gives a position, not a pointer, since adding a trigger type can move the vector's
  // elements. For the same reason the returned pointer is good only until the next trigger type is
  // added.
  const auto it = _expiry_index.find(trigger_type);
  return it == _expiry_index.end() ? nullptr : &_expiry[it->second].second;
}

InMemoryRerunLedger::ExpiryMap* InMemoryRerunLedger::_find_expiry(const std::string& trigger_type) {
  const auto it = _expiry_index.find(trigger_type);
  return it == _expiry_index.end() ? nullptr : &_expiry[it->second].second;
}

bool InMemoryRerunLedger::_is_expired(const std::string& trigger_type, const std::string& key) const {
  const ExpiryMap* keys = _find_expiry(trigger_type);
  // No recorded expiry means not expired, so such a mark stays until its key is cleared.
  if (keys == nullptr) return false;
  const double* expire_at = keys->find(key);
  if (expire_at == nullptr) return false;
  // The wall clock is read on each call; if it is set back, an expired key that was not yet
  // cleared is live again.
  return velk::time::epoch_seconds() > *expire_at;
}

void InMemoryRerunLedger::_clear_evolution_state_unlocked(const std::string& trigger_type, const std::string& key) {
  const auto trigger = _state.find(trigger_type);
  if (trigger != _state.end()) {
    const auto entry = trigger->second.find(key);
    if (entry != trigger->second.end()) {
      // Counted before the erase, which destroys the set and invalidates entry.
      const std::size_t skill_count = entry->second.size();
      trigger->second.erase(entry);
      // Tested first so that the text is not built and escaped when debug lines are off.
      if (logger().is_enabled_for(velk::LogLevel::debug)) {
        std::string message = "Cleared evolution state: ";
        message.append(velk::escape_log_text(trigger_type)).append("/").append(velk::escape_log_text(key));
        message.append(" (").append(std::to_string(skill_count)).append(" skills)");
        logger().debug(message);
      }
    }
  }
  // An expiry left behind would apply to the same key if it were marked again without a lifetime.
  if (ExpiryMap* keys = _find_expiry(trigger_type)) keys->erase(key);
}

// ------------------------------------------------------------ operations --

velk::Awaitable<bool> InMemoryRerunLedger::is_evolution_addressed(std::string trigger_type, std::string key,
                                                                  std::string skill_id) {
  velk::AsyncMutex::Lock lock = co_await _lock.lock();
  // Looked up with find, because operator[] would create entries for keys that were merely asked
  // about, and get_all_keys would list them.
  const auto trigger = _state.find(trigger_type);
  if (trigger == _state.end()) co_return false;
  const auto entry = trigger->second.find(key);
  if (entry == trigger->second.end()) co_return false;
  if (_is_expired(trigger_type, key)) {
    // This erases what entry points to, so the answer is given here without reading entry again.
    _clear_evolution_state_unlocked(trigger_type, key);
    co_return false;
  }
  co_return entry->second.contains(skill_id);
}

velk::Awaitable<void> InMemoryRerunLedger::mark_evolution_addressed(std::string trigger_type, std::string key,
                                                                    std::string skill_id,
                                                                    std::optional<std::int64_t> ttl_seconds) {
  velk::AsyncMutex::Lock lock = co_await _lock.lock();
  // The only place that creates marks: missing levels are made on the way, and a repeated mark
  // changes nothing in the set.
  _state[trigger_type][key].insert(skill_id);
  // Suppose one skill is marked at 1000 with 60 seconds, so the key expires at 1060. A second
  // skill marked at 1030 without a lifetime also lapses at 1060; marked with 60 seconds, it moves
  // both to 1090.
  if (ttl_seconds && *ttl_seconds > 0) {
    const double expire_at = velk::time::epoch_seconds() + static_cast<double>(*ttl_seconds);
    // Offers the next free position, 0 for the first trigger type and 1 for the second, so the
    // append must follow at once. For a known type try_emplace changes nothing and slot gives its
    // existing position.
    auto [slot, created] = _expiry_index.try_emplace(trigger_type, _expiry.size());
    if (created) _expiry.emplace_back(trigger_type, ExpiryMap{});
    _expiry[slot->second].second.set(key, expire_at);
  }
  if (logger().is_enabled_for(velk::LogLevel::debug)) {
    std::string message = "Marked evolution addressed: ";
    message.append(velk::escape_log_text(trigger_type)).append("/").append(velk::escape_log_text(key));
    message.append("/").append(velk::escape_log_text(skill_id));
    if (ttl_seconds && *ttl_seconds != 0) message.append(" (TTL=").append(std::to_string(*ttl_seconds)).append("s)");
    logger().debug(message);
  }
}

velk::Awaitable<void> InMemoryRerunLedger::clear_evolution_state(std::string trigger_type, std::string key) {
  velk::AsyncMutex::Lock lock = co_await _lock.lock();
  _clear_evolution_state_unlocked(trigger_type, key);
}

velk::Awaitable<std::set<std::string>> InMemoryRerunLedger::get_all_keys(std::string trigger_type) {
  velk::AsyncMutex::Lock lock = co_await _lock.lock();
  std::set<std::string> keys;
  const auto trigger = _state.find(trigger_type);
  if (trigger != _state.end()) {
    for (const auto& entry : trigger->second) keys.insert(entry.first);
  }
  co_return keys;
}

velk::Awaitable<std::int64_t> InMemoryRerunLedger::get_skill_evolution_attempts(std::string skill_id) {
  velk::AsyncMutex::Lock lock = co_await _lock.lock();
  const auto it = _evolution_counts.find(skill_id);
  co_return it == _evolution_counts.end() ? 0 : it->second;
}

velk::Awaitable<std::int64_t> InMemoryRerunLedger::increment_skill_evolution_attempts(std::string skill_id) {
  velk::AsyncMutex::Lock lock = co_await _lock.lock();
  // A skill not seen before starts at zero, so its first call returns 1.
  std::int64_t& count = _evolution_counts[skill_id];
  count += 1;
  co_return count;
}

velk::Awaitable<std::int64_t> InMemoryRerunLedger::prune_expired() {
  velk::AsyncMutex::Lock lock = co_await _lock.lock();
  std::int64_t pruned = 0;
  std::vector<std::string> trigger_types;
  trigger_types.reserve(_expiry.size());
  for (const auto& entry : _expiry) trigger_types.push_back(entry.first);
  for (const std::string& trigger_type : trigger_types) {
    const ExpiryMap* keys = _find_expiry(trigger_type);
    if (keys == nullptr) continue;
    // Clearing a key erases from this map but never removes the map itself, so the pointer stays
    // good through the loop.
    for (const std::string& key : keys->keys()) {
      if (_is_expired(trigger_type, key)) {
        _clear_evolution_state_unlocked(trigger_type, key);
        // Counts keys, not skills: an expired key with three skills adds 1.
        ++pruned;
      }
    }
  }
  co_return pruned;
}

}  // namespace velk_agent_harness::agent::skills::evolution::safety
