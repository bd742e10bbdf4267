/*
 * Exercises the SQLite-backed graph store: node matching, property updates, relationships,
 * separation by user and refusal of malformed text. The fixture gives each test a temporary
 * directory and one store on graph.db inside it. Tests that care about persistence write, call
 * open() to replace the store with a new one on the same file, and then read back, so the values
 * compared come from the database and not from the old object's memory.
 */
#include "velk_agent_harness/toolkits/memory/stores/graph.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "fakes/subprocess.hpp"
#include "velk/async.hpp"
#include "velk/errors.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using velk::Json;
using velk_agent_harness::toolkits::memory::stores::GraphNode;
using velk_agent_harness::toolkits::memory::stores::GraphStore;
using Labels = std::vector<std::string>;

class GraphStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = velk::testing::make_temp_dir("velk-graph");
    open();
  }
  void TearDown() override {
    // The store must go before its directory, because some platforms refuse to delete a database
    // file that is still open.
    graph_.reset();
    fs::remove_all(dir_);
  }
  void open() {
    // Destroying the old store first keeps the two from having the file open together. Assignment
    // alone would construct the new store before releasing the old one.
    graph_.reset();
    graph_ = std::make_unique<GraphStore>(fs::path(dir_) / "graph.db");
  }
  // The keys name the properties whose values must match. The full set of properties is stored
  // only when no node matches and a new one is created.
  GraphNode node(Labels labels, Labels keys, Json properties) {
    return velk::run(graph_->get_or_create_node(std::move(labels), std::move(keys), std::move(properties)));
  }

  std::string dir_;
  std::unique_ptr<GraphStore> graph_;
};

TEST_F(GraphStoreTest, AMatchingNodeComesBackWithItsStoredProperties) {
  const Json claim = {{"id", "claim:s1:pref-x"}, {"primary_namespace", "s1"}, {"claim_key", "pref-x"},
                      {"evidence_count", 0}, {"confidence", 0.95}, {"freshness_days", 0}, {"note", nullptr}};
  const GraphNode created = node({"Claim"}, {"primary_namespace", "claim_key"}, claim);
  EXPECT_EQ(created.id, "claim:s1:pref-x");
  EXPECT_EQ(created.properties, claim);

  velk::run(graph_->update_node_properties(created.id, {{"evidence_count", 1}, {"freshness", "fresh"}}));
  open();
  // The evidence_count of 0 disagrees with the stored 1, but it is not among the matching keys. It
  // must neither prevent the match nor overwrite the stored value.
  const Json asked = {{"id", "claim:s1:pref-x"}, {"primary_namespace", "s1"}, {"claim_key", "pref-x"}, {"evidence_count", 0}};
  const GraphNode found = node({"Claim"}, {"primary_namespace", "claim_key"}, asked);
  EXPECT_EQ(found.id, created.id);
  Json want = claim;
  want["evidence_count"] = 1;
  want["freshness"] = "fresh";
  EXPECT_EQ(found.properties, want);  // only the given keys were written; kinds kept
  // Number kinds are checked separately because 0 and 0.0 can compare equal, which would hide an
  // integer that came back as a float.
  EXPECT_TRUE(found.properties["freshness_days"].is_number_integer());
  EXPECT_TRUE(found.properties["confidence"].is_number_float());
}

TEST_F(GraphStoreTest, MatchingNeedsTheLabelsAndEqualValuesOfTheSameKind) {
  // No id is given, so the store has to supply one, and the checks below compare against whatever
  // it chose.
  const GraphNode a = node({"Claim", "Preference"}, {"k"}, {{"k", 0}});
  EXPECT_EQ(node({"Claim"}, {"k"}, {{"k", 0}, {"extra", 1}}).id, a.id);   // a subset of labels matches
  EXPECT_NE(node({"Evidence"}, {"k"}, {{"k", 0}}).id, a.id);              // another label does not
  EXPECT_NE(node({"Claim"}, {"k"}, {{"k", 0.0}}).id, a.id);               // 0.0 is not 0
  EXPECT_NE(node({"Claim"}, {"k"}, {{"k", "0"}}).id, a.id);
  EXPECT_EQ(node({"Claim"}, {"k"}, {{"k", 0.0}}).properties["k"], Json(0.0));

  // An empty key list leaves nothing to match on, and a key absent from the properties has no
  // value to compare, so both are refused.
  EXPECT_THROW(node({"Claim"}, {}, {{"k", 1}}), velk::ValueError);
  EXPECT_THROW(node({"Claim"}, {"missing"}, {{"k", 1}}), velk::ValueError);
  // No node has k equal to 5, so this needs a new node, but its requested id already belongs to
  // the first one. The call fails and does not return that node.
  EXPECT_THROW(node({"Claim"}, {"k"}, {{"id", a.id}, {"k", 5}}), velk::ValueError);  // id taken by another node
  EXPECT_THROW(velk::run(graph_->update_node_properties("nope", {{"x", 1}})), velk::KeyError);
}

