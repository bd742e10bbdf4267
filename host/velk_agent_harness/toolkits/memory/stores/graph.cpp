/*
 * Keeps one user's graph of labelled nodes and typed relationships in a SQLite file that several
 * users may share. Writers check and encode their input, take the mutex and then the file's write
 * lock, look nodes up through Impl, and commit the whole change at once; readers need only the
 * mutex. A node's properties live twice, as one JSON text on the node and as one indexed row per
 * key, and both are written in the same transaction so that matching agrees with what is read
 * back.
 */
#include "velk_agent_harness/toolkits/memory/stores/graph.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "velk/crypto.hpp"
#include "velk/errors.hpp"
#include "velk/py.hpp"
#include "velk/time.hpp"
#include "velk_agent_harness/utils/db/json_column.hpp"

namespace velk_agent_harness::toolkits::memory::stores {

namespace fs = std::filesystem;
using velk::Json;

namespace {

// Version 1 kept one graph for everybody; version 2 gives every node its
// user, and node ids are unique per user.
constexpr int kSchemaVersion = 2;

// Kept apart from the other tables because the upgrade derives its replacement table from this
// text. Node ids are unique only within a user, so the other tables refer to nodes by `seq`, which
// is unique in the file.
constexpr const char* kNodesTable = R"sql(
CREATE TABLE IF NOT EXISTS graph_nodes (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id TEXT NOT NULL,
  id TEXT NOT NULL,
  labels TEXT NOT NULL,
  properties TEXT NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE (user_id, id)
);
)sql";

// Every property is also kept as one row of node_properties, its value as
// JSON text, so that matching finds candidate nodes through an index.
constexpr const char* kOtherTables = R"sql(
CREATE TABLE IF NOT EXISTS graph_node_properties (
  node_seq INTEGER NOT NULL REFERENCES graph_nodes(seq) ON DELETE CASCADE,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY (node_seq, key)
);
CREATE INDEX IF NOT EXISTS idx_graph_node_properties_value ON graph_node_properties(key, value);
CREATE TABLE IF NOT EXISTS graph_relationships (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  src_seq INTEGER NOT NULL REFERENCES graph_nodes(seq) ON DELETE CASCADE,
  dst_seq INTEGER NOT NULL REFERENCES graph_nodes(seq) ON DELETE CASCADE,
  rel_type TEXT NOT NULL,
  properties TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_graph_relationships_src ON graph_relationships(src_seq);
CREATE INDEX IF NOT EXISTS idx_graph_relationships_dst ON graph_relationships(dst_seq);
)sql";

// The user of the oldest node of a version 2 file: for a file upgraded
// before the owner was named, the user its old nodes went to (they keep
// their sequence numbers).
constexpr const char* kOldestOwner = "SELECT user_id FROM graph_nodes ORDER BY seq LIMIT 1";

// Version 1 to 2: the nodes of a file written before users were kept apart
// go to `owner` (a folder had one user then), who is named in the file.
// Rebuilt under the same sequence numbers, so properties and relationships
// keep pointing at their nodes.
void upgrade_to_user_nodes(SQLite::Database& db, const std::string& owner) {
  // The new table is the current one under another name until the old one goes.
  std::string create_v2(kNodesTable);
  // Must repeat the opening of kNodesTable to the letter: if it is not found, `replace` throws
  // std::out_of_range and the upgrade fails.
  const std::string_view current = "CREATE TABLE IF NOT EXISTS graph_nodes (";
  create_v2.replace(create_v2.find(current), current.size(), "CREATE TABLE graph_nodes_v2 (");
  db.exec(create_v2);
  SQLite::Statement copy(db,
                         "INSERT INTO graph_nodes_v2 (seq, user_id, id, labels, properties, created_at) "
                         "SELECT seq, ?, id, labels, properties, created_at FROM graph_nodes");
  copy.bind(1, owner);
  copy.exec();
  // The old table has to go before the new one can take its name. Foreign keys must not be
  // enforced at this point: with enforcement on, SQLite deletes the rows of a dropped table first,
  // and the cascade would take the properties and relationships with them.
  db.exec("DROP TABLE graph_nodes");
  db.exec("ALTER TABLE graph_nodes_v2 RENAME TO graph_nodes");
  _internal::record_pre_user_owner(db, owner);
}

void require_map(const Json& properties) {
  if (!properties.is_object()) throw velk::ValueError("properties must be a map, got " + velk::py::repr(properties));
}

}  // namespace

