/*
 * Checks SQLiteVectorStore, which keeps documents with vectors and JSON metadata in named
 * collections inside one SQLite file, together with the SQLiteSkillVectorStore built on top of it.
 * The fixture's tests start with an empty three-dimensional collection "c" and often reopen the
 * store, so that results held in memory are compared with what the file gives back. Later tests
 * put several stores on one file to see that simultaneous opening, waiting for a lock and changes
 * made through another connection work. A collection has to exist before the vector store will
 * read or write it, whereas the skill store creates one on its first upsert.
 */
#include "velk_agent_harness/toolkits/memory/stores/sqlite_vector_store.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/subprocess.hpp"
#include "velk/async.hpp"
#include "velk/errors.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using velk::Json;
using velk_agent_harness::toolkits::memory::protocols::ScrollOptions;
using velk_agent_harness::toolkits::memory::protocols::SearchOptions;
using velk_agent_harness::toolkits::memory::protocols::VectorDocument;
using velk_agent_harness::toolkits::memory::protocols::VectorSearchResult;
using velk_agent_harness::toolkits::memory::stores::SQLiteVectorStore;

// The content is derived from the id, so comparing a returned document with a fresh doc() of the
// same arguments checks id, content, vector and metadata in one step.
VectorDocument doc(const std::string& id, std::vector<float> vector, Json metadata = Json::object()) {
  return VectorDocument{.id = id, .content = "content of " + id, .vector = std::move(vector), .metadata = std::move(metadata)};
}

std::vector<std::string> ids_of(const std::vector<VectorDocument>& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) out.push_back(d.id);
  return out;
}

std::vector<std::string> ids_of(const std::vector<VectorSearchResult>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.document.id);
  return out;
}

class VectorStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = velk::testing::make_temp_dir("velk-vectors");
    path_ = fs::path(dir_) / "vectors.db";
    open();
    velk::run(store_->ensure_collection("c", 3));
  }
  // The store goes first, so that its database is no longer open when the directory is deleted.
  void TearDown() override {
    store_.reset();
    fs::remove_all(dir_);
  }
  // The old store is dropped before the new one is built, so the new one has to load its state
  // from the file and the two do not overlap.
  void open() {
    store_.reset();
    store_ = std::make_unique<SQLiteVectorStore>(path_);
  }
  void upsert(std::vector<VectorDocument> docs, const std::string& collection = "c") {
    velk::run(store_->upsert(collection, std::move(docs)));
  }
  std::vector<VectorSearchResult> search(std::vector<float> query, SearchOptions options = {}) {
    return velk::run(store_->search("c", std::move(query), std::move(options)));
  }
  // Every document of "c", oldest first, read page by page.
  std::vector<std::string> scroll_all(std::int64_t page_size, Json filters = Json::object()) {
    // The cursor starts unset, which asks for the first page, and each page's next_offset is
    // handed back unchanged as the next offset. The loop ends when a page carries no next_offset.
    // The filters are sent again with every page, because the cursor is the only thing carried
    // over from the page before.
    std::vector<std::string> ids;
    std::optional<std::string> cursor;
    do {
      ScrollOptions options{.limit = page_size, .filters = filters, .offset = cursor};
      auto page = velk::run(store_->scroll("c", options));
      EXPECT_LE(page.documents.size(), static_cast<std::size_t>(page_size));
      for (const auto& d : page.documents) ids.push_back(d.id);
      cursor = page.next_offset;
    } while (cursor);
    return ids;
  }

  std::string dir_;
  fs::path path_;
  std::unique_ptr<SQLiteVectorStore> store_;
};

