/*
 * Checks memory consolidation from the model's JSON reply to the stored result. The first tests
 * are pure: they parse replies into merge, correct and update records, compare the schema and
 * prompt text, and build the short ids the model sees. The later ones run against a real folder
 * through a manager that can be told to fail a chosen call, first operation by operation, then as
 * whole cycles with a fake clock and a scripted model. A cycle reads the last-run time, gathers
 * newer memories, asks the model, filters and executes its operations, and then writes an audit
 * event, insights and a new last-run time. Both fixtures need open() before any other helper,
 * because the manager does not exist until then.
 */
#include "velk_agent_harness/toolkits/memory/strategies/consolidation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fakes/chat_model.hpp"
#include "fakes/clock.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/memory_manager.hpp"
#include "fakes/subprocess.hpp"
#include "velk/async.hpp"
#include "velk/errors.hpp"
#include "velk/py.hpp"
#include "velk_agent_harness/toolkits/memory/_internal/storage.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velk_agent_harness::toolkits::memory;
using namespace velk_agent_harness::toolkits::memory::strategies;
using velk::Json;
using velk::LogLevel;
using velk::time::DateTime;
using velk::testing::FailingMemoryManager;
using Call = FailingMemoryManager::Call;

// The offset in the text is kept, not converted to UTC: a memory made at 23:59:59+05:30 is
// expected in the prompt as 23:59.
DateTime at(const char* iso) { return DateTime::fromisoformat(iso); }

// The lambda spells out its reference return type on purpose. With a deduced type it would return
// a copy, and this function would hand back a reference to a dead temporary. The result points
// into m and lasts only as long as m does.
const std::string& id_of(const AnyMemory& m) {
  return std::visit([](const auto& x) -> const std::string& { return x.id; }, m);
}
std::vector<std::string> ids_of(const std::vector<AnyMemory>& memories) {
  std::vector<std::string> out;
  for (const AnyMemory& m : memories) out.push_back(id_of(m));
  return out;
}

// E must be named by the caller, while F is deduced. An exception of another type is not caught
// here, so it fails the test instead of passing for the expected message.
template <class E, class F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  // A call that wrongly succeeds gives a text no expected message equals, so the comparison fails
  // and shows what happened.
  return "(no error)";
}

// --- The model's reply --------------------------------------------------------

TEST(ConsolidationReply, ElementsBecomeTheFirstRecordThatAcceptsThem) {
  // An element is matched by its fields, with MergeOp tried before CorrectOp and UpdateContentOp.
  // Keys the chosen record lacks are dropped: the correction sent with importance 7 equals one
  // built without it, and a merge loses its stray memory_id. The action text is kept as sent but
  // does not choose the record.
  const std::pair<const char*, ConsolidationOp> cases[] = {
      // Defaults fill what the element leaves out.
      {R"({"source_ids": ["a", "b"], "merged_content": "m"})",
       MergeOp{.source_ids = {"a", "b"}, .merged_content = "m"}},
      // Merge fields make a merge whatever `action` says.
      {R"({"action": "correct", "source_ids": ["a"], "merged_content": "m", "memory_id": "x"})",
       MergeOp{.action = "correct", .source_ids = {"a"}, .merged_content = "m"}},
      {R"({"source_ids": [], "merged_content": "m", "importance": 0, "accuracy_score": 1,
           "anti_fragmentation_score": 0.0, "redundancy_score": 1.0, "reasoning": "r"})",
       MergeOp{.source_ids = {}, .merged_content = "m", .importance = 0, .anti_fragmentation_score = 0,
               .reasoning = "r"}},
      {R"({"memory_id": "a", "corrected_content": "c", "importance": 7})",
       CorrectOp{.memory_id = "a", .corrected_content = "c"}},
      {R"({"memory_id": "a", "new_content": "n"})", UpdateContentOp{.memory_id = "a", .new_content = "n"}},
      {R"({"memory_id": "a", "new_content": "n", "importance": null})",
       UpdateContentOp{.memory_id = "a", .new_content = "n"}},
      {R"({"memory_id": "a", "new_content": "n", "importance": 1, "action": "anything"})",
       UpdateContentOp{.action = "anything", .memory_id = "a", .new_content = "n", .importance = 1.0}},
      // An update's importance takes any real; the manager keeps the stored one within 0..1.
      {R"({"memory_id": "a", "new_content": "n", "importance": 1.5})",
       UpdateContentOp{.memory_id = "a", .new_content = "n", .importance = 1.5}},
      {R"({"memory_id": "a", "new_content": "n", "importance": -2})",
       UpdateContentOp{.memory_id = "a", .new_content = "n", .importance = -2.0}},
  };
  for (const auto& [element, want] : cases) {
    SCOPED_TRACE(element);
    const Json reply = {{"operations", Json::array({Json::parse(element)})}};
    const ConsolidationResponse r = ConsolidationResponse::from_json(reply);
    // Fatal on a wrong size, because the lines below index element 0.
    ASSERT_EQ(r.operations.size(), 1u);
    // The equality below already covers the alternative held. Comparing the index apart makes a
    // wrong kind of record show up as a plain number.
    EXPECT_EQ(r.operations[0].index(), want.index());
    EXPECT_EQ(r.operations[0], want);
  }
  // Neither key is required, so an empty map is a valid reply with nothing to do. The cycle tests
  // rely on this when they script a bare Json::object().
  const ConsolidationResponse empty = ConsolidationResponse::from_json(Json::object());
  EXPECT_TRUE(empty.operations.empty());
  EXPECT_TRUE(empty.insights.empty());
  EXPECT_EQ(ConsolidationResponse::from_json(Json::parse(R"({"insights": ["i"]})")).insights,
            std::vector<std::string>{"i"});
}

TEST(ConsolidationReply, ABreachAnywhereFailsTheWholeReply) {
  // The index in the message is 1 because a valid merge is placed at 0 before each bad element.
  // That also shows one bad element discards the good one beside it.
  const std::string none = "ConsolidationResponse.operations[1]: matches none of MergeOp, CorrectOp, UpdateContentOp";
  // Each element breaks one rule: a score or merge importance outside 0..1, a text where a number
  // or list is wanted, a number where a text is wanted, or missing required fields. Text is not
  // converted, so "0.9" is no number. Only an element that is not a map gets a message of its own,
  // since there are no fields to match.
  const std::pair<const char*, std::string> cases[] = {
      {R"({"source_ids": ["a"], "merged_content": "m", "accuracy_score": 1.01})", none},
      {R"({"source_ids": ["a"], "merged_content": "m", "redundancy_score": -0.01})", none},
      {R"({"source_ids": ["a"], "merged_content": "m", "importance": 1.01})", none},
      {R"({"memory_id": "a", "corrected_content": "c", "accuracy_score": 2})", none},
      {R"({"memory_id": "a", "new_content": "n", "importance": "0.9"})", none},
      {R"({"source_ids": "a", "merged_content": "m"})", none},
      {R"({"memory_id": 3, "new_content": "n"})", none},
      {R"({"action": "merge"})", none},
      {R"([1])", "ConsolidationResponse.operations[1]: expected a map, got list"},
  };
  for (const auto& [element, message] : cases) {
    SCOPED_TRACE(element);
    const Json reply = {{"operations", Json::array({Json::parse(R"({"source_ids": [], "merged_content": "ok"})"),
                                                    Json::parse(element)})}};
    // The parsed value is thrown away; only the error text counts.
    EXPECT_EQ(error_text<velk::ValidationError>([&] { ConsolidationResponse::from_json(reply); }), message);
  }
  EXPECT_EQ(error_text<velk::ValidationError>([] { ConsolidationResponse::from_json(Json::parse(R"({"insights": [1]})")); }),
            "ConsolidationResponse.insights[0]: expected a text, got integer");
}

