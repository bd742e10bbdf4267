/*
 * Checks how user preferences are drawn from a conversation by a model and then stored. A run
 * builds a prompt from the newest messages, parses the scripted reply, filters the items by claim
 * and confidence, and stores the survivors one by one: first the semantic memory and the profile
 * attribute, then an evidence node, a claim node and the link between them. The tests cover the
 * prompt, odd replies, the exact stored shapes, and a failure at several of these steps, where the
 * order decides what is left behind. Evidence ids contain the time, so the clock is faked and
 * moved between writes.
 */
#include "velk_agent_harness/toolkits/memory/cognitive/deriver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/chat_model.hpp"
#include "fakes/clock.hpp"
#include "fakes/graph_store.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/memory_manager.hpp"
#include "fakes/subprocess.hpp"
#include "velk/async.hpp"
#include "velk/errors.hpp"
#include "velk/py.hpp"
#include "velk_agent_harness/toolkits/memory/_internal/storage.hpp"

namespace velk_agent_harness::toolkits::memory::cognitive {
namespace {

namespace fs = std::filesystem;
using velk::Json;
using velk::LogLevel;
using velk::testing::FailingGraphStore;
using velk::testing::FailingMemoryManager;
using velk::testing::LogCapture;
using velk::testing::ScriptedLLMFunc;

// 2026-03-14T09:30:05Z.
constexpr double kNow = 1773480605.0;

// The content is a `Json`, not a string, so a message can also carry a list of content blocks.
Json msg(const char* role, Json content) { return Json{{"role", role}, {"content", std::move(content)}}; }

const std::vector<Json> kConversation{msg("user", "Just give me the code, no explanations."),
                                      msg("assistant", "```python\nprint(1)\n```")};

// The texts are pasted in without escaping, so they must not contain quotes or backslashes. The
// confidence is pasted without quotes around it, which lets a case pass a number, `true`, `NaN`
// or, by adding its own quotes, a text such as "0.9".
std::string preference(const std::string& key, const std::string& claim, const std::string& confidence = "0.9",
                       const std::string& scope = "global", const std::string& change_kind = "none") {
  return R"({"preference_key": ")" + key + R"(", "preference_claim": ")" + claim + R"(", "confidence": )" +
         confidence + R"(, "scope": ")" + scope + R"(", "change_kind": ")" + change_kind + R"("})";
}

std::string array_of(const std::vector<std::string>& items) { return "[" + velk::py::join(", ", items) + "]"; }

// The map expected from a run that ended without an error; tests compare it whole, so an extra
// entry would fail them.
Json success(std::int64_t count, bool disruptive) {
  return Json{{"success", true}, {"extracted_count", count}, {"has_disruptive_change", disruptive}};
}

// Gives each test a fresh folder, memory manager and graph. The manager and the graph work
// normally until a test calls `fail()` on them, so the same fixture serves for both stored results
// and broken steps.
class DeriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = velk::testing::make_temp_dir("velk-deriver");
    // The manager is told to build no graph of its own; the failing graph store is put in its
    // place below. `llm_` is handed over here, and replies scripted on it later still reach the
    // deriver.
    manager_ = std::make_shared<FailingMemoryManager>(
        fs::path(dir_) / "memory",
        MemoryManagerOptions{.user_id = "u1", .consolidation_llm = llm_, .with_graph = false});
    graph_ = std::make_shared<FailingGraphStore>(fs::path(dir_) / "graph.db");
    manager_->graph_store = graph_;
  }
  // The manager shares ownership of the graph, so both pointers are dropped to let the stores go
  // before their folder is deleted.
  void TearDown() override {
    manager_.reset();
    graph_.reset();
    fs::remove_all(dir_);
  }

  // Scripts one reply and runs a newly built deriver, so whatever carries over between two calls
  // lives in the manager or the graph. It hides the free function of the same name, which is why
  // the fixture spells out `velk::run`.
  Json run(const std::string& reply, std::vector<Json> messages = kConversation, const std::string& session = "s1") {
    llm_.reply(reply);
    CognitiveDeriver deriver(manager_);
    return velk::run(deriver.run_derivation(session, "chat-1", std::move(messages)));
  }