// Holds the connection and the user it serves. The lookups and `write_property` take no lock
// themselves; the public operations hold `mutex` around them.
struct GraphStore::Impl {
  struct Row {
    std::int64_t seq = 0;
    GraphNode node;
  };

  // Declared before `db`, whose initializer reads it: members are initialized in order of
  // declaration, not in the order of the initializer list.
  fs::path db_path;
  std::string user_id;
  std::mutex mutex;
  SQLite::Database db;

  Impl(fs::path path, std::string user, const utils::db::ConnectionProfile& profile,
       std::optional<std::string> pre_user_owner)
      : db_path(std::move(path)), user_id(std::move(user)), db(utils::db::open_database(db_path, profile)) {
    try {
      const std::string schema = std::string(kNodesTable) + kOtherTables;
      // Without a named owner, the nodes of an old file go to the user who is opening it.
      const std::string owner = pre_user_owner.value_or(user_id);
      const std::vector<utils::db::Migration> migrations{
          [owner](SQLite::Database& conn) { upgrade_to_user_nodes(conn, owner); }};
      utils::db::ensure_schema(db, db_path, "graph store", schema.c_str(), kSchemaVersion, migrations);
    } catch (const SQLite::Exception& e) {
      throw utils::db::database_error("cannot open graph store", db_path, e);
    }
  }

  // The value of a stored JSON column (`what` as decode_json_column takes
  // it); damaged text is a damaged file.
  template <class What>
  Json parse(const std::string& text, What&& what) const {
    try {
      return utils::db::decode_json_column(text, std::forward<What>(what));
    } catch (const velk::ValueError& e) {
      // Turned into an OSError so that a caller does not take damaged stored text for a bad
      // argument of its own.
      throw velk::OSError("damaged graph store " + db_path.string() + ": " + e.what());
    }
  }

  // Steps the bound statement once and gives nothing when there is no row. It reads columns by
  // position, so each SELECT passed here must list seq, id, labels, properties in that order.
  std::optional<Row> load(SQLite::Statement& select) const {
    if (!select.executeStep()) return std::nullopt;
    Row row;
    row.seq = select.getColumn(0).getInt64();
    row.node.id = select.getColumn(1).getString();
    const Json labels =
        parse(select.getColumn(2).getString(), [&] { return "labels of node " + velk::py::repr(row.node.id); });
    // A stored label that is not a text becomes an empty label instead of failing the read.
    for (const Json& label : labels) row.node.labels.push_back(label.is_string() ? label.get<std::string>() : "");
    row.node.properties =
        parse(select.getColumn(3).getString(), [&] { return "properties of node " + velk::py::repr(row.node.id); });
    return row;
  }

  std::optional<Row> by_id(const std::string& id) const {
    SQLite::Statement select(db, "SELECT seq, id, labels, properties FROM graph_nodes WHERE user_id = ? AND id = ?");
    select.bind(1, user_id);
    select.bind(2, id);
    return load(select);
  }

  // Filters by user as well, so a sequence number that belongs to another user's node finds
  // nothing.
  std::optional<Row> by_seq(std::int64_t seq) const {
    SQLite::Statement select(db, "SELECT seq, id, labels, properties FROM graph_nodes WHERE user_id = ? AND seq = ?");
    select.bind(1, user_id);
    select.bind(2, seq);
    return load(select);
  }

  // Writes the indexed copy of one property, replacing the row the key already has. The caller
  // must put the same value in the node's JSON text within the same transaction, or
  // get_or_create_node would search by a value the node no longer shows.
  void write_property(std::int64_t node_seq, const std::string& key, const Json& value) {
    SQLite::Statement upsert(db,
                             "INSERT INTO graph_node_properties (node_seq, key, value) VALUES (?, ?, ?) "
                             "ON CONFLICT(node_seq, key) DO UPDATE SET value = excluded.value");
    upsert.bind(1, node_seq);
    upsert.bind(2, key);
    upsert.bind(3, utils::db::encode_json_column(value, "property " + velk::py::repr(key)));
    upsert.exec();
  }
};

