#include "velk/llm/message_json.hpp"

#include <string>

#include "velk/errors.hpp"
#include "velk/llm/chat_model.hpp"
#include "velk/py.hpp"

namespace velk::llm {
namespace {

[[noreturn]] void fail(const std::string& place, std::string_view what) {
  throw ValueError(place + ": " + std::string(what));
}

[[noreturn]] void wrong_kind(const std::string& place, std::string_view expected, const Json& got) {
  fail(place, "expected " + std::string(expected) + ", got " + std::string(schema::kind_name(got)));
}

// Every text inside `v`, map keys included, must be valid UTF-8.
void check_utf8(const Json& v, const std::string& place) {
  switch (v.type()) {
    case Json::value_t::string:
      if (!py::is_valid_utf8(v.get_ref<const std::string&>())) fail(place, "text is not valid UTF-8");
      break;
    case Json::value_t::array:
      for (std::size_t i = 0; i < v.size(); ++i) check_utf8(v[i], place + "[" + std::to_string(i) + "]");
      break;
    case Json::value_t::object:
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!py::is_valid_utf8(it.key())) fail(place, "a key is not valid UTF-8");
        check_utf8(it.value(), place + "." + it.key());
      }
      break;
    default:
      break;
  }
}

// The entry `key` of `obj`, or nullptr when it is absent or null.
const Json* field(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string text_field(const Json& obj, const char* key, const std::string& where) {
  const Json* v = field(obj, key);
  if (!v) return {};
  std::string place = where + "." + key;
  if (!v->is_string()) wrong_kind(place, "a text", *v);
  check_utf8(*v, place);
  return v->get<std::string>();
}

}  // namespace

Json message_to_json(const BaseMessage& message) {
  Json out = Json::object();
  out["type"] = std::string(message.type());
  out["content"] = message.content;
  if (!message.name.empty()) out["name"] = message.name;
  if (auto* tool = dynamic_cast<const ToolMessage*>(&message)) out["tool_call_id"] = tool->tool_call_id;
  if (auto* ai = dynamic_cast<const AIMessage*>(&message); ai && ai->tool_call_count() > 0)
    out["tool_calls"] = ai->tool_calls;
  if (message.additional_kwargs.is_object() && !message.additional_kwargs.empty())
    out["additional_kwargs"] = message.additional_kwargs;
  if (!message.id.empty()) out["id"] = message.id;
  return out;
}

MessagePtr message_from_json(const Json& value, std::string_view where_view) {
  const std::string where(where_view);
  if (!value.is_object()) wrong_kind(where, "a map", value);

  auto type_it = value.find("type");
  if (type_it == value.end()) fail(where + ".type", "missing");
  if (!type_it->is_string()) wrong_kind(where + ".type", "a text", *type_it);
  const std::string& type = type_it->get_ref<const std::string&>();
  if (type != "system" && type != "human" && type != "ai" && type != "tool") {
    std::string shown = Json(type).dump(-1, ' ', false, Json::error_handler_t::replace);
    fail(where + ".type", "unknown message type " + shown + " (expected system, human, ai or tool)");
  }

  auto content_it = value.find("content");
  if (content_it == value.end()) fail(where + ".content", "missing");
  if (!content_it->is_string() && !content_it->is_array())
    wrong_kind(where + ".content", "a text or a list", *content_it);
  check_utf8(*content_it, where + ".content");

  std::string name = text_field(value, "name", where);
  std::string id = text_field(value, "id", where);
  std::string tool_call_id = text_field(value, "tool_call_id", where);
  if (!tool_call_id.empty() && type != "tool")
    fail(where + ".tool_call_id", "only a tool message carries a tool call id");

  Json additional_kwargs = Json::object();
  if (const Json* v = field(value, "additional_kwargs")) {
    if (!v->is_object()) wrong_kind(where + ".additional_kwargs", "a map", *v);
    check_utf8(*v, where + ".additional_kwargs");
    additional_kwargs = *v;
  }

  Json tool_calls = Json::array();
  if (const Json* v = field(value, "tool_calls")) {
    const std::string place = where + ".tool_calls";
    if (!v->is_array()) wrong_kind(place, "a list", *v);
    for (std::size_t i = 0; i < v->size(); ++i)
      if (!(*v)[i].is_object()) wrong_kind(place + "[" + std::to_string(i) + "]", "a map", (*v)[i]);
    if (!v->empty() && type != "ai") fail(place, "only an ai message carries tool calls");
    check_utf8(*v, place);
    tool_calls = *v;
  }

  MessagePtr message;
  if (type == "system") {
    message = std::make_shared<SystemMessage>(*content_it);
  } else if (type == "human") {
    message = std::make_shared<HumanMessage>(*content_it);
  } else if (type == "ai") {
    message = std::make_shared<AIMessage>(*content_it, std::move(tool_calls));
  } else {
    message = std::make_shared<ToolMessage>(*content_it, std::move(tool_call_id));
  }
  message->name = std::move(name);
  message->id = std::move(id);
  message->additional_kwargs = std::move(additional_kwargs);
  return message;
}

Json messages_to_json(const MessageList& messages) {
  Json out = Json::array();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (!messages[i]) fail("messages[" + std::to_string(i) + "]", "no message");
    out.push_back(message_to_json(*messages[i]));
  }
  return out;
}

MessageList messages_from_json(const Json& value, std::string_view where_view) {
  const std::string where(where_view);
  if (!value.is_array()) wrong_kind(where, "a list", value);
  MessageList out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i)
    out.push_back(message_from_json(value[i], where + "[" + std::to_string(i) + "]"));
  return out;
}

}  // namespace velk::llm
