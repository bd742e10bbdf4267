#include "velk/llm/chat_model.hpp"

namespace velk::llm {

Awaitable<std::optional<Json>> BaseChatModel::ainvoke_structured(MessageList, StructuredOutputSchema,
                                                                 RunnableConfig) {
  throw RuntimeError("structured output not supported");
  co_return std::nullopt;
}

}  // namespace velk::llm
