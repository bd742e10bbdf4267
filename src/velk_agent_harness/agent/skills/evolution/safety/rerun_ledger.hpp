// [INPUT]
// - (none)
//
// [OUTPUT]
// - RerunLedger: the interface every rerun-ledger back end offers.
// - InMemoryRerunLedger: the default back end, in memory, for one process.
//
// [POS]
// Rerun-ledger management of skill evolution.
//
// A ledger keeps skill evolution from redoing work and from looping. For each
// trigger of the host's evolution engine it records which skills have been
// addressed under a trigger-specific key, so that the trigger skips them for
// that key; and it counts every skill's evolution attempts, so that a skill
// that still fails after many evolutions can be given up. Trigger types, keys
// and skill ids are opaque texts, compared for equality only. Lifetimes and
// attempt limits are the callers' policy: the ledger only records and counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "velk/async.hpp"

namespace velk_agent_harness::agent::skills::evolution::safety {

// What every ledger back end offers. All six operations are awaited on the
// host's event loop.
class RerunLedger {
 public:
  virtual ~RerunLedger() = default;

  // True when `skill_id` has been marked as addressed for this trigger type
  // and key and the mark has not expired; the caller then skips the skill.
  virtual velk::Awaitable<bool> is_evolution_addressed(std::string trigger_type, std::string key,
                                                       std::string skill_id) = 0;

  // Marks the evolution of `skill_id` for this trigger type and key as
  // addressed. `ttl_seconds` is an optional lifetime counted from the mark:
  // once it has run out, the skill may be evolved again for that key and
  // is_evolution_addressed answers false. Without it the mark brings no
  // expiry of its own.
  virtual velk::Awaitable<void> mark_evolution_addressed(std::string trigger_type, std::string key,
                                                         std::string skill_id,
                                                         std::optional<std::int64_t> ttl_seconds = std::nullopt) = 0;

  // Clears every addressed skill of the key together with its lifetime:
  // afterwards no skill reads as addressed for it and the key is no longer
  // tracked. Attempt counts are left alone. Used for recovery, when a problem
  // has gone away and a later one must be evaluated afresh.
  virtual velk::Awaitable<void> clear_evolution_state(std::string trigger_type, std::string key) = 0;

  // Every key currently tracked for the trigger type, as a new set that later
  // changes to the ledger leave untouched.
  virtual velk::Awaitable<std::set<std::string>> get_all_keys(std::string trigger_type) = 0;

  // The skill's evolution attempts over all trigger types; 0 when never counted.
  virtual velk::Awaitable<std::int64_t> get_skill_evolution_attempts(std::string skill_id) = 0;

  // Adds one attempt for the skill and returns the new count.
  virtual velk::Awaitable<std::int64_t> increment_skill_evolution_attempts(std::string skill_id) = 0;
};

// The default ledger: state in this object alone, lost with it; nothing is
// persisted or shared with other instances.
//
// A key has at most one expiry (wall-clock epoch seconds), shared by all its
// skills; a key without one never expires. Expiry is lazy: an expired key
// keeps its skills, and get_all_keys lists it, until a query on it,
// prune_expired or clear_evolution_state clears it. A key is live at its
// expiry instant and expired just after it. Attempt counts only grow.
//
// Every public operation holds one mutex for its whole body and never
// suspends while holding it, so each one is atomic with respect to the
// others; increment_skill_evolution_attempts returns the count its own
// increment produced. No read creates an entry. Debug lines go to the logger
// "velk_agent_harness.agent.skills.evolution.safety.rerun_ledger".
class InMemoryRerunLedger : public RerunLedger {
 public:
  InMemoryRerunLedger() = default;
  InMemoryRerunLedger(const InMemoryRerunLedger&) = delete;
  InMemoryRerunLedger& operator=(const InMemoryRerunLedger&) = delete;

  // A query about any skill of an expired key clears the whole key (one
  // "Cleared evolution state: ..." line) and answers false.
  velk::Awaitable<bool> is_evolution_addressed(std::string trigger_type, std::string key,
                                               std::string skill_id) override;

  // Adds the skill to the key. A positive `ttl_seconds` sets the key's expiry
  // to now + ttl_seconds, replacing any earlier one, for all its skills; none,
  // 0 or a negative value leave the key's expiry as it was. The mark tests no
  // expiry: under an expired key not yet cleared, a positive lifetime makes
  // the older skills live again. Logs "Marked evolution addressed:
  // <trigger>/<key>/<skill>", with " (TTL=<n>s)" whenever ttl_seconds is
  // given and not 0 (negative values included).
  velk::Awaitable<void> mark_evolution_addressed(std::string trigger_type, std::string key, std::string skill_id,
                                                 std::optional<std::int64_t> ttl_seconds = std::nullopt) override;

  // Logs "Cleared evolution state: <trigger>/<key> (<n> skills)" when the key
  // was tracked; an absent key changes nothing and logs nothing.
  velk::Awaitable<void> clear_evolution_state(std::string trigger_type, std::string key) override;

  // Makes no expiry test: expired keys not yet cleared are included.
  velk::Awaitable<std::set<std::string>> get_all_keys(std::string trigger_type) override;

  velk::Awaitable<std::int64_t> get_skill_evolution_attempts(std::string skill_id) override;
  velk::Awaitable<std::int64_t> increment_skill_evolution_attempts(std::string skill_id) override;

  // Clears every expired key, walking trigger types and their keys in the
  // order their expiries were first recorded (a replaced expiry keeps its
  // place; one removed and set again counts from the later entry), and
  // returns how many keys it cleared. Keys without an expiry are never
  // touched. Offered to the host for periodic maintenance: the ledger starts
  // no timer of its own.
  velk::Awaitable<std::int64_t> prune_expired();

 private:
  // Keys of one trigger type and their expiry instants, in the order a
  // Python dict keeps them.
  class ExpiryMap {
   public:
    const double* find(const std::string& key) const;
    // Replaces an existing expiry in place, or appends a new one.
    void set(const std::string& key, double expire_at);
    void erase(const std::string& key);
    std::vector<std::string> keys() const;

   private:
    using Entries = std::list<std::pair<std::string, double>>;
    Entries entries_;
    std::unordered_map<std::string, Entries::iterator> index_;
  };

  // The caller holds the mutex; neither takes it.
  bool _is_expired(const std::string& trigger_type, const std::string& key) const;
  void _clear_evolution_state_unlocked(const std::string& trigger_type, const std::string& key);

  // The trigger type's expiry map, or null; no entry is created.
  const ExpiryMap* _find_expiry(const std::string& trigger_type) const;
  ExpiryMap* _find_expiry(const std::string& trigger_type);

  std::unordered_map<std::string, std::unordered_map<std::string, std::unordered_set<std::string>>> _state;
  // Trigger types in the order their expiry maps were created (a map once
  // created stays), and where each one sits.
  std::vector<std::pair<std::string, ExpiryMap>> _expiry;
  std::unordered_map<std::string, std::size_t> _expiry_index;
  std::unordered_map<std::string, std::int64_t> _evolution_counts;
  velk::AsyncMutex _lock;
};

}  // namespace velk_agent_harness::agent::skills::evolution::safety
