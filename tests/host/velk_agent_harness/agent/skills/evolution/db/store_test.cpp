/*
 * Exercises SkillStore against real SQLite files: saving and reading records, the stored form of
 * columns, damaged data, reads from several threads, and the vector mirror. Writes go through the
 * store on the test's thread, the loop; reads on that thread share its connection, while other
 * threads get connections of their own and see what was last committed. Many tests open a second
 * connection to the same file to look at raw values, damage a row or compete for locks. The
 * fixture gives each test a fresh directory, and the mirrored tests add a recording vector store
 * and a scripted embedding.
 */
#include "velk_agent_harness/agent/skills/evolution/db/store.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/clock.hpp"
#include "fakes/embedding.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/skill_vector_store.hpp"
#include "fakes/subprocess.hpp"
#include "velk/async.hpp"
#include "velk/async/worker_thread.hpp"
#include "velk/errors.hpp"
#include "velk/time.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using velk::Json;
using velk::time::DateTime;
using velk_agent_harness::agent::skills::evolution::core::EnvironmentFingerprint;
using velk_agent_harness::agent::skills::evolution::core::EvolutionType;
using velk_agent_harness::agent::skills::evolution::core::ExecutionAnalysis;
using velk_agent_harness::agent::skills::evolution::core::SkillLineage;
using velk_agent_harness::agent::skills::evolution::core::SkillMetrics;
using velk_agent_harness::agent::skills::evolution::core::SkillRecord;
using velk_agent_harness::agent::skills::evolution::db::SkillStore;
using velk_agent_harness::agent::skills::evolution::db::SkillStoreOptions;

// Builds a complete record with fixed times, so two calls with the same id compare equal. All
// records share one updated_at; a test that depends on the order of a listing has to set it. An
// empty name falls back to the id.
SkillRecord skill(const std::string& id, const std::string& name = "") {
  SkillRecord r{.skill_id = id,
                .name = name.empty() ? id : name,
                .description = "does " + id,
                .content = "# " + id,
                .path = "/skills/" + id + ".md",
                .lineage = SkillLineage{.evolution_type = EvolutionType::CAPTURED,
                                        .created_at = DateTime::make(2026, 1, 1, 9)}};
  r.created_at = DateTime::make(2026, 1, 2, 3, 4, 5);
  r.updated_at = DateTime::make(2026, 1, 2, 3, 4, 5);
  return r;
}

// Exposes the store's host members to the tests that check which
// connection a thread is given.
class OpenStore : public SkillStore {
 public:
  // Goes round SkillStore::create, so a test that builds one calls _ensure_open() itself before
  // using it.
  OpenStore(fs::path path, SkillStoreOptions options) : SkillStore(std::move(path), std::move(options)) {}
  using SkillStore::_ensure_open;
  using SkillStore::_reader;
};

// Each test works on its own database file in its own directory, with one store already open on
// it. Tests that need other options open a further store on the same path.
class SkillStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = velk::testing::make_temp_dir("velk-skills");
    path_ = fs::path(dir_) / "skills.db";
    store_ = SkillStore::create(path_);
  }
  void TearDown() override {
    // The store has to let go of the file and the write-ahead log next to it before the directory
    // is removed.
    store_.reset();
    fs::remove_all(dir_);
  }
  // Waits for the save to finish and lets its exception through, which the tests for refused saves
  // depend on.
  void save(SkillRecord r) { velk::run(store_->save_skill(std::move(r))); }
  // A column of one stored row, read through a connection of our own.
  Json raw(const std::string& skill_id, const std::string& expr) {
    // A separate connection sees committed data alone, so this reads what the file holds and not
    // what the store remembers. The expression is pasted into the query, which allows calls such
    // as typeof(...); the id is bound.
    SQLite::Database db(path_, SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT " + expr + " FROM skills WHERE skill_id = ?");
    q.bind(1, skill_id);
    // Keeps a missing row apart from a NULL column, which comes back as null.
    if (!q.executeStep()) return "<no row>";
    const SQLite::Column c = q.getColumn(0);
    if (c.isNull()) return nullptr;
    // Integers stay numbers, so a check can tell a stored 7 from the text "7".
    if (c.isInteger()) return c.getInt64();
    return c.getString();
  }

  std::string dir_;
  fs::path path_;
  std::shared_ptr<SkillStore> store_;
};

