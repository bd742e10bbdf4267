/*
 * Drives a smart deduplicator from its single parts up to whole batches and checks what it
 * returns, logs, stores in memory and writes to disk. The fixtures build on one another: the base
 * one supplies a temporary home, a scripted model, a recording store over SQLite and a log
 * capture, and the derived ones add collections, a fixed clock and a scripted embedder. A memory
 * passes the hash lookup, then a vector search, then the model's judgment, and an update decision
 * finally rewrites the stored memory. The early tests call these steps directly with scripted
 * scores and replies, so each can be checked without the ones before it. The batch tests then run
 * the whole path, including failure, cancellation and two batches at once, and the last ones use
 * the real feature-hashing embedder and a cache file carried over between deduplicators.
 */
#include "velk_agent_harness/toolkits/memory/strategies/deduplicator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/chat_model.hpp"
#include "fakes/clock.hpp"
#include "fakes/embedding.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/subprocess.hpp"
#include "fakes/vector_store.hpp"
#include "velk/async.hpp"
#include "velk/crypto.hpp"
#include "velk/errors.hpp"
#include "velk/py.hpp"
#include "velk/time.hpp"
#include "velk_agent_harness/toolkits/memory/_internal/storage.hpp"
#include "velk_agent_harness/toolkits/memory/embeddings/feature_hashing.hpp"
#include "velk_agent_harness/toolkits/memory/stores/sqlite_vector_store.hpp"
#include "velk_agent_harness/toolkits/memory/strategies/judgment_prompt.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velk_agent_harness::toolkits::memory;
using namespace velk_agent_harness::toolkits::memory::strategies;
using protocols::VectorDocument;
using protocols::VectorSearchResult;
using velk::Json;
using velk::LogLevel;
using velk::testing::LogCapture;
using velk::testing::ScriptedChatModel;
using velk::time::DateTime;
using D = DeduplicationDecision;

// HOME points at a fresh temporary folder while it lives, so no test touches
// the real home folder.
class ScopedHome {
 public:
  // The folder is made before HOME is changed. The old value is copied into a string because the
  // pointer from getenv may no longer be valid after setenv.
  ScopedHome() : dir_(velk::testing::make_temp_dir("velk-dedup-home")) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", dir_.c_str(), 1);
  }
  // Restores HOME exactly, including the case where it was not set at all: an empty optional leads
  // to unsetenv, while a HOME set to an empty text is put back as such.
  ~ScopedHome() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    // The overload with an error code keeps a failed removal from throwing, which in a destructor
    // would end the whole test program.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  // No value means that HOME was not set when the object was made.
  std::optional<std::string> old_;
};

// A time in January 2025, in UTC unless told otherwise. The tests state only day and hour, so time
// differences can be read off the arguments: at(3, 12) less at(2, 12) is 24 hours.
DateTime at(int day, int hour, int minute = 0, std::optional<int> offset = 0) {
  return DateTime::make(2025, 1, day, hour, minute, 0, 0, offset);
}

// The default creation time is fixed at 2 January 10:00 UTC, so prompts that print it are the same
// on every run. The memory comes back as a shared pointer, which lets a test check later that the
// very same object was returned or changed.
std::shared_ptr<SemanticMemory> semantic(std::string content, DateTime created = at(2, 10)) {
  auto m = std::make_shared<SemanticMemory>();
  m->content = std::move(content);
  m->created_at = created;
  return m;
}

std::shared_ptr<EpisodicMemory> episodic(std::string content, DateTime created = at(2, 10)) {
  auto m = std::make_shared<EpisodicMemory>();
  m->content = std::move(content);
  m->created_at = created;
  return m;
}

// A stored memory as the vector store gives it back in a hit.
VectorSearchResult hit(double score, SemanticMemory stored) {
  // The score is given by the caller and does not follow from the vector. A test can therefore
  // place a hit above or below a threshold freely, and this filler vector only completes the
  // record with the two components used by the test collections.
  if (!stored.embedding) stored.embedding = std::vector<float>{1.0f, 0.0f};
  return VectorSearchResult{score, _internal::semantic_to_doc(stored)};
}
VectorSearchResult hit(double score, EpisodicMemory stored) {
  if (!stored.embedding) stored.embedding = std::vector<float>{1.0f, 0.0f};
  return VectorSearchResult{score, _internal::episodic_to_doc(stored)};
}

std::string read_text(const fs::path& path) { return velk::testing::read_file(path.string()); }

// The order of the members matters. The home folder is built first because the store opens its
// database inside it, and it is destroyed last, so the folder is removed only after the store has
// gone.
class DeduplicatorTest : public ::testing::Test {
 protected:
  // Every deduplicator made here shares the fixture's model, so queued replies and the call count
  // carry over from one to the next within a test.
  SmartDeduplicator make(SmartDeduplicatorOptions options = {}) { return SmartDeduplicator(model, std::move(options)); }

  // Goes straight to the judgment and runs it to its end. The hash and vector layers are skipped,
  // so neither the score nor the cache can keep the model from being asked.
  Judgment judge(SmartDeduplicator& dedup, DeduplicatableMemory memory, std::vector<VectorSearchResult> candidates) {
    return velk::run(dedup._llm_judge(std::move(memory), std::move(candidates), *store, config));
  }

  ScopedHome home;
  std::shared_ptr<ScriptedChatModel> model = ScriptedChatModel::make();
  MemoryConfig config;
  // Wraps a real SQLite store, so documents written by a test can be read back, while searches,
  // gets and counts are recorded and can be scripted or made to fail.
  std::shared_ptr<velk::testing::RecordingVectorStore> store = std::make_shared<velk::testing::RecordingVectorStore>(
      std::make_shared<stores::SQLiteVectorStore>(home.dir() / "vectors.db"));
  LogCapture logs;
};

// ---------------------------------------------------------------------------
// Records, construction and state.

TEST(DeduplicationRecords, DecisionsPrintAsTheirNamesAndTheHitRateIsAShare) {
  EXPECT_EQ(to_string(D::DUPLICATE), "DUPLICATE");
  EXPECT_EQ(to_string(D::UPDATE_REPLACE), "UPDATE_REPLACE");
  EXPECT_EQ(to_string(D::UPDATE_MERGE), "UPDATE_MERGE");
  EXPECT_EQ(to_string(D::NEW), "NEW");
  // With no checks yet the rate is 0.0, not a division by zero; with 1 hit in 4 checks it is 1 / 4
  // = 0.25.
  EXPECT_EQ(HashCacheMetrics{}.hit_rate(), 0.0);
  EXPECT_EQ((HashCacheMetrics{.total_checks = 4, .cache_hits = 1}.hit_rate()), 0.25);
}

TEST_F(DeduplicatorTest, DefaultsResolveTheDefaultPathWithoutTouchingTheDisk) {
  SmartDeduplicator dedup(model);
  EXPECT_EQ(dedup.llm(), model);
  EXPECT_EQ(dedup.high_threshold(), 0.95);
  EXPECT_EQ(dedup.low_threshold(), 0.6);
  EXPECT_EQ(dedup.time_window_hours(), 24);
  EXPECT_EQ(dedup.base_cache_size(), 10000);
  EXPECT_EQ(dedup.normalization_level(), NormalizationLevel::ALL_VARIANTS);
  EXPECT_TRUE(dedup.adaptive_capacity());
  EXPECT_EQ(dedup.capacity_multiplier(), 1.5);
  EXPECT_FALSE(dedup.persist_enabled());
  EXPECT_EQ(dedup.persist_path(), (home.dir() / ".cache" / "velk" / "hash_cache.json").string());
  EXPECT_TRUE(dedup.hash_cache().empty());
  EXPECT_TRUE(dedup.target_cache().empty());
  EXPECT_EQ(dedup.get_metrics(), HashCacheMetrics{});
  // Both calls give the same object, not copies. Other tests depend on this when they set counters
  // through the returned reference.
  EXPECT_EQ(&dedup.get_metrics(), &dedup.get_metrics());
  EXPECT_EQ(dedup.last_capacity_adjust_time(), 0.0);
  // Persistence is off: no folder is made and a save writes nothing.
  dedup.hash_cache().insert("h");
  // The cache holds an entry at this point, so the missing folder shows that the save is skipped
  // because persistence is off and not because there was nothing to write.
  dedup._save_cache();
  EXPECT_FALSE(fs::exists(home.dir() / ".cache"));
  EXPECT_TRUE(logs.records().empty()) << velk::testing::describe(logs);
}

TEST_F(DeduplicatorTest, ConstructionRefusesALevelThatIsNoneAndACapacityBelowOne) {
  // The level arrives as a plain integer and is checked against the known ones at construction: 3
  // lies above the range and -1 below it, while 0 is accepted as EXACT.
  EXPECT_THROW(make({.normalization_level = 3}), velk::ValueError);
  EXPECT_THROW(make({.normalization_level = -1}), velk::ValueError);
  EXPECT_EQ(make({.normalization_level = 0}).normalization_level(), NormalizationLevel::EXACT);
  for (std::int64_t capacity : {0, -5}) {
    try {
      make({.max_cache_size = capacity});
      // Reached only when construction did not throw, so a capacity accepted by mistake fails the
      // test instead of passing unnoticed.
      ADD_FAILURE() << "capacity " << capacity << " accepted";
    } catch (const velk::ValueError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("max_cache_size must be at least 1, got " +
                                                 std::to_string(capacity)));
    }
  }
  // One is the smallest capacity allowed, the other side of the limit that 0 just failed.
  EXPECT_EQ(make({.max_cache_size = 1}).base_cache_size(), 1);
  // A timeout of zero seconds is refused at construction, before any model call could be made with
  // it.
  EXPECT_THROW(make({.model_timeout = 0.0}), velk::ValueError);
}

TEST_F(DeduplicatorTest, PersistenceCreatesTheDefaultFolderAndFailsWhereItCannot) {
  // Construction alone makes the folder; no save is needed. The file itself appears only with the
  // first save, and its absence on loading is normal and logs nothing.
  const SmartDeduplicator dedup = make({.persist_hash_cache = true});
  EXPECT_TRUE(fs::is_directory(home.dir() / ".cache" / "velk"));
  EXPECT_EQ(dedup.persist_path(), (home.dir() / ".cache" / "velk" / "hash_cache.json").string());
  EXPECT_FALSE(fs::exists(dedup.persist_path()));  // nothing to load, nothing written yet
  EXPECT_TRUE(logs.records().empty()) << velk::testing::describe(logs);

  // A home in which the folder cannot be made: only a persisting deduplicator needs it.
  velk::testing::write_file((home.dir() / "file").string(), "x");
  ::setenv("HOME", (home.dir() / "file").c_str(), 1);
  // HOME now names an ordinary file, so no folder can be made below it. The fixture still cleans
  // up properly, because it keeps its folder and the old HOME in its own members and does not read
  // the variable again.
  EXPECT_THROW(make({.persist_hash_cache = true}), velk::OSError);
  EXPECT_NO_THROW(make());
  // An explicit path needs no home folder at all.
  EXPECT_NO_THROW(make({.persist_hash_cache = true, .hash_cache_path = (home.dir() / "h.json").string()}));
}

