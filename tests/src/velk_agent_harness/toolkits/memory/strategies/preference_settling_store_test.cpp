/*
 * Runs the SQLite store of preference facets against real database files in a temporary folder,
 * with a fake clock for the date-based cleanup. Most tests write through the store and read back
 * through it, and open a second plain connection when they need to see the stored text or plant
 * rows that the store would refuse to write. The store opens its file on the first operation, not
 * on construction. Several tests depend on that to prepare a table, a broken file or a missing
 * folder beforehand, and to check that a failed or closed store works again on the next call.
 */
#include "velk_agent_harness/toolkits/memory/strategies/preference_settling_store.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fakes/clock.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/subprocess.hpp"
#include "velk/async.hpp"
#include "velk/errors.hpp"
#include "velk/time.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velk_agent_harness::toolkits::memory::strategies;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using velk::time::DateTime;

// Must match the store's logger name exactly, because the test of unreadable rows only counts
// warnings recorded under it.
constexpr const char* kStoreLogger = "velk_agent_harness.toolkits.memory.strategies.preference_settling_store";

// 2026-03-14T10:00:00Z
const double kNow = DateTime::make(2026, 3, 14, 10, 0, 0, 0, 0).timestamp();

// Keeps the order of the input, so the ordering tests can compare ids instead of whole facets.
std::vector<std::string> ids_of(const std::vector<PreferenceFacet>& facets) {
  std::vector<std::string> ids;
  for (const auto& facet : facets) ids.push_back(facet.id);
  return ids;
}

// Each test gets its own folder, so no rows carry over from one test to another.
class PreferenceFacetStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = velk::testing::make_temp_dir("velk-prefstore"); }
  // The store is destroyed before the folder is removed, so that its database is not still in use
  // while the files are deleted.
  void TearDown() override {
    store_.reset();
    fs::remove_all(dir_);
  }

  std::string path(const std::string& name = "prefs.db") const { return (fs::path(dir_) / name).string(); }
  // Created on first use, so a test can put a table or a damaged file at the path before the store
  // touches it.
  SQLitePreferenceFacetStore& store() {
    if (!store_) store_ = std::make_unique<SQLitePreferenceFacetStore>(path());
    return *store_;
  }
  // A plain connection beside the store's, for looking at and planting rows.
  SQLite::Database raw() const { return SQLite::Database(path(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE); }
  // The last argument of make is the UTC offset in seconds. Passing 0 gives an aware time, while
  // leaving it out, as some tests do, gives a naive one.
  static PreferenceFacet facet(const std::string& id, const std::string& key, const std::string& value) {
    return PreferenceFacet{.id = id,
                           .key = key,
                           .value = value,
                           .first_seen = DateTime::make(2026, 3, 1, 8, 0, 0, 0, 0),
                           .last_seen = DateTime::make(2026, 3, 10, 8, 0, 0, 0, 0)};
  }
  // Runs the asynchronous upsert to its end, so the row is there when this returns; an error from
  // the store comes out here as an exception.
  void put(const PreferenceFacet& f) { velk::run(store().upsert(f)); }

  velk::testing::FakeClock clock_{kNow};
  std::string dir_;
  std::unique_ptr<SQLitePreferenceFacetStore> store_;
};

TEST_F(PreferenceFacetStoreTest, TheFirstOperationCreatesTheHardenedTableAndASecondStoreSharesIt) {
  // Reading an empty store is enough to create the schema; no write is needed first.
  EXPECT_EQ(velk::run(store().list_all()).size(), 0u);
  SQLite::Database db = raw();
  std::vector<std::string> objects;
  // Filtering on tbl_name returns the table together with its indexes. The excluded names are
  // those SQLite gives to indexes it makes by itself for key constraints.
  SQLite::Statement q(db, "SELECT name FROM sqlite_master WHERE tbl_name = 'preference_facets' "
                          "AND name NOT LIKE 'sqlite_autoindex%' ORDER BY name");
  while (q.executeStep()) objects.push_back(q.getColumn(0).getString());
  EXPECT_THAT(objects, ElementsAre("idx_pf_category", "idx_pf_key_value", "idx_pf_lifecycle", "preference_facets"));
  // WAL mode is recorded in the database file, so this separate connection can see what the store
  // set up.
  EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");

  put(facet("f1", "tone", "concise"));
  // Opens the same file while the first store still holds it, so the setup must also succeed on a
  // table that already exists.
  SQLitePreferenceFacetStore second(path());
  const auto found = velk::run(second.find_by_key_value("tone", "concise"));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, "f1");
}

