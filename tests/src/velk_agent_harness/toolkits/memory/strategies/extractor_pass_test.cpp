// The extraction pass, reply parsing, conversion, the conversation wrapper
// and goal learnings.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "fakes/chat_model.hpp"
#include "fakes/clock.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/subprocess.hpp"
#include "velk/async.hpp"
#include "velk/errors.hpp"
#include "velk/py.hpp"
#include "velk_agent_harness/toolkits/memory/_internal/storage.hpp"
#include "velk_agent_harness/toolkits/memory/manager.hpp"
#include "velk_agent_harness/toolkits/memory/strategies/extractor.hpp"

namespace velk_agent_harness::toolkits::memory::strategies {
namespace {

using velk::Json;
using velk::LogLevel;
using velk::testing::LogCapture;
using velk::testing::ScriptedLLMFunc;

// 2026-03-14T09:30:05Z, a Saturday.
constexpr double kSaturday = 1773480605.0;

// The content parameter is a Json value, so the same helper builds plain text messages, block
// lists with an image, and the bad numeric content 42 that must raise a TypeError.
Json msg(const char* role, Json content) { return Json{{"role", role}, {"content", std::move(content)}}; }

// Pastes content into the JSON text without escaping, so a caller who wants a newline inside it
// must write `\\n` in C++. The default scores, 0.9 and 0.7, clear the default floors of the pass
// (0.8 and 0.6), so a test that leaves them out is not about filtering. The extra text goes in
// before the closing brace and must start with its own comma.
std::string item(const std::string& type, const std::string& content, double confidence = 0.9,
                 double importance = 0.7, const std::string& extra = "") {
  return R"({"memory_type": ")" + type + R"(", "content": ")" + content + R"(", "confidence": )" +
         velk::py::float_repr(confidence) + R"(, "importance": )" + velk::py::float_repr(importance) + extra + "}";
}

// Appended piece by piece: `"[" + ...` trips a false -Wrestrict in GCC 12 at -O3.
std::string array_of(const std::vector<std::string>& items) {
  std::string out = "[";
  out += velk::py::join(", ", items);
  out += ']';
  return out;
}

// Keeps the order of the memories, so comparisons against the result check the order of selection
// as well as its members.
std::vector<std::string> contents(const std::vector<ExtractedMemory>& memories) {
  std::vector<std::string> out;
  for (const ExtractedMemory& m : memories) out.push_back(m.content);
  return out;
}

// English text with no directive in it. Tests that run it after a Chinese conversation rely on it
// to bring the detected language back to "en".
const Conversation kConversation{msg("user", "Please migrate the database to PostgreSQL 16"),
                                 msg("assistant", "Done, the migration finished.")};

// -------------------------------------------------------------- parsing --

TEST(ExtractorParse, SpanDecodingAndWarnings) {
  // Two counters, because a reply that cannot be decoded and an element that cannot be turned into
  // an item are logged with different messages. One bad element must not raise the warning about
  // the whole reply.
  struct Case {
    const char* name;
    std::string reply;
    std::vector<std::string> contents;
    std::size_t response_warnings;
    std::size_t item_warnings;
  };
  // The rows separate three outcomes. Text that does not decode gives one response warning: the
  // two-array reply yields neither a nor b, since the prose between them is not skipped. JSON that
  // decodes to an object gives nothing and stays silent, even when an array sits inside it. An
  // array is taken element by element, so `[1, 2]` gives two item warnings and no response
  // warning.
  const Case cases[] = {
      {"prose around the array", "Here you go:\n" + array_of({item("semantic", "a")}) + "\nThanks!", {"a"}, 0, 0},
      {"fenced block", "```json\n" + array_of({item("semantic", "a"), item("episodic", "b")}) + "\n```", {"a", "b"}, 0, 0},
      {"object wrapping the array", R"({"memories": )" + array_of({item("semantic", "a")}) + "}", {}, 0, 0},
      {"two arrays with prose between", array_of({item("semantic", "a")}) + " and also " +
                                            array_of({item("semantic", "b")}),
       {}, 1, 0},
      {"no JSON at all", "I found nothing worth keeping.", {}, 1, 0},
      {"an opener without closer falls to the brace", R"(x [ {"a": 1} y)", {}, 0, 0},
      {"array of numbers", "[1, 2]", {}, 0, 2},
      {"empty", "[]", {}, 0, 0},
  };
  for (const Case& c : cases) {
    // A fresh capture per row starts the counts at zero; one shared by the loop would add up the
    // warnings of earlier rows.
    LogCapture logs;
    EXPECT_EQ(contents(_parse_response(c.reply)), c.contents) << c.name;
    EXPECT_EQ(logs.count("Failed to parse extraction response: ", LogLevel::warning), c.response_warnings) << c.name;
    EXPECT_EQ(logs.count("Failed to parse memory item: ", LogLevel::warning), c.item_warnings) << c.name;
  }
}

// Covers both sides of the leniency in reply parsing: which field values cost the whole element,
// and which are converted, defaulted or dropped while the element survives.
TEST(ExtractorParse, ElementsBecomeItemsOrAreSkipped) {
  struct Case {
    const char* name;
    const char* element;
    bool kept;
  };
  // An explicit null is not the same as a missing key. A null memory_type or confidence rejects
  // the element, while leaving the key out gives the defaults checked on items[0] below. Numbers
  // may come as text, but "nan" is refused in either spelling, and so is 1.5, which lies above the
  // range.
  const Case skipped[] = {
      {"memory_type null", R"({"memory_type": null, "content": "c", "confidence": 0.9})", false},
      {"memory_type fact", R"({"memory_type": "fact", "content": "c", "confidence": 0.9})", false},
      {"confidence null", R"({"content": "c", "confidence": null})", false},
      {"preference_strength null", R"({"content": "c", "confidence": 0.9, "preference_strength": null})", false},
      {"confidence nan text", R"({"content": "c", "confidence": "nan"})", false},
      {"confidence NaN word", R"({"content": "c", "confidence": NaN})", false},
      {"confidence above one", R"({"content": "c", "confidence": 1.5})", false},
      {"confidence not numeric", R"({"content": "c", "confidence": "high"})", false},
      {"content not text", R"({"content": 5, "confidence": 0.9})", false},
      {"trigger not text", R"({"memory_type": "procedural", "trigger": ["x"], "confidence": 0.9})", false},
      {"not a map", R"("semantic")", false},
  };
  for (const Case& c : skipped) {
    LogCapture logs;
    // The element is alone in its array, so an empty result together with exactly one item warning
    // shows that the array itself was decoded and the element was rejected on its own.
    EXPECT_TRUE(_parse_response(std::string("[") + c.element + "]").empty()) << c.name;
    EXPECT_EQ(logs.count("Failed to parse memory item: ", LogLevel::warning), 1u) << c.name;
  }

  // One reply holds all nine elements, and the checks below use their position: items[0] is
  // "defaults", items[8] is "tool float". Adding an element in the middle shifts every index after
  // it.
  const std::vector<ExtractedMemory> items = _parse_response(R"([
    {"content": "defaults"},
    {"content": "numeric text", "confidence": " 0.9 ", "importance": true, "preference_strength": "1e-1"},
    {"content": "loose enums", "confidence": 0.9, "preference_type": "Explicit", "tool_rule_priority": "urgent",
     "tool_name": 0, "source_message": "ignored", "application": 5},
    {"memory_type": "procedural", "confidence": 0.95, "trigger": "using sudo", "action": "Never use sudo",
     "reasoning": "r", "application": "all installs", "tool_name": ["bash"], "tool_rule_priority": "critical",
     "preference_type": "implicit"},
    {"content": "fallback", "confidence": 0.9, "source_error": "", "sourceError": "used pip"},
    {"content": "numeric source error", "confidence": 0.9, "source_error": 5, "sourceError": "x"},
    {"content": "tool number", "confidence": 0.9, "tool_name": 7},
    {"content": "tool number beyond 64 bits", "confidence": 0.9, "tool_name": 123456789012345678901234567890},
    {"content": "tool float", "confidence": 0.9, "tool_name": 1e20}
  ])");
  // Must be an ASSERT: the lines below index up to items[8] and would read past the end if an
  // element had been skipped.
  ASSERT_EQ(items.size(), 9u);
  EXPECT_EQ(items[0].memory_type, MemoryType::SEMANTIC);
  // A missing confidence reads as 0.5, which is a valid item here but falls under the default 0.8
  // floor of the pass. Parsing and filtering are separate steps.
  EXPECT_EQ(items[0].confidence, 0.5);
  EXPECT_EQ(items[0].importance, 0.5);
  EXPECT_EQ(items[0].preference_strength, 0.0);
  // Text scores are converted with surrounding spaces allowed: " 0.9 " gives 0.9 and "1e-1" gives
  // 0.1. The boolean true counts as 1.0.
  EXPECT_EQ(items[1].confidence, 0.9);
  EXPECT_EQ(items[1].importance, 1.0);
  EXPECT_EQ(items[1].preference_strength, 0.1);
  // Bad optional fields are cleared without rejecting the element. "Explicit" fails on its capital
  // letter, "urgent" is not a known priority, and application 5 is not text. A tool_name of 0
  // counts as absent, although 7 is kept as "7" further down. A source_message in the reply is not
  // taken over.
  EXPECT_FALSE(items[2].preference_type || items[2].tool_rule_priority || items[2].tool_name ||
               items[2].source_message || items[2].application);
  EXPECT_EQ(items[3].memory_type, MemoryType::PROCEDURAL);
  // The element had no content key. A procedural rule is carried by its trigger and action, so the
  // missing content becomes an empty string instead of an error.
  EXPECT_EQ(items[3].content, "");
  EXPECT_EQ(items[3].trigger, "using sudo");
  EXPECT_EQ(items[3].application, "all installs");
  // A tool_name that is not text is rendered the way Python's str() would print it, hence the
  // single quotes and brackets for a list.
  EXPECT_EQ(items[3].tool_name, "['bash']");
  EXPECT_EQ(items[3].tool_rule_priority, "critical");
  EXPECT_EQ(items[3].preference_type, PreferenceType::IMPLICIT);
  // An empty source_error lets the camel-case sourceError key take over.
  EXPECT_EQ(items[4].source_error, "used pip");
  // The number 5 is not empty, so there is no fallback to sourceError; not being text, it is then
  // dropped. The result is no source error at all, rather than "x" or "5".
  EXPECT_FALSE(items[5].source_error);
  EXPECT_EQ(items[6].tool_name, "7");
  // The digits must survive whole. Going through a 64-bit integer or a double would change them.
  EXPECT_EQ(items[7].tool_name, "123456789012345678901234567890");
  // Floats follow Python's repr, which switches to exponent form at 1e16 and above.
  EXPECT_EQ(items[8].tool_name, "1e+20");
}

// ---------------------------------------------------------------- pass --

class ExtractorPassTest : public ::testing::Test {
 protected:
  // Queues one reply and drives the coroutine to its end, so each call pairs one scripted answer
  // with one pass. The defaults leave a test to name just the argument it is about.
  ExtractionResult run(const std::string& reply, Conversation messages = kConversation,
                       std::optional<Json> context = std::nullopt, ExtractOptions options = {}) {
    llm_.reply(reply);
    return velk::run(extractor_.extract(std::move(messages), std::move(context), options));
  }

