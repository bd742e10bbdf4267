#include "velk/llm/chat_model.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fakes/chat_model.hpp"
#include "velk/async.hpp"
#include "velk/errors.hpp"

namespace velk::llm {
namespace {

using testing::ScriptedChatModel;
using testing::ScriptedLLMFunc;

// A small schema record written the way later modules write theirs.
struct Verdict {
  std::string label;
  // Not required by the schema. The first test sends 0, so a value read from the reply can be told
  // from this default.
  double confidence = 1.0;
  std::string reasoning;
  // Left empty when the reply has no such field, whereas reasoning then becomes an empty text.
  std::optional<std::string> note;
  std::vector<std::string> tags;

  // Built on the first call and shared from then on. The limits given here do two jobs: they
  // appear in the JSON schema shown to the model and they are enforced on its reply.
  static const RecordSchema<Verdict>& record_schema() {
    static const auto schema =
        RecordSchema<Verdict>("Verdict", "A judge's verdict.")
            .field("label", &Verdict::label,
                   {.description = "keep or drop", .required = true, .choices = {"keep", "drop"}})
            .field("confidence", &Verdict::confidence,
                   {.description = "How sure the judge is", .minimum = 0, .maximum = 1})
            .field("reasoning", &Verdict::reasoning)
            .field("note", &Verdict::note)
            .field("tags", &Verdict::tags);
    return schema;
  }
};

Awaitable<std::optional<Verdict>> ask_verdict(std::shared_ptr<BaseChatModel> model, Json config) {
  MessageList messages;
  // The model and config are taken by value because a coroutine can outlive its caller's
  // expression. The copies live in its frame until the reply arrives.
  messages.push_back(human("judge this"));
  co_return co_await model->with_structured_output<Verdict>().ainvoke(std::move(messages), std::move(config));
}

// Returns a marker when nothing is thrown, so a missing error shows up as a text mismatch instead
// of passing unnoticed. Values not derived from std::exception pass through.
std::string error_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(LlmStructuredOutput, ValidReplyGivesTheRecordAndShowsTheSchema) {
  auto model = ScriptedChatModel::make();
  // The integer 0 is accepted for a double, and the unknown key "extra" is ignored without making
  // the reply invalid.
  model->reply_structured(Json::parse(R"({"label": "drop", "confidence": 0, "extra": [1], "tags": ["a"]})"));
  Json config = Json::parse(R"({"callbacks": "c"})");

  std::optional<Verdict> v = run(ask_verdict(model, config));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->label, "drop");
  EXPECT_EQ(v->confidence, 0.0);
  EXPECT_EQ(v->reasoning, "");
  EXPECT_FALSE(v->note);
  EXPECT_EQ(v->tags, std::vector<std::string>{"a"});