// The facet mixes values that are easily lost on the way: text beyond ASCII, a double with many
// digits, microseconds, an offset of 19800 seconds (+05:30) and a time without any zone.
TEST_F(PreferenceFacetStoreTest, AFacetComesBackAsItWasStored) {
  PreferenceFacet f{.id = "f1",
                    .key = "language",
                    .value = "français",
                    .category = PreferenceCategory::IDENTITY,
                    .cue = CueFamily::EXPLICIT,
                    .lifecycle = PreferenceLifecycle::PROVISIONAL,
                    .stability = 1.3862943611198906,
                    .evidence_count = 4,
                    .memory_ids = {"m1", "mé", "m😀"},
                    .first_seen = DateTime::make(2026, 1, 2, 3, 4, 5, 123456, 19800),
                    .last_seen = DateTime::make(2026, 3, 1, 12, 0, 0),  // naive stays naive
                    .user_pinned = true,
                    .user_forgotten = false};
  put(f);
  const auto back = velk::run(store().find_by_id("f1"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, f);
  // The offset and the missing zone are checked on their own, so that a time converted to UTC on
  // storage would be noticed even if it named the same instant.
  EXPECT_EQ(back->first_seen.utc_offset_seconds(), 19800);
  EXPECT_FALSE(back->last_seen.is_aware());

  SQLite::Database db = raw();
  SQLite::Statement q(db, "SELECT memory_ids, first_seen, last_seen, user_pinned, category, lifecycle "
                          "FROM preference_facets");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getString(), R"(["m1","mé","m😀"])");
  EXPECT_EQ(q.getColumn(1).getString(), "2026-01-02T03:04:05.123456+05:30");
  EXPECT_EQ(q.getColumn(2).getString(), "2026-03-01T12:00:00");
  EXPECT_EQ(q.getColumn(3).getInt(), 1);
  EXPECT_EQ(q.getColumn(4).getString(), "identity");
  EXPECT_EQ(q.getColumn(5).getString(), "provisional");
}

TEST_F(PreferenceFacetStoreTest, AnUpsertKeepsKeyValueAndFirstSeenAndUpdatesTheRest) {
  put(facet("f1", "tone", "concise"));
  // Every field except the id differs from the first write, so a column that is wrongly kept or
  // wrongly overwritten shows up in the comparison.
  PreferenceFacet changed{.id = "f1",
                          .key = "other-key",
                          .value = "other-value",
                          .category = PreferenceCategory::GOAL,
                          .cue = CueFamily::INFERRED,
                          .lifecycle = PreferenceLifecycle::DROPPED,
                          .stability = 0.25,
                          .evidence_count = 9,
                          .memory_ids = {},
                          .first_seen = DateTime::make(2020, 1, 1, 0, 0, 0, 0, 0),
                          .last_seen = DateTime::make(2026, 3, 13, 0, 0, 0, 0, 0),
                          .user_pinned = true,
                          .user_forgotten = true};
  put(changed);
  const auto all = velk::run(store().list_all());
  ASSERT_EQ(all.size(), 1u);
  // Starts from the second write and puts back the three columns that an update on an existing id
  // leaves alone.
  PreferenceFacet expected = changed;
  expected.key = "tone";
  expected.value = "concise";
  expected.first_seen = DateTime::make(2026, 3, 1, 8, 0, 0, 0, 0);
  EXPECT_EQ(all[0], expected);
  // An empty list is written as a JSON array and not as NULL or empty text.
  EXPECT_EQ(raw().execAndGet("SELECT memory_ids FROM preference_facets").getString(), "[]");
}