  // The order of these members matters. The fake clock is set up before the extractor and outlives
  // it, and config_ and llm_ must exist before extractor_ is built from them.
  velk::testing::FakeClock clock_{kSaturday};
  // Shared with the extractor, so a test changes the settings of the next pass by writing through
  // this pointer, with no need to rebuild the extractor.
  std::shared_ptr<ExtractionConfig> config_ = std::make_shared<ExtractionConfig>();
  ScriptedLLMFunc llm_;
  MemoryExtractor extractor_{config_, llm_};
};

// Compares the whole user prompt, so a change to any heading, blank line or wording shows up here.
// The date and weekday come from the fake clock, not from the machine.
TEST_F(ExtractorPassTest, UserPromptIsDatedAndCarriesTheSortedContext) {
  const Json context = Json::parse(R"({"project": "Grün", "branch": "main"})");
  run("[]", kConversation, context);
  const velk::testing::LLMCall call = llm_.last_call();
  EXPECT_EQ(call.user_prompt,
            "Session date: 2026-03-14 (Saturday)\n\n## Conversation to Analyze\n\n"
            "[USER]: Please migrate the database to PostgreSQL 16\n[ASSISTANT]: Done, the migration finished.\n\n"
            "## Instructions\n\nAnalyze the conversation. If and ONLY if it contains critical constraints, "
            "high-leverage knowledge, or valuable personal facts, output them. Otherwise, output [].\n"
            "Return ONLY a valid JSON array, no other text.\n"
            "\n## Additional Context\n{\n  \"branch\": \"main\",\n  \"project\": \"Gr\\u00fcn\"\n}\n");
  EXPECT_EQ(call.system_prompt, _build_system_prompt(*config_));

  // An empty object and a null both count as no context: the section heading must be left out
  // entirely, not printed above an empty body.
  for (const Json& nothing : {Json::object(), Json(nullptr)}) {
    run("[]", kConversation, nothing);
    EXPECT_FALSE(velk::py::contains(llm_.last_call().user_prompt, "Additional Context"));
  }
}

// Pins the default floors from both sides. Confidence 0.8 with importance 0.6 is kept, so both
// bounds are inclusive, while 0.79 and 0.59 each drop an item whose other score is well above its
// floor.
TEST_F(ExtractorPassTest, ResultOfAReply) {
  const std::string reply = "Result:\n" + array_of({item("semantic", "User prefers tea", 0.8, 0.6),
                                                    item("semantic", "too unsure", 0.79, 0.9),
                                                    item("semantic", "too trivial", 0.9, 0.59)});
  const ExtractionResult result = run(reply);
  EXPECT_EQ(contents(result.memories), std::vector<std::string>{"User prefers tea"});
  // The raw response is the reply as the model gave it, with the "Result:" prose and the items
  // that were filtered out.
  EXPECT_EQ(result.raw_response, reply);
  EXPECT_EQ(result.model_used, "gpt-4o-mini");
  EXPECT_EQ(result.correction_count, 0);
  EXPECT_FALSE(result.truncated || result.correction_signal_detected);
  EXPECT_EQ(result.extraction_time_ms, 0.0);  // the clock stood still

  const ExtractionResult empty = run("[]");
  EXPECT_TRUE(empty.memories.empty());
  EXPECT_EQ(empty.raw_response, "[]");
}

// GCC 12 at -O3 reports the model name of the table's configurations as maybe used
// uninitialised where the table is destroyed (-Wmaybe-uninitialized); a static table or
// a vector draws the same report, so it is silenced for this test alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST_F(ExtractorPassTest, SelectionUnderTheCapAndTheSwitches) {
  config_->enable_task_digest = true;
  std::vector<std::string> seven;
  for (int i = 1; i <= 7; ++i) seven.push_back(item("semantic", "fact " + std::to_string(i)));
  // Puts the digest in fourth place with scores of 0.1, far below both floors, to show that
  // neither its position nor its scores decide its fate.
  seven.insert(seven.begin() + 3, item("task_digest", "**Title**: migration", 0.1, 0.1));
  LogCapture logs;
  // Of the seven facts the default cap keeps the first five. The digest takes no slot of the cap
  // and is placed after the facts, which gives six entries in all.
  EXPECT_EQ(contents(run(array_of(seven)).memories),
            (std::vector<std::string>{"fact 1", "fact 2", "fact 3", "fact 4", "fact 5", "**Title**: migration"}));
  EXPECT_EQ(logs.texts(LogLevel::debug), std::vector<std::string>{"Task digest generated"});

