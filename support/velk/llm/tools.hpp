// Tools of our small LLM framework: a named operation a model may call, with a
// description and a JSON schema of its arguments shown to the model.
#pragma once

#include <memory>
#include <string>

#include "velk/async.hpp"
#include "velk/json.hpp"
#include "velk/llm/chat_model.hpp"

namespace velk::llm {

class BaseTool {
 public:
  virtual ~BaseTool();

  std::string name;
  std::string description;
  // JSON schema of the arguments (a map); null when the tool declares none.
  Json args_schema;

  // Runs the tool on `input` (usually the map of arguments a model chose) and
  // gives its result. Errors reach the caller.
  virtual Awaitable<Json> ainvoke(Json input, RunnableConfig config = Json::object()) = 0;

 protected:
  BaseTool() = default;
  BaseTool(std::string name_, std::string description_, Json args_schema_ = nullptr)
      : name(std::move(name_)), description(std::move(description_)), args_schema(std::move(args_schema_)) {}
  BaseTool(const BaseTool&) = default;
  BaseTool& operator=(const BaseTool&) = default;
};

using ToolPtr = std::shared_ptr<BaseTool>;

}  // namespace velk::llm