TEST_F(VectorStoreTest, EverythingComesBackAfterReopening) {
  const Json meta = {{"user_id", "u1"}, {"n", 0}, {"x", 0.0}, {"ok", true}, {"none", nullptr}, {"tags", {"a", "b"}}};
  upsert({doc("a", {1, 0, 0}, meta), doc("b", {0, 2, 0}), doc("c", {0, 0, 3})});
  velk::run(store_->ensure_collection("other", 2));
  upsert({doc("z", {1, 1})}, "other");
  open();

  const auto got = velk::run(store_->get("c", {"a"}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], doc("a", {1, 0, 0}, meta));  // the vector as given, payload kinds kept
  // Json equality regards 0 and 0.0 as equal, so the document comparison above cannot tell whether
  // the number kinds survived. These two checks can.
  EXPECT_TRUE(got[0].metadata["n"].is_number_integer());
  EXPECT_TRUE(got[0].metadata["x"].is_number_float());
  EXPECT_EQ(scroll_all(2), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(velk::run(store_->count("other")), 1);
  // The stored "b" is {0, 2, 0}, twice as long as the query, and still wins after reopening
  // because only the direction counts.
  EXPECT_EQ(ids_of(search({0, 1, 0}, {.limit = 1})), (std::vector<std::string>{"b"}));
}

TEST_F(VectorStoreTest, SearchRanksByCosineWithLimitThresholdAndFilters) {
  upsert({doc("x", {1, 0, 0}, {{"user_id", "u1"}}),
          doc("near", {10, 1, 0}, {{"user_id", "u1"}}),  // length does not matter, direction does
          doc("mid", {1, 1, 0}, {{"user_id", "u2"}}),
          doc("far", {0, 0, 1}, {{"user_id", "u1"}}),
          doc("opposite", {-1, 0, 0}, {{"user_id", "u1"}})});

  // Against {2, 0, 0} the cosines are 1 for "x", 10/√101 ≈ 0.995 for "near", 1/√2 ≈ 0.707 for
  // "mid", 0 for "far" and -1 for "opposite". With no threshold set, even the negative score is
  // returned.
  const auto all = search({2, 0, 0}, {.limit = 10});
  EXPECT_EQ(ids_of(all), (std::vector<std::string>{"x", "near", "mid", "far", "opposite"}));
  EXPECT_NEAR(all[0].score, 1.0, 1e-6);
  EXPECT_NEAR(all[2].score, std::sqrt(0.5), 1e-6);
  EXPECT_NEAR(all[3].score, 0.0, 1e-6);
  EXPECT_NEAR(all[4].score, -1.0, 1e-6);
  // The hit carries the vector as it was stored, {10, 1, 0}, and not one scaled to unit length for
  // the ranking.
  EXPECT_EQ(all[1].document, doc("near", {10, 1, 0}, {{"user_id", "u1"}}));

  EXPECT_EQ(ids_of(search({1, 0, 0}, {.limit = 2})), (std::vector<std::string>{"x", "near"}));
  EXPECT_EQ(ids_of(search({1, 0, 0}, {.limit = 10, .score_threshold = 0.7})),
            (std::vector<std::string>{"x", "near", "mid"}));
  // Both conditions are needed here: "mid" scores 0.707 and passes the threshold but belongs to
  // u2, while "far" belongs to u1 but scores 0.
  EXPECT_EQ(ids_of(search({1, 0, 0}, {.limit = 10, .filters = {{"user_id", "u1"}}, .score_threshold = 0.5})),
            (std::vector<std::string>{"x", "near"}));
  EXPECT_TRUE(search({1, 0, 0}, {.limit = 10, .filters = {{"user_id", "nobody"}}}).empty());
  // A cosine cannot exceed 1, so a threshold of 1.5 gives an empty result and not an error, as
  // does the limit of 0 below.
  EXPECT_TRUE(search({1, 0, 0}, {.limit = 10, .score_threshold = 1.5}).empty());
  EXPECT_TRUE(search({1, 0, 0}, {.limit = 0}).empty());
}

TEST_F(VectorStoreTest, TheThresholdKeepsHitsJustAboveItAndDropsThoseJustBelow) {
  upsert({doc("cos-0.7071", {1, 1, 0}), doc("cos-0.4472", {1, 2, 0})});
  // The document ids name their cosines with {1, 0, 0}: 1/√2 ≈ 0.7071 and 1/√5 ≈ 0.4472. The
  // thresholds lie close on either side of each, so a slightly wrong score or a comparison the
  // wrong way round changes a row.
  const std::pair<double, std::vector<std::string>> cases[] = {
      {0.70, {"cos-0.7071"}},
      {0.72, {}},
      {0.44, {"cos-0.7071", "cos-0.4472"}},
      {0.46, {"cos-0.7071"}},
  };
  for (const auto& [threshold, want] : cases) {
    EXPECT_EQ(ids_of(search({1, 0, 0}, {.limit = 10, .score_threshold = threshold})), want) << threshold;
  }
}

TEST_F(VectorStoreTest, EqualScoresComeInInsertionOrder) {
  upsert({doc("first", {0, 1, 0}), doc("second", {0, 1, 0}), doc("third", {0, 1, 0}), doc("best", {1, 0, 0})});
  // The limit of 2 cuts through a tie of three, so insertion order must decide which hits are kept
  // and not just how the kept ones are arranged. "best" is at right angles to this query, scores 0
  // and comes last when all four are asked for.
  EXPECT_EQ(ids_of(search({0, 1, 0}, {.limit = 2})), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(ids_of(search({0, 1, 0}, {.limit = 4})), (std::vector<std::string>{"first", "second", "third", "best"}));
}

TEST_F(VectorStoreTest, FiltersCompareJsonValues) {
  upsert({doc("int", {1, 0, 0}, {{"v", 1}}), doc("float", {1, 0, 0}, {{"v", 1.0}}), doc("bool", {1, 0, 0}, {{"v", true}}),
          doc("text", {1, 0, 0}, {{"v", "1"}}), doc("null", {1, 0, 0}, {{"v", nullptr}}), doc("none", {1, 0, 0}),
          doc("list", {1, 0, 0}, {{"v", {1, 2}}})});
  struct Case {
    Json filters;
    std::vector<std::string> want;
  };
  // Numbers compare by value, so 1 and 1.0 find both "int" and "float", but true and "1" are
  // different from 1. A null filter finds a stored null and not the document "none", which lacks
  // the key. With two keys both must match, so the absent "w" empties the result. No filters at
  // all match everything.
  const std::vector<Case> cases = {
      {{{"v", 1}}, {"int", "float"}},
      {{{"v", 1.0}}, {"int", "float"}},
      {{{"v", true}}, {"bool"}},
      {{{"v", "1"}}, {"text"}},
      {{{"v", nullptr}}, {"null"}},
      {{{"v", {1, 2}}}, {"list"}},
      {{{"v", 1}, {"w", 1}}, {}},
      {Json::object(), {"int", "float", "bool", "text", "null", "none", "list"}},
  };
  for (const auto& c : cases) {
    // A page size of 3 makes the larger results span several pages, so filtering and paging are
    // tested together. The count below must agree with the number of ids scrolled.
    EXPECT_EQ(scroll_all(3, c.filters), c.want) << c.filters.dump();
    EXPECT_EQ(velk::run(store_->count("c", c.filters)), static_cast<std::int64_t>(c.want.size())) << c.filters.dump();
  }
}

TEST_F(VectorStoreTest, UpsertReplacesInPlaceAndKeepsFiltersCurrent) {
  upsert({doc("a", {1, 0, 0}, {{"user_id", "u1"}}), doc("b", {0, 1, 0}, {{"user_id", "u1"}})});
  EXPECT_EQ(velk::run(store_->count("c", {{"user_id", "u1"}})), 2);  // builds the user_id column
  // "a" moves from u1 to u2 after the count above has already filtered on user_id, so whatever the
  // store keeps for that key must change along with the document.
  upsert({doc("a", {0, 0, 1}, {{"user_id", "u2"}}), doc("c", {0, 0, 1}, {{"user_id", "u2"}})});

  EXPECT_EQ(velk::run(store_->count("c")), 3);
  EXPECT_EQ(scroll_all(10), (std::vector<std::string>{"a", "b", "c"}));  // "a" keeps its place
  EXPECT_EQ(scroll_all(10, {{"user_id", "u2"}}), (std::vector<std::string>{"a", "c"}));
  // "a" and "c" now share the vector {0, 0, 1} and tie at a score of 1. Whichever comes back, its
  // vector must be the new one.
  const auto hits = search({0, 0, 1}, {.limit = 1});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].document.vector, (std::vector<float>{0, 0, 1}));
  // The same filter is repeated on a fresh store, to show that the file holds the replaced
  // metadata too.
  open();
  EXPECT_EQ(scroll_all(10, {{"user_id", "u2"}}), (std::vector<std::string>{"a", "c"}));
}

