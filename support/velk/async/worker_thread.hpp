// WorkerThread: one thread that owns state which must stay on one thread (an
// SQLite connection, an embedded interpreter), reached from coroutines with
// `co_await worker.call(fn)`.
//
// Contract:
//   - Calls run one at a time, in the order they were made, on the one
//     thread; the awaiting coroutine resumes on its own executor with the
//     result of `fn` or its error.
//   - `fn` owns what it uses (captures by value, or pointers to state that
//     lives as long as the worker). It is destroyed on the worker before the
//     caller resumes. Its result is handed over through a slot shared by
//     both sides, so neither side ever touches freed data.
//   - Cancelling the awaiting coroutine makes the await throw the
//     cancellation at once; `fn` still runs (or goes on running) to its end
//     and its result is dropped. The caller's io_context keeps running until
//     the worker has reported back.
//   - stop() (also run by the destructor) refuses new calls, runs every call
//     already queued, and joins the thread. It blocks the calling thread, and
//     must not be called from a call running on this worker.
//
// State the calls share lives in the worker's owner, declared before the
// WorkerThread member, so the worker has stopped before that state goes.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

#include "velk/async.hpp"

namespace velk {

class WorkerThread {
 public:
  // Starts the thread.
  WorkerThread();
  // stop().
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Runs `fn()` on the worker and gives its result (or rethrows its error).
  // Once the worker is stopped, the await throws velk::RuntimeError and `fn`
  // is not run. The worker must exist when the await begins; a call handed
  // over is completed even if the worker is stopped or destroyed meanwhile.
  // Any thread may call.
  template <typename F>
  Awaitable<std::invoke_result_t<F&>> call(F fn) {
    return detail::call_elsewhere(std::move(fn), [this](std::unique_ptr<detail::ThreadJob> job) {
      _submit(std::move(job));
    });
  }

  // Refuses new calls, runs those queued, joins the thread. Idempotent.
  void stop();

  // True once stop() has begun.
  bool stopped() const;

 private:
  void _submit(std::unique_ptr<detail::ThreadJob> job);
  void _run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<detail::ThreadJob>> queue_;  // guarded by mutex_
  bool stopping_ = false;                                 // guarded by mutex_
  std::mutex join_mutex_;
  std::thread thread_;  // last: it starts once everything above exists
};

}  // namespace velk
