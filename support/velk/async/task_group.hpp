// TaskGroup: background work owned by one component, with a bound on how
// much of it runs at once and a way to drain it or stop it.
//
// Contract (one io_context, used from its thread):
//   - spawn(op) returns at once; `op` starts later on the group's executor,
//     never inside spawn(). At most `max_running` tasks run at once; the
//     others wait their turn in spawn order.
//   - An error that ends a task goes to the group's error handler, or is
//     logged at error level by logger "velk.async" without one; it never
//     leaves the io_context. A cancellation is not an error.
//   - co_await wait() returns once no task is waiting or running (at once
//     when the group is idle); tasks spawned meanwhile are waited for too.
//   - co_await stop() refuses new tasks, cancels every task (running or
//     waiting its turn) and returns once all have ended.
//   - Destroying the group cancels what still runs without waiting for it;
//     such tasks end later on the io_context, so their work must own (or
//     keep alive) what it uses. Owners that hand out work touching
//     themselves call co_await stop() before they go.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

#include "velk/async.hpp"

namespace velk {

class TaskGroup {
 public:
  using ErrorHandler = std::function<void(std::exception_ptr)>;

  // Tasks run on `executor`, at most `max_running` at once (ValueError when
  // 0). `on_error` receives the error of each failed task; without it the
  // error is logged.
  TaskGroup(boost::asio::any_io_executor executor, std::size_t max_running, ErrorHandler on_error = {});
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Hands `op` to the group. velk::RuntimeError once stop() has begun.
  void spawn(Awaitable<void> op);

  // Waits until no task is waiting or running.
  [[nodiscard]] Awaitable<void> wait();

  // Refuses new tasks, cancels every task and waits for all to end.
  [[nodiscard]] Awaitable<void> stop();

  // Tasks spawned and not yet ended (running or waiting their turn).
  std::size_t size() const;
  // Tasks running now (holding one of the `max_running` places).
  std::size_t running() const;
  bool stopped() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velk