TEST_F(VectorStoreTest, ScrollPagesThroughEveryDocumentOnce) {
  std::vector<VectorDocument> docs;
  // Ids appended, not `"d" + std::to_string(i)`: GCC 12 at -O3 reports a false overlap there (-Wrestrict).
  for (int i = 0; i < 23; ++i)
    docs.push_back(doc(std::string("d").append(std::to_string(i)), {1, float(i), 0}, {{"even", i % 2 == 0}}));
  upsert(docs);
  std::vector<std::string> want;
  for (int i = 0; i < 23; ++i) want.push_back(std::string("d").append(std::to_string(i)));
  // Pages of 5 over 23 documents end in a short page of 3, pages of 23 fit exactly and pages of
  // 100 are never filled. All three must give the same list.
  EXPECT_EQ(scroll_all(5), want);
  EXPECT_EQ(scroll_all(23), want);
  EXPECT_EQ(scroll_all(100), want);
  // The even numbers from 0 to 22 make 12 documents, exactly three pages of 4, and the odd ones
  // between them must not use up places on a page.
  std::vector<std::string> evens;
  for (int i = 0; i < 23; i += 2) evens.push_back(std::string("d").append(std::to_string(i)));
  EXPECT_EQ(scroll_all(4, {{"even", true}}), evens);

  // The page is full and the collection is exhausted at the same moment. A full page alone
  // therefore does not mean that more follows.
  const auto first = velk::run(store_->scroll("c", {.limit = 23}));
  EXPECT_FALSE(first.next_offset);  // the last page says so
  EXPECT_THROW(velk::run(store_->scroll("c", {.limit = 5, .offset = "not a cursor"})), velk::ValueError);
}

