/*
 * Turns chat and embedding calls into JSON POSTs to a model server and checks the replies before
 * passing them on. Both models build a body, hand it to ModelServerClient::post, which owns the
 * deadline, the retries and the masking of the key, and read the returned object through a
 * JsonReader whose problems become ModelServerError. Settings are checked when the client is
 * constructed, before a request can start. The chat side keeps no state between calls; the
 * embedder shares one atomic dimension, configured or taken from a reply that passed its checks.
 */
#include "velk_agent_harness/models/model_server.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <set>
#include <utility>

#include "velk/llm/content.hpp"
#include "velk/logging.hpp"
#include "velk/py.hpp"
#include "velk/record.hpp"
#include "velk_agent_harness/utils/http_client.hpp"

namespace velk_agent_harness::models {

namespace http = utils::http_client;
using velk::Json;
using Clock = std::chrono::steady_clock;

namespace {

velk::Logger& logger() { return velk::get_logger("velk_agent_harness.models.model_server"); }

constexpr std::size_t kShownCodePoints = 200;
// Replies larger than this are refused rather than held in memory.
constexpr std::uint64_t kMaxReplyBytes = 64ULL * 1024 * 1024;

// The limit counts code points, not bytes, so a cut does not split a multi-byte character. A text
// of 201 code points gives the first 200 and "...", while one of exactly 200 stays whole.
std::string cut(std::string_view text) {
  if (velk::py::len(text) <= kShownCodePoints) return std::string(text);
  return velk::py::slice(text, 0, static_cast<std::int64_t>(kShownCodePoints)) + "...";
}

// `text` with every occurrence of `secret` replaced.
std::string mask(std::string text, const std::string& secret) {
  // An empty secret would match at every position, and the loop below would insert asterisks
  // without end.
  if (secret.empty()) return text;
  // The search resumes 3 characters on, the length of the replacement, so inserted asterisks are
  // not searched again even when the secret itself holds one.
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

Clock::duration seconds(double s) { return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); }

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// A reply that does not hold what the API promises, named by the place:
// "model server reply: choices[0].message: missing".
[[noreturn]] void reply_problem(const velk::ReadProblem& problem) {
  throw ModelServerError("model server reply: " + velk::describe(problem));
}

// The server's own words for a failed request: error.message, error (a
// text) or message of a JSON body, else the body itself.
std::string server_message(const std::string& body) {
  // Each form that does not fit falls through to the next: {"error": {"code": 1}, "message":
  // "busy"} has no error.message and gives "busy". A body that is not JSON ends in the empty
  // handler and is shown as it came.
  try {
    const Json reply = velk::py::json_loads(body);
    if (reply.is_object()) {
      if (auto e = reply.find("error"); e != reply.end()) {
        if (e->is_string()) return e->get<std::string>();
        if (e->is_object()) {
          if (auto m = e->find("message"); m != e->end() && m->is_string()) return m->get<std::string>();
        }
      }
      if (auto m = reply.find("message"); m != reply.end() && m->is_string()) return m->get<std::string>();
    }
  } catch (const velk::ValueError&) {
  }
  // The raw body can hold arbitrary bytes, and this text ends up in an exception message, so it is
  // made valid UTF-8 first.
  return velk::py::to_valid_utf8(body);
}

// Retry-After in seconds (the date form is not used by model servers and
// falls back to the backoff).
std::optional<double> retry_after(const std::string& value) {
  const std::optional<double> parsed = velk::py::parse_float(value);
  // The value becomes a sleep length, so infinity, NaN and negative numbers are dropped. Zero is
  // kept and means a retry without a pause.
  if (!parsed || !std::isfinite(*parsed) || *parsed < 0) return std::nullopt;
  return parsed;
}

void check_settings(const ModelServerSettings& s) {
  if (s.base_url.empty()) throw velk::ValueError("base_url is required");
  if (s.model.empty()) throw velk::ValueError("model is required");
  // Read as the HTTP client reads each request's URL, so that whatever a
  // request would refuse is refused here, before the caller opens anything.
  http::Target target;
  try {
    target = http::parse_target(s.base_url);
  } catch (const http::InvalidUrlError& e) {
    switch (e.part()) {
      case http::InvalidUrlError::Part::port:
        throw velk::ValueError("base_url must have a port from 1 to 65535");
      case http::InvalidUrlError::Part::host:
        throw velk::ValueError("base_url must have a valid host name or IP address");
      case http::InvalidUrlError::Part::url:
        // A fault in neither port nor host gets the general message after the switch.
        break;
    }
    throw velk::ValueError("base_url must be an http or https URL");
  }
  if (target.has_userinfo) {
    throw velk::ValueError("base_url must not hold user information; name the key's environment variable in api_key_env");
  }
  if (target.has_query || target.has_fragment) throw velk::ValueError("base_url must not have a query or fragment");
  // Written as !(x > 0) because NaN fails every comparison: x <= 0 would let it through. Infinity
  // is refused as well, since it cannot be converted to a clock duration.
  if (!(s.timeout > 0) || !std::isfinite(s.timeout)) throw velk::ValueError("timeout must be a positive number of seconds");
  if (!(s.deadline > 0) || !std::isfinite(s.deadline)) throw velk::ValueError("deadline must be a positive number of seconds");
  if (s.retries < 0) throw velk::ValueError("retries must not be negative");
}

}  // namespace

// One model server: the settings, and the POST of a JSON body with retries.
class ModelServerClient {
 public:
  explicit ModelServerClient(ModelServerSettings settings) : settings_(std::move(settings)) {
    check_settings(settings_);
    base_ = settings_.base_url;
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
  }

