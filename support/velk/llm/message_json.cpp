#include "velk/llm/message_json.hpp"

#include <string>

#include "velk/errors.hpp"
#include "velk/record.hpp"

namespace velk::llm {
namespace {

// An optional text member, checked for UTF-8; absent or null reads as "".
std::string text_member(const JsonReader& message, std::string_view key) {
  std::optional<JsonReader> member = message.get(key);
  if (!member) return {};
  std::string text = member->text();
  member->check_utf8();
  return text;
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

MessagePtr message_from_json(const Json& value, std::string_view where) {
  const JsonReader in(value, std::string(where));
  in.map();

  const JsonReader type_in = in.at("type");
  const std::string& type = type_in.text();
  if (type != "system" && type != "human" && type != "ai" && type != "tool") {
    std::string shown = Json(type).dump(-1, ' ', false, Json::error_handler_t::replace);
    type_in.bad_value("unknown message type " + shown + " (expected system, human, ai or tool)");
  }

  const JsonReader content = in.at("content");
  if (!content.json().is_string() && !content.json().is_array()) content.wrong_kind("a text or a list");
  content.check_utf8();

  std::string name = text_member(in, "name");
  std::string id = text_member(in, "id");
  std::string tool_call_id = text_member(in, "tool_call_id");
  if (!tool_call_id.empty() && type != "tool")
    in.at("tool_call_id").bad_value("only a tool message carries a tool call id");

  Json additional_kwargs = Json::object();
  if (std::optional<JsonReader> v = in.get("additional_kwargs")) {
    v->map();
    v->check_utf8();
    additional_kwargs = v->json();
  }

  Json tool_calls = Json::array();
  if (std::optional<JsonReader> v = in.get("tool_calls")) {
    const std::size_t n = v->list().size();
    for (std::size_t i = 0; i < n; ++i) v->item(i).map();
    if (n > 0 && type != "ai") v->bad_value("only an ai message carries tool calls");
    v->check_utf8();
    tool_calls = v->json();
  }

  MessagePtr message;
  if (type == "system") {
    message = std::make_shared<SystemMessage>(content.json());
  } else if (type == "human") {
    message = std::make_shared<HumanMessage>(content.json());
  } else if (type == "ai") {
    message = std::make_shared<AIMessage>(content.json(), std::move(tool_calls));
  } else {
    message = std::make_shared<ToolMessage>(content.json(), std::move(tool_call_id));
  }
  message->name = std::move(name);
  message->id = std::move(id);
  message->additional_kwargs = std::move(additional_kwargs);
  return message;
}

Json messages_to_json(const MessageList& messages) {
  Json out = Json::array();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (!messages[i]) throw ValueError("messages[" + std::to_string(i) + "]: no message");
    out.push_back(message_to_json(*messages[i]));
  }
  return out;
}

MessageList messages_from_json(const Json& value, std::string_view where) {
  const JsonReader in(value, std::string(where));
  const std::size_t n = in.list().size();
  MessageList out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const JsonReader item = in.item(i);
    out.push_back(message_from_json(item.json(), item.path()));
  }
  return out;
}

}  // namespace velk::llm
