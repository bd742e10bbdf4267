// The mirror runs inside the host's SQLite skill store, with a recording
// vector store and a scripted embedding model.
#include "velk_agent_harness/agent/skills/evolution/db/_vector_mirror.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fakes/embedding.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/skill_vector_store.hpp"
#include "fakes/subprocess.hpp"
#include "velk/async.hpp"
#include "velk/errors.hpp"
#include "velk_agent_harness/agent/skills/evolution/db/store.hpp"

namespace {

namespace fs = std::filesystem;
using velk::Json;
using velk::LogLevel;
using velk::testing::RecordingSkillVectorStore;
using velk::testing::ScriptedEmbedding;
using velk_agent_harness::agent::skills::evolution::core::EnvironmentFingerprint;
using velk_agent_harness::agent::skills::evolution::core::EvolutionType;
using velk_agent_harness::agent::skills::evolution::core::SkillLineage;
using velk_agent_harness::agent::skills::evolution::core::SkillRecord;
using velk_agent_harness::agent::skills::evolution::db::_build_embed_text;
using velk_agent_harness::agent::skills::evolution::db::_build_payload;
using velk_agent_harness::agent::skills::evolution::db::SkillStore;
using velk_agent_harness::agent::skills::evolution::db::SkillStoreOptions;

// The text fields all derive from the id, so a record built for s1 embeds as "s1\ndoes s1\n# s1".
// A fresh record is active until a test clears is_active.
SkillRecord skill(const std::string& id) {
  return SkillRecord{.skill_id = id,
                     .name = id,
                     .description = "does " + id,
                     .content = "# " + id,
                     .path = "/skills/" + id + ".md",
                     .lineage = SkillLineage{.evolution_type = EvolutionType::CAPTURED}};
}

// A store whose opening can be made to fail.
class FlakyStore : public SkillStore {
 public:
  FlakyStore(fs::path path, SkillStoreOptions options) : SkillStore(std::move(path), std::move(options)) {}
  // The throw comes before the base class call, so a failing open leaves the real opening
  // untouched. While fail_open is false this behaves as the plain store.
  void _ensure_open() override {
    if (fail_open) throw velk::OSError("cannot open skill store: disk gone");
    SkillStore::_ensure_open();
  }
  bool fail_open = false;
};

// The embed text joins name, description and content with newlines, and adds the Traps line only
// when there is at least one trap.
TEST(VectorMirrorTextTest, EmbedTextAndPayload) {
  SkillRecord r = skill("s1");
  r.name = "N";
  r.description = "D";
  r.content = "C";
  EXPECT_EQ(_build_embed_text(r), "N\nD\nC");
  r.traps = {Json{{"description", "X"}}, Json{{"severity", "high"}}, Json{{"description", "Y"}}};
  // A trap without a description still takes its place as an empty string, which is where the ",
  // ," between X and Y comes from.
  EXPECT_EQ(_build_embed_text(r), "N\nD\nC\nTraps: X, , Y");
  r.traps.clear();
  r.description = "";
  // An empty description keeps its line, hence two newlines in a row between N and C.
  EXPECT_EQ(_build_embed_text(r), "N\n\nC");

  // Comparing the dump also pins the key order. With no environment set, os_platform is left out
  // altogether.
  EXPECT_EQ(_build_payload(r).dump(), R"({"skill_id":"s1","name":"N","is_active":1})");
  r.environment = EnvironmentFingerprint{.os_platform = "", .custom_tags = {{"scope_agent_id", "A"}}};
  r.is_active = false;
  const Json payload = _build_payload(r);
  // With an environment present, os_platform is written even when it is empty, while the custom
  // tags stay out of the payload.
  EXPECT_EQ(payload.dump(), R"({"skill_id":"s1","name":"N","is_active":0,"os_platform":""})");
  // The hybrid search filters on {"is_active":1}, so the flag has to stay a number in the payload
  // and not turn into a JSON boolean.
  EXPECT_TRUE(payload["is_active"].is_number_integer());
}

class VectorMirrorTest : public ::testing::Test {
 protected:
  // Two stores share one database file. plain_ has no vector store, so rows saved through it do
  // not reach vectors_; store_ has both the vector store and the model and is the one under test.
  void SetUp() override {
    dir_ = velk::testing::make_temp_dir("velk-mirror");
    path_ = fs::path(dir_) / "skills.db";
    plain_ = SkillStore::create(path_);
    store_ = std::make_shared<FlakyStore>(path_, SkillStoreOptions{.vector_store = vectors_, .embedding = embedding_});
  }
  // Both stores are released before the directory that holds their database is removed.
  void TearDown() override {
    store_.reset();
    plain_.reset();
    fs::remove_all(dir_);
  }
  // Saved without the mirror.
  void seed(int n, const std::string& prefix = "s") {
    // Numbering starts at 100 so that every id has three digits. Sorting by id and sorting by
    // insertion then agree: seed(45) writes s100 to s144.
    for (int i = 0; i < n; ++i) velk::run(plain_->save_skill(skill(prefix + std::to_string(100 + i))));
  }
  // Gives one entry per upsert call, in call order, so an upsert with no ids shows up as 0 and is
  // not lost.
  std::vector<std::size_t> upsert_sizes() const {
    std::vector<std::size_t> sizes;
    for (const auto& c : vectors_->calls_of("upsert")) sizes.push_back(c.ids.size());
    return sizes;
  }