TEST_F(GraphStoreTest, RelationshipsLinkExistingNodes) {
  const GraphNode claim = node({"Claim"}, {"claim_key"}, {{"id", "c1"}, {"claim_key", "k"}});
  const GraphNode evidence = node({"Evidence"}, {"source_memory_id"}, {{"id", "e1"}, {"source_memory_id", "e1"}});
  velk::run(graph_->create_relationship(claim.id, evidence.id, "SUPPORTED_BY", {{"confidence", 0.9}, {"freshness_days", 0.0}}));
  // Both ends must exist, whichever one is missing. The single relationship found after reopening
  // also shows that this failed call left nothing behind under c1.
  EXPECT_THROW(velk::run(graph_->create_relationship(claim.id, "ghost", "SUPPORTED_BY")), velk::KeyError);
  EXPECT_THROW(velk::run(graph_->create_relationship("ghost", evidence.id, "SUPPORTED_BY")), velk::KeyError);
  open();
  const auto rels = velk::run(graph_->get_relationships("c1"));
  ASSERT_EQ(rels.size(), 1u);
  EXPECT_EQ(rels[0].src_id, "c1");
  EXPECT_EQ(rels[0].dst_id, "e1");
  EXPECT_EQ(rels[0].rel_type, "SUPPORTED_BY");
  EXPECT_TRUE(rels[0].properties["freshness_days"].is_number_float());
  // Relationships are listed from their source only, so the target e1 has none of its own.
  EXPECT_TRUE(velk::run(graph_->get_relationships("e1")).empty());
  EXPECT_EQ(velk::run(graph_->get_node("e1"))->labels, Labels{"Evidence"});
  EXPECT_FALSE(velk::run(graph_->get_node("ghost")));
}

TEST_F(GraphStoreTest, RelationshipsFromANodeComeInCreationOrder) {
  node({"Claim"}, {"claim_key"}, {{"id", "c1"}, {"claim_key", "k"}});
  for (const char* id : {"e1", "e2", "e3"}) node({"Evidence"}, {"source_memory_id"}, {{"id", id}, {"source_memory_id", id}});
  // Neither the targets' ids nor the types run in the order of creation.
  const std::vector<std::pair<std::string, std::string>> created = {
      {"e2", "SUPPORTED_BY"}, {"e3", "CONTRADICTED_BY"}, {"e1", "SUPPORTED_BY"}};
  for (const auto& [dst, type] : created) velk::run(graph_->create_relationship("c1", dst, type));
  open();
  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto& rel : velk::run(graph_->get_relationships("c1"))) listed.emplace_back(rel.dst_id, rel.rel_type);
  // Sorting by target would give e1, e2, e3, and sorting by type would put e3 first, so either
  // order would fail here.
  EXPECT_EQ(listed, created);
}

