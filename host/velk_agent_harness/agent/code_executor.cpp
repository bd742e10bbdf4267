/*
 * Keeps one count per executor, raised by bind and lowered by unbind; both finish without
 * suspending.
 */
#include "velk_agent_harness/agent/code_executor.hpp"

#include <utility>

namespace velk_agent_harness::agent {

CodeExecutor::CodeExecutor(std::shared_ptr<StorageProvider> storage_) : storage(std::move(storage_)) {}

CodeExecutor::~CodeExecutor() = default;

velk::Awaitable<void> CodeExecutor::bind() {
  ++active_scopes_;
  co_return;
}

velk::Awaitable<bool> CodeExecutor::unbind(std::exception_ptr) {
  // The count is unsigned, so an unbind without a bind leaves it at zero instead of wrapping.
  if (active_scopes_ > 0) --active_scopes_;
  co_return false;
}

}  // namespace velk_agent_harness::agent