  std::string dir_;
  fs::path path_;
  std::shared_ptr<RecordingSkillVectorStore> vectors_ = std::make_shared<RecordingSkillVectorStore>();
  std::shared_ptr<ScriptedEmbedding> embedding_ = std::make_shared<ScriptedEmbedding>(8);
  std::shared_ptr<SkillStore> plain_;
  std::shared_ptr<FlakyStore> store_;
};

TEST_F(VectorMirrorTest, SingleSyncWritesTheSkillsDocument) {
  SkillRecord r = skill("s1");
  r.description = "";
  r.traps = {Json{{"description", "端口冲突"}}};
  // The sync is called directly and no row is saved, so the document can only have been built from
  // the record passed in.
  velk::run(store_->_sync_skill_to_vector(r));
  ASSERT_EQ(vectors_->calls_of("upsert").size(), 1u);
  const auto doc = vectors_->document("skills_semantic", "s1");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->content, "s1");  // the name when the description is empty
  EXPECT_EQ(doc->metadata, _build_payload(r));
  // Checked before the next line calls embed on the same fake that keeps this list.
  EXPECT_EQ(embedding_->calls(), (std::vector<std::vector<std::string>>{{"s1\n\n# s1\nTraps: 端口冲突"}}));
  // Embedding the same text again must give the stored vector, which ties the document to
  // _build_embed_text and not to its shorter content field.
  EXPECT_EQ(doc->vector, velk::run(embedding_->embed(_build_embed_text(r))));
}

TEST_F(VectorMirrorTest, NothingIsWrittenForInactiveSkillsOrWhenVectorsAreOff) {
  velk::run(store_->_sync_skill_to_vector(skill("kept")));
  // Clears only the recorded calls. The document for "kept" remains stored, and the checks below
  // rely on that.
  vectors_->calls.clear();
  velk::testing::LogCapture logs;
  SkillRecord inactive = skill("kept");
  inactive.is_active = false;
  // Syncing an inactive skill is a plain no-op: it does not write, and it does not remove the
  // document already there either.
  velk::run(store_->_sync_skill_to_vector(inactive));
  auto no_embedding = std::make_shared<FlakyStore>(path_, SkillStoreOptions{.vector_store = vectors_});
  velk::run(no_embedding->_sync_skill_to_vector(skill("x")));
  velk::run(no_embedding->sync_vectors());
  auto no_vectors = std::make_shared<FlakyStore>(path_, SkillStoreOptions{.embedding = embedding_});
  velk::run(no_vectors->_sync_skill_to_vector(skill("x")));
  // This store has no vector store to delete from, so "kept" must survive the call.
  velk::run(no_vectors->_delete_skill_from_vector("kept"));
  EXPECT_TRUE(vectors_->calls.empty());
  EXPECT_TRUE(logs.records().empty()) << velk::testing::describe(logs);
  EXPECT_TRUE(vectors_->document("skills_semantic", "kept"));

  // A delete needs the vector store alone.
  velk::run(no_embedding->_delete_skill_from_vector("kept"));
  EXPECT_FALSE(vectors_->document("skills_semantic", "kept"));
}

