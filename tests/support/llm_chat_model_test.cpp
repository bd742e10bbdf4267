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
  double confidence = 1.0;
  std::string reasoning;
  std::optional<std::string> note;
  std::vector<std::string> tags;

  static std::string_view schema_name() { return "Verdict"; }
  static Json json_schema() {
    Json props = Json::object();
    props["label"] = schema::property("string", "keep or drop");
    props["label"]["enum"] = Json::array({"keep", "drop"});
    props["confidence"] = schema::score_property("How sure the judge is");
    props["reasoning"] = schema::property("string");
    return schema::object_schema("Verdict", "A judge's verdict.", std::move(props), {"label"});
  }
  static Verdict from_json(const Json& j) {
    schema::expect_object(j, "Verdict");
    Verdict v;
    v.label = schema::required_choice(j, "Verdict", "label", {"keep", "drop"});
    v.confidence = schema::score_or(j, "Verdict", "confidence", 1.0);
    v.reasoning = schema::text_or(j, "Verdict", "reasoning", "");
    v.note = schema::optional_text(j, "Verdict", "note");
    v.tags = schema::text_list_or(j, "Verdict", "tags");
    return v;
  }
};

Awaitable<std::optional<Verdict>> ask_verdict(std::shared_ptr<BaseChatModel> model, Json config) {
  MessageList messages;
  messages.push_back(human("judge this"));
  co_return co_await model->with_structured_output<Verdict>().ainvoke(std::move(messages), std::move(config));
}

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
  EXPECT_EQ(call.schema->json_schema, Verdict::json_schema());
  EXPECT_EQ(call.schema->json_schema["properties"]["confidence"]["description"], "How sure the judge is");
  EXPECT_EQ(call.config, config);
  EXPECT_EQ(call.text(0), "judge this");
}

TEST(LlmStructuredOutput, NoAnswerGivesNothing) {
  auto model = ScriptedChatModel::make();
  model->reply_structured(std::nullopt);
  EXPECT_FALSE(run(ask_verdict(model, Json::object())));
}

TEST(LlmStructuredOutput, InvalidReplyIsRejectedWhole) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"confidence": 0.5})", "Verdict.label: field required"},
      {R"({"label": "maybe"})", R"(Verdict.label: expected one of "keep", "drop", got "maybe")"},
      {R"({"label": "Keep"})", R"(Verdict.label: expected one of "keep", "drop", got "Keep")"},
      {R"({"label": null})", "Verdict.label: expected a text, got null"},
      {R"({"label": "keep", "confidence": 1.5})", "Verdict.confidence: must be between 0 and 1, got 1.5"},
      {R"({"label": "keep", "confidence": -0.01})", "Verdict.confidence: must be between 0 and 1, got -0.01"},
      {R"({"label": "keep", "confidence": "0.9"})", "Verdict.confidence: expected a number, got text"},
      {R"({"label": "keep", "confidence": true})", "Verdict.confidence: expected a number, got bool"},
      {R"({"label": "keep", "reasoning": 7})", "Verdict.reasoning: expected a text, got integer"},
      {R"({"label": "keep", "note": {}})", "Verdict.note: expected a text, got map"},
      {R"({"label": "keep", "tags": ["a", 2]})", "Verdict.tags[1]: expected a text, got integer"},
      {R"({"label": "keep", "tags": "a"})", "Verdict.tags: expected a list, got text"},
      {R"(["keep"])", "Verdict: expected a map, got list"},
      {R"(null)", "Verdict: expected a map, got null"},
  };
  for (const auto& [reply, message] : cases) {
    SCOPED_TRACE(reply);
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
  model->reply_structured(Json::object({{"label", "keep"}, {"confidence", std::nan("")}}));
  EXPECT_EQ(error_text([&] { run(ask_verdict(model, Json::object())); }),
            "Verdict.confidence: must be between 0 and 1, got nan");
}