  const ModelServerSettings& settings() const noexcept { return settings_; }

  // POSTs `body` to base_url + `path` and gives the reply, a JSON object.
  velk::Awaitable<Json> post(std::string path, Json body) {
    // Read once per call, so that all attempts send the same key and the masking looks for the
    // very value that was sent. A named but unset variable fails here, before any request.
    const std::string key = api_key();
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"},
                                                             {"Accept", "application/json"}};
    if (!key.empty()) headers.emplace_back("Authorization", "Bearer " + key);
    // The body is serialized once and the same text is sent on every attempt; non-ASCII characters
    // stay as they are instead of becoming escapes.
    const std::string payload = velk::py::json_dumps(body, {.ensure_ascii = false, .item_separator = ",", .key_separator = ":"});
    // Masking comes before cutting, here and below. The other way round, a key lying across the
    // 200 code point limit would be shortened, no longer match, and be shown in part.
    logger().debugf("POST %s: %s", path, cut(mask(payload, key)));

    // The end is fixed before the first attempt, on a steady clock, so retries use up the same
    // budget and a change of the system time does not move it.
    const Clock::time_point end = Clock::now() + seconds(settings_.deadline);
    for (int attempt = 0;; ++attempt) {
      const double remaining = seconds_between(Clock::now(), end);
      if (remaining <= 0) throw velk::TimeoutError("deadline exceeded");
      // A new client is made for each attempt because its limits shrink with the time left. With a
      // timeout of 60 and a deadline of 300, an attempt that starts after 280 s gets 20 s for
      // both.
      http::HttpClient client({.timeout = std::min(settings_.timeout, remaining),
                               .deadline = remaining,
                               .max_redirects = 5,
                               .max_body_bytes = kMaxReplyBytes,
                               .allow_private_networks = true,
                               .ca_file = settings_.ca_file});
      // The headers and payload are copied into the request, as a later attempt needs them again.
      http::HttpRequest request{.method = "POST", .url = base_ + path, .headers = headers, .body = payload};
      // The failure is carried out of the handler because C++ does not allow co_await inside a
      // catch block, and the retry has to sleep.
      std::exception_ptr failure;
      std::optional<http::HttpResponse> response;
      try {
        response = co_await client.send(std::move(request));
      } catch (...) {
        failure = std::current_exception();
      }
      // This stands outside the try block, so a reply that arrived but is not a JSON object fails
      // the call at once and is not retried.
      if (response) co_return read_reply(path, response->body, key);

      // The catch-all above also takes a cancellation. It has to leave here, before the failure is
      // sorted, or a cancelled call could go on to another attempt.
      velk::rethrow_if_cancelled(failure);
      std::optional<double> wait_hint;
      std::string reason;
      // Thrown again only to sort it by type. Handlers are tried in order, so the specific types
      // stand before HttpError, which takes what is left; a type without a handler goes to the
      // caller.
      try {
        std::rethrow_exception(failure);
      } catch (const http::HttpStatusError& e) {
        logger().debugf("reply to %s: status %d: %s", path, e.status(), cut(mask(e.body(), key)));
        const std::string shown = cut(mask(server_message(e.body()), key));
        if (e.status() != 429 && e.status() < 500) {
          throw ModelServerError("model server answered " + std::to_string(e.status()) + ": " + shown, e.status());
        }
        reason = "status " + std::to_string(e.status());
        // The attempt number starts at 0: with retries = 2, attempts 0 and 1 may lead to another,
        // and a failure of attempt 2 is final.
        if (attempt >= settings_.retries) {
          throw ModelServerError("model server answered " + std::to_string(e.status()) + ": " + shown, e.status());
        }
        wait_hint = retry_after(e.header("Retry-After"));
      } catch (const http::InvalidUrlError&) {
        // This type and the next two reach the caller unchanged, even on the first attempt, and
        // never get to the wait below.
        throw;
      } catch (const http::BlockedAddressError&) {
        throw;
      } catch (const http::ResponseTooLarge&) {
        throw;
      } catch (const http::HttpError& e) {
        if (attempt >= settings_.retries) throw;
        reason = mask(e.what(), key);
      } catch (const velk::TimeoutError& e) {
        // One type covers both a slow attempt and the end of the whole call. The clock tells them
        // apart: only the first is worth another attempt.
        if (attempt >= settings_.retries || Clock::now() >= end) throw;
        reason = e.what();
      }
      // A server hint replaces the backoff completely, even when it is 0 or longer than the
      // backoff.
      const double wait = wait_hint.value_or(0.5 * std::pow(2.0, attempt));
      // Checked before sleeping, so a wait that cannot pay off is not begun: with 3 s left and a
      // hint of 10 s the call fails now. Equality fails too, since no time would remain for the
      // attempt.
      if (seconds_between(Clock::now(), end) <= wait) {
        throw velk::TimeoutError("deadline exceeded before the next attempt (" + reason + ")");
      }
      // The attempt named is the coming one, counted from 1: after the first failure with retries
      // = 2 the line reads "attempt 2 of 3".
      logger().warningf("model server call failed (%s); retrying in %.1f s (attempt %d of %d)", reason, wait,
                        attempt + 2, settings_.retries + 1);
      co_await velk::sleep_for(seconds(wait));
    }
  }