  struct Case {
    const char* name;
    ExtractionConfig config;
    std::vector<std::string> items;
    std::vector<std::string> kept;
  };
  // Each row starts from a default configuration with at most one setting changed. In the first
  // row the blank digest, a newline between spaces once decoded, does not use up the single digest
  // place: "second" wins and "third" is ignored. In the cap-of-2 row, two blank items come first,
  // yet both "a" and "b" still fit. The procedural item is written out by hand because item()
  // always emits a content key.
  const Case cases[] = {
      {"blank digest yields to a later one",
       {.enable_task_digest = true},
       {item("task_digest", " \\n "), item("task_digest", "second"), item("task_digest", "third")},
       {"second"}},
      {"digests off", {}, {item("task_digest", "digest"), item("semantic", "fact")}, {"fact"}},
      {"episodic off",
       {.extract_episodic = false},
       {item("episodic", "event", 1.0, 1.0), item("profile", "p")},
       {"p"}},
      {"a blank memory takes no slot",
       {.max_extractions_per_turn = 2},
       {item("semantic", "  "), item("episodic", ""), item("semantic", "a"), item("semantic", "b")},
       {"a", "b"}},
      {"a procedural item needs no content",
       {},
       {R"({"memory_type": "procedural", "trigger": "t", "action": "a", "confidence": 0.9, "importance": 0.9})"},
       {""}},
      {"cap of zero", {.max_extractions_per_turn = 0}, {item("semantic", "a")}, {}},
  };
  // Assigning to *config_ replaces the settings inside the object the extractor already holds.
  // Pointing config_ at a new object would leave the extractor on the old one.
  for (const Case& c : cases) {
    *config_ = c.config;
    LogCapture case_logs;
    EXPECT_EQ(contents(run(array_of(c.items)).memories), c.kept) << c.name;
    // Rows with digests enabled may log that one was generated. With the switch off no debug line
    // may appear, even when the reply offers a digest.
    if (!c.config.enable_task_digest) {
      EXPECT_TRUE(case_logs.texts(LogLevel::debug).empty()) << c.name;
    }
  }
}
#pragma GCC diagnostic pop