TEST_F(VectorStoreTest, BadVectorsAreRefusedAndNothingOfTheCallIsStored) {
  upsert({doc("kept", {1, 0, 0})});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // In order: too short, too long, not a number, infinite, all zeros and empty. The zero vector
  // has the right length but no direction, so its cosine with anything is undefined.
  const std::vector<std::vector<float>> bad = {{1, 0}, {1, 0, 0, 0}, {nan, 0, 0}, {inf, 0, 0}, {0, 0, 0}, {}};
  for (const auto& v : bad) {
    // A valid document stands before the bad one, so a store that wrote documents one by one would
    // leave "new" behind. The reopened store at the end must hold "kept" alone.
    EXPECT_THROW(upsert({doc("new", {0, 1, 0}), doc("bad", v)}), velk::ValueError);
    EXPECT_THROW(search(v), velk::ValueError);
  }
  EXPECT_THROW(upsert({doc("m", {1, 0, 0}, Json::array())}), velk::ValueError);  // payload must be a map
  open();
  EXPECT_EQ(scroll_all(10), (std::vector<std::string>{"kept"}));
}

TEST_F(VectorStoreTest, TextThatIsNotUtf8IsRefusedInPayloadsAndFilters) {
  upsert({doc("kept", {1, 0, 0}, {{"v", {"a\xEF\xBF\xBD"}}})});  // a valid U+FFFD
  const std::string bad = "a\xFF";
  EXPECT_THAT([&] { upsert({doc("new", {0, 1, 0}), doc("bad", {0, 1, 0}, {{"v", bad}})}); },
              ThrowsMessage<velk::ValueError>(StrEq("metadata of document 'bad' holds text that is not UTF-8")));
  // A list filter with the bad byte once matched the stored U+FFFD.
  for (const Json& filters : {Json{{"v", {bad}}}, Json{{"v", bad}}, Json{{bad, 1}}}) {
    // A plain dump() throws on text that is not UTF-8, so the trace message is built with the
    // handler that replaces bad bytes.
    SCOPED_TRACE(filters.dump(-1, ' ', false, Json::error_handler_t::replace));
    // Counting, searching and scrolling each take filters, so each is tried with the bad byte
    // inside a list, as a plain value and as a key.
    const std::vector<std::function<void()>> calls = {
        [&] { velk::run(store_->count("c", filters)); },
        [&] { search({1, 0, 0}, {.filters = filters}); },
        [&] { velk::run(store_->scroll("c", {.filters = filters})); },
    };
    for (const auto& call : calls) {
      EXPECT_THAT(call, ThrowsMessage<velk::ValueError>(StrEq("filters holds text that is not UTF-8")));
    }
  }
  open();
  EXPECT_EQ(scroll_all(10), (std::vector<std::string>{"kept"}));
  // The genuine U+FFFD is valid text and still matches, so the refusal concerns the invalid byte
  // and not the character it would be replaced with.
  EXPECT_EQ(velk::run(store_->count("c", {{"v", {"a\xEF\xBF\xBD"}}})), 1);
}