  // Reads the memories back from the vector store, at most 100 of them. Tests take `back()` as the
  // newest, so they rely on documents being returned in the order they were written.
  std::vector<SemanticMemory> semantic_memories() {
    auto [vector, embedding] = manager_->_vec();
    const auto page = velk::run(vector->scroll(manager_->config.semantic_collection, {.limit = 100}));
    std::vector<SemanticMemory> out;
    for (const auto& doc : page.documents) out.push_back(_internal::doc_to_semantic(doc));
    return out;
  }

  std::optional<stores::GraphNode> node(const std::string& id) { return velk::run(graph_->get_node(id)); }

  // Time stands still at `kNow` unless a test advances it, which makes ids and timestamps
  // predictable.
  velk::testing::FakeClock clock_{kNow};
  ScriptedLLMFunc llm_;
  std::string dir_;
  std::shared_ptr<FailingMemoryManager> manager_;
  std::shared_ptr<FailingGraphStore> graph_;
};

// ----------------------------------------------------------------- run --

TEST_F(DeriverTest, SkipsWithoutModelOrMessages) {
  const auto bare = std::make_shared<MemoryManager>(fs::path(dir_) / "bare", MemoryManagerOptions{.with_graph = false});
  CognitiveDeriver without_model(bare);
  bare->_consolidation_llm = llm_;  // too late: the deriver read it when it was built
  const Json no_llm = Json{{"skipped", true}, {"reason", "No LLM configured"}};
  // The missing model is reported even when the messages are missing as well, so that check comes
  // first.
  EXPECT_EQ(velk::run(without_model.run_derivation("s1", "c1", kConversation)), no_llm);
  EXPECT_EQ(velk::run(without_model.run_derivation("s1", "c1", {})), no_llm);

  CognitiveDeriver deriver(manager_);
  EXPECT_EQ(velk::run(deriver.run_derivation("s1", "c1", {})).dump(),
            R"({"skipped":true,"reason":"No messages provided"})");
  // Neither early return may cost a model call.
  EXPECT_EQ(llm_.call_count(), 0u);
}