 private:
  std::string api_key() const {
    // No configured name means no key, and post then leaves out the Authorization header; a
    // configured name without a value is an error instead.
    if (settings_.api_key_env.empty()) return {};
    const char* value = std::getenv(settings_.api_key_env.c_str());
    if (value == nullptr || *value == '\0') {
      throw ModelServerError("the environment variable " + settings_.api_key_env + " (the API key) is not set");
    }
    return value;
  }

  static Json read_reply(const std::string& path, const std::string& body, const std::string& key) {
    logger().debugf("reply to %s: %s", path, cut(mask(body, key)));
    Json reply;
    try {
      reply = velk::py::json_loads(body);
    } catch (const velk::ValueError& e) {
      throw ModelServerError(std::string("model server reply is not JSON: ") + e.what());
    }
    // Callers look up members without testing the kind again, so an array or a bare value must
    // stop here.
    if (!reply.is_object()) throw ModelServerError("model server reply is not a JSON object");
    return reply;
  }

  ModelServerSettings settings_;
  std::string base_;
};

// ------------------------------------------------------------ chat model --

namespace {

Json message_json(const velk::llm::BaseMessage& m) {
  const std::string_view type = m.type();
  Json out = Json::object();
  if (type == "system") {
    out["role"] = "system";
  } else if (type == "human") {
    out["role"] = "user";
  } else if (type == "ai") {
    out["role"] = "assistant";
  } else if (type == "tool") {
    out["role"] = "tool";
    // The cast is unchecked and relies on the type text: a message that reports "tool" must be a
    // ToolMessage.
    out["tool_call_id"] = static_cast<const velk::llm::ToolMessage&>(m).tool_call_id;
  } else {
    // Bodies are built before post is called, so an unsupported message stops the call with
    // nothing sent.
    throw velk::ValueError("message type not supported by the model server: " + std::string(type));
  }
  out["content"] = velk::llm::content_to_text(m.content);
  return out;
}

// choices[0].message.content: a text, or null (also when it is missing).
Json reply_content(const Json& reply) {
  const velk::JsonReader message = velk::JsonReader(reply, "", &reply_problem).at("choices").item(0).at("message");
  // A missing text is left for the callers to judge: ainvoke turns it into an empty message,
  // ainvoke_structured into no value.
  const std::optional<velk::JsonReader> content = message.get("content");
  if (!content) return nullptr;
  return content->text();
}

}  // namespace