TEST_F(VectorStoreTest, CollectionsAreCheckedAndNamesAreOnlyValues) {
  EXPECT_THROW(velk::run(store_->get("missing", {"a"})), velk::ValueError);
  EXPECT_THROW(velk::run(store_->count("missing")), velk::ValueError);
  EXPECT_THROW(upsert({doc("a", {1, 0, 0})}, "missing"), velk::ValueError);
  // A dimension of zero and the metric "dot" are both refused, and the store reports them with the
  // same error type as a missing collection.
  EXPECT_THROW(velk::run(store_->ensure_collection("d", 0)), velk::ValueError);
  EXPECT_THROW(velk::run(store_->ensure_collection("d", 3, "dot")), velk::ValueError);

  upsert({doc("a", {1, 0, 0})});
  velk::run(store_->ensure_collection("c", 7));  // an existing collection stays as it is
  EXPECT_EQ(velk::run(store_->count("c")), 1);
  // Seven components would fit the dimension asked for just above, so the refusal shows that "c"
  // still has dimension 3.
  EXPECT_THROW(upsert({doc("b", {1, 0, 0, 0, 0, 0, 0})}), velk::ValueError);

  // The quote, semicolon and comment marks would end a statement if the name were pasted into SQL.
  // The metadata key below does the same for filters. After reopening, both collections must still
  // hold their document.
  const std::string hostile = "c'); DROP TABLE vector_documents; --";
  velk::run(store_->ensure_collection(hostile, 3));
  upsert({doc("h", {1, 0, 0}, {{"k'); DELETE FROM vector_documents; --", "v"}})}, hostile);
  EXPECT_EQ(velk::run(store_->count(hostile, {{"k'); DELETE FROM vector_documents; --", "v"}})), 1);
  open();
  EXPECT_EQ(velk::run(store_->count("c")), 1);
  EXPECT_EQ(velk::run(store_->count(hostile)), 1);
}

TEST_F(VectorStoreTest, DeleteToleratesUnknownIdsAndCompactionKeepsEverythingRight) {
  std::vector<VectorDocument> docs;
  // Not `"d" + std::to_string(i)`: GCC 12 at -O3 reports a false overlap there (-Wrestrict).
  for (int i = 0; i < 10; ++i)
    docs.push_back(doc(std::string("d").append(std::to_string(i)), {1, float(i), 1}, {{"i", i % 3}}));
  upsert(docs);
  // Of the numbers 0 to 9, the multiples of three are 0, 3, 6 and 9, hence 4.
  EXPECT_EQ(velk::run(store_->count("c", {{"i", 0}})), 4);  // a column to carry through compaction
  // An unknown id and a repeated one are passed over, so this call removes one document and leaves
  // nine. The next removes five more, six of the ten in all, and the empty list after it changes
  // nothing.
  velk::run(store_->delete_("c", {"d1", "nope", "d1"}));
  velk::run(store_->delete_("c", {"d0", "d2", "d3", "d4", "d5"}));  // more than half: compacts
  velk::run(store_->delete_("c", {}));

  const std::vector<std::string> left = {"d6", "d7", "d8", "d9"};
  EXPECT_EQ(scroll_all(3), left);
  EXPECT_EQ(scroll_all(3, {{"i", 0}}), (std::vector<std::string>{"d6", "d9"}));
  // The query equals the vector of "d9", so it scores 1. A vector paired with the wrong document
  // after the deletions would show up here.
  EXPECT_EQ(ids_of(search({1, 9, 1}, {.limit = 1})), (std::vector<std::string>{"d9"}));
  EXPECT_TRUE(velk::run(store_->get("c", {"d0", "d5"})).empty());
  // The result follows the order of the ids asked for, leaves out the unknown "x" and returns the
  // repeated "d9" once.
  EXPECT_EQ(ids_of(velk::run(store_->get("c", {"d9", "x", "d6", "d9"}))), (std::vector<std::string>{"d9", "d6"}));
  upsert({doc("d0", {1, 0, 0}, {{"i", 0}})});  // a deleted id comes back as the newest
  EXPECT_EQ(scroll_all(10, {{"i", 0}}), (std::vector<std::string>{"d6", "d9", "d0"}));
  open();
  EXPECT_EQ(scroll_all(2), (std::vector<std::string>{"d6", "d7", "d8", "d9", "d0"}));
}