// The memory ids go through the JSON column codec: an id that is not UTF-8
// is refused rather than stored as something else, and rows written in the
// earlier escaped form read back as they were.
TEST_F(PreferenceFacetStoreTest, MemoryIdsThatAreNotUtf8AreRefusedAndEarlierRowsStillRead) {
  PreferenceFacet kept = facet("f1", "tone", "concise");
  kept.memory_ids = {"m1"};
  put(kept);
  for (const char* id : {"f1", "f2"}) {  // an update and a new facet
    PreferenceFacet bad = facet(id, "tone", "terse");
    // The byte 0xFF never occurs in UTF-8. The changed stability would reveal a write that went
    // through in part before the refusal.
    bad.memory_ids = {"m1", "m\xff"};
    bad.stability = 0.5;
    EXPECT_THAT([&] { put(bad); },
                ::testing::ThrowsMessage<velk::ValueError>(HasSubstr(
                    "memory_ids of preference facet '" + std::string(id) + "' holds text that is not UTF-8")));
  }
  auto all = velk::run(store().list_all());
  // One row, equal to the first write, means that neither the refused update nor the refused
  // insert left anything behind.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], kept);

  {
    SQLite::Database db = raw();
    db.exec("INSERT INTO preference_facets (id, key, value, first_seen, last_seen, memory_ids) VALUES "
            "('escaped', 'k', 'e', '2026-03-01T00:00:00', '2026-03-01T00:00:00', "
            "'[\"m1\", \"m\\u00e9\", \"m\\ud83d\\ude00\"]')");
  }
  const auto escaped = velk::run(store().find_by_id("escaped"));
  ASSERT_TRUE(escaped.has_value());
  EXPECT_THAT(escaped->memory_ids, ElementsAre("m1", "mé", "m😀"));
}

TEST_F(PreferenceFacetStoreTest, ListsAreOrderedByStabilityWithInfinityFirst) {
  const double inf = std::numeric_limits<double>::infinity();
  // Using the id as the value gives each facet its own key and value pair under the common key
  // "k".
  auto f = [](const char* id, PreferenceLifecycle stage, double stability) {
    PreferenceFacet x = facet(id, "k", id);
    x.lifecycle = stage;
    x.stability = stability;
    return x;
  };
  put(f("low", PreferenceLifecycle::ACTIVE, 1.6));
  put(f("pinned", PreferenceLifecycle::ACTIVE, inf));
  // With 5.0 this has the highest finite stability, so it must come second in the full lists and
  // be missing from the ACTIVE one. The facets are written out of order, so insertion order cannot
  // pass for sorting.
  put(f("cand", PreferenceLifecycle::CANDIDATE, 5.0));
  put(f("high", PreferenceLifecycle::ACTIVE, 2.5));

  EXPECT_THAT(ids_of(velk::run(store().list_all())), ElementsAre("pinned", "cand", "high", "low"));
  EXPECT_THAT(ids_of(velk::run(store().find_by_key("k"))), ElementsAre("pinned", "cand", "high", "low"));
  const auto active = velk::run(store().list_by_lifecycle(PreferenceLifecycle::ACTIVE));
  EXPECT_THAT(ids_of(active), ElementsAre("pinned", "high", "low"));
  // Infinity must survive the trip through the REAL column, not merely sort first.
  EXPECT_TRUE(std::isinf(active[0].stability));

  EXPECT_FALSE(velk::run(store().find_by_id("nope")).has_value());
  EXPECT_FALSE(velk::run(store().find_by_key_value("k", "nope")).has_value());
  EXPECT_TRUE(velk::run(store().find_by_key("nope")).empty());
  EXPECT_TRUE(velk::run(store().list_by_lifecycle(PreferenceLifecycle::DROPPED)).empty());
}

TEST_F(PreferenceFacetStoreTest, DeleteRemovesOneFacetAndIgnoresUnknownIds) {
  put(facet("f1", "a", "1"));
  put(facet("f2", "a", "2"));
  velk::run(store().delete_("f1"));
  // Deleting an id that was never stored is not an error and must not touch other rows.
  velk::run(store().delete_("never-stored"));
  EXPECT_THAT(ids_of(velk::run(store().list_all())), ElementsAre("f2"));
}