  ASSERT_EQ(model->call_count(), 1u);
  const testing::ChatCall& call = model->last_call();
  EXPECT_TRUE(call.structured);
  EXPECT_EQ(call.schema_name, "Verdict");
  ASSERT_TRUE(call.schema);
  EXPECT_EQ(call.schema->description, "A judge's verdict.");
  EXPECT_EQ(call.schema->json_schema, Verdict::record_schema().json_schema());
  // The model is shown what the reader enforces.
  const Json& shown = call.schema->json_schema;
  EXPECT_EQ(shown["properties"]["confidence"]["description"], "How sure the judge is");
  EXPECT_EQ(shown["properties"]["label"]["enum"], Json::array({"keep", "drop"}));
  EXPECT_EQ(shown["required"], Json::array({"label"}));
  // Compared as text, so the order of the keys counts as well.
  EXPECT_EQ(shown["properties"]["tags"].dump(), R"({"type":"array","items":{"type":"string"}})");
  // The config reaches the model unchanged, including keys this layer has no use for.
  EXPECT_EQ(call.config, config);
  EXPECT_EQ(call.text(0), "judge this");
}

TEST(LlmStructuredOutput, NoAnswerGivesNothing) {
  auto model = ScriptedChatModel::make();
  // Stands for a model that gave no structured answer, which is an empty result and no error. A
  // JSON null is different: it counts as an answer and is rejected as not being a map.
  model->reply_structured(std::nullopt);
  EXPECT_FALSE(run(ask_verdict(model, Json::object())));
}

// Types are strict: the text "0.9" and the value true are not turned into numbers, and "Keep" does
// not match "keep". A missing label and a null one give different messages. List errors carry the
// index, as in tags[1]. The quoting in the received part follows repr, so it's is put in double
// quotes and say "hi" in single ones.
TEST(LlmStructuredOutput, InvalidReplyIsRejectedWholeAndShowsWhatWasReceived) {
  // The record's own message, then the reply as Python's repr writes it.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"confidence": 0.5})", "Verdict.label: field required (received: {'confidence': 0.5})"},
      {R"({"label": "maybe"})",
       R"(Verdict.label: expected one of "keep", "drop", got "maybe" (received: {'label': 'maybe'}))"},
      {R"({"label": "Keep"})",
       R"(Verdict.label: expected one of "keep", "drop", got "Keep" (received: {'label': 'Keep'}))"},
      {R"({"label": null})", "Verdict.label: expected a text, got null (received: {'label': None})"},
      {R"({"label": "keep", "confidence": 1.5})",
       "Verdict.confidence: must be between 0 and 1, got 1.5 (received: {'label': 'keep', 'confidence': 1.5})"},
      {R"({"label": "keep", "confidence": -0.01})",
       "Verdict.confidence: must be between 0 and 1, got -0.01 (received: {'label': 'keep', 'confidence': -0.01})"},
      {R"({"label": "keep", "confidence": "0.9"})",
       "Verdict.confidence: expected a number, got text (received: {'label': 'keep', 'confidence': '0.9'})"},
      {R"({"label": "keep", "confidence": true})",
       "Verdict.confidence: expected a number, got bool (received: {'label': 'keep', 'confidence': True})"},
      {R"({"label": "keep", "reasoning": 7})",
       "Verdict.reasoning: expected a text, got integer (received: {'label': 'keep', 'reasoning': 7})"},
      {R"({"label": "keep", "note": {}})",
       "Verdict.note: expected a text, got map (received: {'label': 'keep', 'note': {}})"},
      {R"({"label": "keep", "tags": ["a", 2]})",
       "Verdict.tags[1]: expected a text, got integer (received: {'label': 'keep', 'tags': ['a', 2]})"},
      {R"({"label": "keep", "tags": "a"})",
       "Verdict.tags: expected a list, got text (received: {'label': 'keep', 'tags': 'a'})"},
      {R"(["keep"])", "Verdict: expected a map, got list (received: ['keep'])"},
      {R"(null)", "Verdict: expected a map, got null (received: None)"},
      {R"({"label": "it's", "note": "say \"hi\"\n"})",
       R"(Verdict.label: expected one of "keep", "drop", got "it's" (received: {'label': "it's", 'note': 'say "hi"\n'}))"},
  };
  for (const auto& [reply, message] : cases) {
    SCOPED_TRACE(reply);
    // A new model for each case, so no queued reply carries over from a case that failed.
    auto model = ScriptedChatModel::make();
    model->reply_structured(Json::parse(reply));
    try {
      run(ask_verdict(model, Json::object()));
      ADD_FAILURE() << "accepted";
    } catch (const ValidationError& e) {
      EXPECT_EQ(std::string(e.what()), message);
      EXPECT_EQ(e.type_name(), "ValidationError");
    }
  }
  // Non-finite scores never pass, even when a reply was built in code.
  auto model = ScriptedChatModel::make();
  // JSON text has no way to write NaN, so the reply is built directly. Comparisons with NaN are
  // false, so a check that merely asks whether the value is below 0 or above 1 would let it
  // through.
  model->reply_structured(Json::object({{"label", "keep"}, {"confidence", std::nan("")}}));
  EXPECT_EQ(error_text([&] { run(ask_verdict(model, Json::object())); }),
            "Verdict.confidence: must be between 0 and 1, got nan (received: {'label': 'keep', 'confidence': nan})");
}

// A record that shows the model a schema of its own.
struct Shown {
  std::optional<std::string> note;

  static const RecordSchema<Shown>& record_schema() {
    static const auto schema = RecordSchema<Shown>("Shown").field("note", &Shown::note);
    return schema;
  }
  // Starts from the generated schema and replaces just the entry for note, adding null as an
  // allowed type and as the default. This changes what the model is shown, while replies are still
  // read through record_schema().
  static Json json_schema() {
    Json s = record_schema().json_schema();
    s["properties"]["note"] = Json::parse(R"({"anyOf": [{"type": "string"}, {"type": "null"}], "default": null})");
    return s;
  }
};

