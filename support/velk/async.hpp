// Asynchrony: everything runs on one single-threaded io_context; operations
// are coroutines returning velk::Awaitable<T>.
//
// What this header offers:
//   - gather_settled / gather: await several operations together, results in
//     input order;
//   - AsyncMutex, AsyncSemaphore: FIFO waiters, RAII release on every path;
//   - is_cancellation / rethrow_if_cancelled: cancellation is not an error,
//     and handlers that catch errors let it through;
//   - settle / settle_call: run one step, keep its error, let cancellation
//     through (the "log and go on" step of enrichment-only calls);
//   - async_with: a scope whose exit runs on every path, cancellation included;
//   - spawn_detached: fire-and-forget work whose errors go to a handler;
//   - sleep_for, with_timeout, run_in_thread;
//   - run: drives one operation to completion (tests, examples, benchmarks).
//
// Beside it, in velk/async/: WorkerThread (one thread that owns its state),
// TaskGroup (bounded, stoppable background work), AsyncQueue and
// AsyncPriorityQueue (closable work queues).
//
// Cancellation: an operation is cancelled through the cancellation slot of
// the handler awaiting it (a parent gather or with_timeout, or a co_spawn
// bound to a cancellation_signal). It surfaces inside the operation as a
// boost::system::system_error with asio::error::operation_aborted, thrown
// from the await that was interrupted and from every later await.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <concepts>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace velk {

template <typename T = void>
using Awaitable = boost::asio::awaitable<T>;

// ----------------------------------------------------------- cancellation --

// True for the errors that mean "this operation was cancelled": a
// boost::system::system_error with asio::error::operation_aborted, or a
// cancelled experimental channel operation. False for a null pointer.
bool is_cancellation(std::exception_ptr error);
bool is_cancellation(const std::exception& error);

// Rethrows `error` when it is a cancellation; otherwise does nothing. Every
// handler that catches errors to log and go on calls this first.
void rethrow_if_cancelled(std::exception_ptr error);

// ----------------------------------------------------------------- gather --

// The end of one operation: its value, or its error.
template <typename T>
struct Outcome {
  using value_type = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  std::optional<value_type> value;  // set when the operation succeeded
  std::exception_ptr error;         // set when it failed (or was cancelled)

  bool ok() const { return !error; }
};

// What gather does with the other operations when one fails.
enum class OnError {
  cancel_others,  // cancel the rest at once, wait for them to end, rethrow
  let_others_finish,  // let the rest run to their end, then rethrow
};

namespace detail {

struct ErasedGather {
  std::vector<std::exception_ptr> errors;  // input order
  std::exception_ptr first_error;          // in completion order
};

// Runs the operations concurrently on the current executor and waits for
// all of them; `cancel_on_error` cancels the others at the first error.
// Throws operation_aborted when the awaiting operation itself was cancelled.
Awaitable<ErasedGather> gather_erased(std::vector<Awaitable<void>> ops, bool cancel_on_error);

template <typename T>
Awaitable<void> store_result(Awaitable<T> op, std::optional<T>* slot) {
  slot->emplace(co_await std::move(op));
}

template <typename T>
std::vector<Awaitable<void>> store_results(std::vector<Awaitable<T>>& ops, std::vector<std::optional<T>>& slots) {
  std::vector<Awaitable<void>> wrapped;
  wrapped.reserve(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) wrapped.push_back(store_result(std::move(ops[i]), &slots[i]));
  return wrapped;
}

Awaitable<void> with_timeout_erased(Awaitable<void> op, std::chrono::steady_clock::duration timeout);
// A limit in seconds as a steady-clock duration; ValueError unless positive.
std::chrono::steady_clock::duration timeout_from_seconds(double seconds);

template <typename A>
struct awaitable_value {};
template <typename T, typename Executor>
struct awaitable_value<boost::asio::awaitable<T, Executor>> {
  using type = T;
};

// A callable whose call gives an Awaitable.
template <typename F>
concept starts_awaitable = std::invocable<F&> && requires { typename awaitable_value<std::invoke_result_t<F&>>::type; };

// One piece of work handed to another thread: type-erased and move-only, so
// the work may own data that cannot be copied.
class ThreadJob {
 public:
  virtual ~ThreadJob() = default;
  virtual void run() = 0;
};

template <typename F>
std::unique_ptr<ThreadJob> make_thread_job(F fn) {
  struct Job final : ThreadJob {
    explicit Job(F f) : fn(std::move(f)) {}
    void run() override { fn(); }
    F fn;
  };
  return std::make_unique<Job>(std::move(fn));
}

// Takes a job and must see it run exactly once on its thread (or throw, and
// then the job is not run).
using ThreadSubmit = std::function<void(std::unique_ptr<ThreadJob>)>;

// Hands `job` to `submit` and resumes on the calling coroutine's executor
// once the job has ended (its error rethrown) and been destroyed on its
// thread. A cancelled await throws at once; the job runs on regardless and
// its report is dropped on the loop, which keeps running until then.
Awaitable<void> run_elsewhere(std::unique_ptr<ThreadJob> job, ThreadSubmit submit);

// run_elsewhere for a callable with a result. The result slot is shared by
// the job and the awaiting coroutine, so neither outlives the other's data.
template <typename F>
Awaitable<std::invoke_result_t<F&>> call_elsewhere(F fn, ThreadSubmit submit) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<R>, "a call on another thread must give a value, not a reference into its data");
  if constexpr (std::is_void_v<R>) {
    co_await run_elsewhere(make_thread_job(std::move(fn)), std::move(submit));
  } else {
    auto result = std::make_shared<std::optional<R>>();
    auto job = [fn = std::move(fn), result]() mutable { result->emplace(fn()); };
    co_await run_elsewhere(make_thread_job(std::move(job)), std::move(submit));
    co_return std::move(**result);
  }
}

