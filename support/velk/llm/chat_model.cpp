#include "velk/llm/chat_model.hpp"

#include <exception>
#include <string>

#include "velk/py.hpp"

namespace velk::llm {

Awaitable<std::optional<Json>> BaseChatModel::ainvoke_structured(MessageList, StructuredOutputSchema,
                                                                 RunnableConfig) {
  throw RuntimeError("structured output not supported");
  co_return std::nullopt;
}

namespace detail {

ValidationError with_received_values(const ValidationError& error, const Json& reply) {
  // Python's repr, not a JSON dump: callers look for the model's values in
  // the form Python writes them ('result_type': 'nothing').
  std::string received;
  try {
    received = py::repr(reply);
  } catch (const std::exception&) {
    return error;  // a value Python could not hold (binary): the record's message alone
  }
  return ValidationError(std::string(error.what()) + " (received: " + received + ")");
}

}  // namespace detail

}  // namespace velk::llm