TEST(LlmStructuredOutput, PromptTextGoesAsOneHumanMessage) {
  auto model = ScriptedChatModel::make();
  model->reply_structured(Json::object({{"note", "n"}}));
  // The braces must arrive untouched, since a plain prompt is not a template to be filled in.
  std::optional<Shown> v = run(model->with_structured_output<Shown>().ainvoke(std::string("fill {this} in")));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->note, "n");

  const testing::ChatCall& call = model->last_call();
  ASSERT_EQ(call.messages.size(), 1u);
  EXPECT_TRUE(isinstance<HumanMessage>(call.messages[0]));
  EXPECT_EQ(call.text(0), "fill {this} in");
  EXPECT_EQ(call.config, Json::object());
  // The record's own schema is what the model is shown; the reader is unchanged.
  ASSERT_TRUE(call.schema);
  EXPECT_EQ(call.schema->name, "Shown");
  EXPECT_EQ(call.schema->json_schema, Shown::json_schema());
  EXPECT_EQ(call.schema->json_schema["properties"]["note"]["default"], nullptr);
  // An integer is refused with the message of the record's own reader, so the custom schema has
  // not taken over validation.
  model->reply_structured(Json::object({{"note", 1}}));
  EXPECT_EQ(error_text([&] { run(model->with_structured_output<Shown>().ainvoke(std::string("x"))); }),
            "Shown.note: expected a text, got integer (received: {'note': 1})");
}

TEST(LlmStructuredOutput, ModelErrorsReachTheCaller) {
  auto model = ScriptedChatModel::make();
  model->fail_next(RuntimeError("rate limited"));
  // The model's own error type must come through, neither wrapped as a validation error nor
  // reduced to an empty result.
  EXPECT_THROW(run(ask_verdict(model, Json::object())), RuntimeError);
}

// A model that only chats.
class PlainModel : public BaseChatModel {
 public:
  // Overrides the chat call alone, so a structured request falls through to the base class.
  Awaitable<std::shared_ptr<AIMessage>> ainvoke(MessageList, RunnableConfig = Json::object()) override {
    co_return std::make_shared<AIMessage>(Json("hi"));
  }
};

TEST(LlmStructuredOutput, ModelWithoutSupportOrOwnerFailsClearly) {
  EXPECT_EQ(error_text([] { run(ask_verdict(std::make_shared<PlainModel>(), Json::object())); }),
            "structured output not supported");
  // No shared pointer owns this object, so a runnable could not keep it alive. The error therefore
  // comes when the runnable is requested, before any call is made.
  PlainModel unowned;
  EXPECT_THROW(unowned.with_structured_output<Verdict>(), RuntimeError);
}

TEST(LlmStructuredOutput, RunnableKeepsItsModel) {
  auto model = ScriptedChatModel::make();
  model->reply_structured(Json::object({{"label", "keep"}}));
  // A weak pointer observes the model without keeping it alive. After the reset below, the
  // runnable's own reference is the one that holds it.
  std::weak_ptr<ScriptedChatModel> watch = model;
  auto runnable = model->with_structured_output<Verdict>();
  model.reset();
  ASSERT_FALSE(watch.expired());
  MessageList messages{human("x")};
  std::optional<Verdict> v = run(runnable.ainvoke(messages));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->label, "keep");
}

// --- The scripted model itself -------------------------------------------------

Awaitable<std::string> ask(std::shared_ptr<ScriptedChatModel> model, std::string text, Json config = Json::object()) {
  MessageList messages;
  // The system message goes first, so the user's text is at index 1 of a recorded call.
  messages.push_back(system("sys"));
  messages.push_back(human(std::move(text)));
  std::shared_ptr<AIMessage> reply = co_await model->ainvoke(std::move(messages), std::move(config));
  co_return reply->text();
}

