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
//     the worker has reported back. A host that stops its io_context and
//     destroys it meanwhile loses nothing but the report: the worker does not
//     touch a context that is gone (run_in_thread's jobs behave the same).
//   - stop() (also run by the destructor) refuses new calls, runs every call
//     already queued, and joins the thread; it blocks the calling thread.
//   - Stopped or destroyed from its own thread (a call that stops it, or a
//     call whose data held the last reference to the worker's owner), the
//     worker cannot join itself: it returns at once, and the thread runs
//     what was queued and then ends on its own, detached once the worker is
//     destroyed. The queue and its lock live in state that thread shares, so
//     nothing it touches goes with the object.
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

// True on a thread that runs handed-off work: the pool behind
// velk::run_in_thread, or a WorkerThread. Such a thread is never the loop,
// whatever its id (the C library gives the id of a thread that has ended to
// a new one), so state that belongs to the loop is not to be used there.
bool on_worker_thread();

namespace detail {
// Marks the calling thread as one that runs handed-off work; the pool's
// threads and WorkerThread's call it.
void mark_worker_thread();
}  // namespace detail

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

  // Refuses new calls, runs those queued, joins the thread (from the
  // worker's own thread: does not wait, see above). Idempotent.
  void stop();

  // True once stop() has begun.
  bool stopped() const;

 private:
  // What the thread uses: shared with it, so a worker destroyed by one of
  // its own calls leaves the thread its queue.
  struct Queue {
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::unique_ptr<detail::ThreadJob>> jobs;  // guarded by mutex
    bool stopping = false;                                // guarded by mutex
  };

  void _submit(std::unique_ptr<detail::ThreadJob> job);
  static void _run(const std::shared_ptr<Queue>& queue);

  const std::shared_ptr<Queue> queue_;
  std::mutex join_mutex_;
  std::thread thread_;  // last: it starts once everything above exists
};

}  // namespace velk