// Node ids repeat across users (a claim's id is built from its namespace
// and key); each user's links start and end at that user's own nodes.
TEST_F(GraphStoreTest, OneUsersLinksNeverShowForAnotherWithTheSameNodeIds) {
  // Both stores use the fixture's database file and differ only in user id, so the separation has
  // to hold within one set of tables.
  GraphStore ann(graph_->db_path(), "ann");
  GraphStore bob(graph_->db_path(), "bob");
  for (GraphStore* g : {&ann, &bob}) {
    for (const char* id : {"claim:s1:pref", "evidence:1", "evidence:2"}) {
      // The three ids are the same for both users, while owner records whose copy a node is.
      velk::run(g->get_or_create_node({"Node"}, {"id"}, {{"id", id}, {"owner", g->user_id()}}));
    }
  }
  velk::run(ann.create_relationship("claim:s1:pref", "evidence:1", "SUPPORTED_BY", {{"by", "ann"}}));
  // Bob has a node with this id but no links yet, so anything listed here would be Ann's.
  EXPECT_TRUE(velk::run(bob.get_relationships("claim:s1:pref")).empty());
  velk::run(bob.create_relationship("claim:s1:pref", "evidence:2", "CONTRADICTED_BY", {{"by", "bob"}}));
  // This repeats the endpoints and type of Ann's link. Only the "by" property tells them apart, so
  // merging the two would show in the lists below.
  velk::run(bob.create_relationship("claim:s1:pref", "evidence:1", "SUPPORTED_BY", {{"by", "bob"}}));

  using Link = std::tuple<std::string, std::string, std::string>;  // target, type, whose
  const auto links_of = [](GraphStore& g) {
    std::vector<Link> links;
    for (const auto& rel : velk::run(g.get_relationships("claim:s1:pref"))) {
      links.emplace_back(rel.dst_id, rel.rel_type, rel.properties["by"].get<std::string>());
    }
    return links;
  };
  EXPECT_EQ(links_of(ann), (std::vector<Link>{{"evidence:1", "SUPPORTED_BY", "ann"}}));
  EXPECT_EQ(links_of(bob),
            (std::vector<Link>{{"evidence:2", "CONTRADICTED_BY", "bob"}, {"evidence:1", "SUPPORTED_BY", "bob"}}));
  EXPECT_TRUE(velk::run(graph_->get_relationships("claim:s1:pref")).empty());  // a third user has neither
  EXPECT_EQ(velk::run(ann.get_node("evidence:1"))->properties["owner"], "ann");
}

TEST_F(GraphStoreTest, TextThatIsNotUtf8IsRefusedBeforeAnythingIsWritten) {
  const GraphNode kept = node({"Claim"}, {"k"}, {{"id", "c1"}, {"k", "v"}});
  // The byte 0xFF occurs in no valid UTF-8 sequence, so this string is malformed wherever it is
  // placed.
  const std::string bad = "v\xFF";
  struct Case {
    std::string error;
    // The call is stored and not run at once, because the matcher has to invoke it to catch the
    // exception.
    std::function<void()> call;
  };
  // The bad text sits in a different place each time: a matching value, a nested value, a label,
  // an update and a property name. The update also carries a valid change to k, which must not be
  // applied on its own.
  const std::vector<Case> cases = {
      {"properties holds text that is not UTF-8", [&] { node({"Claim"}, {"k"}, {{"id", "c2"}, {"k", bad}}); }},
      {"properties holds text that is not UTF-8",
       [&] { node({"Claim"}, {"k"}, {{"id", "c2"}, {"k", "w"}, {"note", {bad}}}); }},
      {"labels holds text that is not UTF-8", [&] { node({"Claim", bad}, {"k"}, {{"id", "c2"}, {"k", "w"}}); }},
      {"properties holds text that is not UTF-8",
       [&] { velk::run(graph_->update_node_properties("c1", {{"k", "w"}, {"note", bad}})); }},
      {"properties holds text that is not UTF-8",
       [&] { velk::run(graph_->create_relationship("c1", "c1", "SELF", {{bad, 1}})); }},
  };
  for (const Case& c : cases) EXPECT_THAT(c.call, ThrowsMessage<velk::ValueError>(StrEq(c.error)));
  open();
  // Comparing the whole node shows that the refused update left k at "v" and added no note.
  EXPECT_EQ(velk::run(graph_->get_node("c1")), kept);
  EXPECT_EQ(velk::run(graph_->get_node("c2")), std::nullopt);
  EXPECT_TRUE(velk::run(graph_->get_relationships("c1")).empty());
  // Rows are counted directly in the table because property rows left over from a refused c2 might
  // not show through get_node.
  SQLite::Database db(graph_->db_path(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM graph_node_properties").getInt(), 2);  // c1's id and k
}

}  // namespace