GraphStore::GraphStore(fs::path db_path, std::string user_id, const utils::db::ConnectionProfile& profile,
                       std::optional<std::string> pre_user_owner)
    : impl_(std::make_unique<Impl>(std::move(db_path), std::move(user_id), profile, std::move(pre_user_owner))) {}

// Uses only the path and no member of an open store, so the old rows can be looked at apart from
// any connection held here.
_internal::PreUserRows GraphStore::pre_user_rows(const fs::path& db_path) {
  return _internal::read_pre_user_rows(db_path, kSchemaVersion, kOldestOwner);
}

// Defaulted here, where Impl is complete, because the unique_ptr needs the full type to delete it.
GraphStore::~GraphStore() = default;

const fs::path& GraphStore::db_path() const { return impl_->db_path; }

const std::string& GraphStore::user_id() const { return impl_->user_id; }

// Gives the oldest node of the user that carries the labels and equals the given properties on the
// match keys, and creates one when there is none. A node that is found comes back as stored: the
// other properties passed in are not merged into it.
velk::Awaitable<GraphNode> GraphStore::get_or_create_node(std::vector<std::string> labels,
                                                          std::vector<std::string> match_keys, Json properties) {
  require_map(properties);
  // The search below starts from the first match key, so the list must not be empty.
  if (match_keys.empty()) throw velk::ValueError("match_keys must name at least one property");
  for (const std::string& key : match_keys) {
    if (!properties.contains(key)) throw velk::ValueError("match key " + velk::py::repr(key) + " is not among the properties");
  }
  // Everything is encoded before the transaction, so a value that cannot be
  // stored is refused before anything is written. Match keys compare as
  // stored (1 and 1.0 stay apart).
  const std::string labels_text = utils::db::encode_json_column(Json(labels), "labels");
  const std::string properties_text = utils::db::encode_json_column(properties, "properties");
  std::vector<std::string> match_texts;
  for (const std::string& key : match_keys) {
    match_texts.push_back(utils::db::encode_json_column(properties.at(key), "property " + velk::py::repr(key)));
  }

  Impl& s = *impl_;
  // Nothing is awaited while this is held. A co_await below it would suspend with the mutex locked
  // and could resume on another thread, which may not unlock it.
  const std::lock_guard lock(s.mutex);
  try {
    // The write lock from the start: another process looking for the same
    // node waits, then finds the one created here.
    SQLite::Transaction tx(s.db, SQLite::TransactionBehavior::IMMEDIATE);
    // Only the first match key goes through the index, to narrow the candidates; labels and the
    // full set of keys are checked on each loaded node. The order by sequence number makes the
    // oldest match win.
    SQLite::Statement candidates(s.db,
                                 "SELECT p.node_seq FROM graph_node_properties p "
                                 "JOIN graph_nodes n ON n.seq = p.node_seq "
                                 "WHERE n.user_id = ? AND p.key = ? AND p.value = ? ORDER BY p.node_seq");
    candidates.bind(1, s.user_id);
    candidates.bind(2, match_keys.front());
    candidates.bind(3, match_texts.front());
    std::vector<std::int64_t> seqs;
    while (candidates.executeStep()) seqs.push_back(candidates.getColumn(0).getInt64());
    for (std::int64_t seq : seqs) {
      std::optional<Impl::Row> row = s.by_seq(seq);
      if (!row) continue;
      const GraphNode& node = row->node;
      // The node may have more labels than asked for: a request for Person accepts a node labelled
      // Person and Admin, but not the other way round. An empty request accepts any labels.
      const bool has_labels = std::all_of(labels.begin(), labels.end(), [&](const std::string& label) {
        return std::find(node.labels.begin(), node.labels.end(), label) != node.labels.end();
      });
      bool keys_match = true;
      // Encodes the stored value in the same way as the requested one, so both sides are compared
      // as JSON text.
      for (std::size_t k = 0; k < match_keys.size() && keys_match; ++k) {
        auto it = node.properties.find(match_keys[k]);
        keys_match = it != node.properties.end() &&
                     utils::db::encode_json_column(*it, "property " + velk::py::repr(match_keys[k])) == match_texts[k];
      }
      // Leaves without a commit; the transaction rolls back as it goes out of scope, and nothing
      // had been written.
      if (has_labels && keys_match) co_return row->node;
    }

    GraphNode node;
    const auto given_id = properties.find("id");
    // A non-empty text under "id" becomes the node's id; anything else there is kept as an
    // ordinary property and the node gets a random id. A generated id is not added to the
    // properties.
    node.id = (given_id != properties.end() && given_id->is_string() && !given_id->get<std::string>().empty())
                  ? given_id->get<std::string>()
                  : velk::uuid4();
    // Reached when the id exists but the match keys differ. If node "a" has the name Ann, a call
    // with id "a" and name Bob, matched on name, finds no candidate and is refused here instead of
    // overwriting Ann.
    if (s.by_id(node.id)) throw velk::ValueError("node id " + velk::py::repr(node.id) + " is already taken");
    node.labels = std::move(labels);
    node.properties = std::move(properties);

    SQLite::Statement insert(s.db,
                             "INSERT INTO graph_nodes (user_id, id, labels, properties, created_at) "
                             "VALUES (?, ?, ?, ?, ?) RETURNING seq");
    insert.bind(1, s.user_id);
    insert.bind(2, node.id);
    insert.bind(3, labels_text);
    insert.bind(4, properties_text);
    insert.bind(5, velk::time::DateTime::now_utc().isoformat());
    if (!insert.executeStep()) throw velk::RuntimeError("graph store insert gave no row");
    const std::int64_t seq = insert.getColumn(0).getInt64();
    // The insert has given its row but is not finished, and SQLite refuses to commit while a
    // writing statement is in progress.
    insert.reset();
    // Indexes all properties, not just the match keys, so a later call can match on any of them.
    for (auto it = node.properties.begin(); it != node.properties.end(); ++it) s.write_property(seq, it.key(), it.value());
    tx.commit();
    co_return node;
  } catch (const SQLite::Exception& e) {
    throw utils::db::database_error("cannot write graph store", s.db_path, e);
  }
}

