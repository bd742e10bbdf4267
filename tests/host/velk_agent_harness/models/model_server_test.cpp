#include "velk_agent_harness/models/model_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "fakes/http_server.hpp"
#include "fakes/log_capture.hpp"
#include "velk/async.hpp"
#include "velk/errors.hpp"
#include "velk/py.hpp"
#include "velk/record.hpp"
#include "velk_agent_harness/utils/http_client.hpp"

namespace {

using namespace velk_agent_harness::models;
using velk::Json;
using velk::testing::HttpRoute;
using velk::testing::HttpTestServer;
using Clock = std::chrono::steady_clock;

constexpr const char* kKeyEnv = "VELK_TEST_MODEL_SERVER_KEY";
constexpr const char* kKey = "sk-test-7f3a9c2e51";

// Sets the key variable for one test and removes it afterwards.
class ModelServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv(kKeyEnv, kKey, 1); }
  void TearDown() override { ::unsetenv(kKeyEnv); }

  ModelServerSettings settings(ModelServerSettings s = {}) const {
    s.base_url = server.url("/v1/");
    s.model = "tiny";
    s.api_key_env = kKeyEnv;
    if (s.timeout == 60.0) s.timeout = 2.0;
    if (s.deadline == 300.0) s.deadline = 5.0;
    return s;
  }

  static HttpRoute json_reply(const Json& body, int status = 200) {
    return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
  }
  static HttpRoute chat_reply(const Json& content) {
    return json_reply({{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}}});
  }

  HttpTestServer server;
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

velk::Awaitable<std::string> ask(velk::llm::LLMFunc fn) { co_return co_await fn("be brief", "hello"); }

