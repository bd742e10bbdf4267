/*
 * Runs a recurrence detector against a real SQLite vector store in a temporary folder, with a
 * scripted embedding and a scripted model, so a test decides which summaries count as similar and
 * what the fusion returns. A summary first passes the blank and keyword checks, then is searched
 * for among the stored ones, is stored itself, and on enough hits replaces the earlier sessions
 * with a fused text. The store is wrapped in a recorder: calls the detector makes show up in its
 * lists, while the tests read and prepare data through `inner()` to stay out of them. Tests that
 * look at one step in isolation clear the recorder first.
 */
#include "velk_agent_harness/toolkits/memory/strategies/recurrence.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/chat_model.hpp"
#include "fakes/embedding.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/subprocess.hpp"
#include "fakes/vector_store.hpp"
#include "velk/async.hpp"
#include "velk/errors.hpp"
#include "velk/py.hpp"
#include "velk/time.hpp"
#include "velk_agent_harness/toolkits/memory/stores/sqlite_vector_store.hpp"

namespace {

using namespace velk_agent_harness::toolkits::memory;
using namespace velk_agent_harness::toolkits::memory::strategies;
using protocols::VectorDocument;
using velk::LogLevel;
using velk::testing::LogCapture;
using velk::testing::ScriptedLLMFunc;

// The detector joins its collection prefix and "_recurrence_buffer", so the prefix "u1" set in
// make() leads to this name.
constexpr const char* kCollection = "u1_recurrence_buffer";

// A detector over the reference store (wrapped for recording) and a scripted
// embedding of dimension 4, in a fresh folder.
class RecurrenceTest : public ::testing::Test {
 protected:
  // The folder is declared before the store, so it exists when the database file is opened and is
  // removed only after the fixture has let go of the store.
  RecurrenceTest()
      : dir_("velk-recurrence"),
        embedding_(std::make_shared<velk::testing::ScriptedEmbedding>(4)),
        store_(std::make_shared<velk::testing::RecordingVectorStore>(
            std::make_shared<stores::SQLiteVectorStore>(dir_.path() / "vectors.db"))) {}

  // Overwrites the embedding, store and prefix whatever the caller passed; the other options pass
  // through. A test that needs its own prefix has to build the detector directly.
  RecurrenceDetector make(RecurrenceDetectorOptions options = {}) {
    options.embedding = embedding_;
    options.vector = store_;
    options.collection_prefix = "u1";
    return RecurrenceDetector(std::move(options));
  }

  // Summaries about one topic share a vector; other topics get another.
  std::string on_topic(std::string text) {
    // Returns the text unchanged so the call can wrap an argument in place. Two such texts have
    // cosine similarity 1, above the 0.7 threshold; against {0, 1, 0, 0} the similarity is 0, so
    // they never count as one topic.
    embedding_->set(text, {1, 0, 0, 0});
    return text;
  }

  // Reads past the recorder, so calling this does not disturb the recorded scrolls. The limit of
  // 1000 is well above the 201 documents that the largest buffer here reaches, so one page holds
  // them all.
  std::vector<std::string> stored_contents() {
    auto page = velk::run(store_->inner()->scroll(kCollection, {.limit = 1000}));
    std::vector<std::string> out;
    for (const auto& d : page.documents) out.push_back(d.content);
    return out;
  }

  velk::testing::ScopedTempDir dir_;
  std::shared_ptr<velk::testing::ScriptedEmbedding> embedding_;
  std::shared_ptr<velk::testing::RecordingVectorStore> store_;
};

// One detector serves all the cases, so the checks after the loop cover them together: a single
// store or embedding call by any case would show.
TEST_F(RecurrenceTest, BlankAndPreemptedSummariesMakeNoOutsideCall) {
  struct Case {
    std::string summary;
    bool preempted;
  };
  const std::vector<Case> cases = {
      {"", false},
      {" \t\n", false},
      {"\u3000\u00a0", false},  // ideographic and no-break spaces are blank too
      {"User has ASTHMA and runs", true},
      {"用户对花生过敏", true},
      {"talks about deadlines", true},  // substring matches, by design
      {"a nonallergic cat", true},
      {"an insurgent plot", true},
      {"my password is hunter2", true},
  };
  RecurrenceDetector detector = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    ScriptedLLMFunc llm;
    const RecurrenceResult r = velk::run(detector.check_recurrence(c.summary, llm));
    if (c.preempted) {
      // A preempted summary is its own consolidated content and counts as one session, with a
      // fixed marker in place of a topic. The model is not asked even though one is passed in.
      EXPECT_EQ(r, (RecurrenceResult{.triggered = true,
                                     .consolidated_content = c.summary,
                                     .recurrence_count = 1,
                                     .topic_summary = std::string("importance_preemption")}));
    } else {
      EXPECT_EQ(r, RecurrenceResult{.triggered = false});
    }
    EXPECT_EQ(llm.call_count(), 0u);
  }
  // Even the creation of the collection is put off until a summary gets past the blank and keyword
  // checks, which is why the detector still reports itself uninitialized.
  EXPECT_TRUE(store_->operations.empty());
  EXPECT_TRUE(embedding_->calls().empty());
  EXPECT_FALSE(detector.initialized());
}