TEST_F(VectorStoreTest, AFailedTransactionLeavesFileAndMemoryAsTheyWere) {
  upsert({doc("a", {1, 0, 0}, {{"user_id", "u1"}})});
  EXPECT_EQ(velk::run(store_->count("c", {{"user_id", "u1"}})), 1);
  {
    // Another program's trigger refuses one document in the middle of a batch.
    SQLite::Database other(path_.string(), SQLite::OPEN_READWRITE);
    other.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON vector_documents WHEN NEW.id = 'boom' "
        "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  }
  // When "boom" is refused, "b" has already been handed over as a new document and "a" as a
  // replacement. Both have to be undone, in the file as well as in whatever the store keeps in
  // memory, which the three checks below read before any reopening.
  EXPECT_THROW(upsert({doc("b", {0, 1, 0}, {{"user_id", "u1"}}), doc("a", {0, 0, 1}, {{"user_id", "u2"}}),
                       doc("boom", {0, 1, 1})}),
               velk::OSError);
  EXPECT_EQ(scroll_all(10), (std::vector<std::string>{"a"}));
  EXPECT_EQ(velk::run(store_->count("c", {{"user_id", "u1"}})), 1);
  EXPECT_EQ(velk::run(store_->get("c", {"a"}))[0].vector, (std::vector<float>{1, 0, 0}));
  upsert({doc("b", {0, 1, 0})});  // the store goes on working
  open();
  EXPECT_EQ(scroll_all(10), (std::vector<std::string>{"a", "b"}));
}

TEST_F(VectorStoreTest, AFileThatIsNotAStoreIsReportedAndLeftAlone) {
  // The fixture's own store must let go of the file before its contents are overwritten.
  store_.reset();
  const std::string garbage(4096, 'x');
  velk::testing::write_file(path_.string(), garbage);
  try {
    SQLiteVectorStore store(path_);
    FAIL() << "opened a file that is not a database";
  } catch (const velk::OSError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr(path_.string()));
  }
  EXPECT_EQ(velk::testing::read_file(path_.string()), garbage);
}

TEST_F(VectorStoreTest, ConcurrentUseKeepsTheStoreConsistent) {
  // Coroutines interleaved on one loop.
  velk::run([this]() -> velk::Awaitable<void> {
    std::vector<velk::Awaitable<void>> ops;
    for (int i = 0; i < 20; ++i) {
      std::vector<VectorDocument> docs;
      docs.push_back(doc("co" + std::to_string(i), {1, float(i), 0}, {{"who", "co"}}));
      ops.push_back(store_->upsert("c", std::move(docs)));
    }
    co_await velk::gather(std::move(ops));
  }());
  // Threads, each on a loop of its own.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 25; ++i) {
        // Appended piece by piece: a `"t" + ...` chain trips a false -Wrestrict in GCC 12 at -O3.
        std::string id = "t";
        id += std::to_string(t);
        id += '-';
        id += std::to_string(i);
        // The middle component is 1 because the first thread's first vector would otherwise be all
        // zeros and be refused.
        velk::run(store_->upsert("c", {doc(id, {float(t), 1, float(i)}, {{"who", "thread"}})}));
        // The hits are not examined. The search is there to overlap with the other threads'
        // writes, and an exception escaping a thread would end the whole test program.
        velk::run(store_->search("c", {1, 1, 1}, {.limit = 3, .filters = {{"who", "thread"}}}));
      }
    });
  }
  for (auto& t : threads) t.join();
  // 20 documents from the coroutines and 4 × 25 from the threads make 120, of which 100 carry
  // "thread".
  EXPECT_EQ(velk::run(store_->count("c")), 120);
  EXPECT_EQ(velk::run(store_->count("c", {{"who", "thread"}})), 100);
  open();
  EXPECT_EQ(scroll_all(50).size(), 120u);
}

// ---- The skill side's view ------------------------------------------------------