ThreadSubmit thread_pool_submit();

// Hands an error that ended background work to `on_error`, or logs it at
// error level as "<what> failed: <kind>: <message>" by logger "velk.async"
// when there is no handler. A cancellation is not reported; nothing thrown
// by the handler escapes.
void report_background_error(const std::function<void(std::exception_ptr)>& on_error, std::exception_ptr error,
                             const char* what) noexcept;

}  // namespace detail

// Drives one operation to completion on a fresh io_context and returns its
// result (or rethrows its error). For tests, examples and benchmarks.
template <typename T>
T run(Awaitable<T> op) {
  boost::asio::io_context io;
  std::exception_ptr error;
  auto done = [&error](std::exception_ptr e) { error = e; };
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(op), done);
    io.run();
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> result;
    boost::asio::co_spawn(io, detail::store_result(std::move(op), &result), done);
    io.run();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
}

// Runs every operation concurrently on the current executor and reports each
// one's outcome, in input order (asyncio.gather(return_exceptions=True)): a
// failure neither cancels nor stops the others. An operation that was
// cancelled on its own is reported as an error outcome (is_cancellation
// tells); when the gather itself is cancelled, every operation is cancelled,
// awaited, and the cancellation propagates.
template <typename T>
Awaitable<std::vector<Outcome<T>>> gather_settled(std::vector<Awaitable<T>> ops) {
  std::vector<Outcome<T>> out(ops.size());
  if constexpr (std::is_void_v<T>) {
    detail::ErasedGather r = co_await detail::gather_erased(std::move(ops), false);
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i].error = r.errors[i];
      if (!out[i].error) out[i].value.emplace();
    }
  } else {
    std::vector<std::optional<T>> slots(ops.size());
    std::vector<Awaitable<void>> wrapped = detail::store_results(ops, slots);
    detail::ErasedGather r = co_await detail::gather_erased(std::move(wrapped), false);
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i].error = r.errors[i];
      if (!out[i].error) out[i].value = std::move(slots[i]);
    }
  }
  co_return out;
}

// Runs every operation concurrently on the current executor and gives their
// values in input order. The first failure (in completion order) is rethrown
// once every operation has ended; by default it cancels the others first.
// A cancellation of the gather itself cancels every operation and propagates.
template <typename T>
Awaitable<std::conditional_t<std::is_void_v<T>, void, std::vector<T>>> gather(
    std::vector<Awaitable<T>> ops, OnError on_error = OnError::cancel_others) {
  const bool cancel = on_error == OnError::cancel_others;
  if constexpr (std::is_void_v<T>) {
    detail::ErasedGather r = co_await detail::gather_erased(std::move(ops), cancel);
    if (r.first_error) std::rethrow_exception(r.first_error);
  } else {
    std::vector<std::optional<T>> slots(ops.size());
    std::vector<Awaitable<void>> wrapped = detail::store_results(ops, slots);
    detail::ErasedGather r = co_await detail::gather_erased(std::move(wrapped), cancel);
    if (r.first_error) std::rethrow_exception(r.first_error);
    std::vector<T> values;
    values.reserve(slots.size());
    for (auto& slot : slots) values.push_back(std::move(*slot));
    co_return values;
  }
}

