// Chat models of our small LLM framework, and the validated schema records
// that structured output is read into.
//
// A chat model turns a list of messages into one AIMessage (`ainvoke`). A model
// that can answer in JSON also offers `ainvoke_structured`; callers reach it
// through `with_structured_output<Schema>()`, which validates the reply into a
// schema record.
//
// Schema records. A schema record is a plain struct that describes one model
// reply and offers three statics:
//   static std::string_view schema_name();   // the record name shown to the model
//   static Json json_schema();               // the JSON schema shown to the model
//   static Schema from_json(const Json&);    // the validated record
// Rules every schema record keeps:
//   - every field is required or has a default;
//   - every score lies in [0, 1] inclusive (NaN and infinities are rejected);
//   - a value of the wrong kind is rejected, never coerced (a bool is not a
//     number, a number is not a text);
//   - extra keys in the reply are ignored;
//   - any violation rejects the whole record: from_json throws
//     velk::ValidationError naming the record and field;
//   - field descriptions are part of the JSON schema, so the model sees them:
//     their texts are fixed like prompts.
// The helpers in velk::llm::schema below read fields under these rules.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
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

  const ChatModelPtr& model() const noexcept { return model_; }

 private:
  static Awaitable<std::optional<Schema>> invoke_model(ChatModelPtr model, MessageList messages,
                                                       RunnableConfig config) {
    StructuredOutputSchema schema{std::string(Schema::schema_name()), "", Schema::json_schema()};
    // The record's description, as the schema states it.
    if (auto it = schema.json_schema.find("description"); it != schema.json_schema.end() && it->is_string())
      schema.description = it->template get<std::string>();
    std::optional<Json> reply =
        co_await model->ainvoke_structured(std::move(messages), std::move(schema), std::move(config));
    if (!reply) co_return std::nullopt;
    co_return Schema::from_json(*reply);
  }

  ChatModelPtr model_;
};

template <class Schema>
StructuredRunnable<Schema> BaseChatModel::with_structured_output() {
  ChatModelPtr self = weak_from_this().lock();
  if (!self) throw RuntimeError("with_structured_output needs a chat model held by a shared_ptr");
  return StructuredRunnable<Schema>(std::move(self));
}

// Field readers and schema builders for writing schema records.
//
// Every reader takes the reply object, the record name and the field name, and
// throws velk::ValidationError "<record>.<field>: <what is wrong>" on a missing
// required field or a value of the wrong kind. "Absent" readers (`..._or`,
// `optional_...`) treat a missing key and a JSON null alike.
namespace schema {

// `value` itself, when it is a map; otherwise ValidationError "<record>: expected a map, got <kind>".
const Json& expect_object(const Json& value, std::string_view record);

// The kind name used in messages: "null", "bool", "integer", "number", "text", "list", "map".
std::string_view kind_name(const Json& value) noexcept;

std::string required_text(const Json& obj, std::string_view record, std::string_view field);
std::string text_or(const Json& obj, std::string_view record, std::string_view field, std::string fallback);
std::optional<std::string> optional_text(const Json& obj, std::string_view record, std::string_view field);

// Numbers: integers and floats, never bools.
double required_number(const Json& obj, std::string_view record, std::string_view field);
double number_or(const Json& obj, std::string_view record, std::string_view field, double fallback);
std::optional<double> optional_number(const Json& obj, std::string_view record, std::string_view field);

// Integers: JSON integers, or floats with an integral value (3.0), within int64.
std::int64_t required_int(const Json& obj, std::string_view record, std::string_view field);
std::int64_t int_or(const Json& obj, std::string_view record, std::string_view field, std::int64_t fallback);

bool required_bool(const Json& obj, std::string_view record, std::string_view field);
bool bool_or(const Json& obj, std::string_view record, std::string_view field, bool fallback);

// Scores: numbers in [0, 1] inclusive.
double required_score(const Json& obj, std::string_view record, std::string_view field);
double score_or(const Json& obj, std::string_view record, std::string_view field, double fallback);
// `value` when it lies in [0, 1]; otherwise ValidationError "<record>.<field>: must be between 0 and 1, got <value>".
double check_score(double value, std::string_view record, std::string_view field);

// A text that must be one of `allowed` (case-sensitive).
std::string required_choice(const Json& obj, std::string_view record, std::string_view field,
                            const std::vector<std::string_view>& allowed);
std::string choice_or(const Json& obj, std::string_view record, std::string_view field,
                      const std::vector<std::string_view>& allowed, std::string fallback);

// A list (elements unchecked) and a list of texts.
Json required_list(const Json& obj, std::string_view record, std::string_view field);
Json list_or(const Json& obj, std::string_view record, std::string_view field, Json fallback = Json::array());
std::vector<std::string> text_list_or(const Json& obj, std::string_view record, std::string_view field,
                                      std::vector<std::string> fallback = {});

// JSON schema builders. A property is a map such as
// {"type": "number", "minimum": 0, "maximum": 1, "description": "..."}.
Json property(std::string_view type, std::string_view description = "");
Json score_property(std::string_view description = "");
// {"title": title, "description": description (when non-empty), "type": "object",
//  "properties": properties, "required": required}.
Json object_schema(std::string_view title, std::string_view description, Json properties,
                   std::initializer_list<std::string_view> required);

}  // namespace schema

}  // namespace velk::llm