TEST_F(DeriverTest, PromptsShowTheTenNewestMessages) {
  // There are 26 messages in the end: m1 to m25, odd ones from the user, and one without a role.
  // The ten newest are therefore m17 to m25 plus that last one.
  std::vector<Json> messages;
  // Not `"m" + std::to_string(i)`: GCC 12 at -O3 reports a false overlap there (-Wrestrict).
  for (int i = 1; i <= 25; ++i)
    messages.push_back(msg(i % 2 ? "user" : "assistant", std::string("m").append(std::to_string(i))));
  // Without a role the message counts as the user's. Its image block leaves no trace in the
  // prompt, so the encoded data is not sent as text.
  messages.push_back(Json{{"content", Json::parse(R"([{"type": "text", "text": "no role"},
                                                       {"type": "image_url", "image_url": {"url": "data:image/png;base64,QUFB"}}])")}});
  EXPECT_EQ(run("[]", messages), success(0, false));
  const velk::testing::LLMCall call = llm_.last_call();
  EXPECT_EQ(call.system_prompt, detail::DERIVER_PROMPT);
  EXPECT_EQ(call.user_prompt,
            "## Recent Conversation\n\n"
            "[USER]: m17\n[ASSISTANT]: m18\n[USER]: m19\n[ASSISTANT]: m20\n[USER]: m21\n"
            "[ASSISTANT]: m22\n[USER]: m23\n[ASSISTANT]: m24\n[USER]: m25\n[USER]: no role\n\n"
            "## Task\nExtract implicit preferences as JSON array.");

  const std::vector<std::string> lines = velk::py::split(detail::DERIVER_PROMPT, "\n");
  // Splitting after the final line break yields one more, empty, element, hence 29 and not 28.
  ASSERT_EQ(lines.size(), 29u);  // 28 lines, each ended by a line break
  EXPECT_EQ(lines[0], "You are an advanced Cognitive Deriver analyzing a conversation.");
  EXPECT_EQ(lines[7], "   - \"reply_style\": Formal/casual, concise/detailed, code-only/explained.");
  EXPECT_EQ(lines[16],
            "   - \"change_kind\": \"support\", \"contradict\", \"supersede\", \"constrain\", or \"none\" (How this "
            "preference relates to past behavior, usually 'none' for new, 'contradict' if user was angry at AI's "
            "previous approach).");
  EXPECT_EQ(lines[21], "    \"preference_key\": \"reply_style\",");
  EXPECT_EQ(lines[27], "]");
  EXPECT_EQ(lines[28], "");

  // A role that cannot be shown is the caller's fault and reaches it.
  EXPECT_THROW(run("[]", {Json{{"role", 3}, {"content", "x"}}}), velk::TypeError);
}

TEST_F(DeriverTest, ReplyShapes) {
  struct Case {
    const char* name;
    std::string reply;
    Json result;  // null: the failure map
  };
  // A reply is judged by its shape: an empty map counts as no preferences, while a bare number,
  // `null` or `false` fails the run. A fenced block is found even with prose around it.
  const Case cases[] = {
      {"empty array", "[]", success(0, false)},
      {"empty object", "{}", success(0, false)},
      {"empty text", "\"\"", success(0, false)},
      {"fenced block with prose", "Here:\n```json\n" + array_of({preference("reply_style", "Terse")}) + "\n```\nDone.",
       success(1, false)},
      {"no JSON", "I could not find any preference.", nullptr},
      {"a number", "5", nullptr},
      // Falsy values other than the empty map and text are no list either.
      {"null", "null", nullptr},
      {"zero", "0", nullptr},
      {"zero as a float", "0.0", nullptr},
      {"false", "false", nullptr},
      {"elements that are not maps", "[1, 2]", nullptr},
      {"a confidence that is no number", R"([{"preference_claim": "x", "confidence": "high"}])", nullptr},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case keeps the messages of earlier cases out of the comparison.
    LogCapture logs;
    const Json result = run(c.reply);
    if (c.result.is_null()) {
      // The wording of the error is left open. What is fixed is that the map has just these two
      // entries and that the log line quotes the same error.
      ASSERT_EQ(result.size(), 2u) << c.name << result.dump();
      EXPECT_EQ(result["success"], false) << c.name;
      ASSERT_TRUE(result["error"].is_string()) << c.name;
      EXPECT_EQ(logs.texts(LogLevel::error),
                std::vector<std::string>{"Cognitive derivation failed: " + result["error"].get<std::string>()})
          << c.name;
    } else {
      EXPECT_EQ(result, c.result) << c.name;
      EXPECT_TRUE(logs.texts(LogLevel::error).empty()) << c.name;
    }
  }
  // The cases share one store, so this total also shows that the failing replies wrote nothing.
  EXPECT_EQ(semantic_memories().size(), 1u);  // the fenced block's one item
}

TEST_F(DeriverTest, WhichItemsAreStored) {
  struct Case {
    const char* name;
    std::string item;
    bool stored;
    bool disruptive;
    double confidence;  // as stored, when stored
  };
  // The floor of 0.8 is inclusive: 0.79 is dropped and 0.8 kept. A finite value above one is
  // stored as 1.0, so 1.5 passes, but infinity is dropped. A missing confidence drops the item. An
  // item without a claim does not mark the run as disruptive even if it says "contradict", and
  // "Contradict" in capitals is stored without counting as disruptive.
  const Case cases[] = {
      {"below the floor", preference("a", "below", "0.79"), false, false, 0},
      {"at the floor", preference("a", "at", "0.8"), true, false, 0.8},
      {"numeric text", preference("a", "text", R"("0.9")"), true, false, 0.9},
      {"true", preference("a", "true", "true"), true, false, 1.0},
      {"nan text", preference("a", "nan", R"("nan")"), false, false, 0},
      {"NaN word", preference("a", "NaN", "NaN"), false, false, 0},
      {"infinity", preference("a", "inf", "Infinity"), false, false, 0},
      {"above one", preference("a", "above", "1.5"), true, false, 1.0},
      {"missing confidence", R"({"preference_claim": "no confidence"})", false, false, 0},
      {"missing claim", R"({"confidence": 0.95, "change_kind": "contradict"})", false, false, 0},
      {"null claim", R"({"preference_claim": null, "confidence": 0.95, "change_kind": "supersede"})", false, false, 0},
      {"Contradict in capitals", preference("a", "caps", "0.9", "global", "Contradict"), true, false, 0.9},
      {"supersede", preference("a", "supersede", "0.9", "global", "supersede"), true, true, 0.9},
      {"contradict", preference("a", "contradict", "0.9", "global", "contradict"), true, true, 0.9},
  };
  for (const Case& c : cases) {
    // Memories pile up over the cases, so each is measured by how much it adds.
    const std::size_t before = semantic_memories().size();
    EXPECT_EQ(run("[" + c.item + "]"), success(c.stored ? 1 : 0, c.disruptive)) << c.name;
    const std::vector<SemanticMemory> memories = semantic_memories();
    ASSERT_EQ(memories.size(), before + (c.stored ? 1 : 0)) << c.name;
    if (c.stored) {
      EXPECT_EQ(memories.back().confidence, c.confidence) << c.name;
    }
  }
}

TEST_F(DeriverTest, AFailingStorageStepEndsTheRunAndKeepsWhatWasWritten) {
  // Two items go through (two nodes each); the third item's evidence node fails.
  graph_->fail(FailingGraphStore::Call::get_or_create_node, velk::RuntimeError("graph down"), 4);
  std::vector<std::string> items;
  for (int i = 1; i <= 5; ++i) items.push_back(preference("key" + std::to_string(i), "claim " + std::to_string(i)));
  LogCapture logs;
  EXPECT_EQ(run(array_of(items)), (Json{{"success", false}, {"error", "graph down"}}));
  EXPECT_TRUE(logs.contains("Cognitive derivation failed: graph down", LogLevel::error));
  std::vector<std::string> stored;
  for (const SemanticMemory& m : semantic_memories()) stored.push_back(m.content);
  // The third memory is there although its item failed, because the memory is written before the
  // graph is touched. Items four and five were not tried.
  EXPECT_EQ(stored, (std::vector<std::string>{"User preference [key1 in global]: claim 1",
                                              "User preference [key2 in global]: claim 2",
                                              "User preference [key3 in global]: claim 3"}));
  // Two calls each for the first two items make four; the fifth is the third item's evidence node,
  // which fails.
  EXPECT_EQ(graph_->calls(FailingGraphStore::Call::get_or_create_node), 5u);
  EXPECT_TRUE(node("claim:s1:pref-key2-global"));
  // The claim node comes after the evidence node, so the third item has no claim.
  EXPECT_FALSE(node("claim:s1:pref-key3-global"));
}

// -------------------------------------------------------------- storage --

TEST_F(DeriverTest, StoresTheMemoryTheProfileAttributeAndTheGraph) {
  // Calls the storage step directly, which bypasses reply parsing and the confidence floor.
  CognitiveDeriver deriver(manager_);
  velk::run(deriver._store_preference_claim("s1", "chat-1", "reply_style", "Prefers pure code.", 0.95, "global",
                                            "contradict"));

  const std::vector<SemanticMemory> memories = semantic_memories();
  ASSERT_EQ(memories.size(), 1u);
  const SemanticMemory& memory = memories[0];
  EXPECT_EQ(memory.content, "User preference [reply_style in global]: Prefers pure code.");
  EXPECT_EQ(memory.importance, 0.8);
  EXPECT_EQ(memory.confidence, 0.95);
  // The strength is above the confidence of 0.95 because a contradicting preference is stored at
  // full strength.
  EXPECT_EQ(memory.preference_strength, 1.0);
  EXPECT_EQ(memory.preference_type, PreferenceType::IMPLICIT);
  EXPECT_EQ(memory.source_chat_id, "chat-1");
  // Comparing the dumped text fixes the order of the entries and the way numbers are written, not
  // just the values.
  EXPECT_EQ(memory.metadata.dump(),
            R"({"preference_key":"reply_style","scope":"global","change_kind":"contradict",)"
            R"("derivation_time":"2026-03-14T09:30:05+00:00"})");
  EXPECT_EQ(velk::run(manager_->get_profile_attribute("reply_style")), Json("Prefers pure code."));

  // The id is made of the session and the clock reading, written with its ".0" as a float. Two
  // writes for one session at the same instant would therefore ask for the same evidence node.
  const auto evidence = node("evidence:deriver:s1:1773480605.0");
  ASSERT_TRUE(evidence);
  EXPECT_EQ(evidence->labels, std::vector<std::string>{"Evidence"});
  EXPECT_EQ(evidence->properties.dump(),
            R"({"id":"evidence:deriver:s1:1773480605.0","source_memory_id":"evidence:deriver:s1:1773480605.0",)"
            R"("title":"Derived Preference: reply_style","goal":"Dialectic Reasoning","result":"Prefers pure code.",)"
            R"("change_kind":"contradict","key_details":"","source_chat_id":"chat-1","channel_id":"cognitive_deriver",)"
            R"("freshness_days":0,"primary_namespace":"s1"})");

  const auto claim = node("claim:s1:pref-reply_style-global");
  ASSERT_TRUE(claim);
  // This is the claim after the link has been recorded: the counters stand at one and the latest
  // source is the evidence node above.
  EXPECT_EQ(claim->properties.dump(),
            R"({"id":"claim:s1:pref-reply_style-global","primary_namespace":"s1","claim_key":"pref-reply_style-global",)"
            R"("title":"User Preference: reply_style","goal":"Preference","claim_text":"Prefers pure code.",)"
            R"("change_kind":"contradict","key_details":"","model_summary":"Preference [global]: Prefers pure code.",)"
            R"("confidence":0.95,"freshness_days":0,"freshness":"fresh","contradiction_status":"conflicted",)"
            R"("contradiction_count":1,"evidence_count":1,"last_result":"Prefers pure code.","result_polarity":"neutral",)"
            R"("latest_relationship_type":"CONTRADICTED_BY","last_evidence_at":"2026-03-14T09:30:05+00:00",)"
            R"("latest_channel_id":"cognitive_deriver","latest_source_memory_id":"evidence:deriver:s1:1773480605.0"})");

  // The link runs from the claim to its evidence, and its type reflects the change kind.
  const auto links = velk::run(graph_->get_relationships(claim->id));
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].dst_id, evidence->id);
  EXPECT_EQ(links[0].rel_type, "CONTRADICTED_BY");
  EXPECT_EQ(links[0].properties.dump(), R"({"confidence":0.95,"freshness_days":0.0})");
  // The link keeps the freshness as a float and the claim as an integer; the dumps show 0.0 and 0.
  // The two type checks hold that difference independently of how numbers are printed.
  EXPECT_TRUE(links[0].properties["freshness_days"].is_number_float());
  EXPECT_TRUE(claim->properties["freshness_days"].is_number_integer());
}