TEST(SQLiteSkillVectorStoreTest, ServesTheSkillSideContract) {
  using velk_agent_harness::toolkits::memory::stores::SQLiteSkillVectorStore;
  using velk_agent_harness::toolkits::retriever::vector::CollectionInfo;
  const std::string dir = velk::testing::make_temp_dir("velk-skill-vectors");
  const fs::path path = fs::path(dir) / "vectors.db";
  {
    SQLiteSkillVectorStore skills(std::make_shared<SQLiteVectorStore>(path));
    // Nothing exists yet: searching, deleting and an empty upsert find nothing.
    EXPECT_TRUE(velk::run(skills.search("skills", {1, 0, 0})).empty());
    velk::run(skills.delete_("skills", {"s1"}));
    velk::run(skills.upsert("skills", {}));
    // Asking about a collection that does not exist is an error, unlike the search, delete and
    // empty upsert above. It also shows that the empty upsert did not create one.
    EXPECT_THROW(velk::run(skills.get_collection_info("skills")), velk::ValueError);

    // The first upsert creates the collection with its vectors' dimension.
    velk::run(skills.upsert("skills", {doc("int", {1, 0, 0}, {{"is_active", 1}}),
                                       doc("bool", {1, 0.1f, 0}, {{"is_active", true}}),
                                       doc("text", {1, 0.2f, 0}, {{"is_active", "1"}}),
                                       doc("far", {0, 0, 1}, {{"is_active", 1}})}));
    EXPECT_EQ(velk::run(skills.get_collection_info("skills")),
              (CollectionInfo{.name = "skills", .document_count = 4, .dimension = 3}));
    // Equality keeps kinds apart; without a threshold the best `limit` come.
    EXPECT_EQ(ids_of(velk::run(skills.search("skills", {1, 0, 0}, {.limit = 10, .filters = {{"is_active", 1}}}))),
              (std::vector<std::string>{"int", "far"}));
    // The cosines are 1 for "int", 1/√1.01 ≈ 0.995 for "bool" and 1/√1.04 ≈ 0.981 for "text", so a
    // limit of 2 stops before "text".
    EXPECT_EQ(ids_of(velk::run(skills.search("skills", {1, 0, 0}, {.limit = 2}))),
              (std::vector<std::string>{"int", "bool"}));
    velk::run(skills.delete_("skills", {"bool", "never-stored"}));
  }
  // The first skill store and its shared vector store are gone by now, so the count of 3 and the
  // dimension that rejects a two-component vector both come from the file.
  SQLiteSkillVectorStore reopened(std::make_shared<SQLiteVectorStore>(path));
  EXPECT_EQ(velk::run(reopened.get_collection_info("skills")).document_count, 3);
  EXPECT_THROW(velk::run(reopened.upsert("skills", {doc("bad", {1, 0})})), velk::ValueError);
  fs::remove_all(dir);
}

// Stores on separate connections stand for processes sharing one file.
TEST(VectorStoreSharing, StoresOpeningOneNewFileAtOnceAllCreateTheCollectionAndWrite) {
  velk::testing::ScopedTempDir dir("velk-vectors-shared");
  const fs::path path = dir.path() / "vectors.db";
  constexpr int kStores = 8;
  // Each thread counts itself in and then yields until all have done so, which makes the stores
  // open the new file as nearly at once as possible.
  std::atomic<int> ready{0};
  // One slot per thread, sized before any thread starts, so the threads write without a lock. The
  // slots are read only after the joins.
  std::vector<std::string> errors(kStores);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStores; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kStores) std::this_thread::yield();
      try {
        SQLiteVectorStore store(path);
        velk::run(store.ensure_collection("c", 3));
        velk::run(store.upsert("c", {doc("d" + std::to_string(i), {1, static_cast<float>(i), 0})}));
      } catch (const std::exception& e) {
        errors[static_cast<std::size_t>(i)] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kStores; ++i) EXPECT_EQ(errors[static_cast<std::size_t>(i)], "") << "store " << i;
  SQLiteVectorStore after(path);
  EXPECT_EQ(velk::run(after.count("c")), kStores);
}