TEST(ScriptedChatModel, RepliesInOrderThenFromTheFunctionAndRecordsCalls) {
  auto model = ScriptedChatModel::make({"one", "two"});
  // The function is used once the queued replies have run out: a and b take "one" and "two", and c
  // is the first to be echoed.
  model->reply_with([](const MessageList& m) { return "echo " + m.back()->text(); });
  EXPECT_EQ(run(ask(model, "a", Json::object({{"k", 1}}))), "one");
  EXPECT_EQ(run(ask(model, "b")), "two");
  EXPECT_EQ(run(ask(model, "c")), "echo c");
  ASSERT_EQ(model->call_count(), 3u);
  EXPECT_EQ(model->calls()[0].text(1), "a");
  EXPECT_EQ(model->calls()[0].config, Json::object({{"k", 1}}));
  EXPECT_FALSE(model->calls()[0].structured);
  EXPECT_EQ(model->calls()[2].messages.size(), 2u);

  auto bare = ScriptedChatModel::make();
  // With neither a reply nor a function left, the model throws and does not invent an answer. The
  // message counts calls from 1.
  EXPECT_EQ(error_text([&] { run(ask(bare, "x")); }), "ScriptedChatModel: no reply scripted for call 1");
}

TEST(ScriptedChatModel, FailsOnDemand) {
  auto model = ScriptedChatModel::make({"ok"});
  model->fail_next(std::runtime_error("boom"));
  EXPECT_EQ(error_text([&] { run(ask(model, "a")); }), "boom");
  EXPECT_EQ(run(ask(model, "b")), "ok");  // the failure took no reply

  // This failure lasts until it is cleared and covers plain and structured calls alike. The reply
  // queued with it is not used up meanwhile.
  model->fail_always(TimeoutError("slow")).reply("never");
  EXPECT_THROW(run(ask(model, "c")), TimeoutError);
  EXPECT_THROW(run(ask_verdict(model, Json::object())), TimeoutError);
  model->clear_failures();
  EXPECT_EQ(run(ask(model, "d")), "never");
  // Failed calls are recorded too: a, b, c, the verdict request and d make five.
  EXPECT_EQ(model->call_count(), 5u);
}

Awaitable<void> sleep_for(std::chrono::milliseconds d) {
  // The timer runs on the coroutine's own executor, so waiting here does not block the other side
  // of the race.
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Races the model call against a short timer; true when the timer won.
Awaitable<bool> times_out(std::shared_ptr<ScriptedChatModel> model) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The first side to finish wins and the other is cancelled. Index 0 holds the reply's text, and
  // index 1 is the empty value of the timer, which returns nothing.
  std::variant<std::string, std::monostate> r = co_await (ask(model, "q") || sleep_for(std::chrono::milliseconds(5)));
  co_return r.index() == 1;
}

TEST(ScriptedChatModel, HangsUntilCancelled) {
  auto model = ScriptedChatModel::make({"answer"});
  model->hang_next();
  EXPECT_TRUE(run(times_out(model)));
  EXPECT_EQ(model->call_count(), 1u);
  // The hung call was recorded but took no reply, so "answer" is still queued for the next call.
  EXPECT_EQ(model->pending_replies(), 1u);
  EXPECT_FALSE(run(times_out(model)));  // one hang only

  model->hang_always().reply("x");
  // Two timeouts in a row show that this hang persists, unlike hang_next. The queued "x" is served
  // once it is switched off.
  EXPECT_TRUE(run(times_out(model)));
  EXPECT_TRUE(run(times_out(model)));
  model->hang_always(false);
  EXPECT_FALSE(run(times_out(model)));
}

TEST(ScriptedLLMFunc, RecordsPromptsAndSharesTheScript) {
  ScriptedLLMFunc llm({"first"});
  llm.reply_with([](const std::string& sys, const std::string& user) { return sys + "|" + user; });
  // Later calls go through f while the script is extended and the calls are counted through llm,
  // so the two must share one state.
  LLMFunc f = llm;
  EXPECT_EQ(run(f("S", "U")), "first");
  EXPECT_EQ(run(f("S2", "U2")), "S2|U2");
  // Failures are set on the underlying chat model and surface through the plain function.
  llm.model().fail_next(RuntimeError("down"));
  EXPECT_THROW(run(llm.func()("S3", "U3")), RuntimeError);

  // The call that failed is counted as well, which is why the last recorded prompt is U3.
  ASSERT_EQ(llm.call_count(), 3u);
  EXPECT_EQ(llm.calls()[0].system_prompt, "S");
  EXPECT_EQ(llm.calls()[0].user_prompt, "U");
  EXPECT_EQ(llm.last_call().user_prompt, "U3");
  // The two prompts travel as chat messages, with the system prompt first.
  EXPECT_TRUE(isinstance<SystemMessage>(llm.model().calls()[1].messages[0]));
}

}  // namespace
}  // namespace velk::llm