// ----------------------------------------------------------------- settle --
//
// The step every enrichment-only call needs: run it, keep its error, let
// cancellation through, then log and go on with the neutral outcome.
//
//   velk::Outcome<Reply> reply = co_await velk::settle(model->ainvoke(messages));
//   if (!reply.ok()) {
//     log.warning(velk::error_message(reply.error));
//     co_return neutral;
//   }
//   use(*reply.value);
//
// A cancellation is never handed back as an outcome: it is rethrown, so a
// caller that logs failures and goes on cannot swallow it.

// Awaits `op` and gives how it ended: its value, or the error it threw.
template <typename T>
Awaitable<Outcome<T>> settle(Awaitable<T> op) {
  Outcome<T> outcome;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      outcome.value.emplace();
    } else {
      outcome.value.emplace(co_await std::move(op));
    }
  } catch (...) {
    outcome.error = std::current_exception();
  }
  rethrow_if_cancelled(outcome.error);
  co_return outcome;
}

// The same for an operation that a call starts (a callback giving an
// Awaitable): `start()` is called inside, so an error thrown by the call
// itself, before any await, is settled as well. Build `start` in its own
// statement, not inside the co_await.
template <detail::starts_awaitable F>
Awaitable<Outcome<typename detail::awaitable_value<std::invoke_result_t<F&>>::type>> settle(F start) {
  using T = typename detail::awaitable_value<std::invoke_result_t<F&>>::type;
  Outcome<T> outcome;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await start();
      outcome.value.emplace();
    } else {
      outcome.value.emplace(co_await start());
    }
  } catch (...) {
    outcome.error = std::current_exception();
  }
  rethrow_if_cancelled(outcome.error);
  co_return outcome;
}

// The synchronous form: calls `fn()` and gives its outcome; a cancellation
// is rethrown.
template <typename F>
Outcome<std::invoke_result_t<F&>> settle_call(F&& fn) {
  using T = std::invoke_result_t<F&>;
  Outcome<T> outcome;
  try {
    if constexpr (std::is_void_v<T>) {
      fn();
      outcome.value.emplace();
    } else {
      outcome.value.emplace(fn());
    }
  } catch (...) {
    outcome.error = std::current_exception();
  }
  rethrow_if_cancelled(outcome.error);
  return outcome;
}

// ------------------------------------------------------------- async with --
//
// Python's `async with`: a scope whose exit is awaited on every path, a
// pending cancellation included. Once an operation has been cancelled, every
// later await in it throws at once, so the exit is awaited with
// throw_if_cancelled switched off and the earlier setting restored after it
// (the setting belongs to the whole chain of awaiting coroutines).

// What a scope's exit is given: the error that ended the body, or null. A
// true answer asks to drop that error.
using ScopeExit = std::function<Awaitable<bool>(std::exception_ptr error)>;

namespace detail {
// True when the body failed and its error was dropped.
Awaitable<bool> async_with_erased(Awaitable<void> enter, Awaitable<void> body, ScopeExit exit);
}  // namespace detail

// Awaits `enter`, then `body`, then `exit` with body's error (null when it
// succeeded). An error of `enter` propagates and nothing else runs. Gives
// body's value; when body failed, an exit that answers true drops the error
// and the result is nullopt, otherwise the error propagates. A cancellation
// is never dropped. An error of `exit` propagates in place of body's outcome.
template <typename T>
Awaitable<std::optional<T>> async_with(Awaitable<void> enter, Awaitable<T> body, ScopeExit exit) {
  static_assert(!std::is_void_v<T>, "async_with gives the body's value");
  std::optional<T> slot;
  const bool dropped =
      co_await detail::async_with_erased(std::move(enter), detail::store_result(std::move(body), &slot), std::move(exit));
  if (dropped) co_return std::nullopt;
  co_return slot;
}

// ------------------------------------------------------ mutex, semaphore --

