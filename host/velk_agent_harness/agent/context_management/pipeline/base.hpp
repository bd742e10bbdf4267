// [INPUT]
// - velk::llm messages and chat models; velk::Json for data entries.
// - utils.token_estimation, velk::time: the services a context may carry.
// [OUTPUT]
// - Metadata: the ordered per-call metadata map (data entries and host objects).
// - ProcessorContext: the one mutable record that flows through every processor of a model call.
// - ProcessorServices, token_estimator_of, clock_of: the host services of a call.
// - BaseProcessor: the contract of every context processor.
// - context_from_json, context_to_json: the JSON form of a context's data.
// [POS]
// Host pipeline base: what the pipeline engine and every processor share.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "velk/async.hpp"
#include "velk/json.hpp"
#include "velk/llm/chat_model.hpp"
#include "velk/llm/messages.hpp"
#include "velk/time.hpp"
#include "velk_agent_harness/utils/token_estimation.hpp"

namespace velk_agent_harness::agent::context_management::pipeline {

using velk::Json;
using velk::llm::BaseChatModel;
using velk::llm::MessageList;

// A string-keyed map that keeps insertion order and tells apart an absent key,
// a data entry (null, bool, integer, float, text, list or map) and a host
// object (a message, a result record: anything held by shared_ptr).
class Metadata {
 public:
  Metadata() = default;
  // Data entries from a JSON object (throws velk::TypeError for a non-object).
  static Metadata from_json(const Json& object);

  bool contains(std::string_view key) const noexcept { return index_of(key) >= 0; }
  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }

  // The data entry, or nullptr when the key is absent or holds an object.
  const Json* find(std::string_view key) const noexcept;
  // The data entry, or `fallback` when the key is absent or holds an object.
  Json get(std::string_view key, Json fallback = nullptr) const;
  // Sets a data entry; an existing key keeps its place.
  void set(std::string_view key, Json value);

  // Sets a host object; an existing key keeps its place.
  template <typename T>
  void set_object(std::string_view key, std::shared_ptr<T> object) {
    const bool null_object = !object;
    put(key, Value{Json(), std::any(std::shared_ptr<T>(std::move(object))), true, null_object});
  }
  // The object under `key` if it is a shared_ptr<T>, else null.
  template <typename T>
  std::shared_ptr<T> get_object(std::string_view key) const {
    int i = index_of(key);
    if (i < 0 || !entries_[i].second.is_object) return nullptr;
    if (auto* p = std::any_cast<std::shared_ptr<T>>(&entries_[i].second.object)) return *p;
    return nullptr;
  }
  bool holds_object(std::string_view key) const noexcept;
  // True when the key holds JSON null or a host object that is a null
  // pointer: both mean "present, but nothing there".
  bool holds_none(std::string_view key) const noexcept;

  bool erase(std::string_view key);
  // Keys in insertion order.
  std::vector<std::string> keys() const;
  // The data entries as a JSON object, in order; host objects are left out.
  Json data_to_json() const;

 private:
  struct Value {
    Json data;
    std::any object;
    bool is_object = false;
    bool null_object = false;  // a host object that is a null pointer
  };
  int index_of(std::string_view key) const noexcept;
  void put(std::string_view key, Value value);

  std::vector<std::pair<std::string, Value>> entries_;
};

struct ProcessorContext;

// Host services that the processors of one model call use. Each one left
// unset stands for the process-wide one, looked up when it is used, so a
// context that sets none behaves exactly as the process-wide settings say.
// Not part of the context's data: they are not read from or written to JSON.
struct ProcessorServices {
  // Null: utils::token_estimation::get_token_estimator().
  std::shared_ptr<const utils::token_estimation::TokenEstimator> token_estimator;
  // Null: velk::time::get_clock(), the process-wide clocks.
  std::shared_ptr<const velk::time::Clock> clock;
  // Empty: the process-wide rule (see set_cache_preservation_rule()).
  std::function<bool(const ProcessorContext&)> cache_preservation_rule;
};