TEST(ConsolidationReply, TheSchemaShowsNamesOrderDefaultsBoundsAndDescriptions) {
  // The schema is what a model is given to shape its reply, so its wording, key order and bounds
  // are pinned exactly. Where dump() is compared, the order of the keys inside the entry counts as
  // well.
  const Json schema = ConsolidationResponse::record_schema().json_schema();
  EXPECT_EQ(schema["title"], "ConsolidationResponse");
  EXPECT_EQ(schema["description"], "Parsed LLM consolidation response containing operations and insights.");
  // With both lists defaulted, "required" is still present, as an empty array rather than a
  // missing key.
  EXPECT_EQ(schema["required"], Json::array());
  EXPECT_EQ(schema["properties"]["insights"].dump(), R"({"type":"array","items":{"type":"string"},"default":[]})");
  const Json& operations = schema["properties"]["operations"];
  EXPECT_EQ(operations["default"], Json::array());
  // The alternatives stand in the same order in which the parser tries them and in which its error
  // message names them.
  const Json& any_of = operations["items"]["anyOf"];
  ASSERT_EQ(any_of.size(), 3u);
  // The nested entry is the record's own schema unchanged, so the checks on any_of[0] below hold
  // for MergeOp by itself too.
  EXPECT_EQ(any_of[0], MergeOp::record_schema().json_schema());
  EXPECT_EQ(any_of[1]["title"], "CorrectOp");
  EXPECT_EQ(any_of[2]["title"], "UpdateContentOp");

  // Collects property names in the order the JSON object yields them. The expected lists are not
  // alphabetical, so this passes only while the Json type keeps insertion order.
  const auto keys = [](const Json& record) {
    std::vector<std::string> out;
    for (const auto& [key, value] : record["properties"].items()) out.push_back(key);
    return out;
  };
  EXPECT_EQ(keys(any_of[0]), (std::vector<std::string>{"action", "source_ids", "merged_content", "importance",
                                                       "accuracy_score", "anti_fragmentation_score",
                                                       "redundancy_score", "reasoning"}));
  // A correction carries no importance, unlike the other two records, which is why one in the
  // reply is ignored.
  EXPECT_EQ(keys(any_of[1]), (std::vector<std::string>{"action", "memory_id", "corrected_content", "accuracy_score",
                                                       "anti_fragmentation_score", "redundancy_score", "reasoning"}));
  EXPECT_EQ(keys(any_of[2]), (std::vector<std::string>{"action", "memory_id", "new_content", "importance",
                                                       "accuracy_score", "anti_fragmentation_score",
                                                       "redundancy_score", "reasoning"}));
  EXPECT_EQ(any_of[0]["required"], Json::array({"source_ids", "merged_content"}));
  EXPECT_EQ(any_of[2]["required"], Json::array({"memory_id", "new_content"}));

  const Json& merge = any_of[0]["properties"];
  EXPECT_EQ(merge["action"].dump(), R"({"type":"string","default":"merge"})");
  EXPECT_EQ(merge["importance"].dump(), R"({"type":"number","minimum":0,"maximum":1,"default":0.7})");
  // A score left out counts as 1.0, so an operation the model did not score passes the rubric of
  // the cycle.
  EXPECT_EQ(merge["accuracy_score"].dump(),
            R"({"type":"number","minimum":0,"maximum":1,"description":"Score (0-1): Does the merged memory )"
            R"(accurately reflect the underlying truth without hallucination?","default":1.0})");
  EXPECT_EQ(merge["anti_fragmentation_score"]["description"],
            "Score (0-1): Does this operation combine fragmented pieces into a cohesive whole?");
  EXPECT_EQ(merge["redundancy_score"]["description"],
            "Score (0-1): Does this operation successfully eliminate duplicate or overlapping information?");
  EXPECT_EQ(merge["reasoning"].dump(), R"({"type":"string","description":"Reasoning for the scores.","default":""})");
  // Only the merge describes its scores.
  EXPECT_EQ(any_of[1]["properties"]["accuracy_score"].dump(),
            R"({"type":"number","minimum":0,"maximum":1,"default":1.0})");
  EXPECT_EQ(any_of[1]["properties"]["action"]["default"], "correct");
  // An update's importance may be null and has no minimum or maximum, which matches the parser
  // taking 1.5 and -2. Null means that the stored importance stays.
  EXPECT_EQ(any_of[2]["properties"]["importance"].dump(),
            R"({"anyOf":[{"type":"number"},{"type":"null"}],"default":null})");
  EXPECT_EQ(any_of[2]["properties"]["reasoning"].dump(), R"({"type":"string","default":""})");
}

TEST(ConsolidationReply, TheSystemPromptIsTheFixedText) {
  const std::string_view prompt = detail::SYSTEM_PROMPT;
  // 1849 bytes but 1817 characters, as the text holds multi-byte characters. The four Chinese
  // characters in lines[8] take 3 bytes each and account for 8 of the 32 extra bytes. An edit to
  // the prompt has to update both figures.
  EXPECT_EQ(prompt.size(), 1849u);
  EXPECT_EQ(velk::py::len(prompt), 1817u);
  const std::vector<std::string> lines = velk::py::split(prompt, "\n");
  ASSERT_EQ(lines.size(), 25u);  // 24 lines, each ended by a line break
  EXPECT_EQ(lines[24], "");
  EXPECT_EQ(lines[2], R"(1. **Contradictions**: Memories that conflict (e.g., "prefers Python" vs "prefers Rust"))");
  EXPECT_EQ(lines[8], "## Rubric (Class-First 评分标准)");
  EXPECT_EQ(lines[23], "Output a structured JSON object containing `operations` and `insights`.");
  // Indices count from zero, so these are the blank lines that set the sections apart.
  for (int empty : {1, 7, 13, 21}) EXPECT_EQ(lines[static_cast<std::size_t>(empty)], "");
}

// --- Short ids and the user prompt ----------------------------------------------

std::vector<AnyMemory> semantic_with_ids(const std::vector<std::string>& ids) {
  std::vector<AnyMemory> out;
  // Only the ids matter to the callers; the shared content gives each memory the same two printed
  // lines.
  for (const std::string& id : ids) out.push_back(SemanticMemory{.id = id, .content = "c"});
  return out;
}