// "none" and "support" keep the confidence of 0.95 as the strength, while "supersede" and
// "contradict" raise it to 1.0. The confidence itself stays at 0.95 in each case.
TEST_F(DeriverTest, StrengthProfileKeysScopesAndOddValues) {
  CognitiveDeriver deriver(manager_);
  struct Case {
    Json key;
    Json scope;
    const char* change_kind;
    double strength;
  };
  const Case cases[] = {
      {"coding_paradigm", "global", "none", 0.95},
      {"cognitive_depth", "global", "supersede", 1.0},
      {"proactivity", "frontend", "contradict", 1.0},
      {"proactivity", "global", "support", 0.95},
      {5, nullptr, "none", 0.95},
  };
  for (const Case& c : cases) {
    // A second later the evidence id is a new one, so each case gets its own evidence node.
    clock_.advance(1);
    velk::run(deriver._store_preference_claim("s1", "chat-1", c.key, "claim", 0.95, c.scope, c.change_kind));
    EXPECT_EQ(semantic_memories().back().preference_strength, c.strength) << c.key;
    EXPECT_EQ(semantic_memories().back().confidence, 0.95) << c.key;
  }
  // Not every key becomes a profile attribute: `coding_paradigm` is kept as a memory only, whereas
  // `cognitive_depth` also reaches the profile.
  EXPECT_EQ(velk::run(manager_->get_profile_attribute("coding_paradigm")), std::nullopt);
  EXPECT_EQ(velk::run(manager_->get_profile_attribute("cognitive_depth")), Json("claim"));
  // One claim per key and scope.
  EXPECT_TRUE(node("claim:s1:pref-proactivity-frontend"));
  // The scope is part of the claim id, so the "global" preference does not overwrite the
  // "frontend" one of the same key.
  EXPECT_TRUE(node("claim:s1:pref-proactivity-global"));
  // Values that are not texts are kept as read, and joined as Python's str() writes them.
  const SemanticMemory odd = semantic_memories().back();
  EXPECT_EQ(odd.content, "User preference [5 in None]: claim");
  EXPECT_EQ(odd.metadata["preference_key"], 5);
  EXPECT_TRUE(odd.metadata["scope"].is_null());
  EXPECT_TRUE(node("claim:s1:pref-5-None"));
}

