/*
 * Runs RelationalStore against a real SQLite file in a temporary directory made afresh for each
 * test. The store's calls are asynchronous, so the tests drive them through velk::run and look at
 * the plain result. Where a test calls open() between writing and reading, a new store object
 * reads the same file, so the later checks show what was saved and not what the first object
 * remembered. Profile values and procedural rules are covered for round trips, listing order,
 * refusal of bad text and reporting of damaged rows.
 */
#include "velk_agent_harness/toolkits/memory/stores/relational.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes/subprocess.hpp"
#include "velk/async.hpp"
#include "velk/errors.hpp"
#include "velk/time.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velk_agent_harness::toolkits::memory;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using stores::ListRulesOptions;
using stores::RelationalStore;
using velk::Json;
using velk::time::DateTime;

class RelationalStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = velk::testing::make_temp_dir("velk-relational");
    open();
  }
  // The store is destroyed before its directory is removed, so the database is no longer open when
  // its file goes.
  void TearDown() override {
    store_.reset();
    fs::remove_all(dir_);
  }
  // Resetting first matters: make_unique builds the new store before the assignment drops the old
  // one, so without the reset two stores would briefly have the same file open.
  void open() {
    store_.reset();
    store_ = std::make_unique<RelationalStore>(fs::path(dir_) / "relational.db");
  }
  std::vector<std::string> rule_ids(ListRulesOptions options = {}) {
    std::vector<std::string> ids;
    for (const auto& rule : velk::run(store_->list_rules(options))) ids.push_back(rule.id);
    return ids;
  }
  // Only the minute of created_at varies between rules, so a higher minute means a newer rule and
  // fixes its place in a listing.
  ProceduralMemory rule(const std::string& id, int minute, const std::string& ns, bool active = true) {
    return ProceduralMemory{.id = id,
                            .content = "rule " + id,
                            .created_at = DateTime::make(2026, 1, 1, 12, minute, 0, 0, 0),
                            .trigger = "t " + id,
                            .action = "a " + id,
                            .active = active,
                            .namespace_ = ns};
  }

  std::string dir_;
  std::unique_ptr<RelationalStore> store_;
};

TEST_F(RelationalStoreTest, ProfileValuesKeepTheirKindAcrossReopening) {
  const std::vector<std::pair<std::string, Json>> values = {
      {"text", "2026-01-01T00:00:00+00:00"}, {"int", 3}, {"float", 3.0}, {"bool", false},
      {"null", nullptr}, {"list", {1, "a"}}, {"map", {{"b", 1}, {"a", 2}}},
  };
  for (const auto& [key, value] : values) velk::run(store_->set_profile(key, value));
  velk::run(store_->set_profile("int", 4));  // replaces
  open();
  for (const auto& [key, value] : values) {
    const auto got = velk::run(store_->get_profile(key));
    ASSERT_TRUE(got) << key;
    // The table still says 3 for "int", but the later set_profile call replaced it with 4 before
    // the reopening.
    if (key == "int") {
      EXPECT_EQ(*got, Json(4));
    } else {
      EXPECT_EQ(*got, value) << key;
      // Json equality treats 3 and 3.0 as the same number, so the value check alone would pass if
      // "float" came back as an integer. Comparing the types catches that.
      EXPECT_EQ(got->type(), value.type()) << key;
    }
  }
  EXPECT_FALSE(velk::run(store_->get_profile("missing")));
  // An entry saved whole is read back through get_profile by its key, and only its value is
  // returned, as a Json string.
  velk::run(store_->save_profile_entry(ProfileEntry{.key = "job", .value = "chemist", .language = "zh"}));
  EXPECT_EQ(velk::run(store_->get_profile("job")), Json("chemist"));
}

TEST_F(RelationalStoreTest, RulesAreListedNewestFirstByActivityNamespaceAndLimit) {
  for (const auto& r : {rule("r1", 1, "u1"), rule("r2", 2, "u2"), rule("r3", 3, "u1", false), rule("r4", 4, "u1"),
                        rule("r5", 5, "x','y")}) {
    velk::run(store_->save_rule(r));
  }
  EXPECT_EQ(rule_ids(), (std::vector<std::string>{"r5", "r4", "r2", "r1"}));
  EXPECT_EQ(rule_ids({.active_only = false}), (std::vector<std::string>{"r5", "r4", "r3", "r2", "r1"}));
  EXPECT_EQ(rule_ids({.limit = 2}), (std::vector<std::string>{"r5", "r4"}));
  // "u1" holds r1, r3 and r4, but r3 is inactive and active_only stays on by default, which leaves
  // r4 and r1.
  EXPECT_EQ(rule_ids({.namespaces = std::vector<std::string>{"u1"}}), (std::vector<std::string>{"r4", "r1"}));
  // The namespace x','y contains SQL quoting, so it matches r5 only if it is handled as one value
  // and not pasted into the query as two.
  EXPECT_EQ(rule_ids({.namespaces = std::vector<std::string>{"x','y", "u2"}}), (std::vector<std::string>{"r5", "r2"}));
  // An empty namespace list selects nothing, whereas leaving the option unset, as in the first
  // call, selects from every namespace.
  EXPECT_TRUE(rule_ids({.namespaces = std::vector<std::string>{}}).empty());

  ProceduralMemory changed = rule("r1", 1, "u1", false);
  changed.tool_rule_priority = ToolRulePriority::CRITICAL;
  velk::run(store_->save_rule(changed));  // same id: replaced
  open();
  EXPECT_EQ(rule_ids(), (std::vector<std::string>{"r5", "r4", "r2"}));
  // Looking a rule up by id ignores its activity: r1 has just left the default listing but is
  // still returned, with its changed priority.
  EXPECT_EQ(velk::run(store_->get_rule("r1")), changed);
  EXPECT_FALSE(velk::run(store_->get_rule("nope")));
}

