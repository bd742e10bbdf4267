// Chat models of our small LLM framework, and the validated schema records
// that structured output is read into.
//
// A chat model turns a list of messages into one AIMessage (`ainvoke`). A model
// that can answer in JSON also offers `ainvoke_structured`; callers reach it
// through `with_structured_output<Schema>()`, which validates the reply into a
// schema record.
//
// Schema records. A schema record is a plain struct that describes its fields
// once, in a velk::RecordSchema (velk/record.hpp):
//   static const velk::RecordSchema<Schema>& record_schema();
// The record's name, its JSON schema (shown to the model) and its reader all
// come from that description. Rules every schema record keeps:
//   - every field is required or has a default;
//   - every score lies in [0, 1] inclusive (NaN and infinities are rejected):
//     a number field with {.minimum = 0, .maximum = 1};
//   - a value of the wrong kind is rejected, never coerced (a bool is not a
//     number, a number is not a text);
//   - extra keys in the reply are ignored;
//   - any violation rejects the whole record: the reader throws
//     velk::ValidationError naming the record and field, and a structured
//     call adds the values the model sent, as Python's repr writes them
//     ("Verdict.label: field required (received: {'confidence': 0.5})"), so
//     a caller can still see what the model meant;
//   - field descriptions are part of the JSON schema, so the model sees them:
//     their texts are fixed like prompts.
// A record may also offer `static velk::Json json_schema()`: the schema the
// model is shown in place of the one its description gives, for forms the
// description cannot express (a nullable text with a null default). Derive it
// from record_schema().json_schema(), so the two cannot drift apart; the
// reply is still read by record_schema().
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velk/async.hpp"
#include "velk/errors.hpp"
#include "velk/json.hpp"
#include "velk/llm/messages.hpp"
#include "velk/record.hpp"

namespace velk::llm {

// Opaque per-run settings handed through to models and tools; always a map.
using RunnableConfig = Json;

// A plain model call: (system prompt, user prompt) -> reply text.
using LLMFunc = std::function<Awaitable<std::string>(std::string system_prompt, std::string user_prompt)>;

// What a structured-output call asks the model for.
struct StructuredOutputSchema {
  std::string name;
  std::string description;
  Json json_schema;
};

template <class Schema>
class StructuredRunnable;

namespace detail {

// A schema record that shows the model a schema of its own.
template <class Schema>
concept ShowsOwnSchema = requires {
  { Schema::json_schema() } -> std::convertible_to<Json>;
};

// The schema a structured call shows the model for `Schema`.
template <class Schema>
Json shown_schema() {
  if constexpr (ShowsOwnSchema<Schema>) {
    return Schema::json_schema();
  } else {
    return Schema::record_schema().json_schema();
  }
}

// `error` (a reply that failed validation) with " (received: <repr of
// reply>)" appended.
ValidationError with_received_values(const ValidationError& error, const Json& reply);

}  // namespace detail

// A chat model. Held through std::shared_ptr (with_structured_output needs it).
class BaseChatModel : public std::enable_shared_from_this<BaseChatModel> {
 public:
  virtual ~BaseChatModel() = default;

  // The model's reply to `messages`.
  virtual Awaitable<std::shared_ptr<AIMessage>> ainvoke(MessageList messages,
                                                        RunnableConfig config = Json::object()) = 0;

  // The model's reply as JSON shaped by `schema`, or nullopt when the model gave
  // no answer. The default throws velk::RuntimeError("structured output not
  // supported"); models that can answer in JSON override it.
  virtual Awaitable<std::optional<Json>> ainvoke_structured(MessageList messages, StructuredOutputSchema schema,
                                                            RunnableConfig config);

  // A runnable whose ainvoke gives a validated `Schema` record, nothing, or an
  // error. Throws velk::RuntimeError when this model is not held by a shared_ptr.
  template <class Schema>
  StructuredRunnable<Schema> with_structured_output();
};

using ChatModelPtr = std::shared_ptr<BaseChatModel>;

// Asks a model for a `Schema` record. Keeps the model alive.
template <class Schema>
class StructuredRunnable {
 public:
  explicit StructuredRunnable(ChatModelPtr model) : model_(std::move(model)) {}

  // The validated record, or nullopt when the model gave no answer. A reply that
  // fails validation reaches the caller as velk::ValidationError; model errors
  // reach the caller unchanged. The operation holds its own reference to the
  // model, so it may outlive this runnable.
  Awaitable<std::optional<Schema>> ainvoke(MessageList messages, RunnableConfig config = Json::object()) const {
    return invoke_model(model_, std::move(messages), std::move(config));
  }

  // The same for a prompt text alone: it reaches the model as a list that
  // holds one HumanMessage with that text.
  Awaitable<std::optional<Schema>> ainvoke(std::string input) const {
    MessageList messages;
    messages.push_back(human(Json(std::move(input))));
    return invoke_model(model_, std::move(messages), Json::object());
  }

  const ChatModelPtr& model() const noexcept { return model_; }

 private:
  static Awaitable<std::optional<Schema>> invoke_model(ChatModelPtr model, MessageList messages,
                                                       RunnableConfig config) {
    const RecordSchema<Schema>& record = Schema::record_schema();
    StructuredOutputSchema schema{record.name(), record.description(), detail::shown_schema<Schema>()};
    std::optional<Json> reply =
        co_await model->ainvoke_structured(std::move(messages), std::move(schema), std::move(config));
    if (!reply) co_return std::nullopt;
    try {
      co_return record.read(*reply);
    } catch (const ValidationError& e) {
      throw detail::with_received_values(e, *reply);
    }
  }

  ChatModelPtr model_;
};

template <class Schema>
StructuredRunnable<Schema> BaseChatModel::with_structured_output() {
  ChatModelPtr self = weak_from_this().lock();
  if (!self) throw RuntimeError("with_structured_output needs a chat model held by a shared_ptr");
  return StructuredRunnable<Schema>(std::move(self));
}

}  // namespace velk::llm