// Adds a new relationship on each call; the same ends and type given twice make two rows. Both
// ends are looked up among this user's nodes, so a relationship cannot join the graphs of two
// users.
velk::Awaitable<GraphRelationship> GraphStore::create_relationship(std::string src_id, std::string dst_id,
                                                                   std::string rel_type, Json properties) {
  require_map(properties);
  if (rel_type.empty()) throw velk::ValueError("a relationship needs a type");
  const std::string properties_text = utils::db::encode_json_column(properties, "properties");
  Impl& s = *impl_;
  const std::lock_guard lock(s.mutex);
  try {
    // Taking the write lock before the lookups keeps another process from removing either node
    // before the insert refers to it.
    SQLite::Transaction tx(s.db, SQLite::TransactionBehavior::IMMEDIATE);
    const std::optional<Impl::Row> src = s.by_id(src_id);
    if (!src) throw velk::KeyError("no node " + velk::py::repr(src_id));
    const std::optional<Impl::Row> dst = s.by_id(dst_id);
    if (!dst) throw velk::KeyError("no node " + velk::py::repr(dst_id));
    SQLite::Statement insert(s.db,
                             "INSERT INTO graph_relationships (src_seq, dst_seq, rel_type, properties, created_at) "
                             "VALUES (?, ?, ?, ?, ?) RETURNING id");
    insert.bind(1, src->seq);
    insert.bind(2, dst->seq);
    insert.bind(3, rel_type);
    insert.bind(4, properties_text);
    insert.bind(5, velk::time::DateTime::now_utc().isoformat());
    if (!insert.executeStep()) throw velk::RuntimeError("graph store insert gave no row");
    GraphRelationship rel{.id = insert.getColumn(0).getInt64(),
                          .src_id = std::move(src_id),
                          .dst_id = std::move(dst_id),
                          .rel_type = std::move(rel_type),
                          .properties = std::move(properties)};
    // Ends the insert, as in get_or_create_node, so that the commit is accepted.
    insert.reset();
    tx.commit();
    co_return rel;
  } catch (const SQLite::Exception& e) {
    throw utils::db::database_error("cannot write graph store", s.db_path, e);
  }
}

