// [INPUT]
// - _internal.pre_user: one owner for a folder's rows from before users were kept apart.
// - utils.db.sqlite: opening and preparing the database file.
// - utils.db.json_column: the stored form of labels and properties.
// [OUTPUT]
// - GraphStore: labelled nodes and typed relationships with JSON properties, on SQLite.
// - GraphNode, GraphRelationship.
// [POS]
// Host memory graph store (reference implementation), held by the memory
// manager as `graph_store`. The cognitive deriver records evidence and claim
// nodes here. One store serves one user: it matches, reads and links only
// that user's nodes, and a node id is unique per user. A file written before
// users were kept apart is upgraded when first opened, its nodes given to
// the user the opening names (by default the user it is opened for), and
// the file keeps that user's name. Property values keep their JSON kind: the integer 0, the float
// 0.0, a text, true and null stay apart, in storage and in matching. Each
// write is one transaction. The operations are coroutines that run their
// statements inline; a mutex makes one store safe to share between threads.
// Methods are virtual so that tests can stand in for a failing store.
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
#include "velk_agent_harness/utils/db/sqlite.hpp"

namespace velk_agent_harness::toolkits::memory::stores {

struct GraphNode {
  std::string id;
  std::vector<std::string> labels;
  velk::Json properties = velk::Json::object();

  bool operator==(const GraphNode&) const = default;
};

struct GraphRelationship {
  std::int64_t id = 0;
  std::string src_id;
  std::string dst_id;
  std::string rel_type;
  velk::Json properties = velk::Json::object();

  bool operator==(const GraphRelationship&) const = default;
};

class GraphStore {
 public:
  // Opens (or creates) the database file for `user_id`; its folder must
  // exist. A file written before users were kept apart is upgraded, its
  // nodes given to `pre_user_owner` (none: `user_id`). A file that is not a
  // database gives velk::OSError naming the path and is left as it is.
  explicit GraphStore(std::filesystem::path db_path, std::string user_id = "default",
                      const utils::db::ConnectionProfile& profile = utils::db::DEFAULT,
                      std::optional<std::string> pre_user_owner = std::nullopt);
  virtual ~GraphStore();
  GraphStore(const GraphStore&) = delete;
  GraphStore& operator=(const GraphStore&) = delete;

  // What the file at `db_path` tells of its nodes from before users were
  // kept apart, read without opening a store on it.
  static _internal::PreUserRows pre_user_rows(const std::filesystem::path& db_path);

  const std::filesystem::path& db_path() const;
  // The user whose nodes this store reads and writes.
  const std::string& user_id() const;

  // The oldest node that carries every label of `labels` and, for every key
  // of `match_keys`, a property equal (same kind and value) to the one in
  // `properties`; it comes back with its stored properties, unchanged. When
  // none matches, a new node with these labels and properties is created.
  // Its id is properties["id"] when that is a non-empty text, else a new
  // UUID. velk::ValueError when `match_keys` is empty, names a key that
  // `properties` lacks, or the new node's id is already taken.
  virtual velk::Awaitable<GraphNode> get_or_create_node(std::vector<std::string> labels,
                                                        std::vector<std::string> match_keys,
                                                        velk::Json properties);

  // A relationship of type `rel_type` from `src_id` to `dst_id`. velk::KeyError
  // when either node does not exist.
  virtual velk::Awaitable<GraphRelationship> create_relationship(std::string src_id, std::string dst_id,
                                                                 std::string rel_type,
                                                                 velk::Json properties = velk::Json::object());

  // Writes the keys of `properties` onto the node (a new key is added at the
  // end) and leaves its other properties as they are; gives the node as
  // stored. velk::KeyError when the node does not exist.
  virtual velk::Awaitable<GraphNode> update_node_properties(std::string node_id, velk::Json properties);

  // The node with that id, or nothing.
  virtual velk::Awaitable<std::optional<GraphNode>> get_node(std::string node_id);
  // The relationships that start at `node_id`, oldest first.
  virtual velk::Awaitable<std::vector<GraphRelationship>> get_relationships(std::string node_id);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk_agent_harness::toolkits::memory::stores