// Everything one model call's processors read and rewrite.
struct ProcessorContext {
  // The ordered message list. A processor that replaces the list assigns a new
  // shared list; one that rewrites in place keeps this very list.
  std::shared_ptr<MessageList> messages = std::make_shared<MessageList>();
  Metadata metadata;
  std::string chat_id;
  std::string user_id;
  std::shared_ptr<BaseChatModel> llm;
  // Falls back to llm when absent.
  std::shared_ptr<BaseChatModel> summarizer_llm;
  std::string user_query;
  bool is_resume = false;
  Json merged_context = Json::object();
  std::int64_t tokens_saved = 0;
  std::vector<std::string> operations;
  ProcessorServices services;
  // Members of the context's JSON form that the pipeline does not know,
  // carried back unchanged in their place.
  velk::llm::UnknownFields unknown_fields;
};

using ContextPtr = std::shared_ptr<ProcessorContext>;

// The services in force for `ctx`: its own, else the process-wide ones. Never null.
std::shared_ptr<const utils::token_estimation::TokenEstimator> token_estimator_of(const ProcessorContext& ctx);
std::shared_ptr<const velk::time::Clock> clock_of(const ProcessorContext& ctx);

// The contract of every context processor. Subclasses take their settings in
// their own constructors; the base needs none.
class BaseProcessor {
 public:
  virtual ~BaseProcessor() = default;

  // One constant text naming the processor.
  virtual std::string_view name() const noexcept = 0;
  // Whether process() should run on this context.
  virtual velk::Awaitable<bool> should_process(ContextPtr ctx) = 0;
  // Rewrites the context and gives back the same context object.
  virtual velk::Awaitable<ContextPtr> process(ContextPtr ctx) = 0;

  // True while the provider prompt cache must be preserved, so processors
  // that would change earlier messages hold back. The rule is the context's
  // own (services.cache_preservation_rule) when it has one, else the
  // process-wide one; see set_cache_preservation_rule().
  bool _should_skip_for_cache_preservation(const ProcessorContext& ctx) const;
};

// The reference rule: a resumed run, or a merged context whose
// "hitl_session_active" entry is truthy.
bool default_cache_preservation_rule(const ProcessorContext& ctx);

// Replaces the process-wide cache-preservation rule; an empty function
// restores the reference rule. Meant for the host's wiring and for tests.
// Safe to call from any thread; a check already under way finishes with the
// rule it started with.
void set_cache_preservation_rule(std::function<bool(const ProcessorContext&)> rule);

// The JSON form of a context's data (base_json.cpp), for tools that read a
// model call's context from a file or write it back:
//   {"chat_id", "user_id", "user_query", "is_resume", "metadata",
//    "merged_context", "messages", "tokens_saved", "operations"}
// Messages take the form of velk/llm/message_json.hpp. Models, services and
// metadata entries that hold host objects have no JSON form.
//
// Reading needs "messages"; every other member may be absent (a null is of
// the wrong kind). "tokens_saved" lies in 0..2^63-1, and every text, map keys
// included, is valid UTF-8. Unknown members are kept in unknown_fields and
// written back in their place (see velk::llm::place_unknown_fields). Bad input throws
// velk::ValueError naming the place ("messages[3].content: expected a text
// or a list, got integer"); `where` names the document ("" leaves it unnamed,
// so members read "chat_id: ...").
ContextPtr context_from_json(const Json& document, std::string_view where = "");
// The same, taking the messages out of `document` instead of copying them;
// `document` is left in an unspecified state whether or not it was valid.
ContextPtr context_from_json(Json&& document, std::string_view where = "");
// Every member, in the order above; metadata holds its data entries only.
Json context_to_json(const ProcessorContext& ctx);
// The same, taking the data out of `ctx` instead of copying it: a message
// that nothing but ctx's list holds gives up its fields (see
// velk::llm::messages_to_json); one held elsewhere too, or a list that
// another holder shares, is copied.
Json context_to_json(ProcessorContext&& ctx);

}  // namespace velk_agent_harness::agent::context_management::pipeline