// A counting semaphore for coroutines on one io_context. Waiters are served
// first come, first served: a released permit goes straight to the oldest
// waiter. A waiter that is cancelled leaves the queue and throws the
// cancellation. The semaphore must outlive its waiters and permits.
class AsyncSemaphore {
 public:
  // Holds one permit and gives it back when destroyed (on every path:
  // return, exception, cancellation) or at release().
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept;
    ~Permit() { release(); }

    void release();
    bool owns() const { return owner_ != nullptr; }

   private:
    friend class AsyncSemaphore;
    explicit Permit(AsyncSemaphore* owner) : owner_(owner) {}
    AsyncSemaphore* owner_ = nullptr;
  };

  explicit AsyncSemaphore(std::size_t permits);
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Waits for a permit.
  Awaitable<Permit> acquire();
  // Permits free right now.
  std::size_t available() const { return available_; }

 private:
  struct Waiter;
  void _release();

  std::size_t available_;
  std::list<Waiter*> waiters_;
};

// A mutex for coroutines on one io_context, FIFO like AsyncSemaphore.
class AsyncMutex {
 public:
  // Holds the mutex until destroyed or unlock().
  class Lock {
   public:
    Lock() = default;
    void unlock() { permit_.release(); }
    bool owns_lock() const { return permit_.owns(); }

   private:
    friend class AsyncMutex;
    explicit Lock(AsyncSemaphore::Permit permit) : permit_(std::move(permit)) {}
    AsyncSemaphore::Permit permit_;
  };

  Awaitable<Lock> lock();
  bool is_locked() const { return semaphore_.available() == 0; }

 private:
  AsyncSemaphore semaphore_{1};
};

// --------------------------------------------------------- detached work --

// Starts `op` on `executor` without awaiting it. The component that owns the
// work calls this; the work must own (or keep alive) what it uses. An error
// ending the work goes to `on_error` (never out of the io_context); without
// a handler it is logged at error level by logger "velk.async". A
// cancellation is not an error and is not reported. An exception thrown by
// the handler itself is dropped.
void spawn_detached(const boost::asio::any_io_executor& executor, Awaitable<void> op,
                    std::function<void(std::exception_ptr)> on_error = {});

// The same, on the executor of the calling coroutine:
//   co_await velk::spawn_detached(work(), on_error);
// returns at once, without waiting for `op`.
[[nodiscard]] Awaitable<void> spawn_detached(Awaitable<void> op,
                                             std::function<void(std::exception_ptr)> on_error = {});

// ----------------------------------------------------------------- timing --

// Waits on a steady timer.
Awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

// Awaits `op`; when `timeout` passes first, cancels it, waits for it to end
// and throws velk::TimeoutError (with an empty message, as Python's
// asyncio timeout has). An error of `op` itself propagates unchanged.
template <typename T>
Awaitable<T> with_timeout(Awaitable<T> op, std::chrono::steady_clock::duration timeout) {
  if constexpr (std::is_void_v<T>) {
    co_await detail::with_timeout_erased(std::move(op), timeout);
  } else {
    std::optional<T> slot;
    co_await detail::with_timeout_erased(detail::store_result(std::move(op), &slot), timeout);
    co_return std::move(*slot);
  }
}

// The same with the limit in seconds, as options carry it. A limit that is
// not a positive number throws velk::ValueError when awaited.
template <typename T>
Awaitable<T> with_timeout(Awaitable<T> op, double seconds) {
  const std::chrono::steady_clock::duration timeout = detail::timeout_from_seconds(seconds);
  if constexpr (std::is_void_v<T>) {
    co_await with_timeout(std::move(op), timeout);
  } else {
    co_return co_await with_timeout(std::move(op), timeout);
  }
}

// ----------------------------------------------------------- worker thread --

// Runs `fn` on a worker thread (a small process-wide pool, started on first
// use) and resumes on the calling coroutine's executor with its result or
// error. `fn` must own all the data it touches: if the awaiting operation is
// cancelled, it throws the cancellation at once while `fn` runs on to its
// end and its result is dropped. The io_context keeps running until then.
// For state that must stay on one thread, see velk::WorkerThread.
template <typename F>
Awaitable<std::invoke_result_t<F&>> run_in_thread(F fn) {
  return detail::call_elsewhere(std::move(fn), detail::thread_pool_submit());
}

}  // namespace velk