TEST(ConsolidationShortIds, GrowByFourWhileAnEarlierShortIdHoldsThePrefix) {
  // shorts[i] is the short id expected for ids[i]; both lists have the same length.
  struct Case {
    std::vector<std::string> ids;
    std::vector<std::string> shorts;
  };
  // A short id starts at 8 characters and grows to 12, 16 and so on while that prefix is taken. In
  // the first case the second id finds "aaaaaaaa" in use and takes 12 characters, the third takes
  // 16, and the fourth would need 20 but has only 18, so it is used whole. An id shorter than 8,
  // such as "abc", is whole from the start and blocks only an identical short id, not longer ones
  // that begin with it.
  const Case cases[] = {
      {{"aaaaaaaaXXXXXX", "aaaaaaaabbbbYYYY", "aaaaaaaabbbbccccZZ", "aaaaaaaabbbbccccWW"},
       {"aaaaaaaa", "aaaaaaaabbbb", "aaaaaaaabbbbcccc", "aaaaaaaabbbbccccWW"}},
      // Short ids are tested against short ids, not full ids: only later ones grow.
      {{"12345678-a", "12345678-b"}, {"12345678", "12345678-b"}},
      {{"abc", "abcdefghij", "abcdefghik"}, {"abc", "abcdefgh", "abcdefghik"}},
      // Characters, not bytes.
      {{"éééééééééé", "éééééééééx"}, {"éééééééé", "éééééééééx"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ids.front());
    const IdMap map = _build_id_map(semantic_with_ids(c.ids));
    // One entry per memory, since no two short ids in these cases end up equal.
    ASSERT_EQ(map.size(), c.ids.size());
    for (std::size_t i = 0; i < c.ids.size(); ++i) {
      // Entries are pairs of short id and full id, kept in the order of the memories.
      EXPECT_EQ(map.entries()[i], std::make_pair(c.shorts[i], c.ids[i]));
    }
  }
}

TEST(ConsolidationShortIds, ARepeatedIdIsShownUnderItsLaterShortId) {
  // The first copy takes "01234567"; the second finds that in use and takes "0123456789ab". Both
  // keys lead to the same full id, so the model may use either, but looking up the short id of a
  // full id gives the later one.
  const std::vector<AnyMemory> memories = semantic_with_ids({"0123456789abcdef", "0123456789abcdef"});
  const IdMap map = _build_id_map(memories);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(*map.find("01234567"), "0123456789abcdef");
  EXPECT_EQ(*map.find("0123456789ab"), "0123456789abcdef");
  const std::string prompt = _build_user_prompt(memories, "2025-01-01", map);
  EXPECT_EQ(velk::py::split(prompt, "\n")[4].substr(0, 14), "[0123456789ab]");
  EXPECT_EQ(velk::py::split(prompt, "\n")[7].substr(0, 14), "[0123456789ab]");

  // A whole id that an earlier memory holds as its short id takes that entry over.
  const IdMap taken = _build_id_map(semantic_with_ids({"abcdefgh-long", "abcdefgh"}));
  // "abcdefgh" is also the prefix the first memory took, and the second id has no more characters
  // to grow by. Its entry replaces the first one, so the map holds one entry for two memories and
  // the short id now names the second.
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(*taken.find("abcdefgh"), "abcdefgh");
}

TEST(ConsolidationUserPrompt, ShowsEveryKindOfMemoryAsStored) {
  // The values are picked for their rounding to one decimal. 0.25 is an exact tie and goes to the
  // even 0.2, and 0.75 likewise to 0.8. 0.35 and 0.45 are not exact in binary: the first lies just
  // below the tie and gives 0.3, the second just above and gives 0.5. 0.05 lies just above as well
  // and gives 0.1.
  const std::vector<AnyMemory> memories = {
      SemanticMemory{.id = "3f2a9c1d-0000", .content = "User prefers dark mode", .importance = 0.25,
                     .created_at = at("2025-03-14T09:05:30+00:00"), .confidence = 0.75},
      ProceduralMemory{.id = "rule-42", .content = "not shown", .importance = 0.8,
                       .created_at = at("2025-03-14T10:00:00+00:00"), .trigger = "user asks for sudo",
                       .action = "refuse"},
      SemanticMemory{.id = "3f2a9c1d-1111", .content = "User prefers light mode", .importance = 0.35,
                     .created_at = at("2025-03-15T08:00:00+00:00"), .confidence = 1.0,
                     .source_error = "User prefers dark mode", .correction_of = "3f2a9c1d-0000"},
      EpisodicMemory{.id = "ep-7", .content = "Deployed v2\nwith downtime", .importance = 0.45,
                     .created_at = at("2025-03-15T23:59:59+05:30")},
      SemanticMemory{.id = "5e5e5e5e-2222", .content = "Uses vim", .importance = 0.75,
                     .created_at = at("2025-03-16T00:00:00+00:00"), .confidence = 0.05, .source_error = "",
                     .correction_of = "zzzzzzzzzz-outside"},
  };
  const IdMap map = _build_id_map(memories);
  // The last argument lists the ids to mark [NEW]. "not-shown" matches no memory and leaves no
  // trace in the text.
  const std::string prompt = _build_user_prompt(memories, "2025-03-20", map, {"3f2a9c1d-0000", "not-shown"});
  // A corrected memory is named by its short id from the map (3f2a9c1d), or by the first 8
  // characters of its id if it is not in the list (zzzzzzzz). An empty source_error prints no
  // line, a rule shows trigger and action instead of its content, and seconds are cut off, not
  // rounded. Only the first line of a content is indented, so "with downtime" starts at the
  // margin.
  EXPECT_EQ(prompt,
            "Today's date: 2025-03-20\n"
            "\n"
            "## Memories to analyze\n"
            "\n"
            "[3f2a9c1d] [NEW] (type=semantic, importance=0.2, confidence=0.8, created=2025-03-14 09:05)\n"
            "  User prefers dark mode\n"
            "\n"
            "[rule-42] (type=procedural, importance=0.8, created=2025-03-14 10:00)\n"
            "  trigger: user asks for sudo\n"
            "  action: refuse\n"
            "\n"
            "[3f2a9c1d-111] (type=semantic, importance=0.3, confidence=1.0, created=2025-03-15 08:00, "
            "corrects:3f2a9c1d)\n"
            "  User prefers light mode\n"
            "  source_error: User prefers dark mode\n"
            "\n"
            "[ep-7] (type=episodic, importance=0.5, created=2025-03-15 23:59)\n"
            "  Deployed v2\nwith downtime\n"
            "\n"
            "[5e5e5e5e] (type=semantic, importance=0.8, confidence=0.1, created=2025-03-16 00:00, "
            "corrects:zzzzzzzz)\n"
            "  Uses vim\n"
            "\n"
            "Analyze these memories and output a JSON object with operations and insights.");

  // Without a map entry a memory shows its first 8 characters; an empty list
  // gives the five fixed lines.
  EXPECT_EQ(velk::py::split(_build_user_prompt(memories, "d", IdMap()), "\n")[11].substr(0, 11), "[3f2a9c1d] ");
  // With no memories the blank line after the heading is followed directly by the closing request.
  EXPECT_EQ(_build_user_prompt({}, "2025-03-20", IdMap()),
            "Today's date: 2025-03-20\n\n## Memories to analyze\n\n"
            "Analyze these memories and output a JSON object with operations and insights.");
}

// --- Execution, audit event and insights against the reference manager ----------

class ConsolidationManagerTest : public ::testing::Test {
 protected:
  // Each test gets a directory of its own, so nothing stored by one test can be seen by another.
  void SetUp() override { dir_ = velk::testing::make_temp_dir("velk-consolidation"); }
  // The manager goes first, so that it is gone before the folder it works in is deleted.
  void TearDown() override {
    manager_.reset();
    fs::remove_all(dir_);
  }
  fs::path folder() const { return fs::path(dir_) / "memory"; }
  // Opens a manager on the test's folder and may be called again to reopen it: what was stored
  // stays on disk. The old manager is destroyed before the new one is built, so two never share
  // the folder. References returned by earlier calls dangle after that.
  FailingMemoryManager& open(MemoryManagerOptions options = {.user_id = "u1"}) {
    manager_.reset();
    manager_ = std::make_unique<FailingMemoryManager>(folder(), std::move(options));
    return *manager_;
  }
  // Returns the memory as the manager gave it back from store(), which is the copy to compare with
  // later. std::get throws if the stored memory came back as another kind.
  template <class M>
  M put(M memory) {
    return std::get<M>(velk::run(manager_->store(AnyMemory(std::move(memory)))));
  }
  // A missing id and a memory of another kind both throw, which ends the test at that point. The
  // type argument is therefore itself a check on how the memory is stored.
  template <class M>
  M get(const std::string& id) {
    std::optional<AnyMemory> found = velk::run(manager_->get_memory(id));
    if (!found || !std::holds_alternative<M>(*found)) throw std::runtime_error("no such memory: " + id);
    return std::get<M>(std::move(*found));
  }
  // Reads the vector store directly instead of going through a search, so it returns stored
  // memories whatever their content. Only one page is read; its limit of 1000 is far above what
  // the tests store. The manager must have been opened with a vector store.
  std::vector<SemanticMemory> semantic_memories() {
    protocols::ScrollOptions options;
    options.limit = 1000;
    const protocols::ScrollPage page =
        velk::run(manager_->_vec().first->scroll(manager_->config.semantic_collection, options));
    std::vector<SemanticMemory> out;
    for (const auto& doc : page.documents) out.push_back(_internal::doc_to_semantic(doc));
    return out;
  }
  // Audit events share the collection with ordinary episodic memories, so they are picked out by
  // event_type. The order is that of the scroll, and tests that index the result depend on it
  // matching the order of storing.
  std::vector<EpisodicMemory> audit_events() {
    protocols::ScrollOptions options;
    options.limit = 1000;
    const protocols::ScrollPage page =
        velk::run(manager_->_vec().first->scroll(manager_->config.episodic_collection, options));
    std::vector<EpisodicMemory> out;
    for (const auto& doc : page.documents) {
      EpisodicMemory e = _internal::doc_to_episodic(doc);
      if (e.event_type == "consolidation") out.push_back(std::move(e));
    }
    return out;
  }

  std::string dir_;
  // Null until open() is called, and the helpers above use it without checking.
  std::unique_ptr<FailingMemoryManager> manager_;
};

TEST_F(ConsolidationManagerTest, AMergeStoresFullIdProvenanceAndDemotesItsSourcesKeepingTheirMetadata) {
  FailingMemoryManager& m = open();
  const auto a = put(SemanticMemory{.id = "aaaa1111-a", .content = "Likes tea", .importance = 0.7,
                                    .metadata = {{"source", "chat"}}});
  const auto b = put(EpisodicMemory{.id = "bbbb2222-b", .content = "Drank tea", .importance = 0.6});
  const std::vector<AnyMemory> shown = {a, b};
  const IdMap map = _build_id_map(shown);
  std::vector<ConsolidationOp> ops;
  // One short id and one full id of a shown memory.
  ops.push_back(MergeOp{.source_ids = {"aaaa1111", "bbbb2222-b"}, .merged_content = "User likes tea", .importance = 0.8});

  // The map turns the short id into the full one before the manager is called, and lets the full
  // id of a shown memory through as it is.
  const ConsolidationStats stats = velk::run(_execute_operations(ops, m, map));
  EXPECT_EQ(stats.total_processed, 1);
  EXPECT_EQ(stats.merged, 1);
  EXPECT_EQ(stats.errors, 0);
  // For a merge the new memory's id comes first, followed by the demoted sources in the order the
  // operation named them.
  ASSERT_EQ(stats.affected_ids.size(), 3u);
  // The first id is generated when the merge is stored, so it can only be used, not predicted.
  EXPECT_EQ(std::vector<std::string>(stats.affected_ids.begin() + 1, stats.affected_ids.end()),
            (std::vector<std::string>{"aaaa1111-a", "bbbb2222-b"}));

  const auto merged = get<SemanticMemory>(stats.affected_ids[0]);
  EXPECT_EQ(merged.content, "User likes tea");
  EXPECT_EQ(merged.user_id, "u1");
  EXPECT_EQ(merged.importance, 0.8);
  // The merge record has no confidence field, so 0.9 is set by the execution and not by the model.
  EXPECT_EQ(merged.confidence, 0.9);
  // The sources are recorded by full id, although the operation named one of them by its short id.
  // Short ids mean something only within one cycle.
  EXPECT_EQ(merged.metadata, Json({{"consolidation_source", "aaaa1111-a,bbbb2222-b"}}));

  // Demotion lowers 0.7 to 0.05 and adds "consolidated" beside the existing "source" key.
  // Replacing the metadata instead of extending it would lose where the memory came from.
  const auto a2 = get<SemanticMemory>("aaaa1111-a");
  EXPECT_EQ(a2.importance, 0.05);
  EXPECT_EQ(a2.metadata, Json({{"source", "chat"}, {"consolidated", true}}));
  EXPECT_EQ(a2.content, "Likes tea");
  EXPECT_EQ(get<EpisodicMemory>("bbbb2222-b").importance, 0.05);
}

TEST_F(ConsolidationManagerTest, ACorrectionOfASemanticMemoryIsCorrectedAndOfAnythingElseUpdated) {
  FailingMemoryManager& m = open();
  const auto fact = put(SemanticMemory{.id = "fact0001", .content = "Pool size is 10", .importance = 0.7});
  const auto event = put(EpisodicMemory{.id = "event001", .content = "Deployed on Monday"});
  const auto rule = put(ProceduralMemory{.id = "rule0001", .content = "r", .trigger = "t", .action = "a"});
  const std::vector<AnyMemory> shown = {fact, event, rule};
  std::vector<ConsolidationOp> ops;
  ops.push_back(CorrectOp{.memory_id = "fact0001", .corrected_content = "Pool size is 20"});
  ops.push_back(CorrectOp{.memory_id = "event001", .corrected_content = "Deployed on Tuesday"});
  ops.push_back(CorrectOp{.memory_id = "rule0001", .corrected_content = "r2"});

  const ConsolidationStats stats = velk::run(_execute_operations(ops, m, _build_id_map(shown)));
  // Counted by what was done, not by the kind of record: three CorrectOps give one correction and
  // two updates. Only a semantic memory gets a separate correcting memory; an event or a rule is
  // changed in place.
  EXPECT_EQ(stats.corrected, 1);
  EXPECT_EQ(stats.updated, 2);
  EXPECT_EQ(stats.errors, 0);
  // A correction adds two ids, the old memory and then the new one, the reverse of a merge's
  // order. Each in-place update adds one.
  ASSERT_EQ(stats.affected_ids.size(), 4u);
  EXPECT_EQ(stats.affected_ids[0], "fact0001");
  const auto correction = get<SemanticMemory>(stats.affected_ids[1]);
  EXPECT_EQ(correction.content, "Pool size is 20");
  EXPECT_EQ(correction.correction_of, "fact0001");
  EXPECT_EQ(get<SemanticMemory>("fact0001").content, "Pool size is 10");  // kept, marked as corrected
  EXPECT_EQ((std::vector<std::string>(stats.affected_ids.begin() + 2, stats.affected_ids.end())),
            (std::vector<std::string>{"event001", "rule0001"}));
  EXPECT_EQ(get<EpisodicMemory>("event001").content, "Deployed on Tuesday");
  EXPECT_EQ(get<ProceduralMemory>("rule0001").content, "r2");
}

TEST_F(ConsolidationManagerTest, IdsThatNameNoMemoryShownInTheCycleChangeNothing) {
  FailingMemoryManager& m = open();
  const auto shown_fact = put(SemanticMemory{.id = "shown001", .content = "Shown", .importance = 0.6});
  const auto hidden = put(SemanticMemory{.id = "hidden01", .content = "Never shown", .importance = 0.6});
  const std::vector<AnyMemory> shown = {shown_fact};
  // With a map given, an id is accepted only if it belongs to a memory shown in the cycle.
  // "hidden01" does exist in the store, so these operations would succeed if ids went to the
  // manager unchecked.
  std::vector<ConsolidationOp> ops;
  ops.push_back(CorrectOp{.memory_id = "hidden01", .corrected_content = "x"});
  ops.push_back(UpdateContentOp{.memory_id = "hidden01", .new_content = "x", .importance = 0.0});
  ops.push_back(MergeOp{.source_ids = {"hidden01", "invented"}, .merged_content = "x"});
  ops.push_back(MergeOp{.source_ids = {"hidden01", "shown001"}, .merged_content = "partly shown"});

  velk::testing::LogCapture logs;
  const ConsolidationStats stats = velk::run(_execute_operations(ops, m, _build_id_map(shown)));
  EXPECT_EQ(stats.total_processed, 4);
  // The correction, the update and the merge left with no known source are errors. The last merge
  // still has "shown001" and goes ahead without the other.
  EXPECT_EQ(stats.errors, 3);
  EXPECT_EQ(stats.merged, 1);
  EXPECT_EQ(stats.corrected + stats.updated, 0);
  // One warning per use of the id: in the correction, the update and both merges.
  EXPECT_EQ(logs.count("Consolidation skipped unknown memory id: hidden01", LogLevel::warning), 4u);
  EXPECT_EQ(logs.count("Consolidation skipped unknown memory id: invented", LogLevel::warning), 1u);

  const auto untouched = get<SemanticMemory>("hidden01");
  // Compares the whole memory, so a changed importance or added metadata would show as well as a
  // changed text.
  EXPECT_EQ(untouched, hidden);
  ASSERT_EQ(stats.affected_ids.size(), 2u);
  EXPECT_EQ(stats.affected_ids[1], "shown001");
  // Only the source that was accepted is recorded, so provenance never points at a memory the
  // model was not shown.
  EXPECT_EQ(get<SemanticMemory>(stats.affected_ids[0]).metadata["consolidation_source"], "shown001");
  EXPECT_EQ(semantic_memories().size(), 3u);  // only the partly shown merge was stored

  // A merge that names no source at all is carried out as given.
  std::vector<ConsolidationOp> bare;
  // Naming no source differs from naming only unknown ones: the latter counted as an error above,
  // while this one is stored and demotes nothing.
  bare.push_back(MergeOp{.source_ids = {}, .merged_content = "standalone"});
  const ConsolidationStats bare_stats = velk::run(_execute_operations(bare, m, _build_id_map(shown)));
  EXPECT_EQ(bare_stats.merged, 1);
  ASSERT_EQ(bare_stats.affected_ids.size(), 1u);
  EXPECT_EQ(get<SemanticMemory>(bare_stats.affected_ids[0]).metadata["consolidation_source"], "");
}

TEST_F(ConsolidationManagerTest, WithoutAMapIdsAreUsedAsGiven) {
  FailingMemoryManager& m = open();
  put(SemanticMemory{.id = "fact0001", .content = "Old", .importance = 0.4});
  std::vector<ConsolidationOp> ops;
  ops.push_back(UpdateContentOp{.memory_id = "fact0001", .new_content = "New"});
  // The second update hits the same memory again. Operations run in list order, so "Newer" with
  // 0.9 is what remains, and both are counted.
  ops.push_back(UpdateContentOp{.memory_id = "fact0001", .new_content = "Newer", .importance = 0.9});
  ops.push_back(CorrectOp{.memory_id = "missing", .corrected_content = "x"});  // the manager knows no such id

  velk::testing::LogCapture logs;
  const ConsolidationStats stats = velk::run(_execute_operations(ops, m));
  EXPECT_EQ(stats.updated, 2);
  EXPECT_EQ(stats.errors, 1);
  // With no map there is no check of shown ids; the unknown id reaches the manager, and its error
  // is caught, logged with its type name and counted.
  EXPECT_TRUE(logs.contains("Consolidation op failed: KeyError: no memory 'missing'", LogLevel::warning))
      << velk::testing::describe(logs);
  const auto fact = get<SemanticMemory>("fact0001");
  EXPECT_EQ(fact.content, "Newer");
  EXPECT_EQ(fact.importance, 0.9);

  // An update without importance keeps the stored one.
  std::vector<ConsolidationOp> keep;
  keep.push_back(UpdateContentOp{.memory_id = "fact0001", .new_content = "Newest"});
  velk::run(_execute_operations(keep, m, IdMap()));
  EXPECT_EQ(get<SemanticMemory>("fact0001").importance, 0.9);
}

TEST_F(ConsolidationManagerTest, AFailingOperationCostsOnlyItselfAndWhatItHadNotDone) {
  FailingMemoryManager& m = open();
  const auto a = put(SemanticMemory{.id = "aaaa0001", .content = "A", .importance = 0.6});
  const auto b = put(SemanticMemory{.id = "bbbb0001", .content = "B", .importance = 0.6});
  const auto c = put(SemanticMemory{.id = "cccc0001", .content = "C", .importance = 0.6});
  const std::vector<AnyMemory> shown = {a, b, c};
  const IdMap map = _build_id_map(shown);
  // The fault is tied to one id, so updates of the other two memories still work. It stays active
  // until heal(), and the merge further down runs into it again.
  m.fail(Call::update_memory, velk::RuntimeError("disk full"), "bbbb0001");

  std::vector<ConsolidationOp> ops;
  ops.push_back(UpdateContentOp{.memory_id = "aaaa0001", .new_content = "A2"});
  ops.push_back(UpdateContentOp{.memory_id = "bbbb0001", .new_content = "B2"});
  ops.push_back(UpdateContentOp{.memory_id = "cccc0001", .new_content = "C2"});
  velk::testing::LogCapture logs;
  ConsolidationStats stats = velk::run(_execute_operations(ops, m, map));
  EXPECT_EQ(stats.total_processed, 3);
  EXPECT_EQ(stats.errors, 1);
  EXPECT_EQ(stats.updated, 2);
  // The failed id is left out, and the operation after it still runs: one error does not end the
  // list.
  EXPECT_EQ(stats.affected_ids, (std::vector<std::string>{"aaaa0001", "cccc0001"}));
  EXPECT_EQ(logs.texts(LogLevel::warning),
            std::vector<std::string>{"Consolidation op failed: RuntimeError: disk full"});
  EXPECT_EQ(get<SemanticMemory>("cccc0001").content, "C2");

  // A failed demotion is logged and leaves the source out; the merge counts.
  logs.clear();
  // Demotion goes through update_memory, so the fault set above now strikes while "bbbb0001" is
  // being demoted, after the merged memory has been stored.
  std::vector<ConsolidationOp> merge;
  merge.push_back(MergeOp{.source_ids = {"aaaa0001", "bbbb0001"}, .merged_content = "AB"});
  stats = velk::run(_execute_operations(merge, m, map));
  EXPECT_EQ(stats.merged, 1);
  EXPECT_EQ(stats.errors, 0);
  // The new memory and the one source that was demoted. A source that kept its importance is not
  // reported as affected.
  ASSERT_EQ(stats.affected_ids.size(), 2u);
  EXPECT_EQ(stats.affected_ids[1], "aaaa0001");
  EXPECT_EQ(logs.texts(LogLevel::warning),
            std::vector<std::string>{"Consolidation demote failed for bbbb0001: disk full"});

  // A merge whose store fails demotes nothing.
  m.heal().fail(Call::store, velk::OSError("read-only"));
  // heal() lifts the earlier update fault first, so an unchanged source can only be due to the
  // failed store. The merged memory must be stored before its sources are demoted, or a failure
  // would leave them demoted with nothing in their place.
  stats = velk::run(_execute_operations(merge, m, map));
  EXPECT_EQ(stats.merged, 0);
  EXPECT_EQ(stats.errors, 1);
  EXPECT_TRUE(stats.affected_ids.empty());
  // "aaaa0001" was already demoted by the merge before, so only this source can still show that
  // nothing happened.
  EXPECT_EQ(get<SemanticMemory>("bbbb0001").importance, 0.6);
}

TEST_F(ConsolidationManagerTest, TheAuditEventSummarisesTheCycleAndNamesTheAffectedIds) {
  FailingMemoryManager& m = open();
  // The counts all differ, so two figures swapped in the text would be noticed. The insights and
  // total_processed are filled in too but have no place in the event's content.
  ConsolidationStats stats{.merged = 1, .corrected = 2, .updated = 3, .errors = 4, .total_processed = 10,
                           .duration_ms = 1234.4, .input_count = 7, .enriched_count = 0,
                           .insights = {"not in the text"}, .affected_ids = {"id1", "id2"}};
  velk::run(_record_consolidation_event(m, stats));
  // With no affected ids the event loses its whole second line instead of printing an empty list.
  stats.affected_ids.clear();
  // 2.5 is an exact tie and goes to the even 2, while 1234.4 above simply rounds down to 1234.
  stats.duration_ms = 2.5;
  velk::run(_record_consolidation_event(m, stats));

  const std::vector<EpisodicMemory> events = audit_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].content,
            "Memory consolidation: input 7, enriched 0, merged 1, corrected 2, updated 3, errors 4 (1234ms)\n"
            "[affected_ids:id1,id2]");
  EXPECT_EQ(events[0].related_entities, std::vector<std::string>{"memory_system"});
  EXPECT_EQ(events[0].user_id, "u1");
  EXPECT_EQ(events[1].content,
            "Memory consolidation: input 7, enriched 0, merged 1, corrected 2, updated 3, errors 4 (2ms)");

  velk::testing::LogCapture logs;
  m.fail(Call::add_event, velk::RuntimeError("locked"));
  // The failure is logged and not thrown: the changes it would have described are already made.
  velk::run(_record_consolidation_event(m, stats));
  EXPECT_EQ(logs.texts(LogLevel::warning), std::vector<std::string>{"Failed to record consolidation event: locked"});
}