TEST_F(DeriverTest, AFailedMemoryWriteIsOnlyLoggedAndTheGraphStillWritten) {
  manager_->fail(FailingMemoryManager::Call::store, velk::RuntimeError("disk full"));
  CognitiveDeriver deriver(manager_);
  LogCapture logs;
  velk::run(deriver._store_preference_claim("s1", "chat-1", "reply_style", "Terse.", 0.9, "global", "none"));
  EXPECT_EQ(logs.texts(LogLevel::warning),
            std::vector<std::string>{"Failed to dual-write semantic memory for derived preference: disk full"});
  // The profile attribute is missing too, because the failed memory write also skips the profile
  // step that follows it.
  EXPECT_EQ(velk::run(manager_->get_profile_attribute("reply_style")), std::nullopt);
  EXPECT_TRUE(node("evidence:deriver:s1:1773480605.0"));
  EXPECT_TRUE(node("claim:s1:pref-reply_style-global"));

  // Through a run, the item still counts.
  manager_->heal();
  // Now the memory write works and the profile step after it fails. That is tolerated as well, and
  // the run reports one extracted item.
  manager_->fail(FailingMemoryManager::Call::set_profile, velk::RuntimeError("locked"));
  clock_.advance(1);
  EXPECT_EQ(run(array_of({preference("reply_style", "Terse.")})), success(1, false));
}