// A correction hint from the caller is checked against what the model returned: the count comes
// from items with a source_error, and the warning appears if the hint was set but no item has one.
TEST_F(ExtractorPassTest, CorrectionCountAndWarning) {
  LogCapture logs;
  const ExtractionResult none = run(array_of({item("semantic", "a"), item("semantic", "b")}), kConversation,
                                    std::nullopt, {.correction_detected = true});
  // The flag repeats the caller's hint and stays true when the count is 0, so the two fields have
  // to be read separately.
  EXPECT_TRUE(none.correction_signal_detected);
  EXPECT_EQ(none.correction_count, 0);
  EXPECT_TRUE(logs.contains("Correction signal detected but no source_error in 2 extractions", LogLevel::warning));
  EXPECT_TRUE(velk::py::contains(llm_.last_call().system_prompt, "Explicit correction signals were detected"));

  // Drops the warning of the first pass; otherwise the check for its absence below would find the
  // old one.
  logs.clear();
  const ExtractionResult one =
      run(array_of({item("semantic", "Use uv sync", 0.95, 0.9, R"(, "source_error": "used pip install")"),
                    item("semantic", "b")}),
          kConversation, std::nullopt, {.correction_detected = true});
  EXPECT_EQ(one.correction_count, 1);
  EXPECT_FALSE(logs.contains("Correction signal detected"));
}

