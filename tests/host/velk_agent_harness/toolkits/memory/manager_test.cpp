/*
 * Runs the memory manager against real store files in a temporary folder and checks what a user
 * sees: reading back after a reopening, corrections and updates, search, embedding, and the
 * separation of users who share a folder. Many tests go through the fixture's open(), which holds
 * one manager at a time; the sharing tests build several side by side on one path. The last three
 * start from files written by hand in an older schema, where the order in which users open the
 * folder decides who owns its records.
 */
#include "velk_agent_harness/toolkits/memory/manager.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "fakes/embedding.hpp"
#include "fakes/subprocess.hpp"
#include "velk/async.hpp"
#include "velk/errors.hpp"
#include "velk_agent_harness/toolkits/memory/_internal/storage.hpp"
#include "velk_agent_harness/utils/db/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velk_agent_harness::toolkits::memory;
using velk::Json;

// The return type is spelled out so that the lambda gives a reference into the variant and not a
// copy. The reference lives as long as the argument: a temporary passed in may be used within the
// same expression, but its id must not be kept by reference.
const std::string& id_of(const AnyMemory& m) {
  return std::visit([](const auto& x) -> const std::string& { return x.id; }, m);
}
const std::string& content_of(const AnyMemory& m) {
  return std::visit([](const auto& x) -> const std::string& { return x.content; }, m);
}

// Gives each test its own temporary folder and at most one open manager, kept in manager_. The
// stores lie in the subfolder "memory", which tests that build their own managers use as well.
class MemoryManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = velk::testing::make_temp_dir("velk-manager"); }
  // The manager goes first, so that its stores are closed before their files are removed.
  void TearDown() override {
    manager_.reset();
    fs::remove_all(dir_);
  }
  // Closes the previous manager before opening the next on the same folder, so a second call acts
  // as a restart. References returned by earlier calls dangle from then on; tests use the new one.
  MemoryManager& open(MemoryManagerOptions options = {.user_id = "u1"}) {
    manager_.reset();
    manager_ = std::make_unique<MemoryManager>(fs::path(dir_) / "memory", std::move(options));
    return *manager_;
  }
  // Asks the vector store of manager_, so it needs an earlier open() with the vector store on. The
  // count covers the memories that manager's user can see.
  std::int64_t semantic_count() {
    auto [vector, embedding] = manager_->_vec();
    return velk::run(vector->count(manager_->config.semantic_collection));
  }

  std::string dir_;
  std::unique_ptr<MemoryManager> manager_;
};

TEST_F(MemoryManagerTest, EverythingStoredIsFoundAgainAfterARestart) {
  MemoryManager& m = open();
  // No id or creation time is given here, yet both are compared after the restart. They are set
  // when the struct is built, and storing keeps them.
  const SemanticMemory tea{.content = "User prefers green tea in the morning", .importance = 0.8, .confidence = 0.9};
  const SemanticMemory berlin{.content = "User lives in Berlin"};
  const EpisodicMemory migration{.content = "Finished the database migration", .event_type = "extracted"};
  const ProceduralMemory rule{.content = "never use sudo", .trigger = "Never use sudo",
                              .action = "Respect user directive: Never use sudo",
                              .tool_rule_priority = ToolRulePriority::CRITICAL};
  for (const AnyMemory& memory : {AnyMemory(tea), AnyMemory(berlin), AnyMemory(migration), AnyMemory(rule)}) {
    velk::run(m.store(memory, {._bypass_approval = true}));
  }
  velk::run(m.store(ProfileEntry{.key = "job_title", .value = "chemist"}));
  velk::run(m.set_profile_attribute("_system.last_consolidated_at", "2026-03-14T09:30:05+00:00"));
  // A number must come back as a number, not as the text "3".
  velk::run(m.set_profile_attribute("count", 3));
  const auto event = velk::run(m.add_event("Memory consolidation: input 2", {.event_type = "consolidation",
                                                                             .related_entities = {"memory_system"}}));

  MemoryManager& again = open();
  const auto stored_tea = velk::run(again.get_memory(tea.id));
  ASSERT_TRUE(stored_tea);
  const auto& t = std::get<SemanticMemory>(*stored_tea);
  EXPECT_EQ(t.content, tea.content);
  EXPECT_EQ(t.confidence, 0.9);
  // The memory was stored without a user. The manager filled in its own user id, just as it sets
  // the rule's namespace below.
  EXPECT_EQ(t.user_id, "u1");
  EXPECT_EQ(t.created_at, tea.created_at);
  EXPECT_TRUE(t.embedding);
  EXPECT_EQ(std::get<EpisodicMemory>(*velk::run(again.get_memory(migration.id))).event_type, "extracted");
  const auto stored_event = std::get<EpisodicMemory>(*velk::run(again.get_memory(event.id)));
  EXPECT_EQ(stored_event.event_type, "consolidation");
  EXPECT_EQ(stored_event.related_entities, std::vector<std::string>{"memory_system"});
  const auto stored_rule = std::get<ProceduralMemory>(*velk::run(again.get_memory(rule.id)));
  EXPECT_EQ(stored_rule.tool_rule_priority, ToolRulePriority::CRITICAL);
  EXPECT_EQ(stored_rule.namespace_, "u1");
  const auto rules = velk::run(again._rel().list_rules({.limit = 10, .namespaces = again._namespaces}));
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].id, rule.id);
  EXPECT_EQ(velk::run(again.get_profile_attribute("job_title")), Json("chemist"));
  EXPECT_EQ(velk::run(again.get_profile_attribute("_system.last_consolidated_at")), Json("2026-03-14T09:30:05+00:00"));
  EXPECT_EQ(velk::run(again.get_profile_attribute("count")), Json(3));
  EXPECT_FALSE(velk::run(again.get_profile_attribute("missing")));

  const auto hits = velk::run(again.search("the user prefers green tea", {.limit = 3}));
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(id_of(hits[0].memory), tea.id);  // the near-duplicate ranks first
  // Starts at the second hit because each score is compared with the one before it: hits come best
  // first, and equal scores are allowed.
  for (std::size_t i = 1; i < hits.size(); ++i) EXPECT_LE(hits[i].score, hits[i - 1].score);
}