std::shared_ptr<ModelServerChatModel> ModelServerChatModel::make(ModelServerSettings settings, ChatModelOptions options) {
  // The client's constructor throws for bad settings, so no model comes into being around them.
  return std::make_shared<ModelServerChatModel>(std::make_shared<ModelServerClient>(std::move(settings)), options);
}

ModelServerChatModel::ModelServerChatModel(std::shared_ptr<ModelServerClient> client, ChatModelOptions options)
    : client_(std::move(client)), options_(options) {}

// Adds the model name and the options that are set, replacing such keys if the body already has
// them. An option left unset is not sent at all, which leaves the choice to the server. The model
// object must outlive the pending call, because the coroutine reads its members.
velk::Awaitable<Json> ModelServerChatModel::complete(Json body) {
  body["model"] = client_->settings().model;
  if (options_.temperature) body["temperature"] = *options_.temperature;
  if (options_.max_tokens) body["max_tokens"] = *options_.max_tokens;
  co_return co_await client_->post("/chat/completions", std::move(body));
}

namespace {

Json messages_json(const velk::llm::MessageList& messages) {
  Json out = Json::array();
  for (const auto& m : messages) {
    // Null entries are skipped, so the array sent can be shorter than the list given.
    if (m) out.push_back(message_json(*m));
  }
  return out;
}

}  // namespace

velk::Awaitable<std::shared_ptr<velk::llm::AIMessage>> ModelServerChatModel::ainvoke(velk::llm::MessageList messages,
                                                                                     velk::llm::RunnableConfig) {
  Json body = Json::object();
  body["messages"] = messages_json(messages);
  const Json reply = co_await complete(std::move(body));
  const Json content = reply_content(reply);
  co_return std::make_shared<velk::llm::AIMessage>(content.is_null() ? Json("") : content);
}

