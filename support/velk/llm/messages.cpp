/*
 * Guards the text read with a kind check and hands content-replacing copies to the virtual
 * clone_with.
 */
#include "velk/llm/messages.hpp"

namespace velk::llm {

std::string BaseMessage::text() const {
  return content.is_string() ? content.get<std::string>() : std::string();
}

std::shared_ptr<BaseMessage> BaseMessage::model_copy(Json new_content) const {
  return clone_with(std::move(new_content));
}

}  // namespace velk::llm
