// TaskHandle: one operation started on an executor, seen from outside (an
// asyncio Task): ask it to cancel, ask whether it has ended, wait for its end.
//
// Contract (one io_context, used from its thread):
//   - start_task(executor, op) returns at once; `op` starts later on the
//     executor, never inside the call. The task runs whether or not anybody
//     holds a handle: dropping every handle does not stop it.
//   - cancel() emits a terminal cancellation through the task's own signal.
//     The task sees it at the await where it is suspended (or the next one)
//     and may end normally or with an error if it catches it. Cancelling an
//     ended task, or cancelling twice, does nothing more.
//   - done() is true once the task has ended, however it ended.
//   - co_await wait() gives how it ended: null for a normal end, otherwise
//     the error that ended it (a cancellation included: is_cancellation
//     tells). It never rethrows that error. Any number of waiters may wait,
//     before or after the end. Only the waiter's own cancellation makes the
//     wait throw, and it leaves the task alone.
//   - The handle is a cheap copy; copies share one task.
//   - A task whose io_context is destroyed before it ends is destroyed with
//     it; its handles stay usable (cancel() then does nothing, done() stays
//     false).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <exception>
#include <memory>

#include "velk/async.hpp"

namespace velk {

class TaskHandle {
 public:
  // A handle to no task: done() is true, wait() gives null, cancel() does
  // nothing.
  TaskHandle() = default;

  // Requests the task's cancellation (terminal).
  void cancel() const;

  // True once the task has ended.
  bool done() const;

  // Waits for the end and gives its error, or null for a normal end.
  [[nodiscard]] Awaitable<std::exception_ptr> wait() const;

  // The error that ended the task (null while it runs or after a normal end).
  std::exception_ptr error() const;

  bool operator==(const TaskHandle& other) const { return state_ == other.state_; }

 private:
  friend TaskHandle start_task(const boost::asio::any_io_executor& executor, Awaitable<void> op);

  struct State;
  std::shared_ptr<State> state_;
};

// Starts `op` on `executor` and gives the handle of the new task.
TaskHandle start_task(const boost::asio::any_io_executor& executor, Awaitable<void> op);

}  // namespace velk