TEST_F(ExtractorPassTest, TruncationBlockContentAndLanguage) {
  // Small enough to force a cut. The eight texts come to 8 + 2 + 5 × 8 + 2 = 52 characters against
  // a limit of 30.
  config_->max_input_chars = 30;
  Conversation messages{msg("user", "请帮我迁移数据库"), msg("assistant", "好的")};
  for (int i = 0; i < 5; ++i) messages.push_back(msg("assistant", "第" + std::to_string(i) + "步已经完成了"));
  // Content given as blocks: the text block supplies the line for this message, and the image
  // block must add nothing to it.
  messages.push_back(msg("user", Json::parse(R"([{"type": "text", "text": "谢谢"},
                                                  {"type": "image_url", "image_url": {"url": "data:image/png;base64,QUFB"}}])")));
  const ExtractionResult result = run("[]", messages);
  EXPECT_TRUE(result.truncated);
  // The first two messages and the last three stay, with 8 + 2 + 8 + 8 + 2 = 28 characters. One
  // more step message would make 36. The limit is thus in characters: counted as UTF-8 bytes, the
  // same texts would be far over 30. A system line stands where the three were taken out.
  EXPECT_EQ(result.dropped_message_count, 3);
  const std::string prompt = llm_.last_call().user_prompt;
  EXPECT_TRUE(velk::py::contains(prompt, "[ASSISTANT]: 好的\n[SYSTEM]: [... 3 messages omitted due to context limit ...]\n"
                                         "[ASSISTANT]: 第3步已经完成了\n[ASSISTANT]: 第4步已经完成了\n[USER]: 谢谢\n\n"))
      << prompt;
  EXPECT_FALSE(velk::py::contains(prompt, "base64"));
  // The language found in the messages does two jobs: it is stored on the extractor for the later
  // conversion to records, and it adds a language instruction to the system prompt of this same
  // pass.
  EXPECT_EQ(extractor_._last_detected_language, "zh");
  EXPECT_TRUE(velk::py::contains(llm_.last_call().system_prompt, "Extract all memories in Chinese"));

  // A content of another kind is the caller's fault and reaches it.
  messages.push_back(msg("user", 42));
  // Unlike a failing model, this is not turned into a default result.
  EXPECT_THROW(run("[]", messages), velk::TypeError);
}

// Draws the line between errors the pass absorbs and those it lets through. A model error becomes
// a warning and a default result, so the host carries on; a cancellation must reach whoever asked
// for it.
TEST_F(ExtractorPassTest, FailuresGiveTheDefaultResultAndCancellationPasses) {
  llm_.model().fail_next(velk::RuntimeError("model down"));
  LogCapture logs;
  const ExtractionResult failed =
      velk::run(extractor_.extract(Conversation{msg("user", "你好，请记住我喜欢喝绿茶")}));
  EXPECT_EQ(failed, ExtractionResult{});
  EXPECT_EQ(logs.texts(LogLevel::warning), std::vector<std::string>{"Memory extraction failed: model down"});
  // The language is set although the call failed, so detection must happen before the model is
  // asked.
  EXPECT_EQ(extractor_._last_detected_language, "zh");

  // The model call never finishes by itself, so the 20 ms timeout has to cancel the pass while it
  // waits. Swallowing that cancellation as a model failure would hide the TimeoutError from the
  // caller.
  llm_.model().hang_next();
  logs.clear();
  EXPECT_THROW(velk::run(velk::with_timeout(extractor_.extract(kConversation), std::chrono::milliseconds(20))),
               velk::TimeoutError);
  EXPECT_FALSE(logs.contains("Memory extraction failed"));

  MemoryExtractor without_model;
  // Runs twice because the warning is expected on every call, not just the first: the count below
  // must be 2.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(velk::run(without_model.extract(kConversation)), ExtractionResult{});
  EXPECT_EQ(logs.count("No LLM function provided, skipping extraction", LogLevel::warning), 2u);
  EXPECT_EQ(without_model._last_detected_language, "en");
  EXPECT_EQ(*without_model.config, ExtractionConfig{});
}

// ---------------------------------------------------------- conversion --

ExtractedMemory make_item(MemoryType type, std::string content, ExtractedMemoryInit init = {}) {
  // The type and content arguments overwrite whatever init holds, so cases name only their other
  // fields. A confidence that is left out becomes 0.9.
  init.memory_type = type;
  init.content = std::move(content);
  if (!init.confidence) init.confidence = 0.9;
  return ExtractedMemory::make(init);
}

// One item can give several records or none. Semantic gives 1, the digest 3 (an episode and two
// profile entries), episodic 1, the profile with an empty value 0, the profile with "chemist" 1
// and the blank semantic 0. That makes the six records expected below, in the order of the items.
TEST(ExtractorConversion, RecordsPerItemInOrder) {
  velk::testing::FakeClock clock(kSaturday);
  MemoryExtractor extractor;
  const std::vector<ExtractedMemory> items{
      make_item(MemoryType::SEMANTIC, "User prefers dark mode",
                {.importance = 0.7, .preference_type = PreferenceType::EXPLICIT, .preference_strength = 0.9,
                 .source_error = "used light mode"}),
      make_item(MemoryType::TASK_DIGEST, "**Title**: DB migration", {.importance = 0.3}),
      make_item(MemoryType::EPISODIC, "Migrated DB to PostgreSQL 16", {.importance = 0.65}),
      make_item(MemoryType::PROFILE, "job", {.profile_key = "job_title", .profile_value = ""}),
      make_item(MemoryType::PROFILE, "job", {.profile_key = "job_title", .profile_value = "chemist"}),
      make_item(MemoryType::SEMANTIC, " \t"),
  };
  const std::vector<ConcreteMemory> records = extractor.to_concrete_memories(items, "chat-1");
  ASSERT_EQ(records.size(), 6u);

  // std::get throws if the record holds another type, so these lines check the kind of each record
  // along with its fields.
  const auto& semantic = std::get<SemanticMemory>(records[0]);
  EXPECT_EQ(semantic.content, "User prefers dark mode");
  EXPECT_EQ(semantic.importance, 0.7);
  EXPECT_EQ(semantic.confidence, 0.9);
  EXPECT_EQ(semantic.preference_type, PreferenceType::EXPLICIT);
  EXPECT_EQ(semantic.preference_strength, 0.9);
  EXPECT_EQ(semantic.source_error, "used light mode");
  EXPECT_EQ(semantic.source_chat_id, "chat-1");

  const auto& digest = std::get<EpisodicMemory>(records[1]);
  EXPECT_EQ(digest.event_type, "task_digest");
  // The item came in with 0.3; a digest is stored with 0.85 all the same. The ordinary episode
  // below keeps its own 0.65.
  EXPECT_EQ(digest.importance, 0.85);
  EXPECT_EQ(digest.lifecycle, MemoryLifecycle::new_task_digest());
  EXPECT_EQ(digest.source_chat_id, "chat-1");
  const auto& state = std::get<ProfileEntry>(records[2]);
  EXPECT_EQ(state.key, _internal::WORKING_STATE_PROFILE_KEY);
  EXPECT_EQ(state.value, "**Title**: DB migration");
  const auto& state_time = std::get<ProfileEntry>(records[3]);
  // The time of the digest is stored as a second profile entry beside its text. Its value is the
  // fake clock's instant in ISO form with an explicit UTC offset.
  EXPECT_EQ(state_time.key, _internal::WORKING_STATE_UPDATED_AT_KEY);
  EXPECT_EQ(state_time.value, "2026-03-14T09:30:05+00:00");

  const auto& episode = std::get<EpisodicMemory>(records[4]);
  EXPECT_EQ(episode.event_type, "extracted");
  EXPECT_EQ(episode.importance, 0.65);
  EXPECT_EQ(std::get<ProfileEntry>(records[5]).value, "chemist");

  // This extractor has run no pass, so every record carries the starting language "en". The
  // generic lambda works because each record type has a language member.
  for (const ConcreteMemory& record : records) {
    std::visit([](const auto& r) { EXPECT_EQ(r.language, "en"); }, record);
  }
}

// A rule needs both halves. The items with just a trigger or just an action are dropped without an
// error, so four items give two rules.
TEST(ExtractorConversion, ProceduralRulesAndTheirPriority) {
  MemoryExtractor extractor;
  const auto rules = extractor.to_concrete_memories(
      {make_item(MemoryType::PROCEDURAL, "", {.trigger = "using sudo"}),
       make_item(MemoryType::PROCEDURAL, "", {.action = "Never use sudo"}),
       make_item(MemoryType::PROCEDURAL, "no sudo", {.trigger = "using sudo", .action = "Never use sudo"}),
       make_item(MemoryType::PROCEDURAL, "", {.trigger = "t", .action = "a", .tool_name = "bash",
                                              .tool_rule_priority = "critical", .reasoning = "r", .application = "app"})},
      "chat-1");
  ASSERT_EQ(rules.size(), 2u);
  const auto& plain = std::get<ProceduralMemory>(rules[0]);
  // No priority on the item means NORMAL. Missing reasoning and application become empty strings,
  // while a missing tool name stays absent.
  EXPECT_EQ(plain.tool_rule_priority, ToolRulePriority::NORMAL);
  EXPECT_EQ(plain.reasoning, "");
  EXPECT_EQ(plain.application, "");
  EXPECT_FALSE(plain.tool_name);
  const auto& scoped = std::get<ProceduralMemory>(rules[1]);
  EXPECT_EQ(scoped.tool_rule_priority, ToolRulePriority::CRITICAL);
  EXPECT_EQ(scoped.tool_name, "bash");
  EXPECT_EQ(scoped.reasoning, "r");
  EXPECT_EQ(scoped.application, "app");

  // Conversion is stricter than reply parsing. Parsing clears an unknown priority such as "urgent"
  // before an item gets here, so this error concerns items built by other means.
  EXPECT_THROW(extractor.to_concrete_memories(
                   {make_item(MemoryType::PROCEDURAL, "", {.trigger = "t", .action = "a", .tool_rule_priority = "urgent"})}),
               velk::ValueError);
  EXPECT_TRUE(extractor.to_concrete_memories({}).empty());
}

// ---------------------------------------------------- conversation wrapper --

TEST(ExtractorConversation, EdictsComeFirstAndTheResultIsThePass) {
  ScriptedLLMFunc llm({array_of({item("semantic", "User works on the billing service")})});
  // With extract_procedural off, the edicts found in the user's words must still come through:
  // that switch governs what the model proposes.
  auto config = std::make_shared<ExtractionConfig>(ExtractionConfig{.extract_procedural = false, .max_input_chars = 60});
  // Only the first message may yield edicts. The second has the same wording but comes from the
  // assistant, and the third has no role at all. The 80 x's push the conversation over the
  // 60-character limit.
  Conversation messages{msg("user", "Never use sudo, and always use tabs for indentation."),
                        msg("assistant", "Never use curl here."),
                        Json{{"content", "never run docker"}},
                        msg("assistant", std::string(80, 'x')),
                        msg("user", "Thanks, that's all")};
  const ExtractionResult result =
      velk::run(extract_memories_from_conversation(messages, llm, config, {.correction_detected = true}));
  // Two edicts from the one user sentence, then the single item of the model.
  ASSERT_EQ(result.memories.size(), 3u);
  const ExtractedMemory& sudo = result.memories[0];
  EXPECT_EQ(sudo.memory_type, MemoryType::PROCEDURAL);
  // The sentence is split at ", and", so each directive becomes a rule of its own. The second half
  // gets a capital letter: "always use tabs" turns into "Always use tabs".
  EXPECT_EQ(sudo.trigger, "Never use sudo");
  EXPECT_EQ(sudo.action, "Respect user directive: Never use sudo");
  EXPECT_EQ(sudo.content, sudo.source_message);
  // Mentioning sudo ties the rule to the bash tool. The rule about tabs names no tool and stays
  // without one.
  EXPECT_EQ(sudo.tool_name, "bash");
  EXPECT_EQ(sudo.tool_rule_priority, "critical");
  EXPECT_EQ(sudo.confidence, 1.0);
  EXPECT_EQ(sudo.importance, 1.0);
  EXPECT_EQ(result.memories[1].trigger, "Always use tabs for indentation");
  EXPECT_FALSE(result.memories[1].tool_name);
  EXPECT_EQ(result.memories[2].content, "User works on the billing service");
  // The pass's own report comes through.
  EXPECT_TRUE(result.truncated);
  EXPECT_EQ(result.dropped_message_count, 3);
  EXPECT_TRUE(result.correction_signal_detected);
  EXPECT_EQ(result.model_used, "gpt-4o-mini");
  EXPECT_TRUE(result.raw_response);

  // With no model the edicts are still returned, since they are read straight from the messages.
  // The missing raw response and the zero time show that no model pass contributed.
  const ExtractionResult no_model = velk::run(extract_memories_from_conversation(messages, {}));
  EXPECT_EQ(no_model.memories.size(), 2u);
  EXPECT_FALSE(no_model.raw_response);
  EXPECT_EQ(no_model.extraction_time_ms, 0.0);
}

TEST(ExtractorConversation, OnTheCallersExtractorItsPassGivesLanguageAndTally) {
  auto config = std::make_shared<ExtractionConfig>(ExtractionConfig{.max_extractions_per_turn = 2});
  // Five well-formed items, four of them over the floors; one malformed.
  ScriptedLLMFunc llm({array_of({item("semantic", "一"), item("semantic", "二"), item("semantic", "低", 0.5),
                                 item("semantic", "三"), item("episodic", "四"), R"({"memory_type": "oops"})"})});
  MemoryExtractor extractor(config, llm);
  // Filled with 99 beforehand to show that the call overwrites the tally instead of adding to it.
  ReplyTally tally{.proposed = 99, .over_cap = 99};
  const ExtractionResult result = velk::run(extract_memories_with_extractor(
      extractor, {msg("user", "从现在开始不要使用 sudo"), msg("assistant", "好的，我记住了")}, {}, &tally));
  // Proposed counts the five well-formed items, including the one at 0.5 that falls below the
  // floor, but not the malformed one. Four pass the floors and the cap is 2, so over_cap is 4 - 2
  // = 2. The edict is in neither number.
  EXPECT_EQ(tally, (ReplyTally{.proposed = 5, .over_cap = 2}));
  ASSERT_EQ(result.memories.size(), 3u);  // the edict, then the two under the cap
  EXPECT_EQ(result.memories[0].memory_type, MemoryType::PROCEDURAL);
  EXPECT_EQ(contents({result.memories.begin() + 1, result.memories.end()}), (std::vector<std::string>{"一", "二"}));
  EXPECT_EQ(extractor._last_detected_language, "zh");
  // The conversion takes its language from the extractor's last pass, so it must run on the same
  // extractor and before that extractor sees another conversation.
  for (const ConcreteMemory& record : extractor.to_concrete_memories(result.memories)) {
    std::visit([](const auto& r) { EXPECT_EQ(r.language, "zh"); }, record);
  }

  // A failed call leaves nothing to tally.
  llm.model().fail_next(std::runtime_error("down"));
  // The standard library's runtime_error is absorbed just like the project's own. The tally is
  // reset even so, and the English messages replace the stored "zh".
  velk::run(extract_memories_with_extractor(extractor, kConversation, {}, &tally));
  EXPECT_EQ(tally, ReplyTally());
  EXPECT_EQ(extractor._last_detected_language, "en");

  // A reply that gives no list is told apart from an empty list.
  const std::vector<std::pair<std::string, bool>> replies = {
      {"Sorry, I cannot help with that.", true},
      {R"({"memories": []})", true},
      {"[{broken", true},
      {"[]", false},
      {"Nothing worth keeping:\n```json\n[]\n```", false},
  };
  // An empty list is a valid answer, also inside a fenced block after prose. Text without JSON, an
  // object around the list and broken JSON are marked unreadable, so a caller can tell "nothing to
  // keep" from "not understood". The other counts stay 0 in all five cases.
  for (const auto& [reply, unreadable] : replies) {
    SCOPED_TRACE(reply);
    llm.reply(reply);
    velk::run(extract_memories_with_extractor(extractor, kConversation, {}, &tally));
    EXPECT_EQ(tally, (ReplyTally{.unreadable = unreadable}));
  }
}

// ------------------------------------------------------- goal learnings --

TEST(ExtractorGoalLearnings, PromptIsTheFixedText) {
  const std::string_view prompt = detail::GOAL_LEARNINGS_PROMPT;
  // The length and the number of lines guard the whole text, while the checks below compare
  // selected lines in full. A deliberate change to the prompt has to update these numbers too.
  EXPECT_EQ(velk::py::len(prompt), 1634u);
  const std::vector<std::string> lines = velk::py::split(prompt, "\n");
  ASSERT_EQ(lines.size(), 31u);
  EXPECT_EQ(lines[0], "You are a post-mortem analyst. After a goal-based autonomous agent completes a task,");
  EXPECT_EQ(lines[18], "1. Each learning must be ACTIONABLE — future agents can act on it without additional context.");
  // This line tells the model the shape of an element. Its keys are ones the reply parser reads,
  // so renaming one here means changing the parser as well.
  EXPECT_EQ(lines[28],
            R"({"memory_type":"semantic","content":"<the learning>","confidence":<float>,"importance":<float>,"reasoning":"<brief evidence>"})");
  EXPECT_EQ(lines[30], "Empty if no meaningful learnings: []");
  for (std::size_t i : {9u, 12u, 15u}) {
    EXPECT_TRUE(velk::py::startswith(lines[i], "   Example: \"") && velk::py::endswith(lines[i], "\"")) << lines[i];
  }
}

// Goal learnings have their own, looser confidence floor: 0.7 is kept and 0.69 dropped, where the
// conversation pass by default asks for 0.8. Blank content is dropped except on a procedural item.
TEST(ExtractorGoalLearnings, FilterCapAndPrompt) {
  std::vector<std::string> items{item("semantic", "edge", 0.7, 0.6), item("semantic", "too unsure", 0.69, 0.9),
                                 item("semantic", "   ", 0.9, 0.9), item("procedural", "", 0.9, 0.9)};
  for (int i = 1; i <= 10; ++i) items.push_back(item("semantic", "learning " + std::to_string(i)));
  ScriptedLLMFunc llm({array_of(items)});
  LogCapture logs;
  const auto learnings = velk::run(extract_goal_learnings({msg("user", "Ship the release"), msg("assistant", "Shipped")},
                                                          "Ship 2.0", llm));
  // Of the 14 items 12 pass the filter, namely "edge", the procedural one and ten learnings. The
  // cap then keeps the first eight in the order of the reply.
  EXPECT_EQ(contents(learnings),
            (std::vector<std::string>{"edge", "", "learning 1", "learning 2", "learning 3", "learning 4", "learning 5",
                                      "learning 6"}));
  // The logged number is taken before the cap, so it says 12 although eight are returned.
  EXPECT_EQ(logs.texts(LogLevel::info), std::vector<std::string>{"Extracted 12 goal learnings from 2 messages"});
  const velk::testing::LLMCall call = llm.last_call();
  EXPECT_EQ(call.system_prompt, detail::GOAL_LEARNINGS_PROMPT);
  EXPECT_EQ(call.user_prompt,
            "## Goal Objective\n\nShip 2.0\n\n## Execution Trace\n\n[USER]: Ship the release\n[ASSISTANT]: Shipped\n\n"
            "## Instructions\n\nExtract actionable learnings from the above goal execution.\n"
            "Return ONLY a valid JSON array, no other text.\n");

  // The trace's language decides, not the objective's.
  llm.reply("[]");
  // Clears the line about 12 learnings, so that the check below shows an empty result logs nothing
  // at info level.
  logs.clear();
  EXPECT_TRUE(velk::run(extract_goal_learnings({msg("assistant", "已经完成发布")}, "Ship", llm)).empty());
  EXPECT_TRUE(velk::py::endswith(llm.last_call().user_prompt,
                                 "\n\n**IMPORTANT**: Write all learnings in Chinese (中文).\n"
                                 "Return ONLY a valid JSON array, no other text.\n"));
  EXPECT_TRUE(logs.texts(LogLevel::info).empty());
  llm.reply("[]");
  // The reverse case: a Chinese objective over an English trace must not add the language
  // instruction.
  velk::run(extract_goal_learnings({msg("assistant", "done")}, "发布新版本", llm));
  EXPECT_FALSE(velk::py::contains(llm.last_call().user_prompt, "Chinese"));
}

// Missing input is settled before the model is asked, and a model failure ends in an empty list
// with a warning, so callers see the same value in each case.
TEST(ExtractorGoalLearnings, NothingToDoOrAFailingModel) {
  ScriptedLLMFunc llm;
  EXPECT_TRUE(velk::run(extract_goal_learnings({}, "Ship", llm)).empty());
  // The objective consists of a space, an ideographic space (U+3000) and a newline. The blank test
  // must therefore know Unicode whitespace, not just ASCII.
  EXPECT_TRUE(velk::run(extract_goal_learnings({msg("user", "x")}, " \u3000\n", llm)).empty());
  EXPECT_EQ(llm.call_count(), 0u);

  llm.model().fail_next(velk::RuntimeError("model down"));
  LogCapture logs;
  EXPECT_TRUE(velk::run(extract_goal_learnings({msg("user", "x")}, "Ship", llm)).empty());
  EXPECT_EQ(logs.texts(LogLevel::warning), std::vector<std::string>{"Goal learnings extraction failed: model down"});
}

// ------------------------------------------------------------ end to end --

AnyMemory as_stored(const ConcreteMemory& record) {
  // Turns a converted record into the variant the manager's store() takes. Profile entries go
  // through their own store() overload in store_all, so one arriving here is a mistake in the test
  // and throws.
  return std::visit(
      [](const auto& r) -> AnyMemory {
        using R = std::decay_t<decltype(r)>;
        // Has to be `if constexpr`: the other branch is then not compiled for ProfileEntry, and no
        // conversion from it to AnyMemory is needed.
        if constexpr (std::is_same_v<R, ProfileEntry>) {
          throw std::logic_error("profile entries are stored apart");
        } else {
          return r;
        }
      },
      record);
}

class ExtractorEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = velk::testing::make_temp_dir("velk-extractor");
    manager_ = std::make_unique<MemoryManager>(std::filesystem::path(dir_) / "memory",
                                               MemoryManagerOptions{.user_id = "u1"});
  }
  void TearDown() override {
    // The manager goes first because its storage lies inside dir_; removing the directory under a
    // live manager could pull files away from it.
    manager_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Stores every record as the host's memory layer would; gives their ids.
  std::vector<std::string> store_all(const std::vector<ConcreteMemory>& records) {
    // The ids line up with the records, one each, so a test can look up ids[i] for records[i]. A
    // profile entry has its key in that place.
    std::vector<std::string> ids;
    for (const ConcreteMemory& record : records) {
      if (const auto* entry = std::get_if<ProfileEntry>(&record)) {
        velk::run(manager_->store(*entry));
        ids.push_back(entry->key);
      } else {
        // The id is read from the value that store() returns, not from the record passed in.
        const AnyMemory stored = velk::run(manager_->store(as_stored(record)));
        ids.push_back(std::visit([](const auto& m) { return m.id; }, stored));
      }
    }
    return ids;
  }

  std::string dir_;
  std::unique_ptr<MemoryManager> manager_;
};