// Merges the given properties into the stored ones: {a: 1, b: 2} updated with {b: 3, c: 4} becomes
// {a: 1, b: 3, c: 4}. No key is removed, and a null is stored as a value. Changing the "id"
// property leaves the node's own id as it was.
velk::Awaitable<GraphNode> GraphStore::update_node_properties(std::string node_id, Json properties) {
  require_map(properties);
  Impl& s = *impl_;
  const std::lock_guard lock(s.mutex);
  try {
    // Read and rewritten under the write lock, so a key another process
    // writes at the same time is not lost.
    SQLite::Transaction tx(s.db, SQLite::TransactionBehavior::IMMEDIATE);
    std::optional<Impl::Row> row = s.by_id(node_id);
    if (!row) throw velk::KeyError("no node " + velk::py::repr(node_id));
    for (auto it = properties.begin(); it != properties.end(); ++it) row->node.properties[it.key()] = it.value();
    // Encoded from the merged map, so it has to follow the read. A value that cannot be encoded
    // throws before the first write, and the transaction rolls back.
    const std::string properties_text = utils::db::encode_json_column(row->node.properties, "properties");

    SQLite::Statement update(s.db, "UPDATE graph_nodes SET properties = ? WHERE seq = ?");
    update.bind(1, properties_text);
    update.bind(2, row->seq);
    update.exec();
    // Only the given keys need new rows; those of the untouched keys still hold the right values.
    for (auto it = properties.begin(); it != properties.end(); ++it) s.write_property(row->seq, it.key(), it.value());
    tx.commit();
    co_return row->node;
  } catch (const SQLite::Exception& e) {
    throw utils::db::database_error("cannot write graph store", s.db_path, e);
  }
}

// A single SELECT sees one consistent state of the file, so no transaction is opened; the mutex
// keeps other threads off the shared connection.
velk::Awaitable<std::optional<GraphNode>> GraphStore::get_node(std::string node_id) {
  Impl& s = *impl_;
  const std::lock_guard lock(s.mutex);
  try {
    std::optional<Impl::Row> row = s.by_id(node_id);
    if (!row) co_return std::nullopt;
    co_return std::move(row->node);
  } catch (const SQLite::Exception& e) {
    throw utils::db::database_error("cannot read graph store", s.db_path, e);
  }
}

// Gives the relationships that start at the node, oldest first; those that only point to it are
// left out. An unknown node gives an empty list, not an error.
velk::Awaitable<std::vector<GraphRelationship>> GraphStore::get_relationships(std::string node_id) {
  Impl& s = *impl_;
  const std::lock_guard lock(s.mutex);
  std::vector<GraphRelationship> out;
  try {
    SQLite::Statement select(s.db,
                             "SELECT r.id, src.id, dst.id, r.rel_type, r.properties FROM graph_relationships r "
                             "JOIN graph_nodes src ON src.seq = r.src_seq JOIN graph_nodes dst ON dst.seq = r.dst_seq "
                             "WHERE src.user_id = ? AND src.id = ? ORDER BY r.id");
    // Testing the source's user is enough, because create_relationship takes both ends from the
    // same user.
    select.bind(1, s.user_id);
    select.bind(2, node_id);
    while (select.executeStep()) {
      // Damaged properties in one row make the whole call fail; no partial list is returned.
      out.push_back({.id = select.getColumn(0).getInt64(),
                     .src_id = select.getColumn(1).getString(),
                     .dst_id = select.getColumn(2).getString(),
                     .rel_type = select.getColumn(3).getString(),
                     .properties = s.parse(select.getColumn(4).getString(), "relationship properties")});
    }
  } catch (const SQLite::Exception& e) {
    throw utils::db::database_error("cannot read graph store", s.db_path, e);
  }
  co_return out;
}

}  // namespace velk_agent_harness::toolkits::memory::stores