TEST_F(ModelServerTest, ChatSendsRolesAndSettingsAndReadsTheReply) {
  server.route("/v1/chat/completions", chat_reply("hi there"));
  auto model = ModelServerChatModel::make(settings(), {.temperature = 0.25, .max_tokens = 64});
  velk::llm::MessageList messages{
      std::make_shared<velk::llm::SystemMessage>(Json("sys")),
      std::make_shared<velk::llm::HumanMessage>(Json::array({{{"type", "text"}, {"text", "a"}},
                                                             {{"type", "image_url"}, {"image_url", {{"url", "x"}}}},
                                                             {{"type", "text"}, {"text", "b"}}})),
      std::make_shared<velk::llm::AIMessage>(Json("prev")),
      std::make_shared<velk::llm::ToolMessage>(Json("42"), "call-1"),
  };
  const auto reply = velk::run(model->ainvoke(messages, Json::object()));
  EXPECT_EQ(reply->text(), "hi there");

  ASSERT_EQ(server.requests().size(), 1u);
  const auto req = server.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/chat/completions");
  EXPECT_EQ(req.header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  const Json body = Json::parse(req.body);
  EXPECT_EQ(body["model"], "tiny");
  EXPECT_EQ(body["temperature"], 0.25);
  EXPECT_EQ(body["max_tokens"], 64);
  EXPECT_EQ(body["messages"], Json::parse(R"([{"role":"system","content":"sys"},{"role":"user","content":"a\nb"},
      {"role":"assistant","content":"prev"},{"role":"tool","tool_call_id":"call-1","content":"42"}])"));

  // The plain function form: system and user prompt in, text out; no key
  // variable named means no Authorization header.
  ModelServerSettings keyless = settings();
  keyless.api_key_env.clear();
  EXPECT_EQ(velk::run(ask(make_llm_func(ModelServerChatModel::make(keyless)))), "hi there");
  EXPECT_FALSE(server.requests().back().has_header("Authorization"));
  EXPECT_EQ(Json::parse(server.requests().back().body)["messages"],
            Json::parse(R"([{"role":"system","content":"be brief"},{"role":"user","content":"hello"}])"));
}

// A message's content reaches the server as the text every module reads from
// it: text blocks joined by a line break, bare texts kept, other blocks dropped.
TEST_F(ModelServerTest, ContentIsSentAsItsText) {
  server.route("/v1/chat/completions", chat_reply("ok"));
  auto model = ModelServerChatModel::make(settings());
  const Json text_block = {{"type", "text"}, {"text", "First paragraph."}};
  const Json image = {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AAAA"}}}};
  const struct {
    const char* name;
    Json content;
    const char* sent;
  } cases[] = {
      {"plain text", "just words", "just words"},
      {"two text blocks", Json::array({text_block, {{"type", "text"}, {"text", "Second paragraph."}}}),
       "First paragraph.\nSecond paragraph."},
      {"a text block and a bare string", Json::array({text_block, "Bare."}), "First paragraph.\nBare."},
      {"an image and text", Json::array({image, text_block}), "First paragraph."},
      {"null", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velk::llm::MessageList messages{std::make_shared<velk::llm::HumanMessage>(c.content)};
    velk::run(model->ainvoke(messages, Json::object()));
    const Json body = Json::parse(server.requests().back().body);
    EXPECT_EQ(body["messages"], Json::array({{{"role", "user"}, {"content", c.sent}}}));
  }
}

struct Score {
  std::string label;
  double value = 0;

  static const velk::RecordSchema<Score>& record_schema() {
    static const auto schema = velk::RecordSchema<Score>("Score", "A score.")
                                   .field("label", &Score::label, {.required = true})
                                   .field("value", &Score::value, {.required = true, .minimum = 0, .maximum = 1});
    return schema;
  }
};

velk::Awaitable<std::optional<Score>> ask_score(std::shared_ptr<ModelServerChatModel> model) {
  velk::llm::MessageList messages{std::make_shared<velk::llm::HumanMessage>(Json("rate"))};
  co_return co_await model->with_structured_output<Score>().ainvoke(std::move(messages));
}

TEST_F(ModelServerTest, StructuredRepliesAreValidatedWholeOrRefused) {
  server.route_sequence("/v1/chat/completions", {chat_reply(R"({"label": "ok", "value": 0.5})"),
                                                 chat_reply(R"({"label": "ok", "value": 1.5})"),
                                                 chat_reply(R"({"label": "ok", "val)"), chat_reply("[1, 2]"),
                                                 chat_reply(nullptr)});
  auto model = ModelServerChatModel::make(settings());
  const auto score = velk::run(ask_score(model));
  ASSERT_TRUE(score.has_value());
  EXPECT_EQ(score->label, "ok");
  EXPECT_EQ(score->value, 0.5);
  const Json format = Json::parse(server.requests()[0].body)["response_format"];
  EXPECT_EQ(format["type"], "json_schema");
  EXPECT_EQ(format["json_schema"]["name"], "Score");
  EXPECT_EQ(format["json_schema"]["strict"], true);
  EXPECT_EQ(format["json_schema"]["schema"], Score::record_schema().json_schema());

  EXPECT_THROW(velk::run(ask_score(model)), velk::ValidationError);  // out of bounds
  EXPECT_THROW(velk::run(ask_score(model)), ModelServerError);       // cut-off JSON
  EXPECT_THROW(velk::run(ask_score(model)), ModelServerError);       // not an object
  EXPECT_FALSE(velk::run(ask_score(model)).has_value());             // no answer
}

TEST_F(ModelServerTest, EmbeddingsKeepTheOrderOfTheTextsAndCheckTheirLength) {
  // The server answers with the items shuffled; the batch of three goes out
  // as two requests of at most two texts.
  server.route_sequence(
      "/v1/embeddings",
      {json_reply({{"data", {{{"index", 1}, {"embedding", {0.0, 1.0}}}, {{"index", 0}, {"embedding", {1.0, 0.0}}}}}}),
       json_reply({{"data", {{{"index", 0}, {"embedding", {0.5, 0.5}}}}}}),
       json_reply({{"data", {{{"index", 0}, {"embedding", {0.5, 0.5, 0.5}}}}}})});
  auto embedder = ModelServerEmbedder::make(settings(), {.batch_size = 2});
  EXPECT_THROW(embedder->dimension(), velk::RuntimeError);
  const auto vectors = velk::run(embedder->embed_batch({"a", "b", "c"}));
  ASSERT_EQ(vectors.size(), 3u);
  EXPECT_EQ(vectors[0], (std::vector<float>{1.0F, 0.0F}));
  EXPECT_EQ(vectors[1], (std::vector<float>{0.0F, 1.0F}));
  EXPECT_EQ(vectors[2], (std::vector<float>{0.5F, 0.5F}));
  EXPECT_EQ(embedder->dimension(), 2);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(Json::parse(reqs[0].body)["input"], Json::array({"a", "b"}));
  EXPECT_EQ(Json::parse(reqs[1].body)["input"], "c");

  // A vector of another length is an error, never handed out.
  EXPECT_THROW(velk::run(embedder->embed("d")), ModelServerError);

  // So is a reply that fills one slot twice and leaves another empty.
  server.route("/v1/embeddings", json_reply({{"data", {{{"index", 0}, {"embedding", {1.0, 0.0}}},
                                                       {{"index", 0}, {"embedding", {0.0, 1.0}}}}}}));
  EXPECT_THROW(velk::run(embedder->embed_batch({"e", "f"})), ModelServerError);

  // A configured length is checked from the first reply on.
  server.route("/v1/embeddings", json_reply({{"data", {{{"index", 0}, {"embedding", {1.0, 2.0}}}}}}));
  auto fixed = ModelServerEmbedder::make(settings(), {.dimension = 3});
  EXPECT_EQ(fixed->dimension(), 3);
  EXPECT_THROW(velk::run(fixed->embed("x")), ModelServerError);
}

// A reply that breaks the API's shape fails with the place named, never
// with a half-read answer.
TEST_F(ModelServerTest, MalformedRepliesNameThePlace) {
  const struct {
    const char* path;
    Json reply;
    const char* message;
  } cases[] = {
      {"/v1/chat/completions", Json::object(), "model server reply: choices: missing"},
      {"/v1/chat/completions", {{"choices", Json::array()}}, "model server reply: choices: has no item 0"},
      {"/v1/chat/completions", {{"choices", {{{"message", "hi"}}}}},
       "model server reply: choices[0].message: expected a map, got text"},
      {"/v1/chat/completions", {{"choices", {{{"message", {{"content", 5}}}}}}},
       "model server reply: choices[0].message.content: expected a text, got integer"},
      {"/v1/embeddings", {{"data", {{{"index", 3}, {"embedding", {1.0}}}}}},
       "model server reply: data[0].index: must be between 0 and 0, got 3"},
      {"/v1/embeddings", {{"data", {{{"embedding", {1.0, "x"}}}}}},
       "model server reply: data[0].embedding[1]: expected a number, got text"},
      {"/v1/embeddings", {{"data", Json::array()}}, "model server reply: data: holds 0 vectors for 1 texts"},
      {"/v1/embeddings", {{"data", {{{"embedding", Json::array()}}}}}, "model server reply: data[0].embedding: is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    server.route(c.path, json_reply(c.reply));
    try {
      if (std::string(c.path) == "/v1/embeddings") {
        velk::run(ModelServerEmbedder::make(settings())->embed("x"));
      } else {
        velk::run(ask(make_llm_func(ModelServerChatModel::make(settings()))));
      }
      ADD_FAILURE() << "no error";
    } catch (const ModelServerError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST_F(ModelServerTest, RetriesHonourRetryAfterAndGiveUpAfterTheLast) {
  server.route_sequence("/v1/chat/completions",
                        {{.status = 429, .headers = {{"Retry-After", "0.3"}}, .body = "{}"}, chat_reply("finally")});
  velk::testing::LogCapture logs;
  const auto started = Clock::now();
  auto model = ModelServerChatModel::make(settings());
  EXPECT_EQ(velk::run(ask(make_llm_func(model))), "finally");
  EXPECT_GE(seconds_since(started), 0.3);
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(logs.contains("retrying in 0.3 s (attempt 2 of 3)", velk::LogLevel::warning))
      << velk::testing::describe(logs);

  // Without Retry-After the first wait is the backoff's half second.
  HttpTestServer unavailable;
  unavailable.route_sequence("/v1/chat/completions", {{.status = 503, .body = "{}"}, chat_reply("back")});
  ModelServerSettings backoff = settings();
  backoff.base_url = unavailable.url("/v1");
  velk::testing::LogCapture backoff_logs;
  EXPECT_EQ(velk::run(ask(make_llm_func(ModelServerChatModel::make(backoff)))), "back");
  EXPECT_TRUE(backoff_logs.contains("retrying in 0.5 s (attempt 2 of 3)", velk::LogLevel::warning))
      << velk::testing::describe(backoff_logs);

  HttpTestServer failing;
  failing.route("/v1/chat/completions",
                {.status = 500, .headers = {{"Retry-After", "0"}}, .body = R"({"error": {"message": "boom"}})"});
  ModelServerSettings s = settings();
  s.base_url = failing.url("/v1");
  try {
    velk::run(ask(make_llm_func(ModelServerChatModel::make(s))));
    FAIL() << "no error";
  } catch (const ModelServerError& e) {
    EXPECT_EQ(e.status(), 500);
    EXPECT_EQ(std::string(e.what()), "model server answered 500: boom");
  }
  EXPECT_EQ(failing.requests().size(), 3u);  // the first try and two retries
}

TEST_F(ModelServerTest, ARefusalFailsAtOnceWithTheServersMessageAndNeverTheKey) {
  // The server echoes the key back, as some do.
  server.route("/v1/chat/completions",
               json_reply({{"error", {{"message", std::string("Incorrect API key provided: ") + kKey}}}}, 401));
  velk::testing::LogCapture logs;
  try {
    velk::run(ask(make_llm_func(ModelServerChatModel::make(settings()))));
    FAIL() << "no error";
  } catch (const ModelServerError& e) {
    EXPECT_EQ(e.status(), 401);
    EXPECT_EQ(std::string(e.what()), "model server answered 401: Incorrect API key provided: ***");
  }
  EXPECT_EQ(server.requests().size(), 1u);
  for (const auto& line : logs.texts()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
  EXPECT_TRUE(logs.contains("Incorrect API key provided: ***", velk::LogLevel::debug)) << velk::testing::describe(logs);

  // A key variable that is named but unset is a clear error before any request.
  ::unsetenv(kKeyEnv);
  EXPECT_THROW(velk::run(ask(make_llm_func(ModelServerChatModel::make(settings())))), ModelServerError);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ModelServerTest, AHangingServerEndsAtTheDeadlineAndCancellationAtOnce) {
  server.route("/v1/chat/completions", {.hang = true});
  ModelServerSettings s = settings();
  s.timeout = 0.2;
  s.deadline = 0.6;
  s.retries = 10;
  auto started = Clock::now();
  EXPECT_THROW(velk::run(ask(make_llm_func(ModelServerChatModel::make(s)))), velk::TimeoutError);
  EXPECT_LT(seconds_since(started), 1.5);

  started = Clock::now();
  auto patient = ModelServerChatModel::make(settings());
  EXPECT_THROW(velk::run(velk::with_timeout(ask(make_llm_func(patient)), std::chrono::milliseconds(100))),
               velk::TimeoutError);
  EXPECT_LT(seconds_since(started), 1.0);
}

// A redirect to a scheme and one delimiter is refused before the URL parser
// sees it (its own assertion would end a build that keeps assertions on),
// and fails the call at once.
TEST_F(ModelServerTest, ARedirectToNoHttpUrlFailsTheCallAtOnce) {
  for (const std::string location : {"http:?", "http:#", "http:[", "a:?"}) {
    SCOPED_TRACE(location);
    server.route("/v1/chat/completions", {.status = 307, .headers = {{"Location", location}}});
    const std::size_t before = server.requests().size();
    EXPECT_THROW(velk::run(ask(make_llm_func(ModelServerChatModel::make(settings())))),
                 velk_agent_harness::utils::http_client::InvalidUrlError);
    EXPECT_EQ(server.requests().size(), before + 1);
  }
}

TEST_F(ModelServerTest, RefusesSettingsThatCannotWork) {
  const std::string good = server.url("/v1");
  const ModelServerSettings bad[] = {
      {.base_url = "", .model = "m"},
      {.base_url = good, .model = ""},
      {.base_url = "ftp://127.0.0.1/v1", .model = "m"},
      {.base_url = "http://user:pass@127.0.0.1/v1", .model = "m"},
      {.base_url = "http:\x80", .model = "m"},  // would trip the URL parser's own assertion
      {.base_url = "a:<", .model = "m"},
      {.base_url = "http: ", .model = "m"},
      {.base_url = "http:?", .model = "m"},  // and so would a scheme and one delimiter
      {.base_url = "http:#", .model = "m"},
      {.base_url = "http:[", .model = "m"},
      {.base_url = "a:?", .model = "m"},
      {.base_url = "http://127.0.0.1:0/v1", .model = "m"},
      {.base_url = "http://127.0.0.1:65536/v1", .model = "m"},
      {.base_url = "https://127.0.0.1:18446744073709551617/v1", .model = "m"},
      // What the HTTP client would refuse at the first request.
      {.base_url = "http://127.0.0.1:80a/v1", .model = "m"},
      {.base_url = "http://127.0.0.1:+80/v1", .model = "m"},
      {.base_url = "http://127.0.0.1:99999/v1", .model = "m"},
      {.base_url = "http://[::1]x/", .model = "m"},
      {.base_url = "http://h%00/", .model = "m"},
      {.base_url = "http://[v1.x]/", .model = "m"},
      // A query or a fragment would end up before each path: /v1?x=1/chat/completions.
      {.base_url = good + "?x=1", .model = "m"},
      {.base_url = good + "?", .model = "m"},
      {.base_url = good + "#f", .model = "m"},
      {.base_url = good + "#", .model = "m"},
      {.base_url = good, .model = "m", .timeout = 0},
      {.base_url = good, .model = "m", .deadline = -1},
      {.base_url = good, .model = "m", .retries = -1},
  };
  for (const auto& s : bad) {
    EXPECT_THROW(ModelServerChatModel::make(s), velk::ValueError) << s.base_url;
  }
  try {
    ModelServerChatModel::make({.base_url = "http://user:pass@127.0.0.1/v1", .model = "m"});
  } catch (const velk::ValueError& e) {
    EXPECT_EQ(std::string(e.what()).find("pass"), std::string::npos);
  }
  EXPECT_THROW(ModelServerEmbedder::make({.base_url = good, .model = "m"}, {.batch_size = 0}), velk::ValueError);
  for (const char* url : {"http://127.0.0.1:65535/v1", "http://127.0.0.1:/v1", "https://127.0.0.1/v1"}) {
    EXPECT_NO_THROW(ModelServerChatModel::make({.base_url = url, .model = "m"})) << url;
  }
}

}  // namespace