velk::Awaitable<std::optional<Json>> ModelServerChatModel::ainvoke_structured(velk::llm::MessageList messages,
                                                                             velk::llm::StructuredOutputSchema schema,
                                                                             velk::llm::RunnableConfig) {
  Json format = Json::object();
  format["name"] = schema.name;
  if (!schema.description.empty()) format["description"] = schema.description;
  format["schema"] = schema.json_schema;
  format["strict"] = true;
  Json body = Json::object();
  body["messages"] = messages_json(messages);
  body["response_format"] = Json{{"type", "json_schema"}, {"json_schema", std::move(format)}};
  const Json reply = co_await complete(std::move(body));
  const Json content = reply_content(reply);
  if (content.is_null()) co_return std::nullopt;
  // The structured value travels as text inside the JSON reply and so needs a second parse: the
  // content "{\"a\": 1}" becomes an object with a = 1.
  Json value;
  try {
    value = velk::py::json_loads(content.get<std::string>());
  } catch (const velk::ValueError& e) {
    throw ModelServerError(std::string("structured reply is not JSON: ") + e.what());
  }
  // Only the outermost shape is tested; the fields are not compared with the schema here.
  if (!value.is_object()) throw ModelServerError("structured reply is not a JSON object");
  co_return value;
}

namespace {

// A separate coroutine that takes its arguments by value, so its frame keeps the model and prompts
// alive. If the lambda in make_llm_func were itself the coroutine, its captured model would vanish
// with the lambda while a call was still pending.
velk::Awaitable<std::string> call_model(std::shared_ptr<velk::llm::BaseChatModel> model, std::string system_prompt,
                                        std::string user_prompt) {
  velk::llm::MessageList messages;
  messages.push_back(std::make_shared<velk::llm::SystemMessage>(Json(std::move(system_prompt))));
  messages.push_back(std::make_shared<velk::llm::HumanMessage>(Json(std::move(user_prompt))));
  const auto reply = co_await model->ainvoke(std::move(messages), Json::object());
  co_return reply ? reply->text() : std::string();
}

}  // namespace

velk::llm::LLMFunc make_llm_func(std::shared_ptr<velk::llm::BaseChatModel> model) {
  // Refused when the function is built, not at its first use.
  if (!model) throw velk::ValueError("make_llm_func needs a chat model");
  return [model](std::string system_prompt, std::string user_prompt) {
    return call_model(model, std::move(system_prompt), std::move(user_prompt));
  };
}

// -------------------------------------------------------------- embedder --

std::shared_ptr<ModelServerEmbedder> ModelServerEmbedder::make(ModelServerSettings settings, EmbedderOptions options) {
  // With a batch size of 0 the loop in embed_batch would never move forward.
  if (options.batch_size == 0) throw velk::ValueError("batch_size must be at least 1");
  if (options.dimension < 0) throw velk::ValueError("dimension must not be negative");
  return std::make_shared<ModelServerEmbedder>(std::make_shared<ModelServerClient>(std::move(settings)), options);
}

ModelServerEmbedder::ModelServerEmbedder(std::shared_ptr<ModelServerClient> client, EmbedderOptions options)
    : client_(std::move(client)), options_(options), dimension_(options.dimension) {}

std::int64_t ModelServerEmbedder::dimension() const {
  // Loaded once, so the value tested is the value returned even when another call stores the
  // dimension in between.
  const std::int64_t d = dimension_.load();
  if (d == 0) throw velk::RuntimeError("the embedding dimension is not known yet: configure it or call learn_dimension");
  return d;
}

velk::Awaitable<std::int64_t> ModelServerEmbedder::learn_dimension() {
  if (dimension_.load() == 0) {
    std::vector<std::string> probe{"dimension probe"};
    // The vector is dropped; what counts is that embed_one_request stores the length. It refuses
    // empty vectors, so the length is above 0 after a success, and a failure leaves by exception.
    co_await embed_one_request(std::move(probe));
  }
  co_return dimension_.load();
}

velk::Awaitable<toolkits::memory::protocols::Vector> ModelServerEmbedder::embed(std::string text) {
  std::vector<std::string> one;
  one.push_back(std::move(text));
  auto vectors = co_await embed_one_request(std::move(one));
  // One text gives exactly one vector or an exception, so front() has an element to take.
  co_return std::move(vectors.front());
}