TEST_F(ConsolidationManagerTest, InsightsOfTenCharactersOrMoreAreKeptAsImplicitPreferences) {
  FailingMemoryManager& m = open();
  velk::testing::LogCapture logs;
  // The length is taken after trimming and in characters. "123456789" has 9 and is dropped,
  // "1234567890" has exactly 10 and stays. The Chinese texts have 11 and 8 characters; the shorter
  // one is dropped although it takes 24 bytes.
  velk::run(_persist_insights(m, {"  123456789 ", "\t1234567890\n", "用户偏好简洁的回答方式", "用户偏好简洁回答"}));
  std::vector<SemanticMemory> stored = semantic_memories();
  ASSERT_EQ(stored.size(), 2u);
  // The trimmed text is what gets stored, without the tab and the line break.
  EXPECT_EQ(stored[0].content, "1234567890");
  EXPECT_EQ(stored[1].content, "用户偏好简洁的回答方式");
  EXPECT_EQ(stored[0].user_id, "u1");
  EXPECT_EQ(stored[0].importance, 0.6);
  EXPECT_EQ(stored[0].confidence, 0.8);
  EXPECT_EQ(stored[0].preference_type, PreferenceType::IMPLICIT);
  EXPECT_EQ(stored[0].preference_strength, 0.6);
  EXPECT_EQ(stored[0].tags, std::vector<std::string>{"consolidation-insight"});
  EXPECT_EQ(logs.texts(LogLevel::info),
            std::vector<std::string>{"Persisted 2 consolidation insights as implicit preferences"});

  logs.clear();
  // From here on each store fails. The two warnings show that the first failure does not keep the
  // second insight from being tried, and with nothing stored the summary line is left out.
  m.fail(Call::store, velk::RuntimeError("full"));
  velk::run(_persist_insights(m, {"a long enough insight", "another long insight"}));
  EXPECT_EQ(logs.count("Failed to persist consolidation insight: full", LogLevel::warning), 2u);
  EXPECT_TRUE(logs.texts(LogLevel::info).empty());
}