TEST_F(SkillStoreTest, EveryFieldComesBackAfterReopening) {
  SkillRecord r = skill("s1", "deploy");
  // Fills the nested parts with values that differ from one another, so two columns swapped on the
  // way in or out would show. The last argument of make is in microseconds: 120 here and 5 below
  // have to survive as a fraction.
  r.lineage = SkillLineage{.evolution_type = EvolutionType::FIX,
                           .version = 3,
                           .parent_id = "s0",
                           .change_summary = "fixed the path",
                           .created_at = DateTime::make(2026, 2, 3, 4, 5, 6, 120),
                           .created_by = "evolver"};
  r.metrics = SkillMetrics{.total_selections = 9,
                           .applied_count = 7,
                           .completed_count = 6,
                           .success_count = 5,
                           .last_success_at = DateTime::make(2026, 2, 1, 10),
                           .last_failure_at = DateTime::make(2026, 2, 2, 11, 0, 0, 5),
                           .consecutive_failures = 1,
                           .user_correction_count = 4};
  r.environment = EnvironmentFingerprint{.os_platform = "linux",
                                         .os_release = "6.1",
                                         .python_version = "3.11.2",
                                         .key_dependencies_hash = "abc",
                                         .custom_tags = {{"scope_agent_id", "agent-1"}, {"team", "ops"}}};
  // Both flags are set to the opposite of what skill() leaves, so a column that was not written
  // would be noticed.
  r.is_active = false;
  r.evolution_locked = true;
  r.traps = {Json{{"description", "端口被占用"}, {"severity", "high"}, {"occurrence_count", 2}}};
  r.verification_steps = {Json{{"step", "curl"}, {"expect", 200}}};
  save(r);
  EXPECT_EQ(store_->get_skill("s1"), r);

  // Closing and creating a new store forces the next read to come from the file.
  store_->close();
  store_.reset();
  store_ = SkillStore::create(path_);
  EXPECT_EQ(store_->get_skill("s1"), r);
  EXPECT_EQ(store_->get_skill("nope"), std::nullopt);

  // Saving again replaces the whole record.
  SkillRecord changed = skill("s1", "deploy-v2");
  // This record has no environment, metrics, traps or steps. Equality below therefore also proves
  // that the old values were cleared and not merged with the new ones.
  save(changed);
  EXPECT_EQ(store_->get_skill("s1"), changed);
}

TEST_F(SkillStoreTest, StoredFormsAreTheOnesTheQueriesRelyOn) {
  SkillRecord numeric = skill("numeric");
  numeric.environment = EnvironmentFingerprint{.os_platform = "darwin", .custom_tags = {{"scope_agent_id", 7}}};
  numeric.traps = {Json{{"description", "编码错误"}}};
  // The last argument is the offset in seconds. 05:06:07 at +01:00 is 04:06:07 UTC, and the column
  // holds whatever a local clock showed at that instant.
  numeric.updated_at = DateTime::make(2026, 3, 4, 5, 6, 7, 0, 3600);  // aware: +01:00
  save(numeric);
  SkillRecord bare = skill("bare");
  save(bare);

  // A numeric scope id is stored as text, which the agent scope compares.
  EXPECT_EQ(raw("numeric", "json_extract(environment, '$.custom_tags.scope_agent_id')"), "7");
  // Comparing a number with text in SQL is never equal, so the type matters as much as the value:
  // 7 went in as a number and is stored as text.
  EXPECT_EQ(raw("numeric", "typeof(json_extract(environment, '$.custom_tags.scope_agent_id'))"), "text");
  // No environment is NULL, never empty text.
  EXPECT_EQ(raw("bare", "environment"), nullptr);
  // Non-ASCII stays as UTF-8, so LIKE finds it.
  EXPECT_EQ(raw("numeric", "traps LIKE '%编码错误%'"), 1);
  // An aware time is stored as the local wall time of that instant, without zone.
  const std::string local = DateTime::from_epoch_local(numeric.updated_at.timestamp()).isoformat();
  EXPECT_EQ(raw("numeric", "updated_at"), local);
  // Without microseconds the text has no fraction, and a time without a zone is stored unchanged.
  EXPECT_EQ(raw("bare", "updated_at"), "2026-01-02T03:04:05");
  EXPECT_EQ(raw("bare", "version"), 1);
  // A numeric scope id does not come back as it was saved: 7 is read as "7".
  EXPECT_EQ(store_->get_skill("numeric")->environment->custom_tags, (Json{{"scope_agent_id", "7"}}));
}