// Three conditions have to hold together before a facet is removed: it is dropped, it is not
// pinned, and it was last seen on a date before the cutoff. The rows each miss a different one or
// meet them all.
TEST_F(PreferenceFacetStoreTest, CleanupRemovesUnpinnedDroppedFacetsBeforeTheCutoffDate) {
  // Now is 2026-03-14T10:00:00Z; 30 days back is 2026-02-12 10:00:00.
  struct Row {
    const char* id;
    PreferenceLifecycle stage;
    DateTime last_seen;
    bool pinned;
  };
  const std::vector<Row> rows = {
      {"cutoff-date-early", PreferenceLifecycle::DROPPED, DateTime::make(2026, 2, 12, 1, 0, 0, 0, 0), false},
      {"day-before", PreferenceLifecycle::DROPPED, DateTime::make(2026, 2, 11, 23, 59, 59, 999999, 0), false},
      {"long-ago", PreferenceLifecycle::DROPPED, DateTime::make(2025, 1, 1, 0, 0, 0, 0, 0), false},
      {"active-a-year-ago", PreferenceLifecycle::ACTIVE, DateTime::make(2025, 3, 1, 0, 0, 0, 0, 0), false},
      {"pinned-dropped", PreferenceLifecycle::DROPPED, DateTime::make(2025, 1, 1, 0, 0, 0, 0, 0), true},
      {"recent", PreferenceLifecycle::DROPPED, DateTime::make(2026, 3, 14, 1, 0, 0, 0, 0), false},
  };
  for (const Row& row : rows) {
    PreferenceFacet f = facet(row.id, "k", row.id);
    f.lifecycle = row.stage;
    f.last_seen = row.last_seen;
    f.user_pinned = row.pinned;
    put(f);
  }
  EXPECT_EQ(velk::run(store().cleanup_dropped(-5)), 0);  // no cutoff: nothing removed
  // Without an argument the limit is 30 days. "day-before" and "long-ago" go, while
  // "cutoff-date-early" stays although 01:00 is nine hours before the exact cutoff, because only
  // the date is compared.
  EXPECT_EQ(velk::run(store().cleanup_dropped()), 2);
  EXPECT_THAT(ids_of(velk::run(store().find_by_key("k"))),
              ::testing::UnorderedElementsAre("cutoff-date-early", "active-a-year-ago", "pinned-dropped", "recent"));
  // Zero days: everything dropped and unpinned from before today's date.
  EXPECT_EQ(velk::run(store().cleanup_dropped(0)), 1);
  EXPECT_THAT(ids_of(velk::run(store().find_by_key("k"))),
              ::testing::UnorderedElementsAre("active-a-year-ago", "pinned-dropped", "recent"));
  // "recent" was last seen at 01:00 today, so it is not before today's date and a repeated run
  // finds nothing to remove.
  EXPECT_EQ(velk::run(store().cleanup_dropped(0)), 0);
}

