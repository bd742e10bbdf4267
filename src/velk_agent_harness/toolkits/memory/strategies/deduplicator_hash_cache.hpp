// [INPUT]
// - Host memory layer: NormalizationLevel, compute_normalized_hash
//   (hashing); atomic_write (infra.files).
// - velk: SHA-256, the capped read, the strict record reader.
// [OUTPUT]
// - detail::OrderedHashSet: an insertion-ordered set of hash texts.
// - detail::hash_cache_key: the entry of one memory.
// - detail::HashCache: the entries, their capacity and the file that keeps
//   them.
// [POS]
// The memory of the deduplicator's hash layer: the entries of the memories
// seen so far, oldest first, and the JSON file that carries them across
// processes while persistence is on. The file is one object whose member
// "hashes" lists the entries oldest first; it is replaced atomically, so a
// reader finds the previous file or the new one, never a part. Each
// SmartDeduplicator owns one HashCache; its log lines are the deduplicator's.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velk_agent_harness/toolkits/memory/hashing.hpp"

namespace velk_agent_harness::toolkits::memory::strategies::detail {

// An insertion-ordered set of hash texts: constant-time lookup and
// insertion, removal at the oldest end or by name. A hit never moves an
// entry, so removal at the oldest end is first-in first-out.
class OrderedHashSet {
 public:
  using const_iterator = std::list<std::string>::const_iterator;

  OrderedHashSet() = default;
  // A copy's index would view the original's texts; a move keeps the nodes.
  OrderedHashSet(const OrderedHashSet&) = delete;
  OrderedHashSet& operator=(const OrderedHashSet&) = delete;
  OrderedHashSet(OrderedHashSet&&) = default;
  OrderedHashSet& operator=(OrderedHashSet&&) = default;

  bool contains(std::string_view hash) const;
  // Appends `hash` as the newest entry; false (and no move) when present.
  bool insert(std::string hash);
  // Removes the oldest entry; nothing when empty.
  void pop_oldest();
  // Removes `hash`; false when it was not there.
  bool erase(std::string_view hash);
  void clear();

  std::size_t size() const noexcept { return order_.size(); }
  bool empty() const noexcept { return order_.empty(); }
  // Oldest first.
  const_iterator begin() const noexcept { return order_.begin(); }
  const_iterator end() const noexcept { return order_.end(); }
  std::vector<std::string> items() const { return {order_.begin(), order_.end()}; }

 private:
  std::list<std::string> order_;
  // Keys view the texts held by `order_`, whose nodes never move.
  std::unordered_map<std::string_view, std::list<std::string>::iterator> index_;
};

// The hash-cache entry of a memory of `user_id` with `content`: SHA-256 (64
// lower-case hex digits) of the user, a line feed, the content's normalised
// hash at `level` and a tag of the current normal form. Bound to the owner,
// so that one user's fact is never dropped as a repeat of another user's;
// and never equal to what cache files written before held, bare content
// hashes or entries without the tag or with an older one, made with older
// normal forms ("3.5" and "35" alike, then "10⁶" and "106", then „Tee“ kept
// its closing mark): such entries match nothing and age out.
std::string hash_cache_key(std::string_view user_id, std::string_view content, NormalizationLevel level);

// The entries of the hash layer and the file that keeps them. Nothing here
// counts: the deduplicator's metrics are kept by the deduplicator from what
// these calls give back.
class HashCache {
 public:
  // Empty, persistence off, no path.
  HashCache() = default;
  // Empty, bound to `path` or, when that is empty, to default_path(persist)
  // (which may create its folder or throw). Nothing is read.
  HashCache(bool persist, std::string path);

  // The file "<home>/.cache/velk/hash_cache.json". Its folder is created
  // only while `persist`; one that cannot be created throws an OSError kind.
  // Without a home folder: "" while not `persist`, else velk::RuntimeError.
  static std::string default_path(bool persist);

  bool persist_enabled() const noexcept { return persist_; }
  // Empty when persistence is off and no home folder could be found.
  const std::string& path() const noexcept { return path_; }
  // Open for inspection and seeding; oldest first.
  OrderedHashSet& entries() noexcept { return entries_; }
  const OrderedHashSet& entries() const noexcept { return entries_; }

  // Appends `hash` as the newest entry after removing the oldest one when
  // `capacity` or more are held. Gives the number removed (0 or 1).
  std::size_t insert_bounded(std::string hash, std::size_t capacity);
  // Removes the oldest entries until at most `capacity` remain; gives the
  // number removed.
  std::size_t trim(std::size_t capacity);

  // Adds the newest `capacity` hashes of the file to the entries, in file
  // order; one already held keeps its place. No path or a missing file is no
  // error; any other failure is logged at warning level and keeps what was
  // inserted before it. Reads whether or not persistence is on.
  void load(std::size_t capacity);
  // Writes the entries to the file (persistence on only); a failure is
  // logged at warning level.
  void save() const;

 private:
  bool persist_ = false;
  std::string path_;
  OrderedHashSet entries_;
};

}  // namespace velk_agent_harness::toolkits::memory::strategies::detail