TEST_F(MemoryManagerTest, AWriteInterruptedByAnErrorLeavesThePreviousStateReadable) {
  MemoryManager& m = open();
  const SemanticMemory fact{.content = "Database pool size is 10", .metadata = {{"source", "chat"}}};
  velk::run(m.store(fact));
  {
    // The second half of a correction (marking the old memory) fails.
    SQLite::Database other((fs::path(dir_) / "memory" / "vectors.db").string(), SQLite::OPEN_READWRITE);
    // A correction inserts the new memory and then updates the old one. The trigger lets the
    // insert pass and aborts the update, so the failure falls between the two. It is created over
    // a second connection, which is closed before the manager writes again.
    other.exec("CREATE TRIGGER refuse BEFORE UPDATE ON vector_documents BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  }
  EXPECT_THROW(velk::run(m.correct_memory(fact.id, "Database pool size is 50")), velk::OSError);
  // A count of 2 would mean that the insert had survived the failed update; the two writes have to
  // stand or fall together.
  EXPECT_EQ(semantic_count(), 1);  // the correcting memory was not stored either

  // Reads from the files again, so the check does not rest on anything the first manager held in
  // memory.
  open();
  const auto stored = velk::run(manager_->get_memory(fact.id));
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::get<SemanticMemory>(*stored).content, "Database pool size is 10");
  // The metadata has no "corrected_by" key, so the old memory carries no trace of the failed
  // correction.
  EXPECT_EQ(std::get<SemanticMemory>(*stored).metadata, Json({{"source", "chat"}}));
  EXPECT_EQ(semantic_count(), 1);
}

TEST_F(MemoryManagerTest, CorrectionAddsAMemoryThatNamesTheOldOne) {
  MemoryManager& m = open();
  const SemanticMemory fact{.content = "Database pool size is 10", .importance = 0.7, .tags = {"db"}};
  velk::run(m.store(fact));
  // The new memory takes over the importance and tags of the old one, and records the old text in
  // source_error.
  const SemanticMemory correction = velk::run(m.correct_memory(fact.id, "Database pool size is 50"));
  EXPECT_EQ(correction.correction_of, fact.id);
  EXPECT_EQ(correction.source_error, "Database pool size is 10");
  EXPECT_EQ(correction.importance, 0.7);
  EXPECT_EQ(correction.tags, std::vector<std::string>{"db"});

  const auto stored = std::get<SemanticMemory>(*velk::run(m.get_memory(correction.id)));
  EXPECT_EQ(stored.content, "Database pool size is 50");
  // The link runs both ways: the correction names the old memory, and the old memory, which stays
  // stored, names its correction.
  EXPECT_EQ(std::get<SemanticMemory>(*velk::run(m.get_memory(fact.id))).metadata["corrected_by"], correction.id);
  EXPECT_THROW(velk::run(m.correct_memory("nope", "x")), velk::KeyError);
  const EpisodicMemory event{.content = "an event"};
  velk::run(m.store(event));
  // An unknown id is a KeyError, while an id that exists but belongs to an episodic memory is a
  // ValueError.
  EXPECT_THROW(velk::run(m.correct_memory(event.id, "x")), velk::ValueError);
}

TEST_F(MemoryManagerTest, UpdateMergesMetadataAndReembedsNewContent) {
  MemoryManager& m = open();
  const SemanticMemory fact{.content = "User works on the billing service", .importance = 0.5,
                            .metadata = {{"a", 1}, {"b", 1}}};
  const ProceduralMemory rule{.content = "r", .importance = 0.5, .trigger = "t", .action = "a"};
  velk::run(m.store(fact));
  velk::run(m.store(rule));

  // Metadata is merged key by key. The stored a=1, b=1 with the given consolidated=true, a=2
  // becomes a=2, b=1, consolidated=true: given keys win and the others stay. The content, which is
  // not given, is kept.
  velk::run(m.update_memory(fact.id, {.importance = 0.05, .metadata = Json{{"consolidated", true}, {"a", 2}}}));
  auto updated = std::get<SemanticMemory>(*velk::run(m.get_memory(fact.id)));
  EXPECT_EQ(updated.importance, 0.05);
  EXPECT_EQ(updated.metadata, Json({{"a", 2}, {"b", 1}, {"consolidated", true}}));
  EXPECT_EQ(updated.content, fact.content);
  EXPECT_TRUE(updated.updated_at);

  velk::run(m.update_memory(fact.id, {.content = "User works on the search service"}));
  updated = std::get<SemanticMemory>(*velk::run(m.get_memory(fact.id)));
  EXPECT_EQ(updated.importance, 0.05);  // no importance given: kept
  const auto hits = velk::run(m.search("search service", {.limit = 1}));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(content_of(hits[0].memory), "User works on the search service");

  // Rules are updated through the same call, although they live in the relational store and not
  // among the vectors.
  velk::run(m.update_memory(rule.id, {.content = "r2", .importance = 0.05, .metadata = Json{{"consolidated", true}}}));
  const auto stored_rule = std::get<ProceduralMemory>(*velk::run(m.get_memory(rule.id)));
  EXPECT_EQ(stored_rule.content, "r2");
  EXPECT_EQ(stored_rule.importance, 0.05);
  // Updating an unknown id throws, whereas looking one up just gives an empty result.
  EXPECT_THROW(velk::run(m.update_memory("nope", {.importance = 0.1})), velk::KeyError);
  EXPECT_FALSE(velk::run(m.get_memory("nope")));
}

TEST_F(MemoryManagerTest, SearchSeesOnlyTheUsersOwnMemories) {
  open({.user_id = "alice"});
  velk::run(manager_->store(SemanticMemory{.content = "Alice likes jazz music"}));
  // Same folder, other user: Alice's memory is still in the files when Bob searches. The limit of
  // 10 has room for it, so the two hits below are due to the separation of users and not to the
  // limit.
  open({.user_id = "bob"});
  velk::run(manager_->store(SemanticMemory{.content = "Bob likes jazz music"}));
  velk::run(manager_->store(EpisodicMemory{.content = "Bob went to a jazz concert"}));
  const auto hits = velk::run(manager_->search("likes jazz music", {.limit = 10}));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(content_of(hits[0].memory), "Bob likes jazz music");
  // One search covers both kinds of memory and ranks them together.
  EXPECT_TRUE(std::holds_alternative<EpisodicMemory>(hits[1].memory));
  EXPECT_TRUE(velk::run(manager_->search("jazz", {.limit = 0})).empty());
}

TEST_F(MemoryManagerTest, EmbeddingGoesThroughTheCacheAndAModelThatFailsStoresNothing) {
  auto model = std::make_shared<velk::testing::ScriptedEmbedding>(8);
  auto cache = std::make_shared<velk::testing::MemoryEmbeddingCache>();
  MemoryManager& m = open({.user_id = "u1", .embedding = model, .embedding_cache = cache});
  velk::run(m.store(SemanticMemory{.content = "fact one"}));
  velk::run(m.search("fact one"));
  // Storing "fact one" was the one call to the model; searching for the same text found its vector
  // in the cache.
  EXPECT_EQ(model->calls().size(), 1u);  // the query came from the cache
  EXPECT_EQ(velk::run(m._vec().second->embed("x")).size(), 8u);

  model->fail_next(std::make_exception_ptr(std::runtime_error("model down")));
  // The exception of the model reaches the caller unchanged. The count below stays at 1 because no
  // row is written without a vector.
  EXPECT_THROW(velk::run(m.store(SemanticMemory{.content = "fact two"})), std::runtime_error);
  EXPECT_EQ(semantic_count(), 1);
  const SemanticMemory with_vector{.content = "given", .embedding = std::vector<float>(8, 0.5f)};
  velk::run(m.store(with_vector));
  // The three calls are "fact one", "x" and the failed "fact two". The memory stored last brought
  // its own vector, with the eight dimensions of this model.
  EXPECT_EQ(model->calls().size(), 3u);  // a memory with its vector is not embedded again
}

TEST_F(MemoryManagerTest, AManagerWithoutStoresSaysSo) {
  // With every store switched off, the accessors _rel() and _vec() throw, and so does reading a
  // profile attribute. Looking up a memory by id still answers, with an empty result.
  MemoryManager& m = open({.user_id = "u1", .with_vector = false, .with_relational = false, .with_graph = false});
  EXPECT_FALSE(m.has_vector());
  EXPECT_FALSE(m.has_relational());
  EXPECT_FALSE(m.graph_store);
  EXPECT_THROW(m._rel(), velk::RuntimeError);
  EXPECT_THROW(m._vec(), velk::RuntimeError);
  EXPECT_THROW(velk::run(m.get_profile_attribute("k")), velk::RuntimeError);
  EXPECT_FALSE(velk::run(m.get_memory("any")));

  // Closes the manager without stores, so m must not be used from here on.
  MemoryManager& full = open();
  EXPECT_TRUE(full.has_vector());
  EXPECT_TRUE(full.has_relational());
  ASSERT_TRUE(full.graph_store);
  EXPECT_EQ(full._namespaces, std::vector<std::string>{"u1"});
  EXPECT_FALSE(full._consolidation_llm);
  EXPECT_TRUE(fs::exists(fs::path(dir_) / "memory" / "graph.db"));
}

// Two users on one folder, with the same facts, the same profile keys, the
// same rule and graph node ids: each keeps all of theirs.
TEST_F(MemoryManagerTest, UsersSharingAFolderEachKeepAllOfTheirs) {
  const fs::path folder = fs::path(dir_) / "memory";
  // Both managers stay open on the folder together, which open() would not allow since it closes
  // the one before.
  MemoryManager ann(folder, {.user_id = "ann"});
  MemoryManager bob(folder, {.user_id = "bob"});
  std::map<std::string, std::string> fact_id;
  std::map<std::string, std::string> rule_id;
  for (MemoryManager* m : {&ann, &bob}) {
    const SemanticMemory fact{.content = "User is allergic to penicillin"};
    velk::run(m->store(fact));
    fact_id[m->user_id] = fact.id;
    velk::run(m->store(ProfileEntry{.key = "name", .value = m->user_id == "ann" ? "Ann" : "Bob"}));
    velk::run(m->set_profile_attribute("_system.last_consolidated_at", m->user_id));
    // The rule id and the graph node id are the same for both users on purpose. A store that kept
    // them unique by id alone would lose one of the two or refuse it.
    ProceduralMemory rule{.id = "rule-1", .content = "never use sudo", .trigger = "t", .action = "a"};
    velk::run(m->store(AnyMemory(rule)));
    // The node is looked up by its claim_key. If that search reached across users, Bob would be
    // handed Ann's node and the owner checked below would be wrong for him.
    velk::run(m->graph_store->get_or_create_node({"Claim"}, {"claim_key"},
                                                 {{"id", "claim:s1:pref"}, {"claim_key", "pref"}, {"owner", m->user_id}}));
  }
  for (MemoryManager* m : {&ann, &bob}) {
    const std::string& me = m->user_id;
    const std::string other = me == "ann" ? "bob" : "ann";
    EXPECT_EQ(velk::run(m->get_profile_attribute("name")), Json(me == "ann" ? "Ann" : "Bob"));
    EXPECT_EQ(velk::run(m->get_profile_attribute("_system.last_consolidated_at")), Json(me));
    // No namespace is asked for, and still one rule comes back: the store itself is bound to its
    // user, and the separation does not depend on the caller's filter.
    const auto rules = velk::run(m->_rel().list_rules({.namespaces = std::nullopt}));
    ASSERT_EQ(rules.size(), 1u) << me;
    EXPECT_EQ(rules[0].namespace_, me);
    const auto hits = velk::run(m->search("allergic to penicillin", {.limit = 10}));
    ASSERT_EQ(hits.size(), 1u) << me;
    EXPECT_EQ(id_of(hits[0].memory), fact_id[me]);
    // The id of another user's memory behaves like an unknown one: the lookup is empty and the
    // update throws KeyError.
    EXPECT_FALSE(velk::run(m->get_memory(fact_id[other])));
    EXPECT_THROW(velk::run(m->update_memory(fact_id[other], {.importance = 0.1})), velk::KeyError);
    auto [vector, embedding] = m->_vec();
    EXPECT_EQ(velk::run(vector->count(m->config.semantic_collection)), 1);
    EXPECT_EQ(velk::run(vector->scroll(m->config.semantic_collection, {.limit = 10})).documents.size(), 1u);
    const auto node = velk::run(m->graph_store->get_node("claim:s1:pref"));
    ASSERT_TRUE(node);
    EXPECT_EQ(node->properties["owner"], me);
  }
  // Forgetting one user's memory through another's manager deletes nothing;
  // nor can one user's memory be written over another's.
  auto [bob_vector, bob_embedding] = bob._vec();
  // Deleting through Bob's store is no error, it just finds nothing of his under that id.
  velk::run(bob_vector->delete_(bob.config.semantic_collection, {fact_id["ann"]}));
  EXPECT_TRUE(velk::run(ann.get_memory(fact_id["ann"])));
  SemanticMemory intruder{.id = fact_id["ann"], .content = "overwritten", .user_id = "bob"};
  EXPECT_THROW(velk::run(bob.store(intruder)), velk::ValueError);
  EXPECT_EQ(content_of(*velk::run(ann.get_memory(fact_id["ann"]))), "User is allergic to penicillin");
  // The same call through Ann's store does delete, which shows that the earlier one had no effect
  // because of the user and not because of the id.
  velk::run(ann._vec().first->delete_(ann.config.semantic_collection, {fact_id["ann"]}));
  EXPECT_FALSE(velk::run(ann.get_memory(fact_id["ann"])));
  EXPECT_TRUE(velk::run(bob.get_memory(fact_id["bob"])));
}

// Through a user's manager, a filter that names another user finds
// nothing, in searches, counts and scrolls alike.
TEST_F(MemoryManagerTest, AFilterNamingAnotherUserFindsNothing) {
  const fs::path folder = fs::path(dir_) / "memory";
  MemoryManager ann(folder, {.user_id = "ann"});
  MemoryManager bob(folder, {.user_id = "bob"});
  for (MemoryManager* m : {&ann, &bob}) velk::run(m->store(SemanticMemory{.content = "User is allergic to penicillin"}));
  auto [vector, embedding] = bob._vec();
  const std::string& collection = bob.config.semantic_collection;
  const protocols::Vector query = velk::run(embedding->embed("allergic to penicillin"));
  // Each row pairs a filter with the number of matches wanted in Bob's store. The empty filter
  // gives 1 although the folder holds two such memories. A null user id matches nothing; it does
  // not lift the restriction to Bob.
  const std::vector<std::pair<Json, std::int64_t>> cases = {
      {Json::object(), 1},
      {{{"user_id", "bob"}}, 1},
      {{{"user_id", "ann"}}, 0},
      {{{"user_id", "ann"}, {"importance", 0.5}}, 0},
      {{{"user_id", nullptr}}, 0},
  };
  for (const auto& [filters, want] : cases) {
    const auto hits = velk::run(vector->search(collection, query, {.limit = 10, .filters = filters}));
    EXPECT_EQ(static_cast<std::int64_t>(hits.size()), want) << filters.dump();
    // The count alone could be right with the wrong memory, so the owner of each hit is checked
    // too.
    for (const auto& hit : hits) EXPECT_EQ(hit.document.metadata["user_id"], "bob") << filters.dump();
    EXPECT_EQ(velk::run(vector->count(collection, filters)), want) << filters.dump();
    const auto page = velk::run(vector->scroll(collection, {.limit = 10, .filters = filters}));
    EXPECT_EQ(static_cast<std::int64_t>(page.documents.size()), want) << filters.dump();
  }
}

// A rule the user already has is given back instead of stored twice; what
// differs in trigger, action, content or tool is a rule of its own, and
// another user's rules are not the user's.
TEST_F(MemoryManagerTest, ARuleTheUserHasAlreadyIsNotStoredAgain) {
  const fs::path folder = fs::path(dir_) / "memory";
  MemoryManager ann(folder, {.user_id = "ann"});
  MemoryManager bob(folder, {.user_id = "bob"});
  const ProceduralMemory rule{.content = "never use sudo", .trigger = "t", .action = "a", .tool_name = "bash"};
  velk::run(ann.store(AnyMemory(rule)));

  const ProceduralMemory again{.content = "never use sudo", .trigger = "t", .action = "a", .tool_name = "bash"};
  // Without different ids the next check would prove nothing, as both answers would be the same.
  ASSERT_NE(again.id, rule.id);
  // The caller gets the id of the rule already stored, not the one it passed in, so it has to go
  // on with the returned memory.
  EXPECT_EQ(id_of(velk::run(ann.store(AnyMemory(again)))), rule.id);
  EXPECT_FALSE(velk::run(ann.get_memory(again.id)));
  // The same id is a rewrite, as for every memory.
  ProceduralMemory rewritten = rule;
  // Importance is not among the fields that tell rules apart, and with the id unchanged the stored
  // rule takes the new value.
  rewritten.importance = 0.9;
  EXPECT_EQ(std::get<ProceduralMemory>(velk::run(ann.store(AnyMemory(rewritten)))).importance, 0.9);

  // Four copies, each changed in one of the four fields that make a rule distinct. Leaving out the
  // tool name counts as a difference as well.
  std::vector<ProceduralMemory> variants(4, again);
  variants[0].trigger = "t2";
  variants[1].action = "a2";
  variants[2].content = "never use sudo here";
  variants[3].tool_name = std::nullopt;
  for (ProceduralMemory& v : variants) {
    // A default-built rule brings a fresh id. The copies share one id until then, and storing them
    // so would rewrite a single rule four times.
    v.id = ProceduralMemory{}.id;
    EXPECT_EQ(id_of(velk::run(ann.store(AnyMemory(v)))), v.id);
  }
  // Five rules: the first one and its four variants. The duplicate and the rewrite added none.
  EXPECT_EQ(velk::run(ann._rel().list_rules()).size(), 5u);
  EXPECT_EQ(id_of(velk::run(bob.store(AnyMemory(again)))), again.id);
  EXPECT_EQ(velk::run(bob._rel().list_rules()).size(), 1u);
}

// Writes the files of a folder from before users were kept apart: the
// profile keyed by key alone, rules and graph nodes without a user. The
// profile holds "occupation" and there is one rule ("old rule"), unless
// `with_profile_and_rules` is false; the graph links "claim:1" to
// "evidence:1".
void write_pre_user_folder(const fs::path& folder, bool with_profile_and_rules = true) {
  // Creates relational.db and graph.db with the tables of schema version 1, as the user_version
  // set in both says. The statements are written out here and must stay as they are when the
  // current schema changes, since they stand for files that already exist on disk.
  fs::create_directories(folder);
  SQLite::Database rel((folder / "relational.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  rel.exec(R"sql(
    CREATE TABLE profile (key TEXT PRIMARY KEY, value TEXT NOT NULL, language TEXT, updated_at TEXT NOT NULL);
    CREATE TABLE procedural_rules (seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE,
      namespace TEXT NOT NULL, active INTEGER NOT NULL, created_ts REAL NOT NULL, record TEXT NOT NULL);
    CREATE INDEX idx_rules_namespace ON procedural_rules(namespace, active, created_ts);
    PRAGMA user_version = 1;
  )sql");
  if (with_profile_and_rules) {
    // Values are stored as JSON text, so the inner quotation marks belong to the value: it reads
    // back as the string chemist.
    rel.exec(R"sql(INSERT INTO profile VALUES ('occupation', '"chemist"', 'en', '2026-01-01T00:00:00+00:00'))sql");
    SQLite::Statement rule(rel, "INSERT INTO procedural_rules (id, namespace, active, created_ts, record) VALUES (?, 'ann', 1, 1.0, ?)");
    rule.bind(1, "rule-old");
    // The namespace "ann" is stored twice, in its own column and inside the JSON record, and the
    // two have to agree.
    rule.bind(2, _internal::rule_to_json(ProceduralMemory{.id = "rule-old", .content = "old rule", .namespace_ = "ann"}).dump());
    rule.exec();
  }
  SQLite::Database graph((folder / "graph.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  // The nodes get the numbers 1 and 2 explicitly because the property rows and the relationship
  // refer to them by number. Each property is held twice, in the node's JSON and as a row of its
  // own, also JSON-encoded, by which nodes can be found.
  graph.exec(R"sql(
    CREATE TABLE graph_nodes (seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, labels TEXT NOT NULL,
      properties TEXT NOT NULL, created_at TEXT NOT NULL);
    CREATE TABLE graph_node_properties (node_seq INTEGER NOT NULL REFERENCES graph_nodes(seq) ON DELETE CASCADE,
      key TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY (node_seq, key));
    CREATE INDEX idx_graph_node_properties_value ON graph_node_properties(key, value);
    CREATE TABLE graph_relationships (id INTEGER PRIMARY KEY AUTOINCREMENT,
      src_seq INTEGER NOT NULL REFERENCES graph_nodes(seq) ON DELETE CASCADE,
      dst_seq INTEGER NOT NULL REFERENCES graph_nodes(seq) ON DELETE CASCADE,
      rel_type TEXT NOT NULL, properties TEXT NOT NULL, created_at TEXT NOT NULL);
    INSERT INTO graph_nodes VALUES (1, 'claim:1', '["Claim"]', '{"id":"claim:1","k":"v"}', 'x');
    INSERT INTO graph_nodes VALUES (2, 'evidence:1', '["Evidence"]', '{"id":"evidence:1"}', 'x');
    INSERT INTO graph_node_properties VALUES (1, 'id', '"claim:1"'), (1, 'k', '"v"'), (2, 'id', '"evidence:1"');
    INSERT INTO graph_relationships VALUES (1, 1, 2, 'SUPPORTED_BY', '{}', 'x');
    PRAGMA user_version = 1;
  )sql");
}

// Which of an old folder's records `user` finds: "profile ", "rule " and
// "graph", in that order.
std::string pre_user_records_of(const fs::path& folder, const std::string& user) {
  // Opening the folder is itself a step of the test: it upgrades what is still in the old format,
  // and may claim it for this user. The order of calls for two users therefore matters.
  MemoryManager m(folder, {.user_id = user});
  std::string found;
  // The words keep their trailing space, so a user who finds everything gives "profile rule
  // graph", and one who finds nothing gives an empty string.
  if (velk::run(m.get_profile_attribute("occupation"))) found += "profile ";
  if (!velk::run(m._rel().list_rules()).empty()) found += "rule ";
  if (!velk::run(m.graph_store->get_relationships("claim:1")).empty()) found += "graph";
  return found;
}

// Sets the hook called as each store file is prepared, for its lifetime.
class SchemaHook {
 public:
  explicit SchemaHook(std::function<void(const fs::path&)> hook) {
    velk_agent_harness::utils::db::set_schema_hook(std::move(hook));
  }
  // Clears the hook and does not bring back an earlier one, so two of these must not be alive at
  // once.
  ~SchemaHook() { velk_agent_harness::utils::db::set_schema_hook({}); }
  // A copy would clear the hook when it was destroyed, while the first object still relied on it.
  SchemaHook(const SchemaHook&) = delete;
  SchemaHook& operator=(const SchemaHook&) = delete;
};

// A one-time signal from one thread to others.
class Signal {
 public:
  void set() {
    // A promise can be fulfilled once, and a second set_value would throw. With call_once, set()
    // may be called again, as happens when a thread signals both in the hook and at its end.
    std::call_once(once_, [this] { promise_.set_value(); });
  }
  // Whether the signal came within `timeout`.
  bool wait(std::chrono::milliseconds timeout) const { return future_.wait_for(timeout) == std::future_status::ready; }

 private:
  std::promise<void> promise_;
  // Built from promise_, which therefore has to be declared before it, since members are
  // initialised in the order of their declaration.
  std::shared_future<void> future_ = promise_.get_future().share();
  std::once_flag once_;
};

// Files written before users were kept apart: the profile keyed by key
// alone, rules and graph nodes without a user. They open, and everything in
// them belongs to the user who opens them first.
TEST_F(MemoryManagerTest, AFolderWrittenBeforeUsersWereKeptApartOpensWithNothingLost) {
  const fs::path folder = fs::path(dir_) / "memory";
  write_pre_user_folder(folder);
  {
    // Ann opens the folder first, so the old records become hers. The block closes her manager and
    // Bob's before the reopening below.
    MemoryManager ann(folder, {.user_id = "ann"});
    EXPECT_EQ(velk::run(ann.get_profile_attribute("occupation")), Json("chemist"));
    const auto rules = velk::run(ann._rel().list_rules());
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].content, "old rule");
    const auto links = velk::run(ann.graph_store->get_relationships("claim:1"));
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].dst_id, "evidence:1");
    // Looks the node up by its property k="v" and gets the old node back. A new node here would
    // mean that the property rows had not come through the upgrade.
    EXPECT_EQ(velk::run(ann.graph_store->get_or_create_node({"Claim"}, {"k"}, {{"k", "v"}})).id, "claim:1");
    // The new format takes a second user beside the first.
    MemoryManager bob(folder, {.user_id = "bob"});
    EXPECT_FALSE(velk::run(bob.get_profile_attribute("occupation")));
    // Uses the very key that Ann's old entry has. In the old table, with the key alone as primary
    // key, the two could not have stood side by side.
    velk::run(bob.store(ProfileEntry{.key = "occupation", .value = "pilot"}));
    EXPECT_EQ(velk::run(ann.get_profile_attribute("occupation")), Json("chemist"));
  }
  MemoryManager again(folder, {.user_id = "ann"});
  EXPECT_EQ(velk::run(again.get_profile_attribute("occupation")), Json("chemist"));
  EXPECT_TRUE(velk::run(again.graph_store->get_node("evidence:1")));
}

// Each store upgrades its own file. An opening of an old folder that stopped
// after one of them (a program killed, a failure) or opened only some stores
// is finished, at a later opening, for the user it began for, not for
// whoever opens the folder next, whichever stores that opening asks for.
TEST_F(MemoryManagerTest, AnOldFolderWhoseUpgradeStoppedPartWayIsFinishedForItsFirstUser) {
  struct Case {
    std::string name;
    bool with_profile_and_rules;
    // Ann's opening, stopped part way or of some stores only, and any
    // opening that follows it before both users open the whole folder.
    std::function<void(const fs::path&)> earlier_openings;
    std::string ann_finds;
  };
  // The stores are upgraded relational first.
  const auto stopped_before_the_graph = [](const fs::path& folder) {
    // Throwing as the graph file is about to be prepared imitates a program that dies between two
    // stores. The hook is removed when the lambda returns, so later openings run through.
    const SchemaHook stop([](const fs::path& file) {
      if (file.filename() == "graph.db") throw std::runtime_error("stopped");
    });
    EXPECT_THROW(MemoryManager(folder, {.user_id = "ann"}), std::runtime_error);
    SQLite::Database rel((folder / "relational.db").string(), SQLite::OPEN_READONLY);
    // Version 2 shows that the relational upgrade had been completed. Otherwise the stop would
    // have come too early to test a half-upgraded folder.
    EXPECT_EQ(rel.execAndGet("PRAGMA user_version").getInt(), 2);
  };
  const std::vector<Case> cases = {
      {"stopped after the relational upgrade", true, stopped_before_the_graph, "profile rule graph"},
      {"nothing in the profile and rules to tell the user by", false, stopped_before_the_graph, "graph"},
      {"the relational file upgraded by an earlier version, which did not name the user", true,
       [&](const fs::path& folder) {
         stopped_before_the_graph(folder);
         SQLite::Database rel((folder / "relational.db").string(), SQLite::OPEN_READWRITE);
         // Removes the table that names the first user but leaves the version at 2. The profile
         // entry and the rule, upgraded in Ann's opening, are still there, and Ann must get the
         // graph even so.
         rel.exec("DROP TABLE pre_user_owner");
       },
       "profile rule graph"},
      {"opened first without its relational store", true,
       [](const fs::path& folder) { const MemoryManager first(folder, {.user_id = "ann", .with_relational = false}); },
       "profile rule graph"},
      {"opened first for the relational store alone, then by bob for the graph alone", true,
       [](const fs::path& folder) {
         { const MemoryManager first(folder, {.user_id = "ann", .with_graph = false}); }
         // Ann's manager is closed by its inner block before Bob opens the graph store. His
         // opening meets a graph file still in the old format and must not take it for himself, as
         // the lookup on the next line checks.
         const MemoryManager bob(folder, {.user_id = "bob", .with_vector = false, .with_relational = false});
         EXPECT_FALSE(velk::run(bob.graph_store->get_node("claim:1")));
       },
       "profile rule graph"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // A folder for each case, because an upgrade changes the files for good and would carry over
    // into the next case.
    const fs::path folder = fs::path(dir_) / ("old" + std::to_string(i));
    write_pre_user_folder(folder, c.with_profile_and_rules);
    c.earlier_openings(folder);
    // Bob opens first on purpose. If an unfinished upgrade went to whoever came next, he would
    // find the leftover records here, and Ann would lack them on the line below.
    EXPECT_EQ(pre_user_records_of(folder, "bob"), "") << c.name;
    EXPECT_EQ(pre_user_records_of(folder, "ann"), c.ann_finds) << c.name;
  }
}

// Two users opening an old folder at once: the one who opens it first gets
// all of it, even when the other comes while it is being upgraded.
TEST_F(MemoryManagerTest, TwoUsersOpeningAnOldFolderAtOnceDoNotSplitIt) {
  const fs::path folder = fs::path(dir_) / "memory";
  write_pre_user_folder(folder);
  // Ann's opening starts first. Each opening, as it comes to a store file,
  // waits for a step of the other, but gives up after half a second (an
  // opening that waits on the other's lock never takes that step): Ann's
  // relational store waits for Bob to come to his, Bob's for Ann to come to
  // her graph store, and Ann's graph store for Bob to be done.
  Signal ann_started;
  Signal bob_at_relational;
  Signal ann_at_graph;
  Signal bob_done;
  constexpr std::chrono::milliseconds kPatience{500};
  // Bob's opening runs on the test's own thread and Ann's on a second one. The hook tells them
  // apart by thread id, as it is given nothing but the file.
  const std::thread::id bob_thread = std::this_thread::get_id();
  std::string ann_error;
  std::string bob_error;
  {
    const SchemaHook interleave([&](const fs::path& file) {
      const bool bob = std::this_thread::get_id() == bob_thread;
      // Each side first signals that it has arrived and then waits for the other. In the other
      // order both could sit out the full half second for a signal that was still to come.
      if (file.filename() == "relational.db") {
        (bob ? bob_at_relational : ann_started).set();
        (bob ? ann_at_graph : bob_at_relational).wait(kPatience);
      } else if (file.filename() == "graph.db" && !bob) {
        // Bob's own arrival at the graph file matches neither branch, so he goes straight on. Ann
        // is held here until he is done, which gives him the chance to take the graph before her
        // if the lock did not keep him out.
        ann_at_graph.set();
        bob_done.wait(kPatience);
      }
    });
    // Exceptions are turned into text inside the thread, since one that left the thread's function
    // would end the whole program.
    std::thread ann([&] {
      try {
        MemoryManager m(folder, {.user_id = "ann"});
      } catch (const std::exception& e) {
        ann_error = e.what();
      }
      // Also signals when the opening failed before it reached the hook, so the test does not wait
      // ten seconds for it. After a normal opening this changes nothing.
      ann_started.set();
    });
    // Bob must not start until Ann has come to her first store file; otherwise he might be the
    // first user, and the result wanted below would be the wrong one.
    EXPECT_TRUE(ann_started.wait(std::chrono::seconds(10)));
    try {
      MemoryManager m(folder, {.user_id = "bob"});
    } catch (const std::exception& e) {
      bob_error = e.what();
    }
    // Comes after Bob's manager has been closed, whether his opening worked or failed, and lets
    // Ann go on if she is waiting at the graph.
    bob_done.set();
    // Joining before the block ends keeps the hook in place for Ann's whole opening, and makes her
    // error text ready to be read by this thread.
    ann.join();
  }
  EXPECT_EQ(ann_error, "");
  EXPECT_EQ(bob_error, "");
  // Both users open the folder again, one after the other. A split would show as words lacking
  // from Ann's string and turning up in Bob's.
  EXPECT_EQ(pre_user_records_of(folder, "ann"), "profile rule graph");
  EXPECT_EQ(pre_user_records_of(folder, "bob"), "");
}

}  // namespace
