// Chat messages of our small LLM framework.
//
// A message has a type text ("system", "human", "ai", "tool"), a content that
// is either one text or a list of content blocks (held as velk::Json; list
// elements of any JSON kind are tolerated), provider extras in
// additional_kwargs, an optional name and an optional id. Messages are shared
// objects (std::shared_ptr) so that an in-place rewrite is seen by every holder;
// a list whose identity matters is held through std::shared_ptr<MessageList>.
//
// A subclass of a message kind keeps its own class through model_copy and
// deep_copy only if it overrides clone() and clone_with(); otherwise a copy
// has the class of the kind it derives from.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velk/json.hpp"

namespace velk::llm {

// A member that a record's JSON form does not know (a provider's
// "usage_metadata", a caller's own key), carried back unchanged. `after` is
// the known member it followed where it was read ("" when it came before
// every known one), so that writing puts it back in its place.
struct UnknownField {
  std::string key;
  Json value;
  std::string after;
};
using UnknownFields = std::vector<UnknownField>;

class BaseMessage {
 public:
  virtual ~BaseMessage() = default;

  // "system", "human", "ai" or "tool".
  virtual std::string_view type() const noexcept = 0;

  // A JSON text, or a JSON list of blocks.
  Json content = "";
  // String-keyed provider extras (always a JSON object).
  Json additional_kwargs = Json::object();
  // Empty means "no name" / "no id".
  std::string name;
  std::string id;
  // Members of the message's JSON form that this framework does not know,
  // in the order they came; every copy keeps them.
  UnknownFields unknown_fields;

  bool content_is_text() const noexcept { return content.is_string(); }
  bool content_is_list() const noexcept { return content.is_array(); }
  // The content text, or "" when the content is not a text.
  std::string text() const;

  // A copy of this message (same kind, same fields) whose content is replaced;
  // this message is left untouched.
  std::shared_ptr<BaseMessage> model_copy(Json new_content) const;
  // A deep copy: shares nothing with this message.
  std::shared_ptr<BaseMessage> deep_copy() const { return clone(); }

 protected:
  BaseMessage() = default;
  BaseMessage(const BaseMessage&) = default;
  BaseMessage& operator=(const BaseMessage&) = default;
  explicit BaseMessage(Json c) : content(std::move(c)) {}
  // Copies every field of `other` but its content, which becomes `c`.
  BaseMessage(const BaseMessage& other, Json c)
      : content(std::move(c)),
        additional_kwargs(other.additional_kwargs),
        name(other.name),
        id(other.id),
        unknown_fields(other.unknown_fields) {}

 private:
  virtual std::shared_ptr<BaseMessage> clone() const = 0;
  virtual std::shared_ptr<BaseMessage> clone_with(Json c) const = 0;
};

using MessagePtr = std::shared_ptr<BaseMessage>;
using MessageList = std::vector<MessagePtr>;

class SystemMessage : public BaseMessage {
 public:
  SystemMessage() = default;
  explicit SystemMessage(Json c) : BaseMessage(std::move(c)) {}
  SystemMessage(const SystemMessage& other, Json c) : BaseMessage(other, std::move(c)) {}
  SystemMessage(const SystemMessage&) = default;
  std::string_view type() const noexcept override { return "system"; }

 private:
  std::shared_ptr<BaseMessage> clone() const override { return std::make_shared<SystemMessage>(*this); }
  std::shared_ptr<BaseMessage> clone_with(Json c) const override {
    return std::make_shared<SystemMessage>(*this, std::move(c));
  }
};

class HumanMessage : public BaseMessage {
 public:
  HumanMessage() = default;
  explicit HumanMessage(Json c) : BaseMessage(std::move(c)) {}
  HumanMessage(const HumanMessage& other, Json c) : BaseMessage(other, std::move(c)) {}
  HumanMessage(const HumanMessage&) = default;
  std::string_view type() const noexcept override { return "human"; }

 private:
  std::shared_ptr<BaseMessage> clone() const override { return std::make_shared<HumanMessage>(*this); }
  std::shared_ptr<BaseMessage> clone_with(Json c) const override {
    return std::make_shared<HumanMessage>(*this, std::move(c));
  }
};

class AIMessage : public BaseMessage {
 public:
  AIMessage() = default;
  explicit AIMessage(Json c, Json calls = Json::array())
      : BaseMessage(std::move(c)), tool_calls(std::move(calls)) {}
  AIMessage(const AIMessage& other, Json c)
      : BaseMessage(other, std::move(c)), tool_calls(other.tool_calls), tool_calls_listed(other.tool_calls_listed) {}
  AIMessage(const AIMessage&) = default;
  std::string_view type() const noexcept override { return "ai"; }

  // A JSON list of tool calls ({"name", "args", "id", ...}); null or empty means none.
  Json tool_calls = Json::array();
  std::size_t tool_call_count() const noexcept { return tool_calls.is_array() ? tool_calls.size() : 0; }
  // The message's JSON form had a "tool_calls" list: writing gives one back
  // even when it is empty. A reader that finds an ai message without one may
  // parse the raw calls in additional_kwargs again and replace the message's
  // invalid_tool_calls with what it derives.
  bool tool_calls_listed = false;

 private:
  std::shared_ptr<BaseMessage> clone() const override { return std::make_shared<AIMessage>(*this); }
  std::shared_ptr<BaseMessage> clone_with(Json c) const override {
    return std::make_shared<AIMessage>(*this, std::move(c));
  }
};

class ToolMessage : public BaseMessage {
 public:
  ToolMessage() = default;
  ToolMessage(Json c, std::string tool_call_id_, std::string name_ = "")
      : BaseMessage(std::move(c)), tool_call_id(std::move(tool_call_id_)) {
    name = std::move(name_);
  }
  ToolMessage(const ToolMessage& other, Json c) : BaseMessage(other, std::move(c)), tool_call_id(other.tool_call_id) {}
  ToolMessage(const ToolMessage&) = default;
  std::string_view type() const noexcept override { return "tool"; }

  std::string tool_call_id;

 private:
  std::shared_ptr<BaseMessage> clone() const override { return std::make_shared<ToolMessage>(*this); }
  std::shared_ptr<BaseMessage> clone_with(Json c) const override {
    return std::make_shared<ToolMessage>(*this, std::move(c));
  }
};

// Class tests; a specialisation of a kind counts as that kind.
template <typename Kind>
bool isinstance(const BaseMessage& m) noexcept {
  return dynamic_cast<const Kind*>(&m) != nullptr;
}
template <typename Kind>
bool isinstance(const MessagePtr& m) noexcept {
  return m && dynamic_cast<const Kind*>(m.get()) != nullptr;
}

// Shorthands for building messages in code and tests.
inline MessagePtr system(Json c) { return std::make_shared<SystemMessage>(std::move(c)); }
inline MessagePtr human(Json c) { return std::make_shared<HumanMessage>(std::move(c)); }
inline MessagePtr ai(Json c, Json calls = Json::array()) {
  return std::make_shared<AIMessage>(std::move(c), std::move(calls));
}
inline MessagePtr tool(Json c, std::string tool_call_id, std::string name = "") {
  return std::make_shared<ToolMessage>(std::move(c), std::move(tool_call_id), std::move(name));
}

}  // namespace velk::llm