// A damaged row must not make the whole list fail. It is left out with a warning that names it and
// says what is wrong, and it stays in the table.
TEST_F(PreferenceFacetStoreTest, RowsThatCannotBeReadAreSkippedWithAWarningAndKept) {
  put(facet("good", "k", "good"));
  {
    SQLite::Database db = raw();
    // The last field is the part of the warning that should explain why the row could not be read.
    struct Bad {
      const char* id;
      const char* memory_ids;
      const char* lifecycle;
      const char* last_seen;
      const char* problem;
    };
    const std::vector<Bad> bad = {
        {"ids-object", R"({"a": 1})", "active", "2026-03-10T08:00:00+00:00", "memory_ids: expected a list, got map"},
        {"ids-not-json", "m1, m2", "active", "2026-03-10T08:00:00+00:00", "Expecting value"},
        {"ids-number-item", R"(["m1", 3])", "active", "2026-03-10T08:00:00+00:00", "memory_ids[1]: expected a text, got integer"},
        {"ids-not-utf8", "[\"m\xff\"]", "active", "2026-03-10T08:00:00+00:00", "memory_ids is not JSON"},
        {"stage-unknown", "[]", "Active", "2026-03-10T08:00:00+00:00", "is not a valid PreferenceLifecycle"},
        {"time-unparsable", "[]", "active", "last tuesday", "isoformat"},
    };
    for (const Bad& row : bad) {
      // Plain SQL is needed because the typed facet cannot express an unknown lifecycle or an
      // unparsable time. The id is bound a second time as the value, so each row can also be
      // looked up by its key and value.
      SQLite::Statement insert(db,
                               "INSERT INTO preference_facets (id, key, value, lifecycle, stability, memory_ids, "
                               "first_seen, last_seen) VALUES (?, 'k', ?, ?, 9.0, ?, '2026-03-01T00:00:00', ?)");
      insert.bind(1, row.id);
      insert.bind(2, row.id);
      insert.bind(3, row.lifecycle);
      insert.bind(4, row.memory_ids);
      insert.bind(5, row.last_seen);
      insert.exec();
    }
    db.exec("INSERT INTO preference_facets (id, key, value, first_seen, last_seen, memory_ids) "
            "VALUES ('ids-empty-text', 'k', 'e', '2026-03-01T00:00:00', '2026-03-01T00:00:00', '')");

    // Starts capturing after the rows are planted, so the warnings checked below come from the
    // read that follows.
    velk::testing::LogCapture logs;
    const auto all = velk::run(store().list_all());
    EXPECT_THAT(ids_of(all), ::testing::UnorderedElementsAre("good", "ids-empty-text"));
    for (const Bad& row : bad) {
      // The warning is searched for by row id, so the test does not depend on the order in which
      // the rows are read.
      bool named = false;
      for (const auto& record : logs.records()) {
        if (record.logger == kStoreLogger && record.level == velk::LogLevel::warning &&
            record.text.find(row.id) != std::string::npos) {
          named = true;
          EXPECT_THAT(record.text, HasSubstr(row.problem));
        }
      }
      EXPECT_TRUE(named) << row.id << "\n" << velk::testing::describe(logs);
    }
    // Five damaged rows carry the exact text "active" and match the query, yet none can be turned
    // into a facet. The spelling "Active" is rejected, since lifecycle names are case-sensitive.
    EXPECT_TRUE(velk::run(store().list_by_lifecycle(PreferenceLifecycle::ACTIVE)).empty());
    // A lookup of a single damaged row reports it as not found instead of throwing.
    EXPECT_FALSE(velk::run(store().find_by_id("stage-unknown")).has_value());
    EXPECT_FALSE(velk::run(store().find_by_key_value("k", "ids-object")).has_value());
    // One row written through the store, six damaged ones and the one added last by plain SQL make
    // eight, so reading deleted nothing.
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM preference_facets").getInt(), 8);
  }
}

// The table is created by hand before the store's first operation, with its columns in reverse
// order. Setup must accept the existing table, and reading by position would, for instance, take
// user_forgotten for the id.
TEST_F(PreferenceFacetStoreTest, ColumnsAreReadByNameInATableOfAnotherOrder) {
  {
    SQLite::Database db = raw();
    db.exec(
        "CREATE TABLE preference_facets (user_forgotten INTEGER NOT NULL DEFAULT 0, "
        "user_pinned INTEGER NOT NULL DEFAULT 0, last_seen TEXT NOT NULL, first_seen TEXT NOT NULL, "
        "memory_ids TEXT NOT NULL DEFAULT '[]', evidence_count INTEGER NOT NULL DEFAULT 1, "
        "stability REAL NOT NULL DEFAULT 0.0, lifecycle TEXT NOT NULL DEFAULT 'candidate', "
        "cue TEXT NOT NULL DEFAULT 'implicit', category TEXT NOT NULL DEFAULT 'style', "
        "value TEXT NOT NULL, key TEXT NOT NULL, id TEXT PRIMARY KEY)");
  }
  // The changed fields are spread across the table, so a mix-up between columns would break the
  // comparison at the end.
  PreferenceFacet f = facet("f1", "tone", "concise");
  f.category = PreferenceCategory::CHANNEL;
  f.evidence_count = 3;
  f.stability = 0.75;
  f.memory_ids = {"m1"};
  f.user_forgotten = true;
  put(f);
  const auto back = velk::run(store().find_by_id("f1"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, f);
}

TEST_F(PreferenceFacetStoreTest, APathInAMissingFolderFailsUntilTheFolderExists) {
  const std::string file = (fs::path(dir_) / "later" / "prefs.db").string();
  // Construction succeeds although the folder is missing; the error appears only when an operation
  // tries to open the file.
  SQLitePreferenceFacetStore missing(file);
  EXPECT_THROW(velk::run(missing.list_all()), SQLite::Exception);
  EXPECT_THROW(velk::run(missing.upsert(facet("f1", "k", "v"))), SQLite::Exception);
  // SQLite creates a missing file but not a missing folder, and the store does not make one
  // either.
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "later"));
  fs::create_directory(fs::path(dir_) / "later");
  // The same store object is used again, so an earlier failure to open must not be remembered.
  velk::run(missing.upsert(facet("f1", "k", "v")));
  EXPECT_EQ(velk::run(missing.list_all()).size(), 1u);
}