// Unlike a failed memory write, a graph error is passed on to the caller.
TEST_F(DeriverTest, AFailedRelationshipLeavesTheNodesAndTheCounters) {
  graph_->fail(FailingGraphStore::Call::create_relationship, velk::RuntimeError("graph down"));
  CognitiveDeriver deriver(manager_);
  EXPECT_THROW(velk::run(deriver._store_preference_claim("s1", "chat-1", "reply_style", "Terse.", 0.9, "global",
                                                         "contradict")),
               velk::RuntimeError);
  EXPECT_TRUE(node("evidence:deriver:s1:1773480605.0"));
  const auto claim = node("claim:s1:pref-reply_style-global");
  ASSERT_TRUE(claim);
  // The claim node starts with zero counters and a neutral status; they are raised in an update
  // made after the link exists. Since the link failed, even a "contradict" leaves them untouched,
  // and the counters never claim evidence that is not linked.
  EXPECT_EQ(claim->properties["evidence_count"], 0);
  EXPECT_EQ(claim->properties["contradiction_count"], 0);
  EXPECT_EQ(claim->properties["contradiction_status"], "none");
  EXPECT_EQ(graph_->calls(FailingGraphStore::Call::update_node_properties), 0u);
}

TEST_F(DeriverTest, WithoutAGraphOnlyTheMemoryIsWritten) {
  // The fixture keeps its own pointer to the graph, so the number of calls can still be read at
  // the end.
  manager_->graph_store = nullptr;
  CognitiveDeriver deriver(manager_);
  velk::run(deriver._store_preference_claim("s1", "chat-1", "reply_style", "Terse.", 0.9, "global", "none"));
  EXPECT_EQ(semantic_memories().size(), 1u);
  EXPECT_EQ(velk::run(manager_->get_profile_attribute("reply_style")), Json("Terse."));
  EXPECT_EQ(graph_->calls(FailingGraphStore::Call::get_or_create_node), 0u);
}