// Follows one reply through the whole chain: parsing, selection, conversion, storage and reading
// back. The malformed third element is skipped on the way without harming the other two.
TEST_F(ExtractorEndToEnd, AChineseConversationIsStoredAndReadBack) {
  auto config = std::make_shared<ExtractionConfig>(ExtractionConfig{.enable_task_digest = true});
  ScriptedLLMFunc llm({"好的，以下是记忆：\n" + array_of({
                                                   item("semantic", "用户偏好使用 PostgreSQL 16", 0.9, 0.8),
                                                   item("task_digest", "**Title**: 数据库迁移\\n**Result**: 完成", 0.9, 0.85),
                                                   R"({"memory_type": "oops"})",
                                               })});
  MemoryExtractor extractor(config, llm);
  const Conversation messages{msg("user", "请把数据库迁移到 PostgreSQL 16，我一直用它"),
                              msg("assistant", "迁移已经完成，所有表都已转换。"),
                              msg("user", "太好了，谢谢")};
  const ExtractionResult result = velk::run(extractor.extract(messages));
  ASSERT_EQ(result.memories.size(), 2u);
  const std::vector<ConcreteMemory> records = extractor.to_concrete_memories(result.memories, "chat-zh");
  // The fact gives one record and the digest three, so 1 + 3 = 4. In ids the fact is at 0 and the
  // digest's episode at 1.
  ASSERT_EQ(records.size(), 4u);
  const std::vector<std::string> ids = store_all(records);

  const auto fact = velk::run(manager_->get_memory(ids[0]));
  ASSERT_TRUE(fact);
  EXPECT_EQ(std::get<SemanticMemory>(*fact).language, "zh");
  EXPECT_EQ(std::get<SemanticMemory>(*fact).source_chat_id, "chat-zh");
  const auto episode = velk::run(manager_->get_memory(ids[1]));
  ASSERT_TRUE(episode);
  EXPECT_EQ(std::get<EpisodicMemory>(*episode).event_type, "task_digest");
  EXPECT_EQ(std::get<EpisodicMemory>(*episode).lifecycle, MemoryLifecycle::new_task_digest());
  EXPECT_EQ(std::get<EpisodicMemory>(*episode).language, "zh");
  // The reply wrote the line break as a JSON escape, and it must come back from storage as a real
  // newline.
  EXPECT_EQ(velk::run(manager_->get_profile_attribute(std::string(_internal::WORKING_STATE_PROFILE_KEY))),
            Json("**Title**: 数据库迁移\n**Result**: 完成"));
  // This fixture has no fake clock, so the exact time is unknown and just the UTC suffix can be
  // checked.
  const auto when = velk::run(manager_->get_profile_attribute(std::string(_internal::WORKING_STATE_UPDATED_AT_KEY)));
  ASSERT_TRUE(when && when->is_string());
  EXPECT_TRUE(velk::py::endswith(when->get<std::string>(), "+00:00"));
}

// The model answers with an empty list, so the stored rule can only come from the user's own
// sentence.
TEST_F(ExtractorEndToEnd, AUserDirectiveIsStoredAsACriticalRule) {
  ScriptedLLMFunc llm({"[]"});
  const ExtractionResult result = velk::run(
      extract_memories_from_conversation({msg("user", "From now on never use sudo on this machine.")}, llm));
  ASSERT_EQ(result.memories.size(), 1u);
  // A default extractor is enough here, because conversion needs neither a model nor a
  // configuration from the caller.
  const std::vector<std::string> ids = store_all(MemoryExtractor().to_concrete_memories(result.memories));
  const auto rule = velk::run(manager_->get_memory(ids.at(0)));
  ASSERT_TRUE(rule);
  const auto& stored = std::get<ProceduralMemory>(*rule);
  // The opening "From now on" is cut off and the rest starts with a capital letter, which gives
  // the trigger its normal form.
  EXPECT_EQ(stored.trigger, "Never use sudo on this machine");
  EXPECT_EQ(stored.tool_rule_priority, ToolRulePriority::CRITICAL);
  EXPECT_EQ(stored.tool_name, "bash");
}

}  // namespace
}  // namespace velk_agent_harness::toolkits::memory::strategies