TEST_F(RecurrenceTest, EnglishKeywordsIgnoreCaseAndTheFusionPromptIsWhole) {
  EXPECT_TRUE(_is_important("Took MEDICATION at noon"));
  EXPECT_TRUE(_is_important("轮椅"));
  EXPECT_FALSE(_is_important("likes green tea"));
  EXPECT_FALSE(_is_important("过"));  // half a keyword
  // The byte size and the character count are both 554, which holds only if the prompt is pure
  // ASCII: a typographic quote or dash would make the byte size the larger of the two.
  EXPECT_EQ(detail::CONSOLIDATION_SYSTEM_PROMPT.size(), 554u);
  EXPECT_EQ(velk::py::len(detail::CONSOLIDATION_SYSTEM_PROMPT), 554u);
  const auto lines = velk::py::split(detail::CONSOLIDATION_SYSTEM_PROMPT, "\n");
  // Splitting text that ends in a line break yields an empty last piece, so eight lines give nine
  // entries and `lines[8]` is empty.
  ASSERT_EQ(lines.size(), 9u);  // eight lines, each ended by a line break
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[6],
            "- Be specific and actionable (e.g. \"User prefers Python for data tasks\" not \"User discusses "
            "programming\")");
  EXPECT_EQ(lines[8], "");
}

// With the keyword check off, the same kind of summary takes the ordinary path: it is embedded,
// stored and counted as the first session on its topic, which is too few to trigger.
TEST_F(RecurrenceTest, WithPreemptionOffAKeywordSummaryIsCounted) {
  RecurrenceDetector detector = make({.importance_preemption = false});
  const RecurrenceResult r = velk::run(detector.check_recurrence(on_topic("asthma check-up")));
  EXPECT_EQ(r, (RecurrenceResult{.triggered = false, .recurrence_count = 1}));
  EXPECT_EQ(stored_contents(), std::vector<std::string>{"asthma check-up"});
}