velk::Awaitable<std::vector<toolkits::memory::protocols::Vector>> ModelServerEmbedder::embed_batch(
    std::vector<std::string> texts) {
  std::vector<toolkits::memory::protocols::Vector> out;
  out.reserve(texts.size());
  // Requests run one after another: 150 texts with a batch size of 64 go out as 0-63, 64-127 and
  // 128-149. An exception in a later one discards the vectors already received, and an empty list
  // sends nothing.
  for (std::size_t from = 0; from < texts.size(); from += options_.batch_size) {
    const std::size_t to = std::min(texts.size(), from + options_.batch_size);
    // The strings are moved out of texts, which works because the ranges do not overlap and texts
    // is not read again.
    std::vector<std::string> part(std::make_move_iterator(texts.begin() + static_cast<std::ptrdiff_t>(from)),
                                  std::make_move_iterator(texts.begin() + static_cast<std::ptrdiff_t>(to)));
    auto vectors = co_await embed_one_request(std::move(part));
    for (auto& v : vectors) out.push_back(std::move(v));
  }
  co_return out;
}

velk::Awaitable<std::vector<toolkits::memory::protocols::Vector>> ModelServerEmbedder::embed_one_request(
    std::vector<std::string> texts) {
  // Taken now because texts is moved from below, while the reply still has to be checked against
  // the count.
  const std::size_t count = texts.size();
  Json body = Json::object();
  body["model"] = client_->settings().model;
  // A single text is sent as a plain string, several as an array.
  if (count == 1) {
    body["input"] = std::move(texts.front());
  } else {
    body["input"] = Json(std::move(texts));
  }
  const Json reply = co_await client_->post("/embeddings", std::move(body));
  const velk::JsonReader data = velk::JsonReader(reply, "", &reply_problem).at("data");
  const std::size_t got = data.list().size();
  if (got != count) {
    data.bad_value("holds " + std::to_string(got) + " vectors for " + std::to_string(count) + " texts");
  }
  std::vector<std::optional<toolkits::memory::protocols::Vector>> slots(count);
  // A working copy: when it is 0, the first vector sets the length for the rest of this reply,
  // while the shared dimension stays untouched until all have passed.
  std::int64_t expected = dimension_.load();
  for (std::size_t i = 0; i < count; ++i) {
    const velk::JsonReader item = data.item(i);
    // An item without an index takes its position in data. With three texts an index may be 0 to
    // 2, and items that arrive as 2, 0, 1 are stored in those slots.
    std::size_t at = i;
    if (const std::optional<velk::JsonReader> index = item.get("index")) {
      at = static_cast<std::size_t>(index->integer({.minimum = 0, .maximum = static_cast<std::int64_t>(count) - 1}));
      if (slots[at]) index->bad_value("the index " + std::to_string(at) + " comes twice");
    }
    const velk::JsonReader embedding = item.at("embedding");
    const std::size_t size = embedding.list().size();
    if (size == 0) embedding.bad_value("is empty");
    if (expected == 0) expected = static_cast<std::int64_t>(size);
    if (static_cast<std::int64_t>(size) != expected) {
      embedding.bad_value("has " + std::to_string(size) + " components, expected " + std::to_string(expected));
    }
    toolkits::memory::protocols::Vector vector;
    vector.reserve(size);
    for (std::size_t k = 0; k < size; ++k) {
      const velk::JsonReader x = embedding.item(k);
      const double value = x.number();
      if (!std::isfinite(value)) x.bad_value("must be a finite number");
      vector.push_back(static_cast<float>(value));
    }
    slots[at] = std::move(vector);
  }
  std::vector<toolkits::memory::protocols::Vector> out;
  out.reserve(count);
  for (auto& slot : slots) out.push_back(std::move(*slot));
  // Stored last, so a reply that fails partway does not fix a length for later calls.
  if (dimension_.load() == 0) dimension_.store(expected);
  co_return out;
}

}  // namespace velk_agent_harness::models