TEST_F(VectorMirrorTest, FailuresAreLoggedNotThrown) {
  velk::testing::LogCapture logs;
  vectors_->fail("upsert", std::make_exception_ptr(velk::OSError("store down")));
  // An empty exception message leaves the warning ending right after the colon and space.
  vectors_->fail("delete", std::make_exception_ptr(velk::ValueError("")));
  velk::run(store_->_sync_skill_to_vector(skill("s1")));
  // The line break in the id must appear in the log as a backslash and an n, so that one warning
  // stays on one line.
  velk::run(store_->_delete_skill_from_vector("s\n2"));
  embedding_->fail_next(std::make_exception_ptr(velk::RuntimeError("model down")));
  velk::run(store_->_sync_skill_to_vector(skill("s3")));
  EXPECT_EQ(logs.texts(LogLevel::warning), (std::vector<std::string>{
                                               "Failed to sync skill s1 to vector store: store down",
                                               "Failed to delete skill s\\n2 from vector store: ",
                                               "Failed to sync skill s3 to vector store: model down",
                                           }));
}

TEST_F(VectorMirrorTest, BulkSyncWritesBatchesOfTwentyInRowOrder) {
  // 45 rows split into 20, 20 and 5.
  seed(45);
  SkillRecord retired = skill("retired");
  retired.is_active = false;
  velk::run(plain_->save_skill(retired));
  velk::testing::LogCapture logs;
  velk::run(store_->sync_vectors());

  ASSERT_FALSE(vectors_->calls.empty());
  // The collection is checked before the first batch is written.
  EXPECT_EQ(vectors_->calls[0].method, "get_collection_info");
  EXPECT_EQ(upsert_sizes(), (std::vector<std::size_t>{20, 20, 5}));
  ASSERT_EQ(embedding_->calls().size(), 3u);
  // The second batch begins with the 21st row, which is s100 plus 20, so s120.
  EXPECT_EQ(embedding_->calls()[1].front(), "s120\ndoes s120\n# s120");
  EXPECT_EQ(vectors_->documents("skills_semantic").size(), 45u);
  EXPECT_FALSE(vectors_->document("skills_semantic", "retired"));
  // The total counts the active skills only. As texts() is read without a level here, this is also
  // the only record logged.
  EXPECT_EQ(logs.texts(), (std::vector<std::string>{"Successfully synchronized 45 skills to vector store."}));
}

TEST_F(VectorMirrorTest, ShortEmbeddingAnswersAreCountedNotHidden) {
  // 22 rows make one batch of 20 and one of 2.
  seed(22);
  // Each answer comes back two vectors short: 18 for the first batch and none for the second.
  embedding_->short_by(2);
  velk::testing::LogCapture logs;
  velk::run(store_->sync_vectors());
  // A batch left with no vectors still makes its upsert call, with no ids.
  EXPECT_EQ(upsert_sizes(), (std::vector<std::size_t>{18, 0}));
  // Vectors are paired with skills from the front of the batch, so the ones that miss out are its
  // last two, s118 and s119.
  EXPECT_FALSE(vectors_->document("skills_semantic", "s118"));
  EXPECT_EQ(logs.texts(), (std::vector<std::string>{
                              "Embedding model returned 18 vectors for 20 skills; 2 skills were not synchronized to "
                              "vector store.",
                              "Embedding model returned 0 vectors for 2 skills; 2 skills were not synchronized to "
                              "vector store.",
                              "Successfully synchronized 18 skills to vector store.",
                          }));
  EXPECT_EQ(logs.count("Embedding model returned", LogLevel::warning), 2u);
}

