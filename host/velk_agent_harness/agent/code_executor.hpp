// [INPUT]
// - StorageProvider (agent/storage): where the executor's files live.
//
// [OUTPUT]
// - CodeExecutor: the executor that the evolution agent's tools run under.
//
// [POS]
// Host stand-in: the code executor that an executor scope
// (ExecutorContextManager) binds around each tool call. It runs no code.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>

#include "velk/async.hpp"
#include "velk_agent_harness/agent/storage.hpp"

namespace velk_agent_harness::agent {

// Hosts derive from it to bind their own resources; tests derive from it to
// record calls, fail on entry or drop errors. The reference counts the scopes
// bound to it and never drops an error.
class CodeExecutor {
 public:
  explicit CodeExecutor(std::shared_ptr<StorageProvider> storage_ = nullptr);
  virtual ~CodeExecutor();
  CodeExecutor(const CodeExecutor&) = delete;
  CodeExecutor& operator=(const CodeExecutor&) = delete;

  // The executor's file storage; may be null. Users read it afresh each time,
  // so the host may swap it.
  std::shared_ptr<StorageProvider> storage;

  // A scope is being entered. An error ends the entry: the scope's body does
  // not run and unbind is not called.
  virtual velk::Awaitable<void> bind();
  // The scope is being left, with the error that ended its body (null when
  // it succeeded); true asks the scope to drop that error.
  virtual velk::Awaitable<bool> unbind(std::exception_ptr error);

  // Scopes bound and not yet left (by the reference bind/unbind).
  std::size_t active_scopes() const noexcept { return active_scopes_; }

 private:
  std::size_t active_scopes_ = 0;
};

}  // namespace velk_agent_harness::agent