// ------------------------------------------------------------ end to end --

TEST(DeriverEndToEnd, ClaimsGatherEvidenceAcrossRuns) {
  // This test uses the plain manager with the graph it builds itself, so it covers the real stores
  // together rather than the failing ones of the fixture.
  const std::string dir = velk::testing::make_temp_dir("velk-deriver-e2e");
  velk::testing::FakeClock clock(kNow);
  ScriptedLLMFunc llm;
  auto manager =
      std::make_shared<MemoryManager>(fs::path(dir) / "memory", MemoryManagerOptions{.consolidation_llm = llm});
  ASSERT_TRUE(manager->graph_store);
  CognitiveDeriver deriver(manager);
  // Each call advances the clock by 1.5 seconds before the run, which gives every run its own
  // evidence id. The key and scope stay the same, so the runs all meet in one claim.
  auto derive = [&](const std::string& claim, const std::string& change_kind) {
    llm.reply("```json\n" + array_of({preference("reply_style", claim, "0.9", "global", change_kind)}) + "\n```");
    clock.advance(1.5);
    return velk::run(deriver.run_derivation("s1", "chat-1", kConversation));
  };
  EXPECT_EQ(derive("Prefers short answers.", "none"), success(1, false));
  EXPECT_EQ(derive("Prefers code only.", "support"), success(1, false));

  EXPECT_EQ(velk::run(manager->get_profile_attribute("reply_style")), Json("Prefers code only."));
  auto [vector, embedding] = manager->_vec();
  // The memories add up, one per run, while the profile attribute holds just the latest claim.
  EXPECT_EQ(velk::run(vector->count(manager->config.semantic_collection, Json{{"preference_type", "implicit"}})), 2);
  const std::string claim_id = "claim:s1:pref-reply_style-global";
  auto claim = velk::run(manager->graph_store->get_node(claim_id));
  ASSERT_TRUE(claim);
  // The claim node is reused: its evidence count grows and its text is replaced by the newer one.
  EXPECT_EQ(claim->properties["evidence_count"], 2);
  EXPECT_EQ(claim->properties["claim_text"], "Prefers code only.");
  EXPECT_EQ(claim->properties["contradiction_count"], 0);
  const auto links = velk::run(manager->graph_store->get_relationships(claim_id));
  ASSERT_EQ(links.size(), 2u);
  for (const auto& link : links) {
    const auto evidence = velk::run(manager->graph_store->get_node(link.dst_id));
    ASSERT_TRUE(evidence);
    EXPECT_EQ(evidence->labels, std::vector<std::string>{"Evidence"});
  }
  // The links must lead to two different evidence nodes; a shared id would make the count of two
  // misleading.
  EXPECT_NE(links[0].dst_id, links[1].dst_id);

  EXPECT_EQ(derive("Wants explanations after all.", "contradict"), success(1, true));
  // The node is a copy taken when it was read, so it has to be fetched again after each run.
  claim = velk::run(manager->graph_store->get_node(claim_id));
  EXPECT_EQ(claim->properties["contradiction_status"], to_string(ClaimConflictState::CONFLICTED));
  EXPECT_EQ(claim->properties["contradiction_count"], 1);
  EXPECT_EQ(claim->properties["evidence_count"], 3);
  EXPECT_EQ(claim->properties["latest_relationship_type"], "CONTRADICTED_BY");

  EXPECT_EQ(derive("Wants explanations.", "none"), success(1, false));
  claim = velk::run(manager->graph_store->get_node(claim_id));
  // A later run without a conflict clears the status but not the count: the status describes the
  // latest evidence, the count remembers that there was one contradiction.
  EXPECT_EQ(claim->properties["contradiction_status"], to_string(ClaimConflictState::NONE));
  EXPECT_EQ(claim->properties["contradiction_count"], 1);

  manager.reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velk_agent_harness::toolkits::memory::cognitive