// Three stored hits plus the new summary make 4, the default number of sessions that triggers. The
// unrelated summary sits in the same buffer to show that neither the count nor the deletion
// touches other topics.
TEST_F(RecurrenceTest, FourthSimilarSummaryTriggersFusesAndKeepsOnlyTheNewOne) {
  RecurrenceDetector detector = make();
  // No model is passed here, which is harmless because none of these three calls reaches the
  // trigger count.
  for (int i = 1; i <= 3; ++i) velk::run(detector.check_recurrence(on_topic("tea session " + std::to_string(i))));
  embedding_->set("unrelated", {0, 1, 0, 0});
  velk::run(detector.check_recurrence("unrelated"));
  // The collection is ensured once per detector, with the model's dimension.
  ASSERT_EQ(store_->ensures.size(), 1u);
  EXPECT_EQ(store_->ensures[0].dimension, 4);
  // Taken before the fourth session so the ids of the three tea summaries are known when the
  // deletion is checked; the scroll gives them in the order they were stored.
  const std::vector<VectorDocument> earlier = velk::run(store_->inner()->scroll(kCollection, {.limit = 10})).documents;
  ASSERT_EQ(earlier.size(), 4u);
  // From here the recorder holds the calls of the fourth session alone, which lets the exact
  // sequence be compared below.
  store_->clear_calls();

  ScriptedLLMFunc llm({"  User drinks tea daily.\n"});
  const std::string summary = on_topic("tea session 4 ");  // kept untrimmed
  const RecurrenceResult r = velk::run(detector.check_recurrence(summary, llm));

  // Neither text is trimmed: the fused reply keeps its leading blanks and line break, and the
  // topic keeps the trailing blank of the summary.
  EXPECT_EQ(r, (RecurrenceResult{.triggered = true,
                                 .consolidated_content = std::string("  User drinks tea daily.\n"),
                                 .recurrence_count = 4,
                                 .topic_summary = summary}));
  ASSERT_EQ(store_->searches.size(), 1u);
  EXPECT_EQ(store_->searches[0].collection, kCollection);
  EXPECT_EQ(store_->searches[0].options.limit, 9);
  EXPECT_EQ(store_->searches[0].options.score_threshold, 0.7);
  // The order matters. Searching before the upsert keeps the new summary from being its own hit,
  // which would make the count 5 instead of 4. The earlier sessions are deleted last, once their
  // replacement is stored. The count in between is the capacity check, and with 5 documents there
  // is nothing to evict.
  EXPECT_EQ(store_->operations, (std::vector<std::string>{"search", "upsert", "count", "delete"}));

  ASSERT_EQ(llm.call_count(), 1u);
  EXPECT_EQ(llm.last_call().system_prompt, detail::CONSOLIDATION_SYSTEM_PROMPT);
  // The stored sessions come first, in search order, and the new one takes the last number. Its
  // trailing blank shows again that the text goes in as given.
  EXPECT_EQ(llm.last_call().user_prompt,
            "Conversation snippets about the same topic:\n\n"
            "[Session 1]: tea session 1\n"
            "[Session 2]: tea session 2\n"
            "[Session 3]: tea session 3\n"
            "[Session 4]: tea session 4 \n"
            "\nConsolidate into a single long-term memory entry:");

  // The new document: the summary as given, its vector, only a creation time.
  ASSERT_EQ(store_->upserts.size(), 1u);
  const VectorDocument& doc = store_->upserts[0].documents.at(0);
  EXPECT_EQ(doc.content, summary);
  EXPECT_EQ(doc.vector, (std::vector<float>{1, 0, 0, 0}));
  ASSERT_EQ(doc.metadata.size(), 1u);
  // The creation time is the sole metadata entry, and it must carry a time zone offset, or
  // is_aware() would be false.
  EXPECT_TRUE(velk::time::DateTime::fromisoformat(doc.metadata.at("created_at").get<std::string>()).is_aware());

  // The three hits leave in search order; the new summary and the other topic stay.
  ASSERT_EQ(store_->deletes.size(), 1u);
  // These ids come from the search result, so "unrelated", which scored 0, is not among them.
  EXPECT_EQ(store_->deletes[0].ids, (std::vector<std::string>{earlier[0].id, earlier[1].id, earlier[2].id}));
  EXPECT_EQ(stored_contents(), (std::vector<std::string>{"unrelated", summary}));

  // The next session on the topic finds the one that stayed.
  const RecurrenceResult next = velk::run(detector.check_recurrence(on_topic("tea session 5"), llm));
  // The one remaining tea summary is the single hit, and the new session makes 2. A trigger
  // therefore restarts the count from the summary that was kept, not from zero.
  EXPECT_EQ(next, (RecurrenceResult{.triggered = false, .recurrence_count = 2}));
}

