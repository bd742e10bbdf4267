// [INPUT]
// - types: ProceduralMemory, ProfileEntry.
// - _internal.storage: the stored form of a rule.
// - _internal.pre_user: one owner for a folder's rows from before users were kept apart.
// - utils.db.sqlite: opening and preparing the database file.
// - utils.db.json_column: the stored form of profile values and rules.
// [OUTPUT]
// - RelationalStore: user profile attributes and procedural rules on SQLite.
// - ListRulesOptions.
// [POS]
// Host relational memory store (reference implementation), reached through
// the memory manager. One store serves one user: it reads and writes only
// that user's profile and rules, and other users' rows in the same file stay
// out of its sight (the same key or rule id may exist for each user). A file
// written before users were kept apart is upgraded when first opened, its
// rows given to the user the opening names (by default the user it is
// opened for), and the file keeps that user's name. Profile values are stored as JSON and come back with
// their kind (text, integer, float, bool, null, list, map); a rule is stored
// whole, with its id, namespace, active flag and creation time as indexed
// columns. Each write is one transaction. The operations are coroutines that
// run their statements inline; a mutex makes one store safe to share between
// threads. Methods are virtual so that tests can stand in for a failing store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velk/async.hpp"
#include "velk/json.hpp"
#include "velk_agent_harness/toolkits/memory/_internal/pre_user.hpp"
#include "velk_agent_harness/toolkits/memory/types.hpp"
#include "velk_agent_harness/utils/db/sqlite.hpp"

namespace velk_agent_harness::toolkits::memory::stores {

struct ListRulesOptions {
  bool active_only = true;
  std::optional<std::int64_t> limit;  // at most this many (the newest); none: all
  // Only rules of these namespaces; none: every namespace.
  std::optional<std::vector<std::string>> namespaces;
};

class RelationalStore {
 public:
  // Opens (or creates) the database file for `user_id`; its folder must
  // exist. A file written before users were kept apart is upgraded, its rows
  // given to `pre_user_owner` (none: `user_id`). A file that is not a
  // database gives velk::OSError naming the path and is left as it is.
  explicit RelationalStore(std::filesystem::path db_path, std::string user_id = "default",
                           const utils::db::ConnectionProfile& profile = utils::db::DEFAULT,
                           std::optional<std::string> pre_user_owner = std::nullopt);
  virtual ~RelationalStore();
  RelationalStore(const RelationalStore&) = delete;
  RelationalStore& operator=(const RelationalStore&) = delete;

  // What the file at `db_path` tells of its rows from before users were
  // kept apart, read without opening a store on it.
  static _internal::PreUserRows pre_user_rows(const std::filesystem::path& db_path);

  const std::filesystem::path& db_path() const;
  // The user whose records this store reads and writes.
  const std::string& user_id() const;

  // Stores `value` under `key`, replacing what was there.
  virtual velk::Awaitable<void> set_profile(std::string key, velk::Json value);
  // The value stored under `key`, or nothing.
  virtual velk::Awaitable<std::optional<velk::Json>> get_profile(std::string key);
  // Stores a profile entry: its value (a text) under its key, with its language.
  virtual velk::Awaitable<void> save_profile_entry(ProfileEntry entry);

  // Inserts the rule, or replaces the stored rule with the same id (which
  // keeps its place in insertion order).
  virtual velk::Awaitable<void> save_rule(ProceduralMemory rule);
  // The rule with that id, active or not, or nothing.
  virtual velk::Awaitable<std::optional<ProceduralMemory>> get_rule(std::string id);
  // Rules newest first (by creation time, then by insertion).
  virtual velk::Awaitable<std::vector<ProceduralMemory>> list_rules(ListRulesOptions options = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk_agent_harness::toolkits::memory::stores