TEST_F(SkillStoreTest, MetricsUpdateKeepsUpdatedAtAndTheCorrectionCount) {
  save(skill("s1"));
  // Each counter differs from the record's defaults, and last_success_at stays unset, so an absent
  // time has to be written as absent.
  const SkillMetrics metrics{.total_selections = 4,
                             .applied_count = 3,
                             .completed_count = 3,
                             .success_count = 1,
                             .last_failure_at = DateTime::make(2026, 5, 1, 12),
                             .consecutive_failures = 2,
                             .user_correction_count = 5};
  velk::run(store_->update_metrics("s1", metrics));
  const SkillRecord back = *store_->get_skill("s1");
  EXPECT_EQ(back.metrics, metrics);
  // Counting a use is not a change to the skill. If it moved updated_at, listings sorted by that
  // time would follow usage.
  EXPECT_EQ(back.updated_at, DateTime::make(2026, 1, 2, 3, 4, 5));
  // Neither a lock nor an unknown id touches anything else.
  store_->set_evolution_locked("s1", true);
  EXPECT_TRUE(store_->is_evolution_locked("s1"));
  EXPECT_FALSE(store_->is_evolution_locked("unknown"));
  EXPECT_EQ(store_->get_skill("s1")->updated_at, DateTime::make(2026, 1, 2, 3, 4, 5));
  // An update for an unknown id neither throws nor creates a row.
  velk::run(store_->update_metrics("unknown", metrics));
  EXPECT_EQ(store_->get_skill("unknown"), std::nullopt);
}

