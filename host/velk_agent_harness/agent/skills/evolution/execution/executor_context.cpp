/*
 * Ties a code executor's bind and unbind to the start and end of a scope, with both steps skipped
 * when the executor is null.
 */
#include "velk_agent_harness/agent/skills/evolution/execution/executor_context.hpp"

#include <utility>

namespace velk_agent_harness::agent::skills::evolution::execution {

ExecutorContextManager::ExecutorContextManager(std::shared_ptr<CodeExecutor> executor)
    : executor_(std::move(executor)) {}

velk::Awaitable<void> ExecutorContextManager::enter() {
  if (executor_) co_await executor_->bind();
}

velk::Awaitable<bool> ExecutorContextManager::exit(std::exception_ptr error) {
  // False lets the body's error go on.
  if (!executor_) co_return false;
  co_return co_await executor_->unbind(std::move(error));
}

}  // namespace velk_agent_harness::agent::skills::evolution::execution