// ---------------------------------------------------------------------------
// The hash cache file.

TEST_F(DeduplicatorTest, ASavedCacheIsReadBackInOrderByANewDeduplicator) {
  const std::string path = (home.dir() / "hashes.json").string();
  SmartDeduplicator first = make({.persist_hash_cache = true, .hash_cache_path = path});
  // The entries are out of alphabetical order on purpose, so a save that sorted them would be
  // noticed. The accented one is held as UTF-8 here, while the raw string expected in the file
  // contains the escape as plain characters.
  for (const char* h : {"b2", "a1", "\u00e9t\u00e9", "c3"}) first.hash_cache().insert(h);
  first._save_cache();
  // Python's default json.dumps text: ", " and ": ", ASCII escapes, no final line break.
  EXPECT_EQ(read_text(path), R"({"hashes": ["b2", "a1", "\u00e9t\u00e9", "c3"]})");

  logs.clear();
  SmartDeduplicator second = make({.persist_hash_cache = true, .hash_cache_path = path});
  // Order is part of what has to survive the file: eviction starts at the front, so a shuffled
  // reload would drop the wrong entries first.
  EXPECT_EQ(second.hash_cache().items(), first.hash_cache().items());
  EXPECT_EQ(logs.texts(), std::vector<std::string>{"Loaded 4 hashes from " + path});
  EXPECT_EQ(second.get_metrics(), HashCacheMetrics{});  // loading counts nothing
}