TEST(LlmStructuredOutput, ModelErrorsReachTheCaller) {
  auto model = ScriptedChatModel::make();
  model->fail_next(RuntimeError("rate limited"));
  EXPECT_THROW(run(ask_verdict(model, Json::object())), RuntimeError);
}

// A model that only chats.
class PlainModel : public BaseChatModel {
 public:
  Awaitable<std::shared_ptr<AIMessage>> ainvoke(MessageList, RunnableConfig = Json::object()) override {
    co_return std::make_shared<AIMessage>(Json("hi"));
  }
};

TEST(LlmStructuredOutput, ModelWithoutSupportOrOwnerFailsClearly) {
  EXPECT_EQ(error_text([] { run(ask_verdict(std::make_shared<PlainModel>(), Json::object())); }),
            "structured output not supported");
  PlainModel unowned;
  EXPECT_THROW(unowned.with_structured_output<Verdict>(), RuntimeError);
}

TEST(LlmStructuredOutput, RunnableKeepsItsModel) {
  auto model = ScriptedChatModel::make();
  model->reply_structured(Json::object({{"label", "keep"}}));
  std::weak_ptr<ScriptedChatModel> watch = model;
  auto runnable = model->with_structured_output<Verdict>();
  model.reset();
  ASSERT_FALSE(watch.expired());
  MessageList messages{human("x")};
  std::optional<Verdict> v = run(runnable.ainvoke(messages));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->label, "keep");
}