// A model that throws and a model that answers with nothing usable have the same outcome: the
// topic stays pending with its sessions intact, so a later session can still fuse them. They
// differ only in the log.
TEST_F(RecurrenceTest, FailedFusionKeepsTheEarlierSessionsAndDoesNotTrigger) {
  enum class How { error, blank_reply, empty_reply };
  for (How how : {How::error, How::blank_reply, How::empty_reply}) {
    SCOPED_TRACE(static_cast<int>(how));
    // A fresh buffer for each way of failing.
    const std::string prefix = "p" + std::to_string(static_cast<int>(how));
    // Built directly because make() would force the prefix "u1" and the three rounds would then
    // share one buffer, adding up each other's sessions.
    RecurrenceDetector detector(
        {.embedding = embedding_, .vector = store_, .collection_prefix = prefix});
    const std::string collection = prefix + "_recurrence_buffer";
    for (int i = 1; i <= 3; ++i) velk::run(detector.check_recurrence(on_topic("tea session " + std::to_string(i))));
    store_->clear_calls();

    ScriptedLLMFunc llm;
    if (how == How::error) llm.model().fail_next(velk::RuntimeError("model down"));
    if (how == How::blank_reply) llm.reply(" \n\u3000");
    if (how == How::empty_reply) llm.reply("");
    LogCapture logs;
    const RecurrenceResult r = velk::run(detector.check_recurrence(on_topic("tea session 4"), llm.func()));

    // The count is still reported as 4, so a caller can see that the threshold was reached
    // although nothing triggered.
    EXPECT_EQ(r, (RecurrenceResult{.triggered = false, .recurrence_count = 4}));
    EXPECT_TRUE(store_->deletes.empty());
    // The fourth summary is stored despite the failed fusion: 3 earlier ones plus this one.
    EXPECT_EQ(velk::run(store_->inner()->count(collection)), 4);
    // Only the thrown error is logged, with its message; a blank or empty reply passes without a
    // warning.
    const bool warned = logs.contains("Recurrence consolidation LLM call failed: model down", LogLevel::warning);
    EXPECT_EQ(warned, how == How::error) << velk::testing::describe(logs);
    if (how != How::error) {
      EXPECT_TRUE(logs.texts(LogLevel::warning).empty()) << velk::testing::describe(logs);
    }

    // Once a model answers, the topic triggers with every earlier session.
    ScriptedLLMFunc working({"User drinks tea."});
    // Four sessions are stored by now, so the new one makes 5. Nothing was lost to the failure,
    // and after the fusion those four are deleted, leaving one document.
    const RecurrenceResult later = velk::run(detector.check_recurrence(on_topic("tea session 5"), working));
    EXPECT_TRUE(later.triggered);
    EXPECT_EQ(later.recurrence_count, 5);
    EXPECT_EQ(later.consolidated_content, "User drinks tea.");
    EXPECT_NE(working.last_call().user_prompt.find("[Session 5]: tea session 5\n"), std::string::npos);
    EXPECT_EQ(velk::run(store_->inner()->count(collection)), 1);
  }
}

// Passing no model is a different case from a model that fails: here the topic does trigger, the
// new summary becomes the consolidated content unchanged, and the earlier sessions are deleted
// without a warning.
TEST_F(RecurrenceTest, WithoutAModelFunctionTheSummaryStandsInForTheFusedText) {
  RecurrenceDetector detector = make();
  for (int i = 1; i <= 3; ++i) velk::run(detector.check_recurrence(on_topic("tea session " + std::to_string(i))));
  LogCapture logs;
  const std::string summary = on_topic(" tea session 4 ");
  const RecurrenceResult r = velk::run(detector.check_recurrence(summary));
  EXPECT_EQ(r, (RecurrenceResult{.triggered = true,
                                 .consolidated_content = summary,
                                 .recurrence_count = 4,
                                 .topic_summary = summary}));
  EXPECT_EQ(stored_contents(), std::vector<std::string>{summary});
  EXPECT_TRUE(logs.texts(LogLevel::warning).empty()) << velk::testing::describe(logs);
}

// The default capacity is 200. With 200 documents stored and one added the buffer holds 201, so
// the excess is 1: one document is scrolled and that one is deleted.
TEST_F(RecurrenceTest, EvictionCutsTheBufferBackToCapacityOldestFirst) {
  // 200 stored summaries of other topics, then one more.
  velk::run(store_->inner()->ensure_collection(kCollection, 4));
  std::vector<VectorDocument> docs;
  for (int i = 0; i < 200; ++i)
    docs.push_back(VectorDocument{.id = "old-" + std::to_string(i), .content = "other", .vector = {0, 1, 0, 0}});
  // Stored through the inner store, so the only upsert, scroll and delete the recorder sees are
  // those of the detector.
  velk::run(store_->inner()->upsert(kCollection, docs));
  RecurrenceDetector detector = make();
  const RecurrenceResult r = velk::run(detector.check_recurrence(on_topic("tea")));
  EXPECT_EQ(r.recurrence_count, 1);
  ASSERT_EQ(store_->scrolls.size(), 1u);
  // The scroll asks for just the excess, 201 - 200 = 1. Since scrolling starts at the oldest
  // document, that page is exactly what has to go.
  EXPECT_EQ(store_->scrolls[0].options.limit, 1);
  ASSERT_EQ(store_->deletes.size(), 1u);
  EXPECT_EQ(store_->deletes[0].ids, std::vector<std::string>{"old-0"});
  const auto left = stored_contents();
  EXPECT_EQ(left.size(), 200u);
  EXPECT_EQ(left.back(), "tea");

  // At capacity nothing is scrolled.
  store_->clear_calls();
  // A third direction, orthogonal to both "tea" and "other", so this summary has no hits and no
  // fusion can remove documents.
  embedding_->set("coffee", {0, 0, 1, 0});
  // The 200 documents left plus this one make 201, equal to the capacity. Eviction begins only
  // above it, so the oldest document is not even looked up.
  velk::run(make({.buffer_capacity = 201}).check_recurrence("coffee"));
  EXPECT_TRUE(store_->scrolls.empty());
}

