#include "velk/llm/message_json.hpp"

#include <string>

#include <algorithm>

#include "velk/errors.hpp"
#include "velk/py.hpp"
#include "velk/record.hpp"

namespace velk::llm {
namespace {

// The members of a message's JSON form, in the order they are written.
constexpr std::string_view kMessageKeys[] = {"type",       "content",           "name", "tool_call_id",
                                             "tool_calls", "additional_kwargs", "id"};

// An optional text member, checked for UTF-8; absent or null reads as "".
std::string text_member(const JsonReader& message, std::string_view key) {
  std::optional<JsonReader> member = message.get(key);
  if (!member) return {};
  std::string text = member->text();
  member->check_utf8();
  return text;
}

}  // namespace

namespace {

// Copies a field, or moves it when `take` is set.
template <typename T>
T field(T& value, bool take) {
  if (take) return std::move(value);
  return value;
}

Json write_message(BaseMessage& message, bool take) {
  Json out = Json::object();
  // Room for every member up front: growing the member list would copy the
  // members already in it (their keys are const), content included.
  out.get_ref<Json::object_t&>().reserve(7);
  out["type"] = std::string(message.type());
  out["content"] = field(message.content, take);
  if (!message.name.empty()) out["name"] = field(message.name, take);
  if (auto* tool = dynamic_cast<ToolMessage*>(&message)) out["tool_call_id"] = field(tool->tool_call_id, take);
  if (auto* ai = dynamic_cast<AIMessage*>(&message);
      ai && ai->tool_calls.is_array() && (!ai->tool_calls.empty() || ai->tool_calls_listed))
    out["tool_calls"] = field(ai->tool_calls, take);
  if (message.additional_kwargs.is_object() && !message.additional_kwargs.empty())
    out["additional_kwargs"] = field(message.additional_kwargs, take);
  if (!message.id.empty()) out["id"] = field(message.id, take);
  if (!message.unknown_fields.empty()) place_unknown_fields(out, message.unknown_fields, kMessageKeys, take);
  return out;
}

}  // namespace

Json message_to_json(const BaseMessage& message) {
  // Nothing is taken, so the message is only read.
  return write_message(const_cast<BaseMessage&>(message), false);
}

namespace {

// The checked member `key`: moved out of `source` when it is given (the
// very map that was checked, which the caller gives up), else copied.
Json take_member(const JsonReader& member, Json* source, std::string_view key) {
  if (source == nullptr) return member.json();
  return std::move(*source->find(key));
}

// Checks everything first, then builds; moves the fields out of `source`
// when it is given.
MessagePtr read_message(const Json& value, std::string_view where, Json* source) {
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
    additional_kwargs = take_member(*v, source, "additional_kwargs");
  }

  Json tool_calls = Json::array();
  bool tool_calls_listed = false;
  if (std::optional<JsonReader> v = in.get("tool_calls")) {
    tool_calls_listed = true;
    const std::size_t n = v->list().size();
    for (std::size_t i = 0; i < n; ++i) v->item(i).map();
    if (n > 0 && type != "ai") v->bad_value("only an ai message carries tool calls");
    v->check_utf8();
    tool_calls = take_member(*v, source, "tool_calls");
  }

  // Taking members out leaves "type", which `type` refers to, in place.
  Json text = take_member(content, source, "content");
  MessagePtr message;
  if (type == "system") {
    message = std::make_shared<SystemMessage>(std::move(text));
  } else if (type == "human") {
    message = std::make_shared<HumanMessage>(std::move(text));
  } else if (type == "ai") {
    auto ai = std::make_shared<AIMessage>(std::move(text), std::move(tool_calls));
    ai->tool_calls_listed = tool_calls_listed;
    message = std::move(ai);
  } else {
    message = std::make_shared<ToolMessage>(std::move(text), std::move(tool_call_id));
  }
  message->name = std::move(name);
  message->id = std::move(id);
  message->additional_kwargs = std::move(additional_kwargs);
  message->unknown_fields = read_unknown_fields(in, kMessageKeys, source);
  return message;
}

MessageList read_messages(const Json& value, std::string_view where, Json* source) {
  const JsonReader in(value, std::string(where));
  const std::size_t n = in.list().size();
  MessageList out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const JsonReader item = in.item(i);
    out.push_back(read_message(item.json(), item.path(), source ? &(*source)[i] : nullptr));
  }
  return out;
}

}  // namespace

UnknownFields read_unknown_fields(const JsonReader& in, std::span<const std::string_view> known, Json* source) {
  UnknownFields fields;
  std::string_view after;
  for (const auto& [key, value] : in.map().items()) {
    if (std::find(known.begin(), known.end(), key) != known.end()) {
      after = *std::find(known.begin(), known.end(), key);
      continue;
    }
    // The whole map names the place of a bad key.
    if (!py::is_valid_utf8(key)) in.check_utf8();
    in.at(key).check_utf8();
    fields.push_back({key, source ? std::move((*source)[key]) : value, std::string(after)});
  }
  return fields;
}

void place_unknown_fields(Json& out, UnknownFields& fields, std::span<const std::string_view> known, bool take) {
  Json::object_t& members = out.get_ref<Json::object_t&>();
  Json::object_t placed;
  placed.reserve(members.size() + fields.size());
  std::vector<bool> done(fields.size(), false);
  auto put = [&](std::size_t i) {
    UnknownField& f = fields[i];
    done[i] = true;
    if (members.find(f.key) != members.end() || placed.find(f.key) != placed.end())
      throw ValueError(std::string(f.key) + ": an unknown field has the key of a field already written");
    placed.emplace(take ? std::move(f.key) : f.key, take ? std::move(f.value) : f.value);
  };
  auto put_after = [&](std::string_view anchor) {
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!done[i] && fields[i].after == anchor) put(i);
  };
  put_after("");
  for (std::string_view key : known) {
    if (auto it = members.find(key); it != members.end()) placed.emplace(std::string(key), std::move(it->second));
    put_after(key);
  }
  // Members outside `known`, and fields that name no known member, come last.
  for (auto& [key, value] : members)
    if (placed.find(key) == placed.end()) placed.emplace(key, std::move(value));
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!done[i]) put(i);
  members = std::move(placed);
}

MessagePtr message_from_json(const Json& value, std::string_view where) { return read_message(value, where, nullptr); }

MessagePtr message_from_json(Json&& value, std::string_view where) { return read_message(value, where, &value); }

Json messages_to_json(const MessageList& messages) {
  Json out = Json::array();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (!messages[i]) throw ValueError("messages[" + std::to_string(i) + "]: no message");
    out.push_back(message_to_json(*messages[i]));
  }
  return out;
}

Json messages_to_json(MessageList&& messages) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (!messages[i]) throw ValueError("messages[" + std::to_string(i) + "]: no message");
    // Only the list holds it: nobody can see its fields go.
    const bool take = messages[i].use_count() == 1;
    out.push_back(write_message(*messages[i], take));
  }
  return out;
}

MessageList messages_from_json(const Json& value, std::string_view where) {
  return read_messages(value, where, nullptr);
}

MessageList messages_from_json(Json&& value, std::string_view where) { return read_messages(value, where, &value); }

}  // namespace velk::llm