TEST_F(ConsolidationManagerTest, WithoutAVectorStoreNoEventOrInsightIsWritten) {
  FailingMemoryManager& m = open({.user_id = "u1", .with_vector = false});
  velk::testing::LogCapture logs;
  velk::run(_record_consolidation_event(m, ConsolidationStats{.affected_ids = {"x"}}));
  velk::run(_persist_insights(m, {"a long enough insight"}));
  // A manager without a vector store is a valid setup, so both calls return quietly, without even
  // a warning.
  EXPECT_TRUE(logs.records().empty()) << velk::testing::describe(logs);
}

// --- The cycle ---------------------------------------------------------------------

constexpr double kNow = 1'750'000'000.0;  // 2025-06-15T15:06:40+00:00

// Adds a clock fixed at kNow and a model that plays back scripted replies. The clock moves only
// through advance(), so ages come out exact and the durations in audit events print as 0ms.
class ConsolidationCycleTest : public ConsolidationManagerTest {
 protected:
  ConsolidationCycleTest() : clock_(kNow) {}

  // Writes straight to the relational store under the key the cycle itself uses. It takes any JSON
  // value, so tests can also plant values that are no time at all. It needs a manager opened with
  // a relational store.
  void set_last_run(Json value) {
    velk::run(manager_->_rel().set_profile(std::string(detail::PROFILE_KEY_LAST_CONSOLIDATED), std::move(value)));
  }
  // Empty until a last-run time has been written, which is how tests see that a cycle left no
  // timestamp.
  std::optional<Json> last_run() {
    return velk::run(manager_->_rel().get_profile(std::string(detail::PROFILE_KEY_LAST_CONSOLIDATED)));
  }
  // A negative number of seconds gives a time in the future.
  static std::string iso_before(double seconds) { return DateTime::from_epoch(kNow - seconds).isoformat(); }
  // The age matters because a cycle picks memories by created_at: one counts as new only if it is
  // later than the last run.
  SemanticMemory fact(std::string id, double age_seconds, std::string content = "fact") {
    return put(SemanticMemory{.id = std::move(id), .content = std::move(content),
                              .created_at = DateTime::from_epoch(kNow - age_seconds)});
  }
  ConsolidationStats cycle(ConsolidationConfig config = {}) { return velk::run(run_consolidation(*manager_, model_, config)); }
  // The scores default to 1, which passes the rubric; tests lower them to have the operation
  // rejected. The reason "weak" turns up in the log line of a rejection.
  static Json merge_of(std::vector<std::string> ids, double a = 1, double b = 1, double c = 1) {
    return {{"source_ids", std::move(ids)}, {"merged_content", "merged"}, {"accuracy_score", a},
            {"anti_fragmentation_score", b}, {"redundancy_score", c}, {"reasoning", "weak"}};
  }