// Each summary is stored and then evicted in the same call, since 1 document is over a capacity of
// 0. The next search finds nothing, so the count stays at 1 although all three share a topic.
TEST_F(RecurrenceTest, ZeroCapacityForgetsEverySummaryAtOnce) {
  RecurrenceDetector detector = make({.buffer_capacity = 0});
  for (int i = 0; i < 3; ++i) {
    const RecurrenceResult r = velk::run(detector.check_recurrence(on_topic("tea " + std::to_string(i))));
    EXPECT_EQ(r.recurrence_count, 1);
  }
  EXPECT_TRUE(stored_contents().empty());
}

// The topic is cut by characters, not bytes: 150 characters of three bytes each are 450 bytes, and
// the topic keeps 100 characters, or 300 bytes. A cut at 100 bytes would end in the middle of a
// character.
TEST_F(RecurrenceTest, TopicIsTheFirstHundredCharactersAndKOfOneNeedsNoDelete) {
  std::string summary;
  for (int i = 0; i < 150; ++i) summary += "茶";
  // With a threshold of 1 the very first summary triggers. The search has no hits, so there are no
  // earlier sessions to delete and the delete call is left out.
  RecurrenceDetector detector = make({.recurrence_k = 1});
  ScriptedLLMFunc llm({"用户每天喝茶。"});
  const RecurrenceResult r = velk::run(detector.check_recurrence(on_topic(summary), llm));
  ASSERT_TRUE(r.triggered);
  EXPECT_EQ(r.recurrence_count, 1);
  ASSERT_TRUE(r.topic_summary);
  EXPECT_EQ(velk::py::len(*r.topic_summary), 100u);
  EXPECT_EQ(*r.topic_summary, velk::py::slice(summary, 0, 100));
  // The model gets all 150 characters; only the reported topic is shortened. Of the two line
  // breaks, one ends the session line and one sets the closing request apart.
  EXPECT_EQ(llm.last_call().user_prompt, "Conversation snippets about the same topic:\n\n[Session 1]: " + summary +
                                             "\n\nConsolidate into a single long-term memory entry:");
  EXPECT_TRUE(store_->deletes.empty());
  EXPECT_EQ(stored_contents(), std::vector<std::string>{summary});
}

// Unlike a failing model, a failing store is not absorbed: its error leaves check_recurrence, and
// each step that fails prevents the ones after it.
TEST_F(RecurrenceTest, StoreErrorsReachTheCallerAndAFailedEnsureIsRetried) {
  RecurrenceDetector detector = make();
  store_->fail_next_ensure(std::make_exception_ptr(velk::RuntimeError("store down")));
  EXPECT_THROW(velk::run(detector.check_recurrence(on_topic("tea"))), velk::RuntimeError);
  // The detector marks itself initialized only after the collection was ensured, so the next call
  // tries again. The embedding is not called because ensuring comes first.
  EXPECT_FALSE(detector.initialized());
  EXPECT_TRUE(embedding_->calls().empty());

  EXPECT_EQ(velk::run(detector.check_recurrence(on_topic("tea"))).recurrence_count, 1);
  // The recorder counts the failed attempt as well as the successful one, and the retry asks for
  // the same collection with the same settings.
  EXPECT_EQ(store_->ensures.size(), 2u);
  EXPECT_EQ(store_->ensures[1].name, kCollection);
  EXPECT_EQ(store_->ensures[1].dimension, 4);
  EXPECT_EQ(store_->ensures[1].distance, "cosine");

  // A failed search stores nothing.
  store_->fail_next_search(std::make_exception_ptr(velk::RuntimeError("search down")));
  // The search runs before the upsert, so when it throws the new summary has not been written and
  // the buffer still holds the one from before.
  EXPECT_THROW(velk::run(detector.check_recurrence(on_topic("tea again"))), velk::RuntimeError);
  EXPECT_EQ(stored_contents(), std::vector<std::string>{"tea"});
}

}  // namespace
