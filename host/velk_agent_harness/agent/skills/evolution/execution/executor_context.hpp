// [INPUT]
// - CodeExecutor (agent/code_executor).
//
// [OUTPUT]
// - ExecutorContextManager: an asynchronous scope that binds a code executor
//   around one tool call.
//
// [POS]
// Host stand-in: the executor scope that the tool shim enters before and
// leaves after each call of its tool. Callers build a new scope per call and
// leave it on every path; velk::async_with does both.
#pragma once

#include <exception>
#include <memory>

#include "velk/async.hpp"
#include "velk_agent_harness/agent/code_executor.hpp"

namespace velk_agent_harness::agent::skills::evolution::execution {

class ExecutorContextManager {
 public:
  // A null executor makes a scope that does nothing.
  explicit ExecutorContextManager(std::shared_ptr<CodeExecutor> executor);

  // Awaits the executor's bind(); its error reaches the caller.
  velk::Awaitable<void> enter();
  // Awaits the executor's unbind(error) and gives its answer: true asks the
  // caller to drop `error` (null: the body succeeded). False without an
  // executor.
  velk::Awaitable<bool> exit(std::exception_ptr error);

 private:
  std::shared_ptr<CodeExecutor> executor_;
};

}  // namespace velk_agent_harness::agent::skills::evolution::execution