TEST_F(SkillStoreTest, RejectionsComeMostRecentFirstWithTheirTime) {
  // Rejections take their time from the clock, which is fixed here so that the stored text can be
  // predicted.
  velk::testing::FakeClock clock(1'700'000'000.0);
  store_->add_rejection("s1", "first");
  clock.advance(60);
  store_->add_rejection("s1", "second");
  // Same second as the one before, so time alone cannot order the two; the row written later has
  // to come first.
  store_->add_rejection("s1", "same second, later row");
  store_->add_rejection("s2", "other skill");

  // The limit applies after sorting: one row means the newest, 1'700'000'000 + 60 seconds.
  const auto one = store_->load_rejections("s1", 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (Json{{"skill_id", "s1"},
                          {"reason", "same second, later row"},
                          {"rejected_at", DateTime::from_epoch_local(1'700'000'060.0).isoformat()}}));
  std::vector<std::string> reasons;
  for (const Json& r : store_->load_rejections("s1", 10)) reasons.push_back(r["reason"]);
  EXPECT_EQ(reasons, (std::vector<std::string>{"same second, later row", "second", "first"}));
  EXPECT_TRUE(store_->load_rejections("none", 5).empty());
  // A limit of 0 means no rows, not "no limit".
  EXPECT_TRUE(store_->load_rejections("s1", 0).empty());
}

TEST_F(SkillStoreTest, ConstraintsAndAnalysesAreStoredPerSkill) {
  velk::run(store_->add_evolution_constraint("s1", "keep the retry loop"));
  velk::run(store_->add_evolution_constraint("s1", "no sudo"));
  velk::run(store_->add_evolution_constraint("s2", "other"));
  // Constraints come back oldest first, the reverse of rejections, and an unknown skill gives an
  // empty list.
  EXPECT_EQ(store_->get_evolution_constraints("s1"), (std::vector<std::string>{"keep the retry loop", "no sudo"}));
  EXPECT_TRUE(store_->get_evolution_constraints("s3").empty());

  velk::run(store_->save_analysis(ExecutionAnalysis{
      .skill_id = "s1", .task_id = "t1", .success = true, .analyzed_at = DateTime::make(2026, 1, 1, 1, 1, 1, 10)}));
  velk::run(store_->save_analysis(ExecutionAnalysis{
      .skill_id = "s1", .task_id = "t2", .success = false, .analyzed_at = DateTime::make(2026, 1, 1, 2)}));
  // Reads the table directly, since the stored form itself is what counts here: success as the
  // integers 1 and 0, and times as text.
  SQLite::Database db(path_, SQLite::OPEN_READONLY);
  SQLite::Statement q(db, "SELECT success, typeof(success), analyzed_at FROM execution_analyses ORDER BY id");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getInt(), 1);
  EXPECT_EQ(q.getColumn(1).getString(), "integer");
  // Ten microseconds are padded to six digits. Unpadded, ".10" would read as a tenth of a second
  // and sort wrongly as text.
  EXPECT_EQ(q.getColumn(2).getString(), "2026-01-01T01:01:01.000010");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getInt(), 0);
  EXPECT_EQ(q.getColumn(2).getString(), "2026-01-01T02:00:00");
}

TEST_F(SkillStoreTest, AFileThatIsNotADatabaseIsReportedAndLeftAlone) {
  const std::string bad = (fs::path(dir_) / "bad.db").string();
  // 4096 bytes of x lack the header that each SQLite file starts with, so opening has to fail.
  velk::testing::write_file(bad, std::string(4096, 'x'));
  try {
    SkillStore::create(bad);
    FAIL() << "expected an error";
  } catch (const velk::OSError& e) {
    // The message names the path, so the reader of a log can find the file.
    EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
  }
  // The file may be something else entirely, so a failed open must not overwrite or recreate it.
  EXPECT_EQ(velk::testing::read_file(bad), std::string(4096, 'x'));
}

TEST_F(SkillStoreTest, AColumnThatDoesNotDecodeReachesTheCaller) {
  save(skill("s1"));
  {
    SQLite::Database db(path_, SQLite::OPEN_READWRITE);
    // Written past the store, which would not produce cut-off JSON. The traps column accepts it,
    // so the damage appears at the next read.
    db.exec("UPDATE skills SET traps = '[{\"description\": ' WHERE skill_id = 's1'");
  }
  try {
    store_->get_skill("s1");
    FAIL() << "expected an error";
  } catch (const velk::ValueError& e) {
    // The error names the skill and the column, enough to find the damaged value by hand.
    EXPECT_NE(std::string(e.what()).find("skill 's1', column traps"), std::string::npos) << e.what();
  }
  // The stored form refuses an environment that is not JSON outright.
  SQLite::Database db(path_, SQLite::OPEN_READWRITE);
  EXPECT_THROW(db.exec("UPDATE skills SET environment = '' WHERE skill_id = 's1'"), SQLite::Exception);
}

TEST_F(SkillStoreTest, AJsonColumnHoldingTextThatIsNotUtf8RefusesTheSaveAndWritesNothing) {
  SkillRecord stored = skill("s1");
  stored.traps = {Json{{"description", "port taken"}}};
  save(stored);
  // Bytes as a tool's output or a file read raw may hold them.
  const std::string bad = "exit \xFF\xFE code";
  struct Case {
    const char* column;
    std::function<void(SkillRecord&)> spoil;
  };
  // The bad bytes sit in a different place each time: in a plain field, in the second element of a
  // list after a good one, and in a key instead of a value. A check that looked at values alone
  // would miss the last.
  const std::vector<Case> cases = {
      {"environment", [&](SkillRecord& r) { r.environment = EnvironmentFingerprint{.os_release = bad}; }},
      {"traps", [&](SkillRecord& r) { r.traps = {Json{{"description", "port taken"}}, Json{{"description", bad}}}; }},
      {"verification_steps", [&](SkillRecord& r) { r.verification_steps = {Json{{bad, "200"}}}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    for (const char* id : {"s1", "s2"}) {  // a replacement and a new skill
      // The name differs from the stored one, so a save that wrote some columns before failing
      // would show as "renamed".
      SkillRecord r = skill(id, "renamed");
      c.spoil(r);
      const std::string error = "skill '" + std::string(id) + "', column " + c.column + " holds text that is not UTF-8";
      EXPECT_THAT([&] { save(r); }, ThrowsMessage<velk::ValueError>(StrEq(error)));
    }
    // Checked after both attempts: the replacement left the old record whole, and the new skill
    // did not appear at all.
    EXPECT_EQ(store_->get_skill("s1"), stored);
    EXPECT_EQ(store_->get_skill("s2"), std::nullopt);
  }
}

TEST_F(SkillStoreTest, AReadThatFailsMidwayHoldsNoSnapshotOpen) {
  // Listed most recently updated first: the bad row comes before the good ones.
  SkillRecord bad = skill("bad");
  // 1 February is later than the 2 January that skill() sets, so the listing meets this row first
  // and stops with the good rows still unread.
  bad.updated_at = DateTime::make(2026, 2, 1);
  save(bad);
  for (const char* id : {"ok1", "ok2"}) save(skill(id));
  {
    SQLite::Database db(path_, SQLite::OPEN_READWRITE);
    db.exec("UPDATE skills SET traps = 'not json' WHERE skill_id = 'bad'");
  }
  // A statement that fails after a step stays active until it is reset, and an active one keeps
  // its snapshot. Two rounds show that the statement is both released and usable again.
  for (int round = 0; round < 2; ++round) {  // the second round reuses the prepared statement
    EXPECT_THROW(store_->get_active_skills(), velk::ValueError);
    // Another writer commits; a full checkpoint then needs every reader to
    // have let go of its older snapshot.
    SQLite::Database db(path_, SQLite::OPEN_READWRITE);
    // Adds a page to the write-ahead log, so the checkpoint has something to move and an old
    // snapshot would stand in its way.
    db.exec("UPDATE skills SET name = 'renamed' WHERE skill_id = 'ok1'");
    // TRUNCATE needs all readers to be on the newest snapshot. The first column of its result is 0
    // when it finished and 1 when it was blocked.
    SQLite::Statement checkpoint(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_TRUE(checkpoint.executeStep());
    EXPECT_EQ(checkpoint.getColumn(0).getInt(), 0) << "a reader still holds the old snapshot";
    EXPECT_EQ(store_->get_skill("ok1")->name, "renamed");
  }
  // Closing drops the prepared statements with the connection; reads go on.
  store_->close();
  // A read after close opens a connection again; close is not final.
  EXPECT_EQ(store_->get_skill("ok2")->name, "ok2");
}

TEST_F(SkillStoreTest, SkillsSharingAnEnvironmentEachComeBackWhole) {
  std::vector<SkillRecord> saved;
  for (int i = 0; i < 4; ++i) {
    SkillRecord r = skill("s" + std::to_string(i));
    // The dates run 10, 9, 8, 7 January, so saving order is also the listing's order, most
    // recently updated first.
    r.updated_at = DateTime::make(2026, 1, 10 - i);
    // Skills 0 and 1 have equal environments, 2 differs in one field and 3 has none. Work shared
    // between equal environments must not leak into the rows that differ.
    if (i < 3) {
      r.environment = EnvironmentFingerprint{.os_platform = i < 2 ? "linux" : "darwin",
                                             .custom_tags = {{"scope_agent_id", "ops"}}};
    }
    save(r);
    saved.push_back(r);
  }
  EXPECT_EQ(store_->get_active_skills(), saved);
}

TEST_F(SkillStoreTest, AnOlderFileGainsTheNewIndexWhenOpened) {
  velk::run(store_->save_analysis(ExecutionAnalysis{
      .skill_id = "s1", .task_id = "t1", .success = false, .analyzed_at = DateTime::now_local()}));
  // Lets go of the file before its schema is changed from outside.
  store_.reset();
  {
    SQLite::Database db(path_, SQLite::OPEN_READWRITE);
    // Leaves the file as it was before this index existed; the rows in it stay.
    db.exec("DROP INDEX idx_execution_analyses_failures");
  }
  // Opening adds what is missing and keeps the data: the failure saved before is counted below.
  store_ = SkillStore::create(path_);
  SQLite::Database db(path_, SQLite::OPEN_READONLY);
  EXPECT_TRUE(db.execAndGet("SELECT count(*) FROM sqlite_master WHERE name = 'idx_execution_analyses_failures'").getInt());
  using Counts = std::vector<std::pair<std::string, std::int64_t>>;
  EXPECT_EQ(store_->get_trend_failure_counts(), (Counts{{"s1", 1}}));
}

TEST_F(SkillStoreTest, WorkerThreadsReadThroughAConnectionOfTheirOwn) {
  auto store = std::make_shared<OpenStore>(path_, SkillStoreOptions{});
  store->_ensure_open();
  velk::run(store->save_skill(skill("s1", "committed")));

  // The loop's connection holds an uncommitted change: the loop's own reads
  // see it; a worker's read sees the last commit and does not wait.
  auto loop_reader = store->_reader();
  // IMMEDIATE takes the write lock at once. The reader is the loop's own connection, so the
  // transaction belongs to the connection the store uses on this thread.
  loop_reader.connection().exec("BEGIN IMMEDIATE");
  loop_reader.connection().exec("UPDATE skills SET name = 'pending' WHERE skill_id = 's1'");
  // Same thread, same connection: a connection sees its own uncommitted changes.
  EXPECT_EQ(store->get_skill("s1")->name, "pending");
  std::string seen;
  // With a write-ahead log a reader is not blocked by an open write, so this thread finishes
  // although the transaction is still open. join() comes before the result is read.
  std::thread worker([&] { seen = store->get_skill("s1")->name; });
  worker.join();
  EXPECT_EQ(seen, "committed");
  // Ends the transaction, so the pending name is not left on the connection when the store goes.
  loop_reader.connection().exec("ROLLBACK");
}

TEST_F(SkillStoreTest, NoOtherThreadGetsTheLoopsConnectionOfAStoreMadeOnAnEndedThread) {
  // Made on a thread that then ended, with an uncommitted change left on the
  // store's own connection: a read that sees it went through that connection.
  // Threads started later may be given the ended thread's id.
  std::shared_ptr<OpenStore> store;
  // Everything here runs on this thread, so the store takes it for its loop. The transaction is
  // left open on purpose: it belongs to the store's connection and outlives the thread.
  std::thread maker([&] {
    store = std::make_shared<OpenStore>(path_, SkillStoreOptions{});
    store->_ensure_open();
    velk::run(store->save_skill(skill("s1", "committed")));
    auto own = store->_reader();
    own.connection().exec("BEGIN IMMEDIATE");
    own.connection().exec("UPDATE skills SET name = 'pending' WHERE skill_id = 's1'");
  });
  maker.join();

  // Plain threads, then the text search on the process-wide pool (started
  // here when no earlier test started it), then a worker.
  std::vector<std::string> seen;
  auto name_read = [&store] { return store->get_skill("s1")->name; };
  // One thread after the other: each is joined before the next starts, so the vector needs no
  // lock, and the second may be given the first one's id.
  for (int i = 0; i < 2; ++i) {
    std::thread later([&] { seen.push_back(name_read()); });
    later.join();
  }
  std::vector<velk::Awaitable<std::vector<SkillRecord>>> searches;
  // The search text is the committed name. A search that went through the wrong connection would
  // see 'pending' and find nothing, which is recorded as "<not found>".
  for (int i = 0; i < 16; ++i) searches.push_back(store->search_skills("committed"));
  for (const std::vector<SkillRecord>& found : velk::run(velk::gather(std::move(searches)))) {
    seen.push_back(found.empty() ? "<not found>" : found.front().name);
  }
  velk::WorkerThread worker;
  seen.push_back(velk::run(worker.call(name_read)));
  // Two threads, sixteen searches and one worker call make 19 entries, and each has to be the
  // committed name.
  EXPECT_EQ(seen, std::vector<std::string>(seen.size(), "committed"));
  store->close();  // rolls the change back
  // With the transaction gone, the committed name is visible on this thread too.
  EXPECT_EQ(store->get_skill("s1")->name, "committed");
}

TEST_F(SkillStoreTest, ReadsOnAWorkerThreadGoOnWhileTheLoopWrites) {
  // Not `"s" + std::to_string(i)`: GCC 12 at -O3 reports a false overlap there (-Wrestrict).
  for (int i = 0; i < 20; ++i) save(skill(std::string("s").append(std::to_string(i))));
  // The two atomics are shared while both threads run. The failure text is written by the reader
  // alone and read after join(), so it needs no lock.
  std::atomic<bool> writing{true};
  std::atomic<int> reads{0};
  std::string failure;
  std::thread reader([&] {
    try {
      while (writing.load()) {
        // Updates neither add nor remove rows, so each read has to find all 20, whatever the loop
        // is writing at that moment.
        if (store_->get_active_skills().size() != 20) failure = "a read saw a partial table";
        reads.fetch_add(1);
      }
    } catch (const std::exception& e) {
      // An exception that left the thread's function would end the whole process, so it is kept as
      // text and checked after the join.
      failure = e.what();
    }
  });
  for (int round = 0; round < 200; ++round) {
    velk::run(store_->update_metrics(std::string("s").append(std::to_string(round % 20)),
                                     SkillMetrics{.applied_count = round}));
  }
  while (reads.load() < 3) std::this_thread::yield();
  writing = false;
  reader.join();
  EXPECT_EQ(failure, "");
  // The last round, 199, goes to skill 199 % 20 = 19, so its count is the last one written.
  EXPECT_EQ(store_->get_skill("s19")->metrics.applied_count, 199);
}

// Reads on other threads run on connections of their own: the loop may close
// its connection while they run, and they neither wait for it nor break.
TEST_F(SkillStoreTest, ClosingOnTheLoopLeavesReadsOnOtherThreadsWhole) {
  auto store = std::make_shared<OpenStore>(path_, SkillStoreOptions{});
  store->_ensure_open();
  // Not `"s" + std::to_string(i)`: GCC 12 at -O3 reports a false overlap there (-Wrestrict).
  for (int i = 0; i < 20; ++i) velk::run(store->save_skill(skill(std::string("s").append(std::to_string(i)))));

  // A read held open midway across a close reads on to its last row.
  std::latch stepped(1);
  std::latch closed(1);
  int held_rows = 0;
  std::thread held([&] {
    velk_agent_harness::utils::db::Reader reader = store->_reader();
    SQLite::Statement q(reader.connection(), "SELECT skill_id FROM skills");
    while (q.executeStep()) {
      // Stops after the first row with the statement still active, so the 19 rows left are read
      // after the close.
      if (++held_rows == 1) {
        stepped.count_down();
        closed.wait();
      }
    }
  });
  stepped.wait();
  store->close();
  closed.count_down();
  held.join();
  // Had the close reached this thread's connection, the read would have thrown or ended early.
  EXPECT_EQ(held_rows, 20);

  // Reads through the store's queries while the loop closes again and again.
  std::atomic<bool> closing{true};
  std::atomic<int> reads{0};
  std::string failure;
  std::thread reader([&] {
    try {
      while (closing.load()) {
        // Checks both a listing and a lookup by key, so two different statements run while the
        // loop's connection goes away.
        if (store->get_active_skills().size() != 20 || !store->get_skill("s7")) failure = "a read came back short";
        reads.fetch_add(1);
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  // Ends the loop even if the reader stopped early, in which case the count below fails instead of
  // the test hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (reads.load() < 50 && std::chrono::steady_clock::now() < deadline) {
    store->close();
    // This read opens the loop's connection again, so the next round has one to close.
    EXPECT_EQ(store->get_skill("s3")->skill_id, "s3");
  }
  closing = false;
  reader.join();
  EXPECT_GE(reads.load(), 50);
  EXPECT_EQ(failure, "");
}

TEST_F(SkillStoreTest, EndToEndEverythingComesBackThroughTheQueries) {
  velk::testing::FakeClock clock(1'760'000'000.0);
  {
    auto store = SkillStore::create(path_);
    SkillRecord root = skill("deploy-v1", "deploy");
    // The first version is inactive: listings leave it out, but it can be found by version and as
    // a parent.
    root.is_active = false;
    SkillRecord fixed = skill("deploy-v2", "deploy");
    fixed.lineage = SkillLineage{.evolution_type = EvolutionType::FIX, .version = 2, .parent_id = "deploy-v1"};
    fixed.environment = EnvironmentFingerprint{.os_platform = "linux", .custom_tags = {{"scope_agent_id", "ops"}}};
    SkillRecord other = skill("report");
    other.updated_at = DateTime::make(2026, 1, 3);
    for (const auto& r : {root, fixed, other}) velk::run(store->save_skill(r));
    // Five uses with one success and three failures in a row make this the one skill that needs a
    // fix.
    velk::run(store->update_metrics("deploy-v2", SkillMetrics{.applied_count = 5,
                                                              .completed_count = 5,
                                                              .success_count = 1,
                                                              .consecutive_failures = 3,
                                                              .user_correction_count = 2}));
    store->add_rejection("deploy-v2", "external API outage");
    // Ages in days. The first two fall inside the default window of the queries below and the
    // third does not, but it does fall inside a window of 60.
    for (int day : {1, 2, 40}) {
      velk::run(store->save_analysis(ExecutionAnalysis{
          .skill_id = "deploy-v2",
          .task_id = "t" + std::to_string(day),
          .success = false,
          .error_message = "timeout",
          .analyzed_at = DateTime::now_local() - std::chrono::hours(24 * day)}));
    }
    velk::run(store->save_analysis(ExecutionAnalysis{.skill_id = "report", .task_id = "r1", .success = true}));
    // From here on a second store reads the file, so no answer below can come from the first one's
    // memory.
    store->close();
  }
  auto store = SkillStore::create(path_);
  auto ids = [](const std::vector<SkillRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.skill_id);
    return out;
  };
  // A skill with no scope is visible to any agent, one scoped to "ops" to that agent alone.
  // "report" is a day newer and comes first; the inactive version is missing from both lists.
  EXPECT_EQ(ids(store->get_active_skills("ops")), (std::vector<std::string>{"report", "deploy-v2"}));
  EXPECT_EQ(ids(store->get_active_skills("sales")), (std::vector<std::string>{"report"}));
  const auto fix = store->get_skills_needing_fix();
  ASSERT_EQ(ids(fix), (std::vector<std::string>{"deploy-v2"}));
  EXPECT_EQ(fix[0].metrics.user_correction_count, 2);
  // Without a version the lookup gives version 2; asking for 1 reaches the inactive record. The
  // lineage then runs from the root to the skill asked for.
  EXPECT_EQ(store->get_skill_by_name_version("deploy")->skill_id, "deploy-v2");
  EXPECT_EQ(store->get_skill_by_name_version("deploy", 1)->skill_id, "deploy-v1");
  EXPECT_EQ(ids(store->get_skill_lineage("deploy-v2")), (std::vector<std::string>{"deploy-v1", "deploy-v2"}));
  const auto groups = store->get_recent_analyses_grouped();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].first, "deploy-v2");
  // Two of the three analyses: the one 40 days old is outside the default window. "report" has a
  // group although its run succeeded, since groups are not limited to failures.
  EXPECT_EQ(groups[0].second.size(), 2u);
  EXPECT_EQ(groups[1].first, "report");
  EXPECT_EQ(groups[1].second[0]["success"], 1);
  // Counts failures alone, so "report" is absent. The longer window brings in the third failure.
  EXPECT_EQ(store->get_trend_failure_counts(),
            (std::vector<std::pair<std::string, std::int64_t>>{{"deploy-v2", 2}}));
  EXPECT_EQ(store->get_trend_failure_counts(60),
            (std::vector<std::pair<std::string, std::int64_t>>{{"deploy-v2", 3}}));
  ASSERT_EQ(store->load_rejections("deploy-v2", 1).size(), 1u);
  EXPECT_EQ(store->load_rejections("deploy-v2", 1)[0]["reason"], "external API outage");
}

// ---- The vector mirror follows the table ----------------------------------------

class MirroredStoreTest : public SkillStoreTest {
 protected:
  // Opens a further store on the same file as store_, which has no mirror. Writes through store_
  // are therefore unknown to the vector store, and the catch-up test uses that.
  std::shared_ptr<SkillStore> mirrored() {
    return SkillStore::create(path_, SkillStoreOptions{.vector_store = vectors_, .embedding = embedding_});
  }
  // Turns each recorded call into one line, the method followed by its ids, so that order and
  // grouping can be compared at once.
  std::vector<std::string> call_list() const {
    std::vector<std::string> out;
    for (const auto& c : vectors_->calls) {
      std::string line = c.method;
      for (const auto& id : c.ids) line += " " + id;
      out.push_back(line);
    }
    return out;
  }
  std::shared_ptr<velk::testing::RecordingSkillVectorStore> vectors_ =
      std::make_shared<velk::testing::RecordingSkillVectorStore>();
  std::shared_ptr<velk::testing::ScriptedEmbedding> embedding_ = std::make_shared<velk::testing::ScriptedEmbedding>(4);
};

TEST_F(MirroredStoreTest, WritesKeepTheCollectionInStepWithTheTable) {
  auto store = mirrored();
  SkillRecord inactive = skill("s2");
  // Saved as inactive from the start. The mirror still gets a delete, since the store does not
  // know whether an earlier active version is in the collection.
  inactive.is_active = false;
  velk::run(store->save_skill(skill("s1")));
  velk::run(store->save_skill(inactive));
  velk::run(store->set_skill_active("s1", false));
  velk::run(store->set_skill_active("s1", true));
  velk::run(store->set_skill_active("unknown", false));
  // The collection holds active skills: active means upsert, inactive means delete. Four calls for
  // five writes, because the unknown id changed no row and so reaches the mirror with nothing.
  EXPECT_EQ(call_list(), (std::vector<std::string>{"upsert s1", "delete s2", "delete s1", "upsert s1"}));
  EXPECT_TRUE(vectors_->document("skills_semantic", "s1"));

  // A failing mirror is logged; the table write stands.
  vectors_->fail("upsert", std::make_exception_ptr(velk::OSError("vector store down")));
  velk::testing::LogCapture logs;
  // Does not throw: the mirror is updated after the table, and its failure must not make a stored
  // skill look unsaved.
  velk::run(store->save_skill(skill("s3")));
  EXPECT_TRUE(store->get_skill("s3"));
  EXPECT_EQ(logs.texts(velk::LogLevel::warning),
            (std::vector<std::string>{"Failed to sync skill s3 to vector store: vector store down"}));
}

TEST_F(MirroredStoreTest, OpeningCatchesTheCollectionUp) {
  // Saved through the store without a mirror, so the collection lacks both skills.
  save(skill("s1"));
  save(skill("s2"));
  mirrored();
  // create() alone leaves the vector store untouched; catching up belongs to open(), which is
  // awaited.
  EXPECT_TRUE(vectors_->calls.empty());
  velk::run(SkillStore::open(path_, SkillStoreOptions{.vector_store = vectors_, .embedding = embedding_}));
  // The collection is asked about its state first, then both missing skills go in as one batch and
  // not one call each.
  EXPECT_EQ(call_list(), (std::vector<std::string>{"get_collection_info", "upsert s1 s2"}));
}

}  // namespace