TEST_F(DeduplicatorTest, LoadingKeepsTheNewestHashesUpToTheCapacityOnceEach) {
  const std::string path = (home.dir() / "hashes.json").string();
  Json hashes = Json::array();
  // Not `"h" + std::to_string(i)`: GCC 12 at -O3 reports a false overlap there (-Wrestrict).
  for (int i = 0; i < 12000; ++i) hashes.push_back(std::string("h").append(std::to_string(i)));
  // 12000 entries against the default capacity of 10000: the first 2000, h0 to h1999, are left
  // out, so the oldest one kept is h2000 and the newest h11999. The end of the list counts as the
  // newest.
  velk::testing::write_file(path, velk::py::json_dumps(Json{{"hashes", hashes}}));
  const SmartDeduplicator dedup = make({.persist_hash_cache = true, .hash_cache_path = path});
  ASSERT_EQ(dedup.hash_cache().size(), 10000U);
  EXPECT_EQ(*dedup.hash_cache().begin(), "h2000");
  EXPECT_EQ(dedup.hash_cache().items().back(), "h11999");
  EXPECT_TRUE(logs.contains("Loaded 10000 hashes from", LogLevel::info));

  logs.clear();
  velk::testing::write_file(path, R"({"hashes": ["x", "y", "x"]})");
  const SmartDeduplicator repeated = make({.persist_hash_cache = true, .hash_cache_path = path});
  // The second "x" neither adds an entry nor moves the first one behind "y". The log counts what
  // the cache holds, so it says 2 although the file lists 3.
  EXPECT_EQ(repeated.hash_cache().items(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(logs.texts(), std::vector<std::string>{"Loaded 2 hashes from " + path});
}

TEST_F(DeduplicatorTest, AFileThatCannotBeReadIsAWarningAndKeepsWhatCameBefore) {
  const std::string path = (home.dir() / "hashes.json").string();
  // One file text with the entries expected after loading it. A case either fails with a warning
  // or loads and logs its count, not both.
  struct Case {
    std::string text;
    std::vector<std::string> loaded;
    bool fails;
    std::string problem = "";  // the place the warning names, when it matters
  };
  // Entries are taken over one by one, so a bad one stops the loading without undoing the earlier
  // ones: from "a", 7, "b" the cache keeps "a", rejects the number at index 1 and never reaches
  // "b". Text that does not parse as JSON yields nothing at all.
  const std::vector<Case> cases = {
      {R"({"other": 1})", {}, false},  // no member: nothing, and the info line says 0
      {R"({"hashes": [)", {}, true},
      {R"(["a", "b"])", {}, true},
      {R"({"hashes": "ab"})", {}, true},
      {R"({"hashes": null})", {}, true, "hash_cache.hashes: expected a list, got null"},
      {R"({"hashes": ["a", 7, "b"]})", {"a"}, true, "hash_cache.hashes[1]: expected a text, got integer"},
      {"\xEF\xBB\xBF{\"hashes\": [\"a\"]}", {}, true},  // a byte-order mark
      {"{\"hashes\": [\"a\xFF\"]}", {}, true},             // not UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    logs.clear();
    velk::testing::write_file(path, c.text);
    // Loading happens in the constructor, and none of these files makes it throw. A damaged cache
    // costs only remembered hashes, so the deduplicator still starts.
    const SmartDeduplicator dedup = make({.persist_hash_cache = true, .hash_cache_path = path});
    EXPECT_EQ(dedup.hash_cache().items(), c.loaded);
    if (c.fails) {
      // One warning, and no "Loaded" line beside it, so a partly read file is not reported as a
      // success even when some entries were kept.
      EXPECT_EQ(logs.count("Failed to load hash cache: ", LogLevel::warning), 1U) << velk::testing::describe(logs);
      EXPECT_FALSE(logs.contains("Loaded"));
      EXPECT_TRUE(logs.contains(c.problem, LogLevel::warning)) << velk::testing::describe(logs);
    } else {
      EXPECT_EQ(logs.texts(), std::vector<std::string>{"Loaded 0 hashes from " + path});
    }
  }
  // A folder at the path fails the same way.
  logs.clear();
  const std::string folder = (home.dir() / "folder").string();
  // The path exists but is not a regular file, so this is a different failure from a missing file,
  // which is silent.
  fs::create_directory(folder);
  EXPECT_TRUE(make({.persist_hash_cache = true, .hash_cache_path = folder}).hash_cache().empty());
  EXPECT_EQ(logs.count("Failed to load hash cache: ", LogLevel::warning), 1U);
}

TEST_F(DeduplicatorTest, ASaveThatFailsIsAWarningOnly) {
  // The parent folder of an explicit path is not created, unlike the default one, so writing ends
  // in errno 2, no such file or directory. Construction itself logs nothing, which leaves exactly
  // one record for the save.
  const std::string path = (home.dir() / "missing" / "hashes.json").string();
  SmartDeduplicator dedup = make({.persist_hash_cache = true, .hash_cache_path = path});
  dedup.hash_cache().insert("h");
  EXPECT_NO_THROW(dedup._save_cache());
  ASSERT_EQ(logs.records().size(), 1U) << velk::testing::describe(logs);
  EXPECT_EQ(logs.records()[0].level, LogLevel::warning);
  EXPECT_THAT(logs.records()[0].text, ::testing::StartsWith("Failed to save hash cache: [Errno 2]"));
  // The entries in memory outlive the failed save and go on working as a cache.
  EXPECT_EQ(dedup.hash_cache().items(), std::vector<std::string>{"h"});
}

// ---------------------------------------------------------------------------
// The judgment.

TEST_F(DeduplicatorTest, TheJudgmentSendsTheTrimmedPromptAndTheWorkedUserPrompt) {
  SmartDeduplicator dedup = make();
  model->reply(
      "DECISION: UPDATE_REPLACE\nREASON: Parameter upgrade from 10 to 50\n"
      "MERGED: Database pool size is 50 (previously 10)");
  // Stored at 06:30 while the new memory dates from 10:00, which gives the 3.5h in the prompt.
  // That is under 24 hours, so the candidate is marked as recent and the hint about preferring
  // updates appears.
  SemanticMemory stored{.content = "Database pool size is 10",
                        .created_at = DateTime::make(2025, 1, 2, 6, 30, 0, 0, 0),
                        .access_count = 2};
  const Judgment judgment = judge(dedup, semantic("Database pool size is 50"), {hit(0.88, stored)});
  EXPECT_EQ(judgment, (Judgment{D::UPDATE_REPLACE, "Database pool size is 50 (previously 10)"}));

  // Checked with ASSERT before the last call is read, because the lines after it would otherwise
  // index into messages that do not exist.
  ASSERT_EQ(model->call_count(), 1U);
  const velk::testing::ChatCall& call = model->last_call();
  ASSERT_EQ(call.messages.size(), 2U);
  EXPECT_EQ(call.messages[0]->type(), "system");
  // The system prompt is sent without the white space at its ends, so the constant may start and
  // end with line breaks without changing what the model sees.
  EXPECT_EQ(call.text(0), velk::py::strip(DEDUPLICATION_SYSTEM_PROMPT));
  EXPECT_EQ(call.messages[1]->type(), "human");
  EXPECT_EQ(call.text(1),
            "New memory: Database pool size is 50\n"
            "Type: semantic\n"
            "Created: 2025-01-02T10:00:00+00:00\n"
            "\n"
            " Recent memories found (within 24h window). For recent similar memories, prefer UPDATE over NEW "
            "unless clearly different events.\n"
            "\n"
            "Existing similar memories:\n"
            "\n"
            "[1] (similarity=0.88, time_diff=3.5h [RECENT <24h], access=2x)\n"
            "Content: Database pool size is 10\n"
            "Metadata: {}");
}

// Five candidates go in and three come out in the prompt. The expected text pins every separator,
// so a change of wording or spacing in the prompt has to be made here too.
TEST_F(DeduplicatorTest, TheUserPromptShowsThreeCandidatesMarkedByTheWindow) {
  SmartDeduplicator dedup = make({.time_window_hours = 24});
  model->reply("DECISION: NEW");
  std::vector<VectorSearchResult> candidates;
  // Exactly 24 hours before the new memory, which is not within the window: the comparison is
  // strict, so the line shows 24.0h without the marker.
  candidates.push_back(hit(0.9, EpisodicMemory{.content = "a day old", .created_at = at(2, 12)}));
  // One minute later makes it 23 hours 59 minutes. That also prints as 24.0h but does get the
  // marker, so the window is compared before rounding. The score 0.855 prints as 0.85 because its
  // binary value lies just below the half. The metadata keeps its key order and its accented
  // letter unescaped.
  candidates.push_back(hit(0.855, EpisodicMemory{.content = "a minute less",
                                                 .created_at = at(2, 12, 1),
                                                 .access_count = 7,
                                                 .metadata = {{"z", "caf\u00e9"}, {"a", nullptr}, {"n", 1.5}}}));
  // Stored after the new memory was created, at 13:30 against 12:00, so the difference is -1.5h. A
  // negative difference still counts as recent.
  candidates.push_back(hit(0.7, EpisodicMemory{.content = "newer", .created_at = at(3, 13, 30)}));
  // This one and the next fall outside the three shown, although their scores are no reason to
  // leave them out.
  candidates.push_back(hit(0.65, EpisodicMemory{.content = "fourth"}));
  candidates.push_back(hit(0.61, EpisodicMemory{.content = "fifth"}));
  // A time without zone prints as stored and counts as UTC.
  judge(dedup, episodic("Deployed again", DateTime::make(2025, 1, 3, 12, 0, 0, 0)), candidates);
  EXPECT_EQ(model->last_call().text(1),
            "New memory: Deployed again\n"
            "Type: episodic\n"
            "Created: 2025-01-03T12:00:00\n"
            "\n"
            " Recent memories found (within 24h window). For recent similar memories, prefer UPDATE over NEW "
            "unless clearly different events.\n"
            "\n"
            "Existing similar memories:\n"
            "\n"
            "[1] (similarity=0.90, time_diff=24.0h, access=0x)\n"
            "Content: a day old\n"
            "Metadata: {}\n"
            "\n"
            "[2] (similarity=0.85, time_diff=24.0h [RECENT <24h], access=7x)\n"
            "Content: a minute less\n"
            "Metadata: {\"z\": \"caf\u00e9\", \"a\": null, \"n\": 1.5}\n"
            "\n"
            "[3] (similarity=0.70, time_diff=-1.5h [RECENT <24h], access=0x)\n"
            "Content: newer\n"
            "Metadata: {}");

  // Nothing within the window: no hint and no marker.
  model->reply("DECISION: NEW");
  // 2 to 20 January is 18 days, and 18 x 24 = 432 hours. The candidate has no content, which
  // leaves an empty place after "Content: " instead of dropping the line.
  judge(dedup, semantic("Deployed on March 16", at(20, 0)), {hit(0.91, SemanticMemory{.created_at = at(2, 0)})});
  EXPECT_EQ(model->last_call().text(1),
            "New memory: Deployed on March 16\n"
            "Type: semantic\n"
            "Created: 2025-01-20T00:00:00+00:00\n"
            "\n"
            "Existing similar memories:\n"
            "\n"
            "[1] (similarity=0.91, time_diff=432.0h, access=0x)\n"
            "Content: \n"
            "Metadata: {}");
}

// A table of replies and the judgments read from them. In every case with NEW or DUPLICATE the
// merged text is absent, even where the reply has a MERGED line.
TEST_F(DeduplicatorTest, TheDecisionComesFromTheDecisionLine) {
  SmartDeduplicator dedup = make();
  struct Case {
    std::string reply;
    Judgment expected;
  };
  // The reading goes in two stages. If the reply has a decision line, only such lines count, so
  // "DECISION: RENEWED" with UPDATE_REPLACE in its reason ends as NEW. If it has none, the whole
  // text is searched in a fixed order in which UPDATE_MERGE comes before DUPLICATE, so "Either
  // DUPLICATE or UPDATE_MERGE." is a merge. Where nothing can be read the answer is NEW, which
  // keeps the memory rather than losing it.
  const std::vector<Case> cases = {
      // Replies in the stated format.
      {"DECISION: UPDATE_MERGE\nREASON: Incremental feature, not replacement\n"
       "MERGED: System uses memory cache and includes auto-backup functionality",
       {D::UPDATE_MERGE, "System uses memory cache and includes auto-backup functionality"}},
      {"DECISION: DUPLICATE\nREASON: Same config, different expression", {D::DUPLICATE, std::nullopt}},
      {"  \n DECISION: NEW\nREASON: Two different deployment events \n", {D::NEW, std::nullopt}},
      {"**DECISION:** UPDATE_REPLACE\nMERGED: pool 50", {D::UPDATE_REPLACE, "pool 50"}},
      // Words in the reason do not decide.
      {"DECISION: NEW\nREASON: not a DUPLICATE of [1], a different event", {D::NEW, std::nullopt}},
      {"DECISION: UPDATE_MERGE\nREASON: adds to it rather than UPDATE_REPLACE\nMERGED: a and b",
       {D::UPDATE_MERGE, "a and b"}},
      // An echoed format line names every decision: the next decision line counts.
      {"DECISION: <DUPLICATE|UPDATE_REPLACE|UPDATE_MERGE|NEW>\nREASON: <brief explanation>\n\n"
       "DECISION: NEW\nREASON: unrelated",
       {D::NEW, std::nullopt}},
      {"DECISION: <DUPLICATE|UPDATE_REPLACE|UPDATE_MERGE|NEW>\n"
       "MERGED: <merged content if UPDATE, otherwise omit this line>",
       {D::NEW, std::nullopt}},
      {"DECISION: <DUPLICATE|UPDATE_REPLACE|UPDATE_MERGE|NEW>\nREASON: <brief explanation>\n"
       "MERGED: <merged content if UPDATE, otherwise omit this line>\n\n"
       "DECISION: DUPLICATE\nREASON: Same config, different expression",
       {D::DUPLICATE, std::nullopt}},
      // A line naming two decisions names none; of two decision lines the first counts.
      {"DECISION: NEW, not UPDATE_REPLACE\nMERGED: Database pool size is 50", {D::NEW, std::nullopt}},
      {"DECISION: UPDATE_MERGE or DUPLICATE\nREASON: unsure\nMERGED: a and b", {D::NEW, std::nullopt}},
      {"DECISION: NEW\nREASON: two events\nDECISION: UPDATE_REPLACE\nMERGED: Database pool size is 50",
       {D::NEW, std::nullopt}},
      // A decision word only as a whole word.
      {"DECISION: RENEWED\nREASON: UPDATE_REPLACE", {D::NEW, std::nullopt}},
      {"DECISION: NEW_ITEM", {D::NEW, std::nullopt}},
      {"DECISION: DUPLICATE.", {D::DUPLICATE, std::nullopt}},
      // Lower case names nothing; without a decision line the words decide in order.
      {"decision: duplicate\nreason: same", {D::NEW, std::nullopt}},
      {"This is a DUPLICATE of the first one.", {D::DUPLICATE, std::nullopt}},
      {"Either DUPLICATE or UPDATE_MERGE.\nMERGED: both", {D::UPDATE_MERGE, "both"}},
      {"", {D::NEW, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    model->reply(c.reply);
    // The candidate is the same for all cases, so any difference between the results comes from
    // the reply alone.
    EXPECT_EQ(judge(dedup, semantic("x"), {hit(0.8, SemanticMemory{})}), c.expected);
  }
  // An unclear reply is answered with NEW silently. The warning is kept for a model that fails or
  // a reply that is not text.
  EXPECT_TRUE(logs.records().empty()) << velk::testing::describe(logs);
}

TEST_F(DeduplicatorTest, MergedTextRunsOverLinesUpToTheNextMarkerOrFence) {
  // Const, because taking the merged text out of a reply changes nothing in the deduplicator.
  const SmartDeduplicator dedup = make();
  struct Case {
    std::string reply;
    std::optional<std::string> merged;
  };
  // The text starts after a MERGED marker at the beginning of a line, leading spaces allowed, and
  // ends before the next marker or code fence. Outer white space is trimmed, inner line breaks and
  // indents stay, and CRLF becomes LF. Only the first marker is used: "MERGED:" followed by
  // "MERGED: second" gives an empty text, which counts as none, and the second marker is not
  // tried.
  const std::vector<Case> cases = {
      {"DECISION: UPDATE_MERGE\nMERGED: one line", "one line"},
      {"   MERGED:   indented   \nREASON: r", "indented"},
      {"DECISION: UPDATE_MERGE\nREASON: r\nMERGED: Pool size is 50.\nBackups run nightly.\n  - keep 7 days",
       "Pool size is 50.\nBackups run nightly.\n  - keep 7 days"},
      {"DECISION: UPDATE_MERGE\nMERGED:\nThe text on the next line", "The text on the next line"},
      {"DECISION: UPDATE_MERGE\nMERGED: first\n\nREASON: later", "first"},
      {"```\nDECISION: UPDATE_REPLACE\nREASON: r\nMERGED: a\nb\n```\nThanks", "a\nb"},
      {"DECISION: UPDATE_MERGE\nMERGED: a\r\nb\r\nDECISION: x", "a\nb"},
      {"DECISION: UPDATE_MERGE\nMERGED:\nMERGED: second", std::nullopt},
      {"DECISION: UPDATE_MERGE\nMERGED:   \n\n", std::nullopt},
      {"DECISION: UPDATE_MERGE\nREASON: no merged line", std::nullopt},
      {"The MERGED: marker mid-line", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(dedup._extract_merged_content(c.reply), c.merged);
  }
}

TEST_F(DeduplicatorTest, AFailingModelOrAnUnreadableReplyGivesNewWithOneWarning) {
  // Fifty milliseconds for the model keeps the hanging call further down short; with a longer
  // limit the test would wait it out in full.
  SmartDeduplicator dedup = make({.model_timeout = 0.05});
  model->fail_next(velk::RuntimeError("model down"));
  // A default judgment is NEW without merged text. The failure is not passed on, so a model that
  // is down lets memories through unjudged and does not block them.
  EXPECT_EQ(judge(dedup, semantic("x"), {hit(0.8, SemanticMemory{})}), Judgment{});
  EXPECT_EQ(logs.texts(), std::vector<std::string>{"LLM judgment failed: model down, defaulting to NEW"});

  logs.clear();
  // The content is a list of blocks, not a plain text. The word NEW inside the block is not read
  // as an answer: the result is the same NEW, but it comes from the failure path and is logged.
  model->reply_message(std::make_shared<velk::llm::AIMessage>(Json::array({{{"type", "text"}, {"text", "NEW"}}})));
  EXPECT_EQ(judge(dedup, semantic("x"), {hit(0.8, SemanticMemory{})}), Judgment{});
  EXPECT_EQ(logs.count("LLM judgment failed: ", LogLevel::warning), 1U) << velk::testing::describe(logs);

  logs.clear();
  model->hang_next();
  EXPECT_EQ(judge(dedup, semantic("x"), {hit(0.8, SemanticMemory{})}), Judgment{});
  // The model's own time limit ends the call here. A timeout carries no message of its own, hence
  // the empty place between the colon and the comma.
  EXPECT_EQ(logs.texts(), std::vector<std::string>{"LLM judgment failed: , defaulting to NEW"});

  logs.clear();
  // A deduplicator can be built without a model. Only the judgment needs one, and it then fails
  // like a broken model, with a warning and NEW.
  SmartDeduplicator without_model(nullptr);
  EXPECT_EQ(velk::run(without_model._llm_judge(semantic("x"), {hit(0.8, SemanticMemory{})}, *store, config)),
            Judgment{});
  EXPECT_EQ(logs.count("LLM judgment failed: ", LogLevel::warning), 1U);
}

TEST_F(DeduplicatorTest, CancellationPassesTheJudgmentUnlogged) {
  SmartDeduplicator dedup = make();
  model->hang_next();
  auto judged = dedup._llm_judge(semantic("x"), {hit(0.8, SemanticMemory{})}, *store, config);
  // The limit is set from outside this time, so the judgment is cancelled and must not treat that
  // as a model failure. If it caught the cancellation and answered NEW, the caller's timeout would
  // be swallowed and the work would go on.
  EXPECT_THROW(velk::run(velk::with_timeout(std::move(judged), std::chrono::milliseconds(20))), velk::TimeoutError);
  EXPECT_FALSE(logs.contains("LLM judgment failed")) << velk::testing::describe(logs);
}

TEST_F(DeduplicatorTest, AStoredDocumentTheConverterRejectsReachesTheCaller) {
  SmartDeduplicator dedup = make();
  VectorSearchResult bad = hit(0.8, SemanticMemory{.content = "stored"});
  // A text where a number belongs makes the stored document unreadable. This is an error in the
  // stored data and not in the model, so it is thrown to the caller and not turned into NEW, and
  // it comes up before the model is asked.
  bad.document.metadata["importance"] = "high";
  EXPECT_THROW(judge(dedup, semantic("x"), {bad}), velk::ValueError);
  EXPECT_EQ(model->call_count(), 0U);
}

// ---------------------------------------------------------------------------
// Per-memory layers.

class LayersTest : public DeduplicatorTest {
 protected:
  // Both collections must exist before anything is stored or searched. Their size of 2 has to
  // match the two-component vectors used throughout these fixtures.
  void SetUp() override {
    velk::run(store->ensure_collection(config.semantic_collection, 2));
    velk::run(store->ensure_collection(config.episodic_collection, 2));
  }

  // Writes a stored memory directly to the collection of its kind, without the deduplicator.
  // Needed when a test reads a target back, since a scripted hit alone puts nothing into the
  // store.
  template <class M>
  void seed(M stored) {
    if (!stored.embedding) stored.embedding = std::vector<float>{1.0f, 0.0f};
    // The branch is chosen at compile time because each converter takes its own record type; an
    // ordinary if would have to compile both calls for both types.
    if constexpr (std::is_same_v<M, SemanticMemory>) {
      velk::run(store->upsert(config.semantic_collection, {_internal::semantic_to_doc(stored)}));
    } else {
      velk::run(store->upsert(config.episodic_collection, {_internal::episodic_to_doc(stored)}));
    }
  }

  // Runs one memory through the layers with the outcome of the hash lookup passed in. In a batch
  // that lookup is done beforehand, so the layers trust the flag and do not look into the cache
  // for themselves.
  MemoryDecision process(SmartDeduplicator& dedup, DeduplicatableMemory memory, std::string hash = "h",
                         bool hit = false) {
    return velk::run(dedup._process_single_with_hash(std::move(memory), std::move(hash), hit, *store, config));
  }
};

// Sets the vector on the given memory and hands back the same pointer, so it can be wrapped around
// the makers above within one expression.
template <class M>
std::shared_ptr<M> embedded(std::shared_ptr<M> memory, std::vector<float> vector) {
  memory->embedding = std::move(vector);
  return memory;
}

TEST_F(LayersTest, AHashHitIsADuplicateThatChangesNothing) {
  SmartDeduplicator dedup = make();
  dedup.hash_cache().insert("old");
  EXPECT_EQ(process(dedup, embedded(semantic("x"), {1, 0}), "h", true), (MemoryDecision{D::DUPLICATE}));
  // The check and the hit are counted by the batch before this step, so nothing is counted here.
  // If this step counted them as well, each hit would show up twice.
  EXPECT_EQ(dedup.get_metrics(), HashCacheMetrics{});
  EXPECT_EQ(dedup.hash_cache().items(), std::vector<std::string>{"old"});
  EXPECT_TRUE(store->searches.empty());
}

TEST_F(LayersTest, AMissIsRecordedEvictingTheOldestWhenFull) {
  SmartDeduplicator dedup = make({.max_cache_size = 3});
  for (const char* h : {"a", "b", "c"}) dedup.hash_cache().insert(h);
  // Without an embedding there is nothing to search with.
  EXPECT_EQ(process(dedup, semantic("x"), "new"), MemoryDecision{});
  // With room for three, adding the fourth entry pushes out "a", the oldest. The miss is recorded
  // even though the memory has no vector and is never searched for.
  EXPECT_EQ(dedup.hash_cache().items(), (std::vector<std::string>{"b", "c", "new"}));
  EXPECT_EQ(dedup.get_metrics(), (HashCacheMetrics{.cache_misses = 1, .evictions = 1}));
  EXPECT_TRUE(store->searches.empty());

  // Nothing found: new, without a model call.
  EXPECT_EQ(process(dedup, embedded(semantic("y"), {0, 1}), "next"), MemoryDecision{});
  // With a vector the search runs, finds nothing in the empty collection, and the memory is new.
  // There is no candidate to compare it with, so the model is not needed.
  EXPECT_EQ(store->searches.size(), 1U);
  EXPECT_EQ(model->call_count(), 0U);
}

// Two choices that are easily mixed up: the kind of record picks the collection, while its memory
// type picks the thresholds. The last two cases set them at odds to show that they are
// independent.
TEST_F(LayersTest, TheRecordKindChoosesTheCollectionAndTheTypeTheThresholds) {
  struct Case {
    const char* name;
    bool semantic;
    MemoryType type;
    double score;
    const char* collection;
    double low;
    bool duplicate;  // else judged
  };
  // A score at or above the high threshold is a duplicate, one below it is judged. Semantic
  // memories use 0.95 and 0.6 although the constructor is given 0.9 and 0.3, so 0.93 is judged;
  // for episodic ones 0.93 is enough and the low limit is 0.65. A type without its own pair falls
  // back on the constructor's, so 0.91 against 0.9 is a duplicate.
  const std::vector<Case> cases = {
      {"semantic at its high threshold", true, MemoryType::SEMANTIC, 0.95, "memory_semantic", 0.6, true},
      {"semantic just below", true, MemoryType::SEMANTIC, 0.949, "memory_semantic", 0.6, false},
      {"episodic above its own", false, MemoryType::EPISODIC, 0.93, "memory_episodic", 0.65, true},
      {"semantic with the same score", true, MemoryType::SEMANTIC, 0.93, "memory_semantic", 0.6, false},
      {"an unlisted type takes the constructor's", true, MemoryType::PROCEDURAL, 0.91, "memory_semantic", 0.3, true},
      {"an episodic record typed semantic", false, MemoryType::SEMANTIC, 0.93, "memory_episodic", 0.6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmartDeduplicator dedup = make({.high_threshold = 0.9, .low_threshold = 0.3});
    store->clear_calls();
    // The model is shared by all cases and its count only grows, so each case compares against the
    // value before its own call.
    const std::size_t calls_before = model->call_count();
    // A reply is queued only when a judgment is expected. One queued for a duplicate would stay
    // behind and answer a later case.
    if (!c.duplicate) model->reply("DECISION: NEW");
    DeduplicatableMemory memory;
    std::vector<VectorSearchResult> hits;
    if (c.semantic) {
      auto m = embedded(semantic("new"), {1, 0});
      m->memory_type = c.type;
      memory = m;
      // The first hit decides. The second, at 0.5, is there to show that the target named in the
      // result is the best match.
      hits = {hit(c.score, SemanticMemory{.id = "top"}), hit(0.5, SemanticMemory{.id = "second"})};
    } else {
      auto m = embedded(episodic("new"), {1, 0});
      m->memory_type = c.type;
      memory = m;
      hits = {hit(c.score, EpisodicMemory{.id = "top"}), hit(0.5, EpisodicMemory{.id = "second"})};
    }
    store->script_search(c.collection, {1, 0}, hits);
    const MemoryDecision r = process(dedup, memory);
    ASSERT_EQ(store->searches.size(), 1U);
    EXPECT_EQ(store->searches[0].collection, c.collection);
    // Up to five hits are fetched although the prompt shows only three. The low threshold goes to
    // the store as part of the search, so weaker matches are left out there.
    EXPECT_EQ(store->searches[0].options.limit, 5);
    EXPECT_EQ(store->searches[0].options.score_threshold, c.low);
    EXPECT_EQ(store->searches[0].options.filters, Json::object());
    if (c.duplicate) {
      EXPECT_EQ(r, (MemoryDecision{D::DUPLICATE, "top"}));
      EXPECT_EQ(model->call_count(), calls_before);
    } else {
      EXPECT_EQ(r, (MemoryDecision{D::NEW, "top"}));  // a judged NEW still names its target
      EXPECT_EQ(model->call_count(), calls_before + 1);
    }
    // Neither path leaves a reservation behind: a duplicate changes no stored memory, and a judged
    // NEW gives its target free again.
    EXPECT_TRUE(dedup.target_cache().empty());
  }
}

TEST_F(LayersTest, AJudgedTargetStaysReservedUnlessTheJudgmentGivesNewOrFails) {
  SmartDeduplicator dedup = make();
  // All memories with the vector {1, 0} get this same hit, so they compete for the one stored
  // memory "t".
  const std::vector<VectorSearchResult> hits = {hit(0.8, SemanticMemory{.id = "t", .content = "stored"})};
  store->script_search("memory_semantic", {1, 0}, hits);

  auto first = embedded(semantic("first"), {1, 0});
  model->reply("DECISION: UPDATE_MERGE\nMERGED: stored and first");
  EXPECT_EQ(process(dedup, first), (MemoryDecision{D::UPDATE_MERGE, "t", "stored and first"}));
  // The map leads from the stored memory to the new one that will rewrite it. While the entry
  // stands, no second memory can be merged into "t"; two rewrites would both start from the old
  // content and one would be lost.
  EXPECT_EQ(dedup.target_cache(), (std::unordered_map<std::string, std::string>{{"t", first->id}}));

  // Reserved: another memory of the batch is new without judgment.
  EXPECT_EQ(process(dedup, embedded(semantic("second"), {1, 0})), MemoryDecision{});
  // Still one call: the reservation is looked at before the model is asked, so the second memory
  // costs no judgment and names no target.
  EXPECT_EQ(model->call_count(), 1U);

  // Cleared by hand, since otherwise the third memory would be turned away by the first one's
  // reservation and never be judged.
  dedup.target_cache().clear();
  model->reply("DECISION: NEW");
  EXPECT_EQ(process(dedup, embedded(semantic("third"), {1, 0})), (MemoryDecision{D::NEW, "t"}));
  EXPECT_TRUE(dedup.target_cache().empty());

  // An error while the judgment is prepared releases the target and reaches the caller.
  VectorSearchResult bad = hit(0.8, SemanticMemory{.id = "t"});
  // Makes preparing the prompt fail after the target has been reserved. The reservation has to be
  // taken back on this path too, or "t" would stay blocked for memories that could still update
  // it.
  bad.document.metadata["access_count"] = "many";
  store->script_search("memory_semantic", {0, 1}, {bad});
  EXPECT_THROW(process(dedup, embedded(semantic("fourth"), {0, 1})), velk::ValueError);
  EXPECT_TRUE(dedup.target_cache().empty());
}

TEST_F(LayersTest, EveryMissOfABatchThatReachesAThousandChecksLogsTheMetrics) {
  SmartDeduplicator dedup = make();
  // 2000 is a multiple of 1000, so the metrics are logged. The total is counted for the whole
  // batch up front and stays the same while the misses are handled, so both misses write a line,
  // with 1499 and then 1500. The rate is 500 / 2000 = 25.0%.
  dedup.get_metrics() = HashCacheMetrics{.total_checks = 2000, .cache_hits = 500, .cache_misses = 1498};
  process(dedup, semantic("a"), "a");
  process(dedup, semantic("b"), "b");
  EXPECT_EQ(logs.texts(LogLevel::info),
            (std::vector<std::string>{
                "Hash cache metrics: checks=2000, hit_rate=25.0%, hits=500, misses=1499, evictions=0",
                "Hash cache metrics: checks=2000, hit_rate=25.0%, hits=500, misses=1500, evictions=0"}));
  logs.clear();
  // One check past the multiple logs nothing, although the miss itself is still counted.
  dedup.get_metrics().total_checks = 2001;
  process(dedup, semantic("c"), "c");
  EXPECT_TRUE(logs.records().empty());
}

// ---------------------------------------------------------------------------
// Updates.

class UpdateTest : public LayersTest {
 protected:
  // Time stands still at 3 March 2025, 14:07:30. Update times can then be compared exactly, and
  // the history lines all begin with "03-03 14:07", month and day first and without seconds.
  velk::testing::FakeClock clock{DateTime::make(2025, 3, 3, 14, 7, 30, 0, 0).timestamp()};
};

TEST_F(UpdateTest, TheStoredMemoryIsRewrittenByTheNewOne) {
  SmartDeduplicator dedup = make();
  // Each value is chosen to show one rule: an importance close to the top, a repeated tag, a
  // metadata key that the new memory shares and one it does not, and both source ids set.
  const SemanticMemory stored{.id = "t",
                              .content = "Pool size is 10",
                              .importance = 0.97,
                              .created_at = at(1, 8),
                              .access_count = 4,
                              .metadata = {{"a", 1}, {"b", 1}},
                              .merge_count = 2,
                              .source_chat_id = "c0",
                              .source_message_id = "m0",
                              .tags = {"x", "y", "x"}};
  seed(stored);
  auto incoming = semantic("Pool size is 50 for the reporting workers, not 10");
  incoming->metadata = {{"a", 2}};
  incoming->tags = {"y", "z"};
  incoming->source_chat_id = "c1";
  incoming->source_message_id = "";

  // The result is a new record that has the stored memory's identity and the new memory's news.
  // The merged text passed in becomes the content, while the history quotes what the new memory
  // said.
  const DeduplicatableMemory out = velk::run(
      dedup._apply_update(incoming, "t", "Pool size is 50", D::UPDATE_MERGE, *store, config));
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<SemanticMemory>>(out));
  const SemanticMemory& m = *std::get<std::shared_ptr<SemanticMemory>>(out);
  EXPECT_EQ(m.id, "t");
  EXPECT_EQ(m.content, "Pool size is 50");
  EXPECT_EQ(m.updated_at, DateTime::now_utc());
  EXPECT_EQ(m.merge_count, 3);
  // The content has changed, so the old vector no longer describes it. It is dropped, and the
  // memory must be embedded again before it can be stored with a vector.
  EXPECT_EQ(m.embedding, std::nullopt);
  // A merge lays the new metadata over the stored: "a" goes from 1 to 2 and "b", which the new
  // memory lacks, stays.
  EXPECT_EQ(m.metadata, (Json{{"a", 2}, {"b", 1}}));
  EXPECT_EQ(m.metadata.begin().key(), "a");  // a shared key keeps its place
  // The stored tags x, y, x and the new y, z are joined and each is kept once, in the order of
  // first appearance.
  EXPECT_EQ(m.tags, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(m.source_chat_id, "c1");
  EXPECT_EQ(m.source_message_id, "m0");  // an empty new value keeps the stored one
  // A history line is time, action and the first 30 characters of the new memory's own content:
  // "Pool size is 50" is 15 of them and " for the report" the other 15.
  EXPECT_EQ(m.merge_history, "03-03 14:07|MERGE|Pool size is 50 for the report");
  // Each update raises the importance, but never above 1.0. From 0.97 the increase would pass that
  // limit, so it stops there.
  EXPECT_EQ(m.importance, 1.0);
  // What belongs to the stored memory's past stays: its creation time and its access count are not
  // taken from the new memory.
  EXPECT_EQ(m.created_at, stored.created_at);
  EXPECT_EQ(m.access_count, 4);
  EXPECT_EQ(store->gets.size(), 1U);
  EXPECT_EQ(store->gets[0].collection, "memory_semantic");
  EXPECT_EQ(store->gets[0].ids, std::vector<std::string>{"t"});
  // The new memory is only read.
  EXPECT_EQ(incoming->content, "Pool size is 50 for the reporting workers, not 10");
}

TEST_F(UpdateTest, ReplaceTakesTheNewMetadataAndEmptyNewValuesKeepTheStoredOnes) {
  SmartDeduplicator dedup = make();
  seed(SemanticMemory{.id = "s",
                      .importance = 0.5,
                      .metadata = {{"a", 1}, {"b", 1}},
                      .merge_history = "03-01 09:00|MERGE|earlier",
                      .tags = {"x", "y", "x"}});
  auto incoming = semantic("short");
  incoming->metadata = {{"a", 2}};
  auto out = std::get<std::shared_ptr<SemanticMemory>>(
      velk::run(dedup._apply_update(incoming, "s", "merged", D::UPDATE_REPLACE, *store, config)));
  // Replacing discards stored metadata that the new memory does not repeat, so "b" is gone, where
  // a merge would have kept it.
  EXPECT_EQ(out->metadata, (Json{{"a", 2}}));
  // The new memory has no tags, so the stored list is left as it is, with its repeated "x";
  // repeats are removed only when two lists are joined.
  EXPECT_EQ(out->tags, (std::vector<std::string>{"x", "y", "x"}));
  // The new entry goes on a line of its own below the earlier history. "short" has fewer than 30
  // characters and is quoted whole.
  EXPECT_EQ(out->merge_history, "03-01 09:00|MERGE|earlier\n03-03 14:07|REPLACE|short");
  EXPECT_DOUBLE_EQ(out->importance, 0.55);
  EXPECT_EQ(out->merge_count, 1);

  incoming->metadata = Json::object();
  out = std::get<std::shared_ptr<SemanticMemory>>(
      velk::run(dedup._apply_update(incoming, "s", "merged", D::UPDATE_REPLACE, *store, config)));
  // The stored values 1 and 1 come back, not the 2 from the update before. Applying an update only
  // returns the rewritten memory and does not write it to the store, so the second call starts
  // from the seeded record again. It also shows that empty metadata does not wipe the stored one,
  // even on a replace.
  EXPECT_EQ(out->metadata, (Json{{"a", 1}, {"b", 1}}));

  // Episodic memories come from their own collection and have no tags.
  seed(EpisodicMemory{.id = "e", .content = "old event", .metadata = {{"k", "v"}}});
  auto event = episodic("Deployed again | twice\nand more");
  event->metadata = {{"k", "w"}, {"n", 1}};
  const auto rewritten = std::get<std::shared_ptr<EpisodicMemory>>(
      velk::run(dedup._apply_update(event, "e", "Deployed twice", D::UPDATE_MERGE, *store, config)));
  EXPECT_EQ(rewritten->content, "Deployed twice");
  EXPECT_EQ(rewritten->metadata, (Json{{"k", "w"}, {"n", 1}}));
  // The cut after 30 characters counts the bar and the line break like any others, and neither is
  // escaped. A history therefore cannot be split reliably at line breaks or bars.
  EXPECT_EQ(rewritten->merge_history, "03-03 14:07|MERGE|Deployed again | twice\nand mor");
  EXPECT_EQ(store->gets.back().collection, "memory_episodic");
}

TEST_F(UpdateTest, AnUpdateThatCannotBeAppliedGivesBackTheNewMemoryItself) {
  SmartDeduplicator dedup = make();
  auto incoming = semantic("new");
  DeduplicatableMemory out = velk::run(dedup._apply_update(incoming, "gone", "m", D::UPDATE_MERGE, *store, config));
  // The pointers are compared, so this is the incoming object itself and not a copy. Nothing is
  // lost when the target has vanished since the search: the new memory is kept in its place.
  EXPECT_EQ(std::get<std::shared_ptr<SemanticMemory>>(out), incoming);
  EXPECT_EQ(logs.texts(), std::vector<std::string>{"Target memory gone not found, creating NEW"});

  logs.clear();
  // A store error takes the same way out as a missing target, only with another warning. It does
  // not reach the caller, unlike an error of the search.
  store->fail_next_get(std::make_exception_ptr(velk::RuntimeError("store down")));
  out = velk::run(dedup._apply_update(incoming, "t", "m", D::UPDATE_MERGE, *store, config));
  EXPECT_EQ(std::get<std::shared_ptr<SemanticMemory>>(out), incoming);
  EXPECT_EQ(logs.texts(), std::vector<std::string>{"Apply update failed: store down, creating NEW"});
  EXPECT_EQ(incoming->content, "new");
}

// ---------------------------------------------------------------------------
// Capacity.

TEST_F(LayersTest, TheCapacityFollowsTheStoredCountWithinItsBounds) {
  // The document counts are totals for the whole table, not amounts to add per case, because all
  // cases share one store.
  struct Case {
    std::int64_t semantic_docs;
    std::int64_t episodic_docs;
    std::int64_t max_cache_size;
    std::size_t cached;
    std::size_t kept;
  };
  // The target is the stored count times 1.5 with the fraction cut off, at least 100 and at most
  // the base size. 333 x 1.5 = 499.5 gives 499, and 533 x 1.5 = 799.5 gives 799, which 700 entries
  // do not reach. In the last case the base of 50 wins over the floor of 100.
  const std::vector<Case> cases = {
      {0, 0, 10000, 250, 100},   // the floor
      {300, 33, 10000, 600, 499},  // int(333 x 1.5), both collections counted
      {500, 33, 10000, 700, 700},  // 799: nothing to trim
      {500, 33, 50, 80, 50},       // a base below the floor is the target
  };
  // These run on from case to case, so each one stores only the missing documents: the second adds
  // s0 to s299, the third s300 to s499 and the fourth none.
  std::int64_t stored_semantic = 0;
  std::int64_t stored_episodic = 0;
  // Ids and hashes appended, not `"s" + std::to_string(n)`: GCC 12 at -O3 reports a false
  // overlap there (-Wrestrict).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.semantic_docs);
    std::vector<VectorDocument> docs;
    for (; stored_semantic < c.semantic_docs; ++stored_semantic) {
      docs.push_back(VectorDocument{std::string("s").append(std::to_string(stored_semantic)), "", {1.0f, 0.0f}});
    }
    velk::run(store->upsert(config.semantic_collection, docs));
    docs.clear();
    for (; stored_episodic < c.episodic_docs; ++stored_episodic) {
      docs.push_back(VectorDocument{std::string("e").append(std::to_string(stored_episodic)), "", {1.0f, 0.0f}});
    }
    velk::run(store->upsert(config.episodic_collection, docs));
    SmartDeduplicator dedup = make({.max_cache_size = c.max_cache_size});
    // Inserting directly does not enforce a capacity, which is how 80 entries get into a cache
    // with a base of 50 before the adjustment trims it.
    for (std::size_t i = 0; i < c.cached; ++i) dedup.hash_cache().insert(std::string("h").append(std::to_string(i)));
    velk::run(dedup._adjust_capacity(*store, config));
    ASSERT_EQ(dedup.hash_cache().size(), c.kept);
    // As many entries as were trimmed are missing at the front, so that number is also the index
    // of the oldest survivor: 600 - 499 = 101 removes h0 to h100 and leaves h101 first.
    EXPECT_EQ(*dedup.hash_cache().begin(), std::string("h").append(std::to_string(c.cached - c.kept)));  // the newest stay
    EXPECT_EQ(dedup.get_metrics().evictions, static_cast<std::int64_t>(c.cached - c.kept));
  }
  // The recorded counts pile up over all cases; the first two belong to the first case and show
  // the order of the two collections.
  ASSERT_GE(store->counts.size(), 2U);
  EXPECT_EQ(store->counts[0].collection, "memory_semantic");
  EXPECT_EQ(store->counts[1].collection, "memory_episodic");
  EXPECT_EQ(store->counts[0].filters, Json::object());
}

TEST_F(LayersTest, ACountThatFailsLeavesTheCacheAsItWas) {
  SmartDeduplicator dedup = make();
  // Not `"h" + std::to_string(i)`: GCC 12 at -O3 reports a false overlap there (-Wrestrict).
  for (int i = 0; i < 250; ++i) dedup.hash_cache().insert(std::string("h").append(std::to_string(i)));
  // Without the count there is no target to trim to, so all 250 entries stay and the failure is
  // only logged. Guessing a size here would throw away hashes that are still of use.
  store->fail_next_count(std::make_exception_ptr(velk::RuntimeError("count down")));
  velk::run(dedup._adjust_capacity(*store, config));
  EXPECT_EQ(dedup.hash_cache().size(), 250U);
  EXPECT_EQ(logs.texts(), std::vector<std::string>{"Adaptive capacity adjustment failed: count down"});
}

// ---------------------------------------------------------------------------
// The batch.

class BatchTest : public LayersTest {
 protected:
  // The pointers are shared with the test, so changes that the batch makes to a memory, such as
  // setting its vector, can be seen on the test's own variables afterwards.
  std::vector<DeduplicatableMemory> run_batch(SmartDeduplicator& dedup, std::vector<DeduplicatableMemory> memories) {
    return velk::run(dedup.deduplicate_batch(std::move(memories), *store, *embedder, config, nullptr));
  }

  // Moves only when a test advances it, which decides when the next capacity adjustment is due.
  velk::testing::FakeClock clock{1'736'000'000.0};
  std::shared_ptr<velk::testing::ScriptedEmbedding> embedder = std::make_shared<velk::testing::ScriptedEmbedding>(2);
};

// The cache entry of a memory without owner, as the test memories are.
std::string hash_of(std::string_view content) {
  // Has to use the same owner and normalization level as the deduplicator under test. With another
  // level the key would differ and every expected hit would silently become a miss.
  return detail::hash_cache_key("", content, NormalizationLevel::ALL_VARIANTS);
}

TEST_F(BatchTest, AnEmptyBatchTouchesNothing) {
  SmartDeduplicator dedup = make({.persist_hash_cache = true, .hash_cache_path = (home.dir() / "h.json").string()});
  EXPECT_TRUE(run_batch(dedup, {}).empty());
  EXPECT_EQ(dedup.get_metrics(), HashCacheMetrics{});
  EXPECT_EQ(dedup.last_capacity_adjust_time(), 0.0);
  EXPECT_TRUE(store->counts.empty());
  EXPECT_FALSE(fs::exists(home.dir() / "h.json"));
  EXPECT_TRUE(logs.records().empty());
  // A null pointer in the batch is refused with an error instead of being skipped, even when the
  // other memories are fine.
  EXPECT_THROW(run_batch(dedup, {semantic("a"), std::shared_ptr<EpisodicMemory>()}), velk::ValueError);
}

// Six memories, one for each way through the layers: a hash hit, a vector duplicate, one without
// any hit, a judged NEW, an update, and a repeat of an earlier memory in the same batch.
TEST_F(BatchTest, EachMemoryEndsInItsPlaceAndTheSummaryCountsThem) {
  SmartDeduplicator dedup = make();
  // Only "t5" is really stored, because only an update reads its target back. The ids "d2" and
  // "t4" appear in scripted hits and are never fetched.
  seed(SemanticMemory{.id = "t5", .content = "stored five", .importance = 0.5});
  dedup.hash_cache().insert(hash_of("Known fact"));
  auto known = semantic("known FACT!");
  auto near_copy = semantic("vector duplicate");
  auto preset = embedded(semantic("preset vector"), {0, 1});
  auto judged_new = semantic("judged new");
  auto judged_update = semantic("judged update");
  // Differs from "judged new" only in case and spacing, so both have the same key. The first one's
  // entry is already in the cache when this one is looked up, so the batch is compared with itself
  // as well.
  auto repeat_in_batch = semantic("Judged  NEW");
  embedder->set("vector duplicate", {1, 0}).set("judged new", {0.6f, 0.8f}).set("judged update", {0.8f, 0.6f});
  store->script_search("memory_semantic", {1, 0}, {hit(0.97, SemanticMemory{.id = "d2"})})
      .script_search("memory_semantic", {0, 1}, {})
      .script_search("memory_semantic", {0.6f, 0.8f}, {hit(0.8, SemanticMemory{.id = "t4"})})
      .script_search("memory_semantic", {0.8f, 0.6f}, {hit(0.8, SemanticMemory{.id = "t5"})});
  // The answer depends on the prompt and not on a queue, because the judgments of a batch overlap
  // and their order is not fixed.
  model->reply_with([](const velk::llm::MessageList& messages) -> std::string {
    if (velk::py::contains(messages.at(1)->text(), "New memory: judged update")) {
      return "DECISION: UPDATE_MERGE\nREASON: adds to it\nMERGED: five and update";
    }
    return "DECISION: NEW\nREASON: unrelated";
  });

  const std::vector<DeduplicatableMemory> out =
      run_batch(dedup, {known, near_copy, preset, judged_new, judged_update, repeat_in_batch});
  // 6 in, less 2 hash hits and 1 vector duplicate, leaves 3. They come out in the order of the
  // input, with the rewritten stored memory in the place of the one that caused the update.
  ASSERT_EQ(out.size(), 3U);
  EXPECT_EQ(std::get<std::shared_ptr<SemanticMemory>>(out[0]), preset);
  EXPECT_EQ(std::get<std::shared_ptr<SemanticMemory>>(out[1]), judged_new);
  const auto& rewritten = std::get<std::shared_ptr<SemanticMemory>>(out[2]);
  EXPECT_EQ(rewritten->id, "t5");
  EXPECT_EQ(rewritten->content, "five and update");
  EXPECT_EQ(logs.texts(LogLevel::warning),
            std::vector<std::string>{
                "Dedup: 6 input \u2192 3 kept (hash_skip=2, vector_skip=1, created=2, updated=1)"});

  // Only the misses without a vector were embedded, in one call, and set on the records.
  EXPECT_EQ(embedder->calls(),
            (std::vector<std::vector<std::string>>{{"vector duplicate", "judged new", "judged update"}}));
  // Vectors are written to the records before the search, so even a memory dropped by the vector
  // layer has one. The two dropped by hash never needed one.
  EXPECT_EQ(near_copy->embedding, (std::vector<float>{1, 0}));
  EXPECT_EQ(known->embedding, std::nullopt);
  EXPECT_EQ(repeat_in_batch->embedding, std::nullopt);
  // One search for each of the four misses. Only two led to the model: 0.97 was high enough to
  // decide alone, and the preset vector found nothing.
  EXPECT_EQ(store->searches.size(), 4U);
  EXPECT_EQ(model->call_count(), 2U);
  EXPECT_EQ(dedup.get_metrics(), (HashCacheMetrics{.total_checks = 6, .cache_hits = 2, .cache_misses = 4}));
  // The known entry plus the four misses. The two hits add nothing, as their keys are already
  // there.
  EXPECT_EQ(dedup.hash_cache().size(), 5U);
  // Only the update still holds its target. "t4" was reserved during its judgment too, but the
  // answer NEW released it.
  EXPECT_EQ(dedup.target_cache(), (std::unordered_map<std::string, std::string>{{"t5", judged_update->id}}));
  // The first batch adjusted the capacity.
  EXPECT_EQ(store->counts.size(), 2U);
  EXPECT_EQ(dedup.last_capacity_adjust_time(), clock.wall());
}

TEST_F(BatchTest, TheDecisionsNameTheStoredMemoryADuplicateRepeatsWhenTheyKnowIt) {
  SmartDeduplicator dedup = make();
  dedup.hash_cache().insert(hash_of("Known fact"));
  auto known = semantic("known fact");
  auto near_copy = semantic("vector duplicate");
  auto fresh = semantic("fresh");
  embedder->set("vector duplicate", {1, 0}).set("fresh", {0, 1});
  store->script_search("memory_semantic", {1, 0}, {hit(0.97, SemanticMemory{.id = "d2"})})
      .script_search("memory_semantic", {0, 1}, {});
  // The variant that also returns the decisions, one per input in input order, while the list of
  // memories holds only those kept.
  const SmartDeduplicator::BatchOutcome outcome =
      velk::run(dedup.deduplicate_batch_with_decisions({known, near_copy, fresh}, *store, *embedder, config, nullptr));
  ASSERT_EQ(outcome.memories.size(), 1U);
  EXPECT_EQ(std::get<std::shared_ptr<SemanticMemory>>(outcome.memories[0]), fresh);
  // The hash duplicate has no target id because a hash entry does not record which memory it came
  // from. The vector duplicate was matched to a stored document and can name it.
  EXPECT_EQ(outcome.decisions, (std::vector<MemoryDecision>{{.decision = DeduplicationDecision::DUPLICATE},
                                                            {.decision = DeduplicationDecision::DUPLICATE, .target_id = "d2"},
                                                            {.decision = DeduplicationDecision::NEW}}));
}

TEST_F(BatchTest, UpdatesThatCannotBeMadeKeepTheNewMemory) {
  SmartDeduplicator dedup = make({.adaptive_capacity = false});
  auto gone = embedded(semantic("gone target"), {1, 0});
  auto unmerged = embedded(semantic("no merged text"), {0, 1});
  // Neither target is in the store. That matters only for the first memory; the second is stopped
  // earlier, because its reply gives no merged text.
  store->script_search("memory_semantic", {1, 0}, {hit(0.8, SemanticMemory{.id = "gone"})})
      .script_search("memory_semantic", {0, 1}, {hit(0.8, SemanticMemory{.id = "other"})});
  model->reply_with([](const velk::llm::MessageList& messages) -> std::string {
    if (velk::py::contains(messages.at(1)->text(), "New memory: gone target")) {
      return "DECISION: UPDATE_REPLACE\nMERGED: replaced";
    }
    return "DECISION: UPDATE_MERGE\nREASON: no text given";
  });
  const std::vector<DeduplicatableMemory> out = run_batch(dedup, {gone, unmerged});
  ASSERT_EQ(out.size(), 2U);
  EXPECT_EQ(std::get<std::shared_ptr<SemanticMemory>>(out[0]), gone);
  EXPECT_EQ(std::get<std::shared_ptr<SemanticMemory>>(out[1]), unmerged);
  // There is no warning about "other": without merged text the update is not attempted. The
  // summary has updated=1 and created=0 with 2 kept, so its last two counts need not add up to the
  // number kept.
  EXPECT_EQ(logs.texts(LogLevel::warning),
            (std::vector<std::string>{
                "Target memory gone not found, creating NEW",
                "Dedup: 2 input \u2192 2 kept (hash_skip=0, vector_skip=0, created=0, updated=1)"}));
  EXPECT_TRUE(store->counts.empty());  // adaptive capacity off
}

TEST_F(BatchTest, TheCapacityIsAdjustedAtMostOnceEveryFiveMinutes) {
  SmartDeduplicator dedup = make();
  run_batch(dedup, {semantic("one")});
  // Each adjustment counts both collections, so two recorded counts stand for one adjustment and
  // four for two.
  EXPECT_EQ(store->counts.size(), 2U);
  clock.advance(299);
  run_batch(dedup, {semantic("two")});
  EXPECT_EQ(store->counts.size(), 2U);
  // Brings the time since the first adjustment to exactly 300 seconds, which is enough; at 299 the
  // second batch was still too early.
  clock.advance(1);
  run_batch(dedup, {semantic("three")});
  EXPECT_EQ(store->counts.size(), 4U);
  EXPECT_EQ(dedup.last_capacity_adjust_time(), clock.wall());
}

// A failed batch takes back its hashes, so the same batch retried is processed
// instead of being dropped as hash duplicates; nothing is saved.
TEST_F(BatchTest, AFailedBatchReachesTheCallerAndTakesItsHashesBack) {
  const fs::path path = home.dir() / "hashes.json";
  SmartDeduplicator dedup = make({.persist_hash_cache = true, .hash_cache_path = path.string()});
  // An entry from before the batch, to show that only the hashes added by the failed batch are
  // taken back and not the whole cache.
  dedup.hash_cache().insert("old");
  auto first = embedded(semantic("first"), {1, 0});
  auto second = embedded(semantic("second"), {0, 1});
  store->script_search("memory_semantic", {1, 0}, {hit(0.8, SemanticMemory{.id = "a"})})
      .script_search("memory_semantic", {0, 1}, {hit(0.8, SemanticMemory{.id = "b"})});
  // Hits one of the two memories' searches. The other one goes on to its judgment, so the batch
  // holds a failed and a running part at the same time.
  store->fail_next_search(std::make_exception_ptr(velk::RuntimeError("search down")));
  std::vector<std::string> events;
  // The delay keeps that judgment busy after the search has failed. A batch that gave up at once
  // would record the failure first, or the judgment not at all.
  model->delay_always(std::chrono::milliseconds(20)).reply_with([&events](const velk::llm::MessageList&) {
    events.push_back("judged");
    return std::string("DECISION: NEW");
  });
  // The coroutine uses the captures of this lambda while it runs, so the lambda has to be a named
  // object that lives until the run is over; a temporary could be gone before the coroutine
  // resumes.
  const auto attempt = [&]() -> velk::Awaitable<void> {
    std::vector<DeduplicatableMemory> memories = {first, second};
    try {
      co_await dedup.deduplicate_batch(std::move(memories), *store, *embedder, config, nullptr);
    } catch (const velk::RuntimeError& e) {
      events.push_back(std::string("failed: ") + e.what());
    }
  };
  velk::run(attempt());
  // The other memory's judgment ran to its end before the error came out.
  EXPECT_EQ(events, (std::vector<std::string>{"judged", "failed: search down"}));
  EXPECT_EQ(dedup.hash_cache().items(), std::vector<std::string>{"old"});
  EXPECT_EQ(dedup.get_metrics().total_checks, 2);  // counters stay as counted
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(logs.contains("Dedup:"));

  const std::vector<DeduplicatableMemory> out = run_batch(dedup, {first, second});
  EXPECT_EQ(out.size(), 2U);
  EXPECT_TRUE(logs.contains("Dedup: 2 input \u2192 2 kept (hash_skip=0, vector_skip=0, created=2, updated=0)"));
  // The file holds the older entry first and then the batch in input order, now that it has
  // succeeded. The failed attempt had written no file.
  EXPECT_EQ(read_text(path), velk::py::json_dumps(Json{{"hashes", {"old", hash_of("first"), hash_of("second")}}}));
}

TEST_F(BatchTest, ACancelledBatchTakesItsHashesBackAndKeepsItsReservation) {
  SmartDeduplicator dedup = make();
  auto memory = embedded(semantic("waits"), {1, 0});
  store->script_search("memory_semantic", {1, 0}, {hit(0.8, SemanticMemory{.id = "t"})});
  model->hang_always();
  auto batch = dedup.deduplicate_batch({memory}, *store, *embedder, config, nullptr);
  // The time limit cancels the batch while the model hangs. Cancellation is not an ordinary
  // failure, yet the hashes have to be taken back here as well, or the memory would be dropped as
  // a duplicate when it is sent again.
  EXPECT_THROW(velk::run(velk::with_timeout(std::move(batch), std::chrono::milliseconds(20))), velk::TimeoutError);
  EXPECT_TRUE(dedup.hash_cache().empty());
  // The reservation of "t" is still there, unlike after a failed judgment; the retry below shows
  // that it does not cost the memory its place in the result.
  EXPECT_EQ(dedup.target_cache().size(), 1U);
  EXPECT_FALSE(logs.contains("LLM judgment failed"));

  model->hang_always(false).reply("DECISION: NEW");
  EXPECT_EQ(run_batch(dedup, {memory}).size(), 1U);
}

// A second batch waits for the running one: were it to run alongside, it
// would drop a memory as a duplicate of one whose batch then fails.
TEST_F(BatchTest, BatchesOnOneDeduplicatorRunOneAtATime) {
  SmartDeduplicator dedup = make({.adaptive_capacity = false});
  auto failing = embedded(semantic("failing"), {0, 1});
  auto shared = embedded(semantic("shared fact"), {1, 0});
  // Only case and the full stop differ from "shared fact", so both have the same key although they
  // are separate memories in separate batches.
  auto again = embedded(semantic("Shared fact."), {1, 0});
  store->script_search("memory_semantic", {1, 0}, {hit(0.8, SemanticMemory{.id = "t"})});
  // The first search made belongs to the first batch, so that is the one that fails, while its
  // other memory has already put its key into the cache.
  store->fail_next_search(std::make_exception_ptr(velk::RuntimeError("search down")));
  model->delay_always(std::chrono::milliseconds(20)).reply_with([](const velk::llm::MessageList&) {
    return std::string("DECISION: NEW");
  });
  std::vector<velk::Awaitable<std::vector<DeduplicatableMemory>>> batches;
  batches.push_back(dedup.deduplicate_batch({failing, shared}, *store, *embedder, config, nullptr));
  batches.push_back(dedup.deduplicate_batch({again}, *store, *embedder, config, nullptr));
  // Settles both without throwing, so the error of the first batch can be looked at beside the
  // result of the second.
  const auto outcomes = velk::run(velk::gather_settled(std::move(batches)));
  ASSERT_EQ(outcomes.size(), 2U);
  EXPECT_FALSE(outcomes[0].ok());
  ASSERT_TRUE(outcomes[1].ok()) << velk::error_message(outcomes[1].error);
  // Kept, so the second batch looked at the cache only after the first had taken its keys back.
  // Had it looked earlier, "again" would have been dropped and the fact lost from both batches.
  ASSERT_EQ(outcomes[1].value->size(), 1U);
  EXPECT_EQ(std::get<std::shared_ptr<SemanticMemory>>(outcomes[1].value->front()), again);
}

// ---------------------------------------------------------------------------
// From end to end, on the reference store and embedder. The texts were
// chosen by the scores the reference embedder gives them against the stored
// memories: the near-copy 0.965 (a duplicate), the changed parameter 0.900
// (judged), the unrelated memory below 0.25.

TEST(DeduplicatorEndToEnd, ABatchIsDeduplicatedAgainstTheStoreAndTheSavedHashes) {
  ScopedHome home;
  velk::testing::FakeClock clock(DateTime::make(2025, 6, 1, 9, 30, 0, 0, 0).timestamp());
  LogCapture logs;
  MemoryConfig config;
  // Computes expected vectors apart from the embedder that is handed to the batch, so these calls
  // are not recorded there. Both need the same 384 dimensions, as do the collections.
  embeddings::FeatureHashingEmbedding reference(384);
  auto store = std::make_shared<velk::testing::RecordingVectorStore>(
      std::make_shared<stores::SQLiteVectorStore>(home.dir() / "vectors.db"));
  auto embedder =
      std::make_shared<velk::testing::RecordingEmbedding>(std::make_shared<embeddings::FeatureHashingEmbedding>(384));
  velk::run(store->ensure_collection(config.semantic_collection, 384));
  velk::run(store->ensure_collection(config.episodic_collection, 384));
  const SemanticMemory dark{.content = "The user prefers dark mode in every editor",
                            .embedding = reference.vector_of("The user prefers dark mode in every editor")};
  const SemanticMemory pool{.content = "Database connection pool size is 10",
                            .importance = 0.5,
                            .access_count = 3,
                            .embedding = reference.vector_of("Database connection pool size is 10")};
  const EpisodicMemory deployed{
      .content = "Deployed the billing service to production on Monday",
      .embedding = reference.vector_of("Deployed the billing service to production on Monday")};
  velk::run(store->upsert(config.semantic_collection,
                          {_internal::semantic_to_doc(dark), _internal::semantic_to_doc(pool)}));
  velk::run(store->upsert(config.episodic_collection, {_internal::episodic_to_doc(deployed)}));

  // One reply only, since just one memory of the main batch should reach the model.
  auto model = ScriptedChatModel::make(
      {"DECISION: UPDATE_REPLACE\nREASON: Parameter upgrade from 10 to 50\n"
       "MERGED: Database connection pool size is 50 (previously 10)"});
  const std::string path = (home.dir() / "hash_cache.json").string();
  SmartDeduplicator dedup(model, {.persist_hash_cache = true, .hash_cache_path = path});
  const auto batch = [&](SmartDeduplicator& d, std::vector<DeduplicatableMemory> memories) {
    return velk::run(d.deduplicate_batch(std::move(memories), *store, *embedder, config, nullptr));
  };

  // Puts this text's key into the cache and the file. The recordings are cleared next, so the
  // later checks see only the main batch.
  EXPECT_EQ(batch(dedup, {semantic("The team uses PostgreSQL for analytics")}).size(), 1U);  // an earlier batch
  store->clear_calls();
  embedder->clear();
  logs.clear();

  // In order: a repeat of the earlier batch apart from case and the exclamation mark, the
  // near-copy that the vector layer drops at 0.965, and the changed parameter that is judged at
  // 0.900.
  const auto contents = std::vector<std::string>{"the team uses PostgreSQL for analytics!",
                                                 "The user prefers a dark mode in every editor",
                                                 "Database connection pool size is 50"};
  // Dated now on the fake clock and not 2 January like the other test memories, because the prompt
  // is expected to show a time difference of 0.0h.
  const auto fresh = [](const std::string& content) { return semantic(content, DateTime::now_utc()); };
  auto unrelated = episodic("Lunch orders go through the kitchen tablet", DateTime::now_utc());
  const std::vector<DeduplicatableMemory> out =
      batch(dedup, {fresh(contents[0]), fresh(contents[1]), fresh(contents[2]), unrelated});
  ASSERT_EQ(out.size(), 2U);
  const auto& rewritten = std::get<std::shared_ptr<SemanticMemory>>(out[0]);
  EXPECT_EQ(rewritten->id, pool.id);
  EXPECT_EQ(rewritten->content, "Database connection pool size is 50 (previously 10)");
  // Thirty characters again, and the thirtieth is the space after "size", so the line ends in a
  // blank.
  EXPECT_EQ(rewritten->merge_history, "06-01 09:30|REPLACE|Database connection pool size ");
  EXPECT_DOUBLE_EQ(rewritten->importance, 0.55);
  EXPECT_EQ(rewritten->merge_count, 1);
  EXPECT_EQ(rewritten->access_count, 3);
  EXPECT_EQ(rewritten->embedding, std::nullopt);
  EXPECT_EQ(std::get<std::shared_ptr<EpisodicMemory>>(out[1]), unrelated);
  EXPECT_EQ(unrelated->embedding, reference.vector_of(unrelated->content));
  EXPECT_EQ(logs.texts(LogLevel::warning),
            std::vector<std::string>{
                "Dedup: 4 input \u2192 2 kept (hash_skip=1, vector_skip=1, created=1, updated=1)"});
  // Texts of both kinds go into a single embedding call in input order, without the one already
  // dropped by hash.
  EXPECT_EQ(embedder->calls, (std::vector<std::vector<std::string>>{{contents[1], contents[2], unrelated->content}}));
  ASSERT_EQ(store->searches.size(), 3U);
  EXPECT_EQ(store->searches[2].collection, config.episodic_collection);
  ASSERT_EQ(store->gets.size(), 1U);
  EXPECT_EQ(store->gets[0].ids, std::vector<std::string>{pool.id});
  EXPECT_EQ(model->call_count(), 1U);
  EXPECT_THAT(model->last_call().text(1), ::testing::HasSubstr("[1] (similarity=0.90, time_diff=0.0h [RECENT <24h]"));

  // Another deduplicator on the same file drops the whole batch by hash.
  store->clear_calls();
  embedder->clear();
  logs.clear();
  auto other_model = ScriptedChatModel::make();
  SmartDeduplicator restarted(other_model, {.persist_hash_cache = true, .hash_cache_path = path});
  // All four are caught although the memories are new objects with another creation time: the date
  // is not part of the key. The changed parameter is among them, since the key recorded is that of
  // the incoming text and not of the merged one.
  EXPECT_TRUE(batch(restarted, {semantic(contents[0]), semantic(contents[1]), semantic(contents[2]),
                                episodic(unrelated->content)})
                  .empty());
  EXPECT_TRUE(logs.contains("Dedup: 4 input \u2192 0 kept (hash_skip=4, vector_skip=0, created=0, updated=0)"));
  EXPECT_EQ(embedder->texts_embedded, 0U);
  EXPECT_TRUE(store->searches.empty());
  EXPECT_EQ(other_model->call_count(), 0U);

  // A search that fails reaches the caller; the same batch retried is processed.
  auto backups = semantic("Backups run every night at two");
  // Fails the only search of the next batch, after its text has been embedded and its key
  // recorded.
  store->fail_next_search(std::make_exception_ptr(velk::RuntimeError("vector store unavailable")));
  EXPECT_THROW(batch(restarted, {backups}), velk::RuntimeError);
  const std::vector<DeduplicatableMemory> retried = batch(restarted, {backups});
  ASSERT_EQ(retried.size(), 1U);
  EXPECT_EQ(std::get<std::shared_ptr<SemanticMemory>>(retried[0]), backups);
  EXPECT_EQ(embedder->texts_embedded, 1U);  // its vector from the failed attempt was kept
}

// The hash layer drops a memory unseen by the later layers, so its entries
// are bound to the memory's owner, and the entries of a cache file written
// with an earlier normal form ("3.5" and "35" alike, then "10⁶" and "106",
// then ‹Tee› read as <Tee>) match nothing.
TEST_F(BatchTest, HashHitsKeepToTheUserAndIgnoreEntriesOfEarlierVersions) {
  const std::string path = (home.dir() / "hashes.json").string();
  // The entry that the user-bound keys before gave "The grant is 10⁶ EUR",
  // whose normal form was then that of "The grant is 106 EUR" now.
  std::string superscript_entry = "ann\n";
  // Builds the owner, a line break and the hash of the normal form. That text is hashed once more
  // when it goes into the file below, as a cache entry is the hash of the whole.
  superscript_entry += velk::sha256_hex("the grant is 106 eur");
  // The entry that the tagged keys before gave "Ann calls it ‹Tee›", whose
  // normal form then turned its quotation marks into the < and > that "Ann
  // calls it <Tee>" keeps now.
  std::string quotation_entry = "ann\n";
  quotation_entry += velk::sha256_hex("ann calls it <tee>");
  // The tag is part of the hashed text, so a change of the tag changes every key and leaves the
  // old entries without a match.
  quotation_entry += "\nnormal form 3";
  Json old_file = Json::object();
  // The first two entries are hashes of the content alone, without an owner. The second even uses
  // today's normal form, so only the missing owner keeps it from matching.
  old_file["hashes"] = Json::array({velk::sha256_hex("request timeout is 35 seconds"),
                                    compute_normalized_hash("Ann is allergic to penicillin", NormalizationLevel::ALL_VARIANTS),
                                    velk::sha256_hex(superscript_entry), velk::sha256_hex(quotation_entry)});
  velk::testing::write_file(path, velk::py::json_dumps(old_file));
  SmartDeduplicator dedup = make({.adaptive_capacity = false, .persist_hash_cache = true, .hash_cache_path = path});
  // Old entries are ordinary texts to the loader. They take up room until they are evicted but
  // raise no warning.
  ASSERT_EQ(dedup.hash_cache().size(), 4U);  // the old file opens
  // All memories below have the vector {0, 1}, and this search finds nothing for it, so each one
  // that passes the hash layer is kept. A result that is missing could only have been dropped by
  // hash.
  store->script_search("memory_semantic", {0, 1}, {});

  const auto owned = [](std::string user, std::string content) {
    auto m = embedded(semantic(std::move(content)), {0, 1});
    m->user_id = std::move(user);
    return m;
  };
  const std::vector<DeduplicatableMemory> first =
      run_batch(dedup, {owned("ann", "Request timeout is 35 seconds"), owned("ann", "Ann is allergic to penicillin"),
                        owned("bob", "Ann is allergic to penicillin"), owned("ann", "The grant is 106 EUR"),
                        owned("ann", "Ann calls it <Tee>")});
  // Five kept means that no old entry matched, and also that the same sentence from "ann" and from
  // "bob" counts as two memories within one batch.
  EXPECT_EQ(first.size(), 5U);
  EXPECT_EQ(dedup.get_metrics().cache_hits, 0);
  EXPECT_EQ(store->searches.size(), 5U);  // a missed entry only leaves the check to the vector layer
  // A repeat of one user's memory is still caught at the hash layer.
  const std::vector<DeduplicatableMemory> second = run_batch(dedup, {owned("bob", "ann is allergic to penicillin.")});
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(dedup.get_metrics().cache_hits, 1);
}

}  // namespace