// The race above made certain: each write, and the opening of a new file,
// comes while another connection holds the file's write lock for 150 ms. A
// write that began as a read would be refused at once; it waits its turn.
TEST(VectorStoreSharing, AWriteWaitsWhileAnotherConnectionWrites) {
  velk::testing::ScopedTempDir dir("velk-vectors-shared");
  const fs::path path = dir.path() / "vectors.db";
  // Holds the write lock on a second connection while the given action runs on this thread, and
  // releases it from a helper thread after 150 ms. The action can succeed only by waiting for that
  // commit.
  const auto while_another_writes = [&path](const std::string& what, const std::function<void()>& write) {
    SQLite::Database other(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // This comes before the transaction because SQLite does not switch into WAL mode inside one.
    other.exec("PRAGMA journal_mode=WAL");
    // BEGIN IMMEDIATE takes the write lock at once, whereas a plain BEGIN would take it only at
    // the first write.
    other.exec("BEGIN IMMEDIATE");
    other.exec("CREATE TABLE IF NOT EXISTS other_writes (x INTEGER)");
    std::thread commit([&other] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      other.exec("COMMIT");
    });
    // An exception is turned into a recorded failure here so that the join below is still reached.
    // Destroying a thread that has not been joined would terminate the program.
    try {
      write();
    } catch (const std::exception& e) {
      ADD_FAILURE() << what << ": " << e.what();
    }
    commit.join();
  };
  std::unique_ptr<SQLiteVectorStore> store;
  while_another_writes("opening a new file", [&] { store = std::make_unique<SQLiteVectorStore>(path); });
  // If opening failed, the helper has only recorded it and the pointer is still null, so the test
  // must stop before the calls that use it.
  ASSERT_TRUE(store);
  while_another_writes("creating a collection", [&] { velk::run(store->ensure_collection("c", 3)); });
  while_another_writes("storing", [&] { velk::run(store->upsert("c", {doc("a", {1, 0, 0}), doc("b", {0, 1, 0})})); });
  while_another_writes("deleting", [&] { velk::run(store->delete_("c", {"a"})); });
  SQLiteVectorStore after(path);
  EXPECT_EQ(ids_of(velk::run(after.scroll("c", {.limit = 10})).documents), std::vector<std::string>{"b"});
}

TEST(VectorStoreSharing, AStoreSeesWhatAnotherCommittedAfterItOpened) {
  velk::testing::ScopedTempDir dir("velk-vectors-shared");
  const fs::path path = dir.path() / "vectors.db";
  SQLiteVectorStore reader(path);
  SQLiteVectorStore writer(path);
  velk::run(reader.ensure_collection("c", 3));
  velk::run(reader.upsert("c", {doc("old", {0, 1, 0}, {{"user_id", "u1"}})}));

  // A collection and documents written through the other connection.
  velk::run(writer.ensure_collection("d", 2));
  velk::run(writer.upsert("c", {doc("new", {1, 0, 0}, {{"user_id", "u1"}})}));
  // The reader opened the file before "d" existed, so it can know the dimension only by noticing
  // the writer's change.
  EXPECT_EQ(reader.collection_dimension("d"), 2);
  // "new" scores 1 and "old" 0, so the search puts the newer document first, while the scroll
  // below keeps the order of insertion.
  EXPECT_EQ(ids_of(velk::run(reader.search("c", {1, 0, 0}, {.limit = 5, .filters = {{"user_id", "u1"}}}))),
            (std::vector<std::string>{"new", "old"}));
  EXPECT_EQ(ids_of(velk::run(reader.scroll("c", {.limit = 10})).documents), (std::vector<std::string>{"old", "new"}));
  EXPECT_EQ(velk::run(reader.count("c")), 2);

  // Replaced and deleted there: the reader finds the new state, not its old memory.
  velk::run(writer.upsert("c", {doc("old", {0, 0, 1}, {{"user_id", "u2"}})}));
  velk::run(writer.delete_("c", {"new"}));
  const auto hits = velk::run(reader.search("c", {0, 0, 1}, {.limit = 5}));
  ASSERT_EQ(ids_of(hits), std::vector<std::string>{"old"});
  // The reader's earlier vector for "old", {0, 1, 0}, would score 0 against this query. A score of
  // 1 shows that the replacement was used.
  EXPECT_NEAR(hits[0].score, 1.0, 1e-6);
  // "old" now belongs to u2 and "new" has been deleted, so nothing is left for u1.
  EXPECT_EQ(velk::run(reader.count("c", {{"user_id", "u1"}})), 0);
  EXPECT_TRUE(velk::run(reader.get("c", {"new"})).empty());

  // Creating a collection the other made keeps its dimension, and the
  // reader's own writes land beside the other's.
  velk::run(reader.ensure_collection("d", 7));
  EXPECT_EQ(writer.collection_dimension("d"), 2);
  velk::run(reader.upsert("d", {doc("x", {1, 1})}));
  EXPECT_EQ(velk::run(writer.count("d")), 1);
}

}  // namespace
