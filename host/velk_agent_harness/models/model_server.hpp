// [INPUT]
// - velk::llm (BaseChatModel, LLMFunc, messages), the host HTTP client, the
//   memory layer's EmbeddingProtocol.
// [OUTPUT]
// - ModelServerSettings: where a model server is and how to talk to it.
// - ModelServerChatModel: a BaseChatModel over POST {base_url}/chat/completions.
// - make_llm_func: an LLMFunc over such a chat model.
// - ModelServerEmbedder: an EmbeddingProtocol over POST {base_url}/embeddings.
// - ModelServerError: a request the server refused or answered badly.
// [POS]
// Host stand-in: the reference model client, so that the examples can run
// against a model server the operator runs (hosted or local) that speaks the
// common chat-completions JSON API. Text only: no streaming, no tool calls.
//
// The API key is read from the named environment variable at each call and
// sent as a bearer token. It never appears in a log line or an error text:
// whatever the server echoes back is masked before it is shown. Request and
// reply bodies are logged at debug level only, cut to 200 code points.
//
// Retries: connection failures, time-outs of one request, 429 and 5xx are
// tried again, at most `retries` times, after 0.5 s, 1 s, 2 s, ... or the
// server's Retry-After (in seconds), always within the overall deadline.
// Any other status fails at once with the server's own error message.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velk/async.hpp"
#include "velk/errors.hpp"
#include "velk/json.hpp"
#include "velk/llm/chat_model.hpp"
#include "velk_agent_harness/toolkits/memory/protocols/embedding.hpp"

namespace velk_agent_harness::models {

struct ModelServerSettings {
  // "https://host/v1" or "http://127.0.0.1:8080/v1": the requests go to
  // base_url + "/chat/completions" and base_url + "/embeddings". Loopback and
  // private addresses are allowed (the endpoint is the operator's choice); a
  // URL with user information is refused.
  std::string base_url;
  std::string model;
  // The environment variable holding the API key; empty: no key is sent.
  std::string api_key_env;
  // Seconds for each network wait of one request.
  double timeout = 60.0;
  // Seconds for one whole call, retries and their waits included.
  double deadline = 300.0;
  // Further attempts after a failure that may pass (see above).
  int retries = 2;
  // A PEM file of trusted certificates; empty: the system's store.
  std::string ca_file;
};

// The server refused a request (a status outside 2xx, after the retries) or
// gave a reply that is not what the API promises. The text never holds the
// API key.
class ModelServerError : public velk::Error {
 public:
  ModelServerError(std::string message, int status = 0) : velk::Error(std::move(message)), status_(status) {}
  // The HTTP status, or 0 when the failure was not a status.
  int status() const noexcept { return status_; }
  std::string_view type_name() const noexcept override { return "ModelServerError"; }

 private:
  int status_;
};

class ModelServerClient;

struct ChatModelOptions {
  std::optional<double> temperature;
  std::optional<std::int64_t> max_tokens;
};

// A chat model served over HTTP. Messages go out as role and text: system,
// user (human), assistant (ai) and tool (with its call id); a content given
// as blocks sends the text of its text blocks. The reply is
// choices[0].message.content.
class ModelServerChatModel : public velk::llm::BaseChatModel {
 public:
  // Throws velk::ValueError for settings that cannot work (no base URL or
  // model, user information in the URL, a non-positive time limit, negative
  // retries).
  static std::shared_ptr<ModelServerChatModel> make(ModelServerSettings settings, ChatModelOptions options = {});

  velk::Awaitable<std::shared_ptr<velk::llm::AIMessage>> ainvoke(velk::llm::MessageList messages,
                                                                 velk::llm::RunnableConfig config) override;
  // Asks for JSON through response_format {"type": "json_schema", ...}
  // (strict). A reply whose content is null gives nothing; one that is not
  // a JSON object is a ModelServerError, never a partly filled record.
  velk::Awaitable<std::optional<velk::Json>> ainvoke_structured(velk::llm::MessageList messages,
                                                                velk::llm::StructuredOutputSchema schema,
                                                                velk::llm::RunnableConfig config) override;

  ModelServerChatModel(std::shared_ptr<ModelServerClient> client, ChatModelOptions options);

 private:
  velk::Awaitable<velk::Json> complete(velk::Json body);

  std::shared_ptr<ModelServerClient> client_;
  ChatModelOptions options_;
};

// (system prompt, user prompt) -> reply text, over `model`.
velk::llm::LLMFunc make_llm_func(std::shared_ptr<velk::llm::BaseChatModel> model);

struct EmbedderOptions {
  // Texts per request; a larger batch is sent in several requests.
  std::size_t batch_size = 64;
  // The vectors' length; 0: learned from the first reply. Every vector is
  // checked against it: a wrong length is an error and nothing is returned.
  std::int64_t dimension = 0;
};

class ModelServerEmbedder : public toolkits::memory::protocols::EmbeddingProtocol {
 public:
  // Throws velk::ValueError as ModelServerChatModel::make does, and for a
  // batch size of 0 or a negative dimension.
  static std::shared_ptr<ModelServerEmbedder> make(ModelServerSettings settings, EmbedderOptions options = {});

  // The configured or learned length. Throws velk::RuntimeError before it is
  // known (call learn_dimension first when none is configured).
  std::int64_t dimension() const override;
  // Embeds a short probe text once when the length is not known yet.
  velk::Awaitable<std::int64_t> learn_dimension();

  velk::Awaitable<toolkits::memory::protocols::Vector> embed(std::string text) override;
  // Requests of at most batch_size texts, in order; each reply is put in
  // order by its items' "index".
  velk::Awaitable<std::vector<toolkits::memory::protocols::Vector>> embed_batch(std::vector<std::string> texts) override;

  ModelServerEmbedder(std::shared_ptr<ModelServerClient> client, EmbedderOptions options);

 private:
  velk::Awaitable<std::vector<toolkits::memory::protocols::Vector>> embed_one_request(std::vector<std::string> texts);

  std::shared_ptr<ModelServerClient> client_;
  EmbedderOptions options_;
  std::atomic<std::int64_t> dimension_{0};
};

}  // namespace velk_agent_harness::models
