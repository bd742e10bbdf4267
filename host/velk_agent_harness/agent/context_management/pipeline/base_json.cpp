// The JSON form of a ProcessorContext (declared in base.hpp).
#include "velk_agent_harness/agent/context_management/pipeline/base.hpp"

#include "velk/llm/message_json.hpp"
#include "velk/record.hpp"

namespace velk_agent_harness::agent::context_management::pipeline {

namespace {

// The members of a context's JSON form, in the order they are written.
constexpr std::string_view kContextKeys[] = {"chat_id",        "user_id",  "user_query",   "is_resume", "metadata",
                                             "merged_context", "messages", "tokens_saved", "operations"};

// Room for the nine members up front: growing the member list would copy
// the members already in it (their keys are const), the messages included.
void reserve_members(Json& doc) { doc.get_ref<Json::object_t&>().reserve(9); }

// Texts are carried unchanged, so each must be valid UTF-8 (the writer would
// otherwise replace bad bytes).
std::string text_of(const velk::JsonReader& member) {
  std::string text = member.text();
  member.check_utf8();
  return text;
}

}  // namespace

namespace {

// Checks and reads; takes the messages out of `source` (the very document
// checked, given up by the caller) instead of copying them when it is given.
ContextPtr read_context(const Json& document, std::string_view where, Json* source) {
  const velk::JsonReader in(document, std::string(where));
  in.map();
  auto ctx = std::make_shared<ProcessorContext>();
  if (auto v = in.find("chat_id")) ctx->chat_id = text_of(*v);
  if (auto v = in.find("user_id")) ctx->user_id = text_of(*v);
  if (auto v = in.find("user_query")) ctx->user_query = text_of(*v);
  if (auto v = in.find("is_resume")) ctx->is_resume = v->boolean();
  if (auto v = in.find("metadata")) {
    v->map();
    v->check_utf8();
    ctx->metadata = Metadata::from_json(v->json());
  }
  if (auto v = in.find("merged_context")) {
    ctx->merged_context = v->map();
    v->check_utf8();
  }
  // A counter the pipeline adds to; a value it could not hold is refused, not wrapped.
  if (auto v = in.find("tokens_saved")) ctx->tokens_saved = v->integer({.minimum = 0});
  if (auto v = in.find("operations")) {
    ctx->operations = v->texts();
    v->check_utf8();
  }
  const velk::JsonReader messages = in.at("messages");
  *ctx->messages = source ? velk::llm::messages_from_json(std::move(*source->find("messages")), messages.path())
                          : velk::llm::messages_from_json(messages.json(), messages.path());
  ctx->unknown_fields = velk::llm::read_unknown_fields(in, kContextKeys, source);
  return ctx;
}

}  // namespace

ContextPtr context_from_json(const Json& document, std::string_view where) {
  return read_context(document, where, nullptr);
}

ContextPtr context_from_json(Json&& document, std::string_view where) {
  return read_context(document, where, &document);
}

Json context_to_json(const ProcessorContext& ctx) {
  Json doc = Json::object();
  reserve_members(doc);
  doc["chat_id"] = ctx.chat_id;
  doc["user_id"] = ctx.user_id;
  doc["user_query"] = ctx.user_query;
  doc["is_resume"] = ctx.is_resume;
  doc["metadata"] = ctx.metadata.data_to_json();
  doc["merged_context"] = ctx.merged_context;
  doc["messages"] = velk::llm::messages_to_json(*ctx.messages);
  doc["tokens_saved"] = ctx.tokens_saved;
  doc["operations"] = ctx.operations;
  if (!ctx.unknown_fields.empty()) {
    auto fields = ctx.unknown_fields;
    velk::llm::place_unknown_fields(doc, fields, kContextKeys, true);
  }
  return doc;
}

Json context_to_json(ProcessorContext&& ctx) {
  Json doc = Json::object();
  reserve_members(doc);
  doc["chat_id"] = std::move(ctx.chat_id);
  doc["user_id"] = std::move(ctx.user_id);
  doc["user_query"] = std::move(ctx.user_query);
  doc["is_resume"] = ctx.is_resume;
  doc["metadata"] = ctx.metadata.data_to_json();
  doc["merged_context"] = std::move(ctx.merged_context);
  // A list that another holder shares stays whole.
  if (ctx.messages && ctx.messages.use_count() == 1) {
    doc["messages"] = velk::llm::messages_to_json(std::move(*ctx.messages));
  } else {
    doc["messages"] = velk::llm::messages_to_json(*ctx.messages);
  }
  doc["tokens_saved"] = ctx.tokens_saved;
  doc["operations"] = std::move(ctx.operations);
  if (!ctx.unknown_fields.empty()) velk::llm::place_unknown_fields(doc, ctx.unknown_fields, kContextKeys, true);
  return doc;
}

}  // namespace velk_agent_harness::agent::context_management::pipeline