TEST_F(PreferenceFacetStoreTest, APathIsExpandedMadeAbsoluteAndResolved) {
  const char* saved = std::getenv("HOME");
  // Copied into a string because the pointer from getenv may no longer be valid after setenv
  // changes the variable.
  const std::string saved_home = saved ? saved : "";
  const fs::path home = fs::path(dir_) / "home";
  fs::create_directories(home);
  fs::create_directory_symlink(home, fs::path(dir_) / "link");
  ::setenv("HOME", home.c_str(), 1);
  // Both stores are built while HOME points into the test folder, and the variable is put back
  // before anything is checked or opened. The later write therefore shows that the path was fixed
  // at construction.
  SQLitePreferenceFacetStore tilde("~/prefs.db");
  // "sub" does not exist, so the path has to be resolved without it: "link" leads to "home", and
  // "sub/.." cancels out.
  SQLitePreferenceFacetStore linked((fs::path(dir_) / "link" / "sub" / ".." / "prefs.db").string());
  if (saved) {
    ::setenv("HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  // Made canonical because the temporary folder may itself lie behind a symbolic link.
  const std::string expected = (fs::canonical(home) / "prefs.db").string();
  EXPECT_EQ(tilde.db_path(), expected);
  EXPECT_EQ(linked.db_path(), expected);
  velk::run(tilde.upsert(facet("f1", "k", "v")));
  EXPECT_TRUE(fs::exists(expected));
  // Finding the row written through the other store proves that both opened the same file.
  EXPECT_EQ(velk::run(linked.list_all()).size(), 1u);
}

TEST_F(PreferenceFacetStoreTest, AClosedStoreReopensOnItsNextOperation) {
  SQLitePreferenceFacetStore never_opened(path("other.db"));
  // Closing a store that was never used must not open it, as that would create the file.
  velk::run(never_opened.close());
  EXPECT_FALSE(fs::exists(path("other.db")));

  put(facet("f1", "k", "v"));
  velk::run(store().close());
  // A second close in a row has to be harmless.
  velk::run(store().close());
  put(facet("f2", "k", "w"));
  EXPECT_THAT(ids_of(velk::run(store().list_all())), ::testing::UnorderedElementsAre("f1", "f2"));
}

// The file at the path is not a database, so preparing it fails. The error is a velk::OSError that
// names the path, unlike the SQLite::Exception raised when the folder is missing.
TEST_F(PreferenceFacetStoreTest, AFailedHardeningLeavesTheStoreUnopenedAndTheNextOperationRetries) {
  const std::string garbage = "not a database, somebody's notes\n" + std::string(600, '#');
  velk::testing::write_file(path(), garbage);
  try {
    velk::run(store().list_all());
    // Reached only if no exception was thrown, which would mean that the store accepted the file.
    FAIL() << "worked on a file that is not a database";
  } catch (const velk::OSError& e) {
    EXPECT_THAT(e.what(), HasSubstr(store().db_path()));
  }
  // The foreign content must be left byte for byte as it was, not replaced by a new database.
  EXPECT_EQ(velk::testing::read_file(path()), garbage);

  // With the file gone, the same store object must start afresh: create the database, switch it to
  // WAL and accept the write.
  fs::remove(path());
  put(facet("f1", "k", "v"));
  EXPECT_EQ(raw().execAndGet("PRAGMA journal_mode").getString(), "wal");
  EXPECT_EQ(velk::run(store().list_all()).size(), 1u);
}

}  // namespace