TEST_F(RelationalStoreTest, RulesOfOneCreationTimeComeLastSavedFirst) {
  // Ids out of alphabetical order, so that only the order of saving explains the result.
  for (const char* id : {"one", "two", "three"}) velk::run(store_->save_rule(rule(id, 7, "u1")));
  // Sorting by id would give one, three, two or its reverse, so neither can be mistaken for this
  // order.
  EXPECT_EQ(rule_ids(), (std::vector<std::string>{"three", "two", "one"}));
  EXPECT_EQ(rule_ids({.limit = 1}), (std::vector<std::string>{"three"}));
}

TEST_F(RelationalStoreTest, TextThatIsNotUtf8IsRefusedAndNothingIsWritten) {
  velk::run(store_->set_profile("city", "Lisbon"));
  // The byte 0xFF cannot occur in UTF-8. The literal is split because a \x escape swallows every
  // following hex digit, and the "b" of "bon" is one.
  const std::string bad = "Lis\xFF" "bon";
  ProceduralMemory bad_rule = rule("r1", 0, "ns");
  bad_rule.action = bad;
  struct Case {
    std::string error;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"profile value of 'city' holds text that is not UTF-8", [&] { velk::run(store_->set_profile("city", bad)); }},
      {"profile value of 'lang' holds text that is not UTF-8",
       [&] { velk::run(store_->save_profile_entry({.key = "lang", .value = bad})); }},
      {"rule 'r1' holds text that is not UTF-8", [&] { velk::run(store_->save_rule(bad_rule)); }},
      {"namespace list holds text that is not UTF-8",
       [&] { velk::run(store_->list_rules({.namespaces = std::vector<std::string>{bad}})); }},
  };
  for (const Case& c : cases) EXPECT_THAT(c.call, ThrowsMessage<velk::ValueError>(StrEq(c.error)));
  open();
  // "city" had a good value before the refused write, so this shows the old value survives, while
  // "lang" shows that no new row appears.
  EXPECT_EQ(velk::run(store_->get_profile("city")), Json("Lisbon"));
  EXPECT_EQ(velk::run(store_->get_profile("lang")), std::nullopt);
  EXPECT_EQ(rule_ids(), std::vector<std::string>{});
}

TEST_F(RelationalStoreTest, DamagedStoredTextIsReportedWithItsPlace) {
  velk::run(store_->set_profile("city", "Lisbon"));
  velk::run(store_->save_rule(rule("r1", 0, "ns")));
  {
    // The damage is done through a second connection while the store stays open, and the block
    // closes that connection before the reads. The first update leaves a JSON string without its
    // closing quote, the second an object that ends where a value is due.
    SQLite::Database db(store_->db_path(), SQLite::OPEN_READWRITE);
    db.exec("UPDATE profile SET value = '\"Lis' WHERE key = 'city'");
    db.exec("UPDATE procedural_rules SET record = '{\"id\": ' WHERE id = 'r1'");
  }
  const std::string damaged = "damaged relational store " + store_->db_path().string() + ": ";
  const std::vector<std::pair<std::function<void()>, std::string>> reads = {
      {[&] { velk::run(store_->get_profile("city")); }, "profile value of 'city' is not JSON (Unterminated string"},
      {[&] { velk::run(store_->get_rule("r1")); }, "rule 'r1' is not JSON (Expecting value"},
      {[&] { velk::run(store_->list_rules()); }, "rule 'r1' is not JSON (Expecting value"},
  };
  // Only the start of each message is compared, since the parser's detail goes on after the quoted
  // part. The last case shows that one damaged rule makes the whole listing fail.
  for (const auto& [read, error] : reads) EXPECT_THAT(read, ThrowsMessage<velk::OSError>(StartsWith(damaged + error)));
}

}  // namespace