TEST(LlmSchemaHelpers, ReadFieldsStrictly) {
  const Json j = Json::parse(R"({"n": 3, "f": 3.0, "h": 3.5, "b": true, "s": "x", "z": null,
                                 "big": 18446744073709551615, "one": 1, "l": [1, "a"]})");
  EXPECT_EQ(schema::required_int(j, "R", "n"), 3);
  EXPECT_EQ(schema::required_int(j, "R", "f"), 3);
  EXPECT_EQ(schema::int_or(j, "R", "z", 9), 9);
  EXPECT_EQ(schema::int_or(j, "R", "absent", 9), 9);
  EXPECT_EQ(schema::required_number(j, "R", "n"), 3.0);
  EXPECT_EQ(schema::optional_number(j, "R", "z"), std::nullopt);
  EXPECT_EQ(schema::required_score(j, "R", "one"), 1.0);
  EXPECT_TRUE(schema::required_bool(j, "R", "b"));
  EXPECT_FALSE(schema::bool_or(j, "R", "absent", false));
  EXPECT_EQ(schema::text_or(j, "R", "z", "dflt"), "dflt");
  EXPECT_EQ(schema::choice_or(j, "R", "absent", {"a", "b"}, "b"), "b");
  EXPECT_EQ(schema::required_list(j, "R", "l").size(), 2u);
  EXPECT_EQ(schema::check_score(0.0, "R", "s"), 0.0);

  const std::pair<std::function<void()>, const char*> bad[] = {
      {[&] { schema::required_int(j, "R", "h"); }, "R.h: expected an integer, got 3.5"},
      {[&] { schema::required_int(j, "R", "big"); }, "R.big: integer out of range"},
      {[&] { schema::required_int(j, "R", "b"); }, "R.b: expected an integer, got bool"},
      {[&] { schema::required_number(j, "R", "s"); }, "R.s: expected a number, got text"},
      {[&] { schema::required_bool(j, "R", "n"); }, "R.n: expected a bool, got integer"},
      {[&] { schema::required_text(j, "R", "absent"); }, "R.absent: field required"},
      {[&] { schema::required_score(j, "R", "n"); }, "R.n: must be between 0 and 1, got 3.0"},
      {[&] { schema::check_score(std::numeric_limits<double>::infinity(), "R", "s"); },
       "R.s: must be between 0 and 1, got inf"},
      {[&] { schema::list_or(j, "R", "s"); }, "R.s: expected a list, got text"},
      {[&] { schema::text_or(Json::array(), "R", "s", ""); }, "R: expected a map, got list"},
  };
  for (const auto& [fn, message] : bad) {
    SCOPED_TRACE(message);
    try {
      fn();
      ADD_FAILURE() << "accepted";
    } catch (const ValidationError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

TEST(LlmSchemaHelpers, BuildObjectSchemas) {
  Json props = Json::object();
  props["score"] = schema::score_property("Quality");
  props["name"] = schema::property("string");
  EXPECT_EQ(schema::object_schema("Rec", "", props, {"score"}).dump(),
            R"({"title":"Rec","type":"object","properties":{"score":{"type":"number","minimum":0,"maximum":1,)"
            R"("description":"Quality"},"name":{"type":"string"}},"required":["score"]})");
}

// --- The scripted model itself -------------------------------------------------

Awaitable<std::string> ask(std::shared_ptr<ScriptedChatModel> model, std::string text, Json config = Json::object()) {
  MessageList messages;
  messages.push_back(system("sys"));
  messages.push_back(human(std::move(text)));
  std::shared_ptr<AIMessage> reply = co_await model->ainvoke(std::move(messages), std::move(config));
  co_return reply->text();
}

TEST(ScriptedChatModel, RepliesInOrderThenFromTheFunctionAndRecordsCalls) {
  auto model = ScriptedChatModel::make({"one", "two"});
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
  EXPECT_EQ(error_text([&] { run(ask(bare, "x")); }), "ScriptedChatModel: no reply scripted for call 1");
}

TEST(ScriptedChatModel, FailsOnDemand) {
  auto model = ScriptedChatModel::make({"ok"});
  model->fail_next(std::runtime_error("boom"));
  EXPECT_EQ(error_text([&] { run(ask(model, "a")); }), "boom");
  EXPECT_EQ(run(ask(model, "b")), "ok");  // the failure took no reply

  model->fail_always(TimeoutError("slow")).reply("never");
  EXPECT_THROW(run(ask(model, "c")), TimeoutError);
  EXPECT_THROW(run(ask_verdict(model, Json::object())), TimeoutError);
  model->clear_failures();
  EXPECT_EQ(run(ask(model, "d")), "never");
  EXPECT_EQ(model->call_count(), 5u);
}

Awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Races the model call against a short timer; true when the timer won.
Awaitable<bool> times_out(std::shared_ptr<ScriptedChatModel> model) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::variant<std::string, std::monostate> r = co_await (ask(model, "q") || sleep_for(std::chrono::milliseconds(5)));
  co_return r.index() == 1;
}

TEST(ScriptedChatModel, HangsUntilCancelled) {
  auto model = ScriptedChatModel::make({"answer"});
  model->hang_next();
  EXPECT_TRUE(run(times_out(model)));
  EXPECT_EQ(model->call_count(), 1u);
  EXPECT_EQ(model->pending_replies(), 1u);
  EXPECT_FALSE(run(times_out(model)));  // one hang only

  model->hang_always().reply("x");
  EXPECT_TRUE(run(times_out(model)));
  EXPECT_TRUE(run(times_out(model)));
  model->hang_always(false);
  EXPECT_FALSE(run(times_out(model)));
}

TEST(ScriptedLLMFunc, RecordsPromptsAndSharesTheScript) {
  ScriptedLLMFunc llm({"first"});
  llm.reply_with([](const std::string& sys, const std::string& user) { return sys + "|" + user; });
  LLMFunc f = llm;
  EXPECT_EQ(run(f("S", "U")), "first");
  EXPECT_EQ(run(f("S2", "U2")), "S2|U2");
  llm.model().fail_next(RuntimeError("down"));
  EXPECT_THROW(run(llm.func()("S3", "U3")), RuntimeError);

  ASSERT_EQ(llm.call_count(), 3u);
  EXPECT_EQ(llm.calls()[0].system_prompt, "S");
  EXPECT_EQ(llm.calls()[0].user_prompt, "U");
  EXPECT_EQ(llm.last_call().user_prompt, "U3");
  EXPECT_TRUE(isinstance<SystemMessage>(llm.model().calls()[1].messages[0]));
}

}  // namespace
}  // namespace velk::llm