TEST_F(VectorMirrorTest, BulkSyncFailures) {
  seed(25);
  // The collection check fails silently; the batches are written.
  vectors_->fail("get_collection_info", std::make_exception_ptr(velk::ValueError("no such collection")));
  {
    velk::testing::LogCapture logs;
    velk::run(store_->sync_vectors());
    EXPECT_EQ(upsert_sizes(), (std::vector<std::size_t>{20, 5}));
    EXPECT_EQ(logs.texts(), (std::vector<std::string>{"Successfully synchronized 25 skills to vector store."}));
  }
  // The second batch's embedding fails: the first stays written, one error line.
  vectors_->calls.clear();
  // The hook arms the model failure during the first upsert, so it strikes the embedding of the
  // second batch. This works because each batch is embedded and written before the next one is
  // embedded.
  vectors_->on_call = [this](const RecordingSkillVectorStore::Call& call) {
    if (call.method == "upsert") embedding_->fail_next(std::make_exception_ptr(velk::RuntimeError("quota")));
  };
  {
    velk::testing::LogCapture logs;
    velk::run(store_->sync_vectors());
    EXPECT_EQ(upsert_sizes(), (std::vector<std::size_t>{20}));
    // The success line must not follow a failure, even though 20 skills were written.
    EXPECT_EQ(logs.texts(), (std::vector<std::string>{"Failed to synchronize vectors: quota"}));
    // The empty string matches every text, so this counts all records at error level.
    EXPECT_EQ(logs.count("", LogLevel::error), 1u);
  }
  // Left in place, the hook would arm another model failure at any later upsert.
  vectors_->on_call = nullptr;
  // A row that does not decode is the same kind of failure.
  {
    SQLite::Database db(path_, SQLite::OPEN_READWRITE);
    // The broken value is written through a separate connection, past the store's own encoding.
    // s101 is the second row, so it falls in the first batch.
    db.exec("UPDATE skills SET traps = 'not json' WHERE skill_id = 's101'");
  }
  vectors_->calls.clear();
  {
    velk::testing::LogCapture logs;
    velk::run(store_->sync_vectors());
    // Not even the collection check was made, so the row is decoded before the vector store is
    // first called.
    EXPECT_TRUE(vectors_->calls.empty());
    ASSERT_EQ(logs.texts(LogLevel::error).size(), 1u);
    // rfind with position 0 returning 0 is a prefix test. It fixes the skill and the column named
    // in the message and leaves the decoder's own wording open.
    EXPECT_EQ(logs.texts(LogLevel::error)[0].rfind("Failed to synchronize vectors: skill 's101', column traps", 0), 0u);
  }
  // Failing to open the store reaches the caller, unlogged.
  store_->fail_open = true;
  {
    velk::testing::LogCapture logs;
    // Opening lies outside the part of sync_vectors that turns errors into log lines, so the
    // caller gets the original exception type.
    EXPECT_THROW(velk::run(store_->sync_vectors()), velk::OSError);
    EXPECT_TRUE(logs.records().empty());
  }
}

TEST_F(VectorMirrorTest, NoActiveSkillNoCall) {
  SkillRecord retired = skill("retired");
  retired.is_active = false;
  velk::run(plain_->save_skill(retired));
  velk::testing::LogCapture logs;
  velk::run(store_->sync_vectors());
  // With nothing to mirror, the collection check is skipped as well.
  EXPECT_TRUE(vectors_->calls.empty());
  EXPECT_TRUE(embedding_->calls().empty());
  EXPECT_TRUE(logs.records().empty());
}

}  // namespace