  velk::testing::FakeClock clock_;
  std::shared_ptr<velk::testing::ScriptedChatModel> model_ = velk::testing::ScriptedChatModel::make();
};

TEST_F(ConsolidationCycleTest, ACycleIsDueOnceTheIntervalHasPassed) {
  FailingMemoryManager& m = open();
  const ConsolidationConfig config{.interval_hours = 24};
  EXPECT_TRUE(velk::run(should_consolidate(m, config)));  // never run
  struct Case {
    Json stored;
    bool due;
  };
  // The limit itself counts as due: 24 hours exactly is enough, a millisecond less is not. Cutting
  // the text to 19 characters removes the offset and leaves date and time to the second. A value
  // that cannot be read as a time counts as never run, so a damaged entry leads to a cycle and not
  // to an error.
  const Case cases[] = {
      {iso_before(24 * 3600), true},
      {iso_before(24 * 3600 - 0.001), false},
      {DateTime::from_epoch(kNow - 24 * 3600).isoformat().substr(0, 19), true},  // no zone: read as UTC
      {DateTime::from_epoch(kNow - 23 * 3600).isoformat().substr(0, 19), false},
      {iso_before(-3600), false},  // in the future
      {"", true},
      {"yesterday", true},
      {12345, true},
      {nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    set_last_run(c.stored);
    EXPECT_EQ(velk::run(should_consolidate(m, config)), c.due);
  }
  // Disabled: no store is read.
  m.fail(Call::get_profile_attribute, velk::RuntimeError("no"));
  // Returns before the profile is read, so the fault just set is not met. The next line shows that
  // the same fault does reach the caller once consolidation is enabled.
  EXPECT_FALSE(velk::run(should_consolidate(m, ConsolidationConfig{.enabled = false})));
  EXPECT_THROW(velk::run(should_consolidate(m, config)), velk::RuntimeError);

  // Reopening destroys the manager behind m, so only bare may be used from here on. With nowhere
  // to keep a last-run time, a cycle is due each time it is asked.
  FailingMemoryManager& bare = open({.user_id = "u1", .with_relational = false});
  EXPECT_TRUE(velk::run(should_consolidate(bare, config)));
  EXPECT_EQ(velk::run(get_last_consolidated_at(bare)), std::nullopt);
}

TEST_F(ConsolidationCycleTest, TheSoftLockSkipsACycleStartedTooSoon) {
  open();
  fact("aaaa0001", 60);
  fact("bbbb0001", 30);
  // 1800 seconds are 0.5 hours, below the lock of 1.0. The two facts are newer than this time, so
  // the lock alone is what stops the cycle.
  set_last_run(iso_before(1800));
  velk::testing::LogCapture logs;
  EXPECT_EQ(cycle({.soft_lock_hours = 1}), ConsolidationStats());
  EXPECT_EQ(logs.texts(), std::vector<std::string>{"Consolidation skipped: soft lock (0.5h < 1.0h)"});
  // A skipped cycle must not move the time on, or calls repeated within the lock would put off the
  // next real cycle again and again.
  EXPECT_EQ(last_run(), Json(iso_before(1800)));
  EXPECT_EQ(model_->call_count(), 0u);

  // Exactly at the threshold the cycle runs.
  set_last_run(iso_before(3600));
  model_->reply_structured(Json::object());
  logs.clear();
  // 3600 seconds are 1.0 hours, and the lock holds only below its limit. Both facts are later than
  // the last run and count as input, and a reply with no operations leaves the other figures at
  // zero.
  EXPECT_EQ(cycle({.soft_lock_hours = 1}), (ConsolidationStats{.input_count = 2}));
  EXPECT_EQ(logs.texts(), std::vector<std::string>{"Consolidation: no operations needed (input=2, enriched=0)"});
  // A cycle in which the model found nothing to do still counts as a run.
  EXPECT_EQ(last_run(), Json(DateTime::from_epoch(kNow).isoformat()));

  // Too few new memories still moves the last-run time on.
  clock_.advance(7200);
  logs.clear();
  // Two hours have passed, so the lock is open, but both facts are older than the last run stored
  // above and none is left to look at.
  EXPECT_EQ(cycle({.soft_lock_hours = 1}), ConsolidationStats());
  EXPECT_EQ(logs.texts(), std::vector<std::string>{"Consolidation skipped: insufficient memories (0)"});
  EXPECT_EQ(last_run(), Json(DateTime::from_epoch(kNow + 7200).isoformat()));
}

TEST_F(ConsolidationCycleTest, AStoredTimeWithoutZoneIsReadAsUtc) {
  open();
  // New means strictly later than the last run. The three ages sit at, just after and well after
  // the cut-off, so reading the zoneless time in a local zone would shift the limit and change the
  // count.
  fact("old00001", 3600);                  // exactly at the last run: not new
  fact("new00001", 3600 - 0.000001);       // a microsecond later
  fact("new00002", 60);
  set_last_run(DateTime::from_epoch(kNow - 3600).isoformat().substr(0, 19));
  model_->reply_structured(Json::object());
  velk::testing::LogCapture logs;
  const ConsolidationStats stats = cycle({.soft_lock_hours = 0.5});
  EXPECT_EQ(stats.input_count, 2);
  ASSERT_EQ(model_->call_count(), 1u);
  // Message 0 is the system prompt and message 1 the user prompt that lists the memories.
  const std::string prompt = model_->last_call().text(1);
  EXPECT_EQ(prompt.find("old00001"), std::string::npos);
  EXPECT_NE(prompt.find("[new00001]"), std::string::npos);
  EXPECT_TRUE(logs.contains("Consolidation: no operations needed (input=2, enriched=0)", LogLevel::info));

  // A soft lock against a zoneless time.
  set_last_run(DateTime::from_epoch(kNow - 1800).isoformat().substr(0, 19));
  logs.clear();
  cycle({.soft_lock_hours = 1});
  EXPECT_EQ(logs.texts(), std::vector<std::string>{"Consolidation skipped: soft lock (0.5h < 1.0h)"});
}

TEST_F(ConsolidationCycleTest, NewMemoriesBeyondTheFirstScrollPageAreFound) {
  FailingMemoryManager& m = open();
  // max_memories 2: pages of 6 documents, and 20 older memories come first.
  for (int i = 0; i < 20; ++i) fact("old" + std::to_string(100 + i), 7200 - i);
  // Audit events of earlier cycles are left out of the input, so consolidation does not feed on
  // its own records.
  put(EpisodicMemory{.id = "audit001", .content = "audit", .created_at = DateTime::from_epoch(kNow - 10),
                     .event_type = "consolidation"});
  // Stored out of time order, and with two memories sharing the age of 50 seconds, so both the
  // sorting and the handling of ties are put to the test.
  fact("new00003", 30);
  fact("new00001", 50);
  put(EpisodicMemory{.id = "new00002", .content = "event", .created_at = DateTime::from_epoch(kNow - 50)});
  put(ProceduralMemory{.id = "rule0001", .content = "r", .created_at = DateTime::from_epoch(kNow - 40),
                       .trigger = "t", .action = "a"});
  // Belongs to another user and must not appear, although it is new and the oldest of the new
  // ones.
  put(SemanticMemory{.id = "other001", .content = "another user's", .created_at = DateTime::from_epoch(kNow - 60),
                     .user_id = "u2"});

  // One hour back: the twenty "old" facts are about two hours old and fall before it.
  const auto since = std::optional<DateTime>(DateTime::from_epoch(kNow - 3600));
  // Equal times keep the order semantic, episodic, rules.
  EXPECT_EQ(ids_of(velk::run(_fetch_incremental_memories(m, since, 2))),
            (std::vector<std::string>{"new00001", "new00002"}));
  // Oldest first, by ages of 50, 50, 40 and 30 seconds. The limit of 2 above keeps the oldest
  // ones.
  EXPECT_EQ(ids_of(velk::run(_fetch_incremental_memories(m, since, 10))),
            (std::vector<std::string>{"new00001", "new00002", "rule0001", "new00003"}));
  // Without a last-run time the older memories count too: 20 old facts, two new facts, one event
  // and one rule make 24. The audit event and the other user's memory stay out.
  EXPECT_EQ(velk::run(_fetch_incremental_memories(m, std::nullopt, 50)).size(), 24u);
  EXPECT_TRUE(velk::run(_fetch_incremental_memories(m, std::nullopt, 0)).empty());

  // A failing source costs only itself.
  m.fail(Call::scroll, velk::RuntimeError("gone"), m.config.semantic_collection);
  // The other fault is tied to the semantic collection only, so the scroll of the episodic one
  // still works and its event is what remains.
  m.fail(Call::list_rules, velk::RuntimeError("locked"));
  velk::testing::LogCapture logs;
  EXPECT_EQ(ids_of(velk::run(_fetch_incremental_memories(m, since, 10))), std::vector<std::string>{"new00002"});
  EXPECT_EQ(logs.texts(LogLevel::warning),
            (std::vector<std::string>{"Consolidation fetch from memory_semantic failed: gone",
                                      "Consolidation fetch procedural rules failed: locked"}));
}

TEST_F(ConsolidationCycleTest, ALoneNewMemoryIsShownWithSimilarOnes) {
  FailingMemoryManager& m = open();
  // These five are older than the last run set below, so they can enter the prompt only through
  // the search for similar memories.
  for (int i = 0; i < 5; ++i) fact("tea0000" + std::to_string(i), 7200 + i, "User likes green tea " + std::to_string(i));
  fact("tea00new", 60, "User likes green tea");
  set_last_run(iso_before(3600));
  model_->reply_structured(Json::object());
  const ConsolidationStats stats = cycle({.soft_lock_hours = 0, .enrich_max_similar = 3});
  // One new memory and the three similar ones that enrich_max_similar allows. With a single new
  // memory there would be nothing to compare it with.
  EXPECT_EQ(stats.input_count, 4);
  EXPECT_EQ(stats.enriched_count, 3);
  const std::vector<std::string> lines = velk::py::split(model_->last_call().text(1), "\n");
  // The new memory comes first, and its mark tells the model which one the others were fetched
  // for.
  EXPECT_EQ(lines[4].substr(0, 17), "[tea00new] [NEW] ");
  // Two parts mean the mark occurs once: the similar memories are shown without it.
  EXPECT_EQ(velk::py::split(model_->last_call().text(1), "[NEW]").size(), 2u);

  // A search that fails, or finds only the memory itself, leaves too few.
  velk::testing::LogCapture logs;
  m.fail(Call::search, velk::RuntimeError("index down"));
  // The first cycle moved the last run to now, which would leave no new memory at all. Setting it
  // back makes "tea00new" new again.
  set_last_run(iso_before(3600));
  EXPECT_EQ(cycle({.soft_lock_hours = 0}), ConsolidationStats());
  EXPECT_EQ(logs.texts(), (std::vector<std::string>{"Enrich-with-similar search failed: index down",
                                                    "Consolidation skipped: insufficient memories (1)"}));
  // Still the one call from the first cycle: a lone memory is not sent to the model.
  EXPECT_EQ(model_->call_count(), 1u);
}

TEST_F(ConsolidationCycleTest, TheRubricDropsOperationsTheModelScoredWeakly) {
  struct Case {
    double a, b, c;
    bool passes;
    const char* score;
  };
  // The two printed scores fit a weight of 0.4 for the first value and 0.6 shared by the other
  // two: 0.32 + 0.36 = 0.68 and 0.16 + 0.48 = 0.64. The passing cases, with 0.3 for each of the
  // other two, come to exactly 0.70. That is the limit, so floating-point rounding must not push
  // them below it.
  const Case cases[] = {
      {0.7, 0.7, 0.7, true, ""}, {1.0, 1.0, 0.0, true, ""}, {1.0, 0.5, 0.5, true, ""},
      {0.8, 0.6, 0.6, false, "0.68"}, {0.4, 0.8, 0.8, false, "0.64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    // Each case starts from an empty folder, since a merge that passed would leave its memories
    // behind. The manager is closed before the folder is removed. The model lives on, and each
    // case queues the one reply its cycle consumes.
    manager_.reset();
    fs::remove_all(folder());
    open();
    fact("aaaa0001", 60);
    fact("bbbb0001", 30);
    Json ops = Json::array({merge_of({"aaaa0001"}, c.a, c.b, c.c)});
    // A control character in the model's text must reach the log escaped, as the four visible
    // characters \x1b.
    ops[0]["action"] = "merge\x1b";
    model_->reply_structured(Json{{"operations", ops}});
    velk::testing::LogCapture logs;
    const ConsolidationStats stats = cycle({.soft_lock_hours = 0});
    if (c.passes) {
      EXPECT_EQ(stats.merged, 1);
    } else {
      // A rejected operation is no error. With none left and no insights, the cycle ends like one
      // whose reply was empty.
      EXPECT_EQ(stats.input_count, 2);
      EXPECT_EQ(stats.merged, 0);
      EXPECT_EQ(logs.texts(LogLevel::info),
                (std::vector<std::string>{"Consolidation op merge\\x1b rejected by Rubric (Score: " +
                                              std::string(c.score) + "). Reason: weak",
                                          "Consolidation: no operations needed (input=2, enriched=0)"}));
    }
  }
}

TEST_F(ConsolidationCycleTest, AFailedModelStepLeavesTheLastRunTimeAndChangesNothing) {
  FailingMemoryManager& m = open();
  fact("aaaa0001", 60);
  fact("bbbb0001", 30);
  struct Case {
    const char* name;
    // Held as a function so that a fault is queued just before its own cycle and not when the
    // table is built.
    std::function<void()> script;
    std::string logged;
  };
  const Case cases[] = {
      {"raises", [&] { model_->fail_next(velk::RuntimeError("rate limited")); },
       "Consolidation LLM call failed: rate limited"},
      {"no reply", [&] { model_->reply_structured(std::nullopt); }, "Consolidation LLM call failed: the model gave no reply"},
      {"score above 1",
       [&] { model_->reply_structured(Json{{"operations", Json::array({merge_of({"aaaa0001"}, 1.5)})}}); },
       "Consolidation LLM call failed: ConsolidationResponse.operations[0]: matches none of MergeOp, CorrectOp, "
       "UpdateContentOp"},
      {"too slow", [&] { model_->hang_next(); }, "Consolidation LLM call failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    velk::testing::LogCapture logs;
    // The short timeout ends the call that hangs; the other cases fail before it matters.
    const ConsolidationStats stats = cycle({.soft_lock_hours = 0, .model_timeout = 0.05});
    // The error is counted once and the input is still reported, while nothing counts as
    // processed.
    EXPECT_EQ(stats, (ConsolidationStats{.errors = 1, .input_count = 2}));
    const std::vector<std::string> warnings = logs.texts(LogLevel::warning);
    ASSERT_EQ(warnings.size(), 1u);
    // Only the beginning is compared, which leaves the wording of the timeout open.
    EXPECT_TRUE(velk::py::startswith(warnings[0], c.logged)) << warnings[0];
    // With no last-run time stored, the same two memories are new again in the next cycle. The
    // loop relies on this: each case expects an input of 2.
    EXPECT_EQ(last_run(), std::nullopt);
    EXPECT_TRUE(audit_events().empty());
    EXPECT_EQ(semantic_memories().size(), 2u);
  }
  // No model at all fails the same way.
  EXPECT_EQ(velk::run(run_consolidation(m, nullptr, {.soft_lock_hours = 0})).errors, 1);
}

TEST_F(ConsolidationCycleTest, AnUpdateImportanceOutOfBoundsIsStoredWithinThem) {
  open();
  fact("aaaa0001", 60);
  fact("bbbb0001", 50);
  // Given 0.8 so that a kept importance can be told apart from a default or from either bound.
  put(SemanticMemory{.id = "cccc0001", .content = "fact", .importance = 0.8,
                     .created_at = DateTime::from_epoch(kNow - 40)});
  Json ops = Json::array();
  for (const auto& [id, importance] :
       std::vector<std::pair<std::string, double>>{{"aaaa0001", 1.5}, {"bbbb0001", -2}, {"cccc0001", std::nan("")}}) {
    // The reply is built as a JSON value because JSON text cannot express NaN. All three numbers
    // pass the parser, as an update's importance has no bounds there; 1.5 is then stored as 1.0
    // and -2 as 0.0.
    ops.push_back({{"memory_id", id}, {"new_content", "updated " + id}, {"importance", importance}});
  }
  model_->reply_structured(Json{{"operations", ops}});
  const ConsolidationStats stats = cycle({.soft_lock_hours = 0});
  EXPECT_EQ(stats.updated, 3);
  EXPECT_EQ(stats.errors, 0);
  EXPECT_EQ(get<SemanticMemory>("aaaa0001").importance, 1.0);
  EXPECT_EQ(get<SemanticMemory>("bbbb0001").importance, 0.0);
  const SemanticMemory kept = get<SemanticMemory>("cccc0001");
  EXPECT_EQ(kept.content, "updated cccc0001");
  EXPECT_EQ(kept.importance, 0.8);  // NaN is no importance: the stored one stays
}

TEST_F(ConsolidationCycleTest, ACycleWithOnlyInsightsRecordsAndStoresThem) {
  open();
  fact("aaaa0001", 60);
  fact("bbbb0001", 30);
  // Scores of 0 make the rubric reject the merge, so the insights alone carry the cycle past the
  // point where it would end early.
  model_->reply_structured(Json{{"operations", Json::array({merge_of({"aaaa0001"}, 0, 0, 0)})},
                                {"insights", {"User drinks tea every morning", "short"}}});
  velk::testing::LogCapture logs;
  const ConsolidationStats stats = cycle({.soft_lock_hours = 0});
  // Both insights are reported, although "short" has only 5 characters and is not stored.
  EXPECT_EQ(stats, (ConsolidationStats{.input_count = 2,
                                       .insights = {"User drinks tea every morning", "short"}}));
  ASSERT_EQ(audit_events().size(), 1u);
  EXPECT_EQ(audit_events()[0].content,
            "Memory consolidation: input 2, enriched 0, merged 0, corrected 0, updated 0, errors 0 (0ms)");
  // The two facts and the one insight that was long enough.
  EXPECT_EQ(semantic_memories().size(), 3u);
  EXPECT_EQ(last_run(), Json(DateTime::from_epoch(kNow).isoformat()));
  EXPECT_EQ(logs.texts(LogLevel::warning),
            std::vector<std::string>{" Consolidation complete: input=2, enriched=0, merged=0, corrected=0, "
                                     "updated=0, errors=0, insights=2 (0ms)"});
}

TEST_F(ConsolidationCycleTest, AFailedTimestampWriteIsLoggedAndTheRecordStillGiven) {
  FailingMemoryManager& m = open();
  fact("aaaa0001", 60);
  fact("bbbb0001", 30);
  model_->reply_structured(Json{{"operations", Json::array({merge_of({"aaaa0001", "bbbb0001"})})}});
  m.fail(Call::set_profile, velk::RuntimeError("read-only"));
  velk::testing::LogCapture logs;
  // The timestamp is written through a call that fails, yet the merge has been made and its
  // figures are returned. Throwing here would hide changes already in the store.
  const ConsolidationStats stats = cycle({.soft_lock_hours = 0});
  EXPECT_EQ(stats.merged, 1);
  EXPECT_TRUE(logs.contains("Failed to update consolidation timestamp: read-only", LogLevel::warning));
  EXPECT_EQ(last_run(), std::nullopt);
}

// What a user sees: a cycle over a handful of memories, read back after reopening.
TEST_F(ConsolidationCycleTest, ACycleMergesCorrectsAndLearnsAndTheNextIsHeldOff) {
  open();
  // The ids have 10 characters, so the short ids in the scripted reply differ from the stored ones
  // and have to be translated back.
  put(SemanticMemory{.id = "tea00001-a", .content = "User prefers green tea", .importance = 0.7,
                     .created_at = DateTime::from_epoch(kNow - 500), .metadata = {{"source", "chat"}}});
  put(SemanticMemory{.id = "tea00002-b", .content = "The user likes green tea", .importance = 0.6,
                     .created_at = DateTime::from_epoch(kNow - 400)});
  put(SemanticMemory{.id = "pool0001-c", .content = "Database pool size is 10", .importance = 0.8,
                     .created_at = DateTime::from_epoch(kNow - 300)});
  put(SemanticMemory{.id = "pool0002-d", .content = "Database pool size is now 20", .importance = 0.8,
                     .created_at = DateTime::from_epoch(kNow - 200)});
  put(ProceduralMemory{.id = "rule0001-e", .content = "never sudo", .created_at = DateTime::from_epoch(kNow - 100),
                       .trigger = "a command needs root", .action = "ask the user first"});
  model_->reply_structured(Json::parse(R"({
      "operations": [
        {"action": "merge", "source_ids": ["tea00001", "tea00002"], "merged_content": "User prefers green tea",
         "importance": 0.8},
        {"action": "correct", "memory_id": "pool0001", "corrected_content": "Database pool size is 20"}],
      "insights": ["User tunes database settings carefully"]})"));

  const ConsolidationStats stats = cycle({.soft_lock_hours = 2});
  EXPECT_EQ(stats.merged, 1);
  EXPECT_EQ(stats.corrected, 1);
  EXPECT_EQ(stats.errors, 0);
  EXPECT_EQ(stats.total_processed, 2);
  EXPECT_EQ(stats.input_count, 5);
  // The merged memory and its two sources, then the corrected memory and its correction. The
  // generated ids stand at both ends, so the check below covers the three in the middle.
  ASSERT_EQ(stats.affected_ids.size(), 5u);
  EXPECT_EQ((std::vector<std::string>(stats.affected_ids.begin() + 1, stats.affected_ids.end() - 1)),
            (std::vector<std::string>{"tea00001-a", "tea00002-b", "pool0001-c"}));
  const std::string merged_id = stats.affected_ids[0];
  const std::string correction_id = stats.affected_ids[4];

  const velk::testing::ChatCall& call = model_->last_call();
  EXPECT_EQ(call.schema_name, "ConsolidationResponse");
  EXPECT_EQ(call.text(0), detail::SYSTEM_PROMPT);
  // 100 seconds before 15:06:40 is 15:05:00. The rule is new but has no [NEW] mark, as nothing was
  // added by a search and there is nothing to tell it apart from.
  EXPECT_NE(call.text(1).find("[rule0001] (type=procedural, importance=0.5, created=2025-06-15 15:05)\n"
                              "  trigger: a command needs root\n  action: ask the user first\n"),
            std::string::npos)
      << call.text(1);
  EXPECT_EQ(call.text(1).substr(0, 25), "Today's date: 2025-06-15\n");

  open();  // the folder, opened anew
  const auto merged = get<SemanticMemory>(merged_id);
  EXPECT_EQ(merged.content, "User prefers green tea");
  EXPECT_EQ(merged.importance, 0.8);
  EXPECT_EQ(merged.metadata, Json({{"consolidation_source", "tea00001-a,tea00002-b"}}));
  const auto first = get<SemanticMemory>("tea00001-a");
  EXPECT_EQ(first.importance, 0.05);
  EXPECT_EQ(first.metadata, Json({{"source", "chat"}, {"consolidated", true}}));
  EXPECT_EQ(get<SemanticMemory>("tea00002-b").importance, 0.05);
  // The link runs both ways: the old memory names its correction, and the correction keeps the old
  // text as source_error.
  EXPECT_EQ(get<SemanticMemory>("pool0001-c").metadata["corrected_by"], correction_id);
  const auto correction = get<SemanticMemory>(correction_id);
  EXPECT_EQ(correction.content, "Database pool size is 20");
  EXPECT_EQ(correction.source_error, "Database pool size is 10");

  const std::vector<EpisodicMemory> events = audit_events();
  ASSERT_EQ(events.size(), 1u);
  // The ids are written in full and in the same order as in the returned figures, so the event can
  // be traced to the stored memories.
  EXPECT_EQ(events[0].content,
            "Memory consolidation: input 5, enriched 0, merged 1, corrected 1, updated 0, errors 0 (0ms)\n"
            "[affected_ids:" +
                velk::py::join(",", stats.affected_ids) + "]");
  std::vector<SemanticMemory> insights;
  for (SemanticMemory& m : semantic_memories()) {
    // The collection also holds the facts, the merged memory and the correction, so the insight is
    // found by its tag.
    if (m.tags == std::vector<std::string>{"consolidation-insight"}) insights.push_back(std::move(m));
  }
  ASSERT_EQ(insights.size(), 1u);
  EXPECT_EQ(insights[0].content, "User tunes database settings carefully");
  EXPECT_EQ(insights[0].preference_type, PreferenceType::IMPLICIT);
  EXPECT_EQ(last_run(), Json("2025-06-15T15:06:40+00:00"));

  // A second call right away is held off by the soft lock.
  clock_.advance(60);
  velk::testing::LogCapture logs;
  // 60 seconds are about 0.017 hours, which prints as 0.0h.
  EXPECT_EQ(cycle({.soft_lock_hours = 2}), ConsolidationStats());
  EXPECT_EQ(logs.texts(), std::vector<std::string>{"Consolidation skipped: soft lock (0.0h < 2.0h)"});
  EXPECT_EQ(model_->call_count(), 1u);
}

TEST_F(ConsolidationCycleTest, CancellingACycleIsNoFailedModelStep) {
  open();
  fact("aaaa0001", 60);
  fact("bbbb0001", 30);
  model_->hang_always();
  velk::testing::LogCapture logs;
  // The limit is set around the whole cycle, while its own model_timeout stays at the default. The
  // cancellation must pass through the handler for failed model calls and reach the caller; caught
  // there, it would be logged as a model error and the cycle would go on.
  EXPECT_THROW(velk::run(velk::with_timeout(run_consolidation(*manager_, model_, {.soft_lock_hours = 0}), 0.05)),
               velk::TimeoutError);
  EXPECT_FALSE(logs.contains("Consolidation LLM call failed"));
  // A cancelled cycle has not run, so its memories remain new for the next one.
  EXPECT_EQ(last_run(), std::nullopt);
}

}  // namespace
