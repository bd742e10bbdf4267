/*
 * Checks the coroutine helpers for gathering, cancellation, semaphores, mutexes, time limits,
 * settling, detached work, worker threads and scoped enter/exit. Small coroutines defined beside
 * the tests sleep for staggered times and write what happened into a probe, vector or counter that
 * the test owns and reads after the loop has returned. Most tests drive the work through `run`;
 * those that need control of the loop build an `io_context`, so they can cancel an operation from
 * outside or destroy the loop while work is pending. The recording objects are passed by pointer
 * or reference and must outlive the coroutines that write to them.
 */
#include "velk/async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/log_capture.hpp"
#include "velk/errors.hpp"

namespace velk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Gets the text by rethrowing, so `error` must not be null. An exception that does not derive from
// std::exception passes through to the caller.
std::string message_of(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// What one operation went through.
struct Probe {
  // Both flags stay false if the operation never ran or failed with an error that is no
  // cancellation, so a test can tell these cases from a normal end.
  bool finished = false;
  bool cancelled = false;
};

// Sleeps, then gives `value`; records whether it finished or was cancelled.
Awaitable<int> sleeper(Probe* probe, Clock::duration delay, int value) {
  std::exception_ptr error;
  try {
    co_await sleep_for(delay);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    // The flag follows the kind of error, and the error is then passed on unchanged, so whoever
    // awaits the sleeper still sees the original exception.
    probe->cancelled = is_cancellation(error);
    std::rethrow_exception(error);
  }
  probe->finished = true;
  co_return value;
}

// The co_await makes this a coroutine, so the error appears after `delay`, when the operation is
// awaited, and not when the function is called.
Awaitable<int> failing(Clock::duration delay, std::string message) {
  co_await sleep_for(delay);
  throw ValueError(message);
}

// Adds its name on waking, so `finished` lists operations in the order they ended, independent of
// their place in the input.
Awaitable<std::string> named(Clock::duration delay, std::string name, std::vector<std::string>* finished) {
  co_await sleep_for(delay);
  finished->push_back(name);
  co_return name;
}

Awaitable<std::string> named_failure(Clock::duration delay, std::string name, std::vector<std::string>* finished) {
  co_await sleep_for(delay);
  // Recorded before the throw, so a failed operation also has its place in the completion order.
  finished->push_back(name);
  throw ValueError(name + " failed");
}

// ------------------------------------------------------------------ gather --

TEST(GatherTest, SettledKeepsInputOrderAndLetsEveryOperationFinish) {
  std::vector<std::string> finished;
  std::vector<Awaitable<std::string>> ops;
  // The delays of 40, 10, 25 and 0 ms make the completion order d, b, c, a, while the outcomes
  // must still come back as a, b, c, d.
  ops.push_back(named(40ms, "a", &finished));
  ops.push_back(named_failure(10ms, "b", &finished));
  ops.push_back(named(25ms, "c", &finished));
  ops.push_back(named(0ms, "d", &finished));

  const std::vector<Outcome<std::string>> outcomes = run(gather_settled(std::move(ops)));

  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_TRUE(outcomes[0].ok());
  EXPECT_EQ(outcomes[0].value, "a");
  EXPECT_FALSE(outcomes[1].ok());
  EXPECT_FALSE(outcomes[1].value.has_value());
  EXPECT_EQ(message_of(outcomes[1].error), "b failed");
  EXPECT_EQ(outcomes[2].value, "c");
  EXPECT_EQ(outcomes[3].value, "d");
  // They ran concurrently, and the failure stopped nothing.
  EXPECT_EQ(finished, (std::vector<std::string>{"d", "b", "c", "a"}));
}

TEST(GatherTest, SettledHandlesVoidAndEmptyInput) {
  std::vector<Awaitable<void>> ops;
  ops.push_back(sleep_for(5ms));
  // The unreachable co_return turns the lambda into a coroutine; without it the KeyError would be
  // thrown here, while the vector is being filled. The lambda captures nothing, because the
  // closure is gone before the coroutine body runs.
  ops.push_back([]() -> Awaitable<void> { throw KeyError("k"); co_return; }());
  const auto outcomes = run(gather_settled(std::move(ops)));
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_TRUE(outcomes[0].ok());
  // Even an outcome of a void operation has a value when it succeeded, so `has_value` can be asked
  // in the same way for any result type.
  EXPECT_TRUE(outcomes[0].value.has_value());
  EXPECT_FALSE(outcomes[1].ok());
  EXPECT_EQ(message_of(outcomes[1].error), "k");

  // With no operations there is no completion to wait for, so both forms must return an empty
  // vector instead of hanging.
  EXPECT_TRUE(run(gather_settled(std::vector<Awaitable<int>>{})).empty());
  EXPECT_TRUE(run(gather(std::vector<Awaitable<int>>{})).empty());
}

TEST(GatherTest, GivesValuesInInputOrder) {
  Probe p[3];
  std::vector<Awaitable<int>> ops;
  // These end in the order 2, 3, 1 (after 0, 15 and 30 ms), so a result collected by completion
  // would differ from the expected 1, 2, 3.
  ops.push_back(sleeper(&p[0], 30ms, 1));
  ops.push_back(sleeper(&p[1], 0ms, 2));
  ops.push_back(sleeper(&p[2], 15ms, 3));
  EXPECT_EQ(run(gather(std::move(ops))), (std::vector<int>{1, 2, 3}));

  std::vector<Awaitable<void>> voids;
  voids.push_back(sleep_for(5ms));
  voids.push_back(sleep_for(1ms));
  EXPECT_NO_THROW(run(gather(std::move(voids))));
}

TEST(GatherTest, FailFastCancelsTheOthersAndRethrows) {
  Probe p[2];
  std::vector<Awaitable<int>> ops;
  // Two sleepers of 10 s surround a failure at 10 ms. The failure due at 50 ms must not replace
  // the first one.
  ops.push_back(sleeper(&p[0], 10s, 1));
  ops.push_back(failing(10ms, "first"));
  ops.push_back(sleeper(&p[1], 10s, 3));
  ops.push_back(failing(50ms, "second"));

  const auto start = Clock::now();
  try {
    run(gather(std::move(ops)));
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "first");
  }
  // Far below the 10 s of the sleepers, so the test passes only if they were cut short, yet wide
  // enough for a slow machine.
  EXPECT_LT(Clock::now() - start, 2s);
  for (const Probe& probe : p) {
    EXPECT_TRUE(probe.cancelled);
    EXPECT_FALSE(probe.finished);
  }
}

TEST(GatherTest, LetOthersFinishRethrowsTheFirstFailureAfterAllEnded) {
  Probe slow;
  std::vector<Awaitable<int>> ops;
  // Listed first but failing later, at 30 ms against 10 ms, so picking the error by input position
  // would give "second" and fail the test.
  ops.push_back(failing(30ms, "second"));
  ops.push_back(sleeper(&slow, 60ms, 1));
  ops.push_back(failing(10ms, "first"));
  try {
    run(gather(std::move(ops), OnError::let_others_finish));
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "first");  // first in completion order
  }
  // The sleeper ends at 60 ms, after both failures, so this flag shows that gather waited for it
  // before it rethrew.
  EXPECT_TRUE(slow.finished);
  EXPECT_FALSE(slow.cancelled);
}

// ------------------------------------------------------------ cancellation --

TEST(CancellationTest, RecognisesCancellationErrorsOnly) {
  using boost::system::system_error;
  namespace error = boost::asio::error;
  // A null pointer and a thrown value that is no std::exception, such as the 42 below, must both
  // be answered with false. The timed_out case shows that the error code decides and not just the
  // type system_error.
  EXPECT_FALSE(is_cancellation(std::exception_ptr()));
  EXPECT_FALSE(is_cancellation(std::make_exception_ptr(ValueError("x"))));
  EXPECT_FALSE(is_cancellation(std::make_exception_ptr(system_error(error::timed_out))));
  EXPECT_FALSE(is_cancellation(std::make_exception_ptr(42)));
  EXPECT_TRUE(is_cancellation(std::make_exception_ptr(system_error(error::operation_aborted))));
  // A cancelled channel reports a code of its own, different from operation_aborted, and that code
  // has to count as cancellation as well.
  EXPECT_TRUE(is_cancellation(
      std::make_exception_ptr(system_error(boost::asio::experimental::error::channel_cancelled))));

  // Any other error, or none, makes the function return normally, so a caller can go on to handle
  // that error itself.
  EXPECT_NO_THROW(rethrow_if_cancelled(std::make_exception_ptr(ValueError("x"))));
  EXPECT_NO_THROW(rethrow_if_cancelled(nullptr));
  EXPECT_THROW(rethrow_if_cancelled(std::make_exception_ptr(system_error(error::operation_aborted))), system_error);
}

// Starts `op` on `io` and cancels it after `after`; returns how it ended.
template <typename T>
std::exception_ptr run_and_cancel(Awaitable<T> op, Clock::duration after) {
  // Drives the operation on a private loop in the calling thread, with the timer as the source of
  // the cancellation. The timer is not cancelled when the operation ends early, so `io.run` lasts
  // at least `after` in any case.
  boost::asio::io_context io;
  boost::asio::cancellation_signal signal;
  std::exception_ptr ended;
  bool done = false;
  // The trailing pack takes the result value of a non-void operation and is empty for a void one,
  // so one handler serves both.
  auto on_done = [&](std::exception_ptr e, auto&&...) {
    ended = e;
    done = true;
  };
  boost::asio::co_spawn(io, std::move(op), boost::asio::bind_cancellation_slot(signal.slot(), on_done));
  boost::asio::steady_timer timer(io, after);
  // The signal is emitted from a handler on the loop, in the same thread as the operation.
  // Terminal is the cancellation type that a coroutine started with co_spawn accepts by default.
  timer.async_wait([&](boost::system::error_code) { signal.emit(boost::asio::cancellation_type::terminal); });
  io.run();
  // A null `ended` alone would be ambiguous: it could mean success or an operation that never
  // completed. `done` separates the two.
  EXPECT_TRUE(done);
  return ended;
}

TEST(CancellationTest, CancellingAGatherCancelsEveryOperationAndPropagates) {
  for (bool settled : {true, false}) {
    Probe p[2];
    std::vector<Awaitable<int>> ops;
    ops.push_back(sleeper(&p[0], 10s, 1));
    ops.push_back(sleeper(&p[1], 10s, 2));
    const auto start = Clock::now();
    // The settled form normally turns errors into outcomes, but a cancellation of the gather
    // itself must still come out as an error, just as in the plain form.
    const std::exception_ptr ended = settled ? run_and_cancel(gather_settled(std::move(ops)), 20ms)
                                             : run_and_cancel(gather(std::move(ops)), 20ms);
    EXPECT_TRUE(is_cancellation(ended)) << settled;
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_TRUE(p[0].cancelled && p[1].cancelled) << settled;
  }
}

TEST(CancellationTest, AnOperationCancelledOnItsOwnIsAnOutcomeOfSettledGather) {
  std::vector<Awaitable<int>> ops;
  // Here the operation throws operation_aborted by itself while nobody cancels the gather. The
  // error therefore belongs to this one operation, and the second one still delivers its 2.
  ops.push_back([]() -> Awaitable<int> {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_return 0;
  }());
  ops.push_back([]() -> Awaitable<int> { co_return 2; }());
  const auto outcomes = run(gather_settled(std::move(ops)));
  EXPECT_TRUE(is_cancellation(outcomes[0].error));
  EXPECT_EQ(outcomes[1].value, 2);
}

// ---------------------------------------------------------------- semaphore --

struct Pool {
  explicit Pool(std::size_t permits) : semaphore(permits) {}
  AsyncSemaphore semaphore;
  // Plain ints are enough because the tasks share one loop and change the counters between awaits,
  // not in parallel.
  int in_flight = 0;
  int max_in_flight = 0;
};

// The permit lives in the coroutine frame across the sleep and is given back by its destructor, on
// a normal end as well as when the throw unwinds the frame.
Awaitable<void> use_permit(Pool* pool, int i) {
  AsyncSemaphore::Permit permit = co_await pool->semaphore.acquire();
  ++pool->in_flight;
  pool->max_in_flight = std::max(pool->max_in_flight, pool->in_flight);
  co_await sleep_for(std::chrono::milliseconds(2 + i % 3));
  // Counted down before the possible throw; otherwise a failing task would leave the counter too
  // high and distort the maximum seen later.
  --pool->in_flight;
  if (i % 4 == 0) throw ValueError("task failed while holding a permit");
}

TEST(AsyncSemaphoreTest, CapsConcurrencyAndReleasesOnEveryPath) {
  Pool pool(3);
  std::vector<Awaitable<void>> ops;
  for (int i = 0; i < 12; ++i) ops.push_back(use_permit(&pool, i));
  const auto outcomes = run(gather_settled(std::move(ops)));

  // Exactly 3, not merely at most 3: a semaphore that let tasks through one by one would fail here
  // too.
  EXPECT_EQ(pool.max_in_flight, 3);
  int failures = 0;
  for (const auto& o : outcomes) failures += o.ok() ? 0 : 1;
  // The tasks 0, 4 and 8 out of 0 to 11 satisfy i % 4 == 0, which makes three failures.
  EXPECT_EQ(failures, 3);
  EXPECT_EQ(pool.semaphore.available(), 3u);
}

Awaitable<void> hold_permit(AsyncSemaphore* semaphore, Clock::duration hold, std::vector<int>* order, int id) {
  AsyncSemaphore::Permit permit = co_await semaphore->acquire();
  // Reached only once the permit is held, so `order` shows who obtained a permit and leaves out
  // those who merely waited.
  order->push_back(id);
  co_await sleep_for(hold);
}

TEST(AsyncSemaphoreTest, ACancelledWaiterLeavesTheQueue) {
  AsyncSemaphore semaphore(1);
  std::vector<int> order;
  std::vector<Awaitable<void>> ops;
  // The first task holds the single permit for 40 ms. The second gives up at 10 ms, so its id is
  // never written, and the third must receive the permit afterwards, giving 1, 3.
  ops.push_back(hold_permit(&semaphore, 40ms, &order, 1));
  ops.push_back(with_timeout(hold_permit(&semaphore, 0ms, &order, 2), 10ms));  // gives up waiting
  ops.push_back(hold_permit(&semaphore, 0ms, &order, 3));
  const auto outcomes = run(gather_settled(std::move(ops)));

  EXPECT_TRUE(outcomes[0].ok());
  EXPECT_THROW(std::rethrow_exception(outcomes[1].error), TimeoutError);
  EXPECT_TRUE(outcomes[2].ok());
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  // A permit handed to the waiter that had already left would be missing from this count.
  EXPECT_EQ(semaphore.available(), 1u);
}

// -------------------------------------------------------------------- mutex --

struct Guarded {
  AsyncMutex mutex;
  std::vector<int> order;
};

Awaitable<void> take_lock(Guarded* g, int id) {
  // Held until the coroutine ends, so the next waiter cannot add its id before this one's sleep is
  // over.
  AsyncMutex::Lock lock = co_await g->mutex.lock();
  g->order.push_back(id);
  co_await sleep_for(1ms);
}

// Holds the lock, lets it go, and at once asks for it again.
Awaitable<void> release_and_retake(Guarded* g) {
  AsyncMutex::Lock lock = co_await g->mutex.lock();
  g->order.push_back(0);
  // Gives the other four time to queue up while the lock is held; the order checked by the test
  // depends on them waiting already.
  co_await sleep_for(20ms);
  // No await lies between the unlock and the new request, so a mutex without a fair queue could
  // give the lock straight back to this coroutine and put 100 before 1.
  lock.unlock();
  EXPECT_FALSE(lock.owns_lock());
  AsyncMutex::Lock again = co_await g->mutex.lock();
  g->order.push_back(100);
}

TEST(AsyncMutexTest, ServesWaitersFirstComeFirstServed) {
  Guarded g;
  std::vector<Awaitable<void>> ops;
  ops.push_back(release_and_retake(&g));
  for (int id = 1; id <= 4; ++id) ops.push_back(take_lock(&g, id));
  run(gather(std::move(ops)));
  // The holder that asks again queues behind those already waiting.
  EXPECT_EQ(g.order, (std::vector<int>{0, 1, 2, 3, 4, 100}));
  EXPECT_FALSE(g.mutex.is_locked());
}

// ------------------------------------------------------------- with_timeout --

TEST(WithTimeoutTest, ThrowsTimeoutErrorAndCancelsTheOperation) {
  Probe probe;
  const auto start = Clock::now();
  try {
    run(with_timeout(sleeper(&probe, 10s, 1), 20ms));
    ADD_FAILURE() << "no timeout";
  } catch (const TimeoutError& e) {
    EXPECT_EQ(e.type_name(), "TimeoutError");
    // The timeout error carries no message, so code that reports it has to use the type name.
    EXPECT_STREQ(e.what(), "");
  }
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(probe.cancelled);

  Probe fast;
  EXPECT_EQ(run(with_timeout(sleeper(&fast, 1ms, 7), 5s)), 7);
  // An error raised within the limit comes out as it is and is not turned into a TimeoutError.
  EXPECT_THROW(run(with_timeout(failing(1ms, "inner"), 5s)), ValueError);
  EXPECT_NO_THROW(run(with_timeout(sleep_for(1ms), 5s)));
  EXPECT_THROW(run(with_timeout(sleep_for(5s), 10ms)), TimeoutError);
}

TEST(WithTimeoutTest, TakesTheLimitInSecondsAndRefusesNonsense) {
  EXPECT_THROW(run(with_timeout(sleep_for(5s), 0.02)), TimeoutError);
  Probe fast;
  EXPECT_EQ(run(with_timeout(sleeper(&fast, 1ms, 3), 1e300)), 3);  // past any clock: no overflow
  // NaN needs its own case: each ordered comparison with it is false, so a check written as `limit
  // <= 0` would let it pass.
  for (double bad : {0.0, -1.0, std::nan("")}) {
    EXPECT_THROW(run(with_timeout(sleep_for(1ms), bad)), ValueError) << bad;
  }
}

// ------------------------------------------------------------------ settle --

Awaitable<void> cancelled_op() {
  // As with the lambdas above, the co_return after the throw makes this a coroutine, so the error
  // is raised when the operation is awaited.
  throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return;
}

TEST(SettleTest, KeepsTheValueOrTheErrorAndLetsCancellationThrough) {
  Probe probe;
  const Outcome<int> ok = run(settle(sleeper(&probe, 1ms, 7)));
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.value, 7);

  // The ValueError ends up inside the outcome and `run` returns normally, so the caller must look
  // at `ok()` before it uses the value.
  const Outcome<int> failed = run(settle(failing(1ms, "model down")));
  EXPECT_FALSE(failed.ok());
  EXPECT_FALSE(failed.value.has_value());
  EXPECT_THROW(std::rethrow_exception(failed.error), ValueError);

  const Outcome<void> done = run(settle(sleep_for(1ms)));
  EXPECT_TRUE(done.ok());
  EXPECT_TRUE(done.value.has_value());

  // A timeout is a failure like any other; a cancellation is not an outcome.
  EXPECT_THROW(std::rethrow_exception(run(settle(with_timeout(sleep_for(5s), 10ms))).error), TimeoutError);
  EXPECT_THROW(run(settle(cancelled_op())), boost::system::system_error);
}

TEST(SettleTest, ACancelledCallerIsNotTurnedIntoAnOutcome) {
  Probe probe;
  bool settled = false;
  // The coroutine reaches `probe`, `scope`-like locals and flags through the captures of this
  // closure, so the lambda is a named variable that lives until the loop is done.
  auto op = [&]() -> Awaitable<void> {
    co_await settle(sleeper(&probe, 10s, 1));
    settled = true;
  };
  EXPECT_TRUE(is_cancellation(run_and_cancel(op(), 10ms)));
  EXPECT_TRUE(probe.cancelled);
  // The assignment after the await must not be reached: settle passes the cancellation on, and the
  // caller's own code stops there.
  EXPECT_FALSE(settled);
}

TEST(SettleTest, AStartThatThrowsAtOnceIsSettledToo) {
  // A callback that fails before it gives an operation.
  std::function<Awaitable<int>(int)> callback = [](int) -> Awaitable<int> { throw KeyError("no handler"); };
  // Wrapping the call lets it happen inside settle. Writing `settle(callback(1))` would throw
  // while the argument is evaluated, before settle could catch anything, since this callback is no
  // coroutine.
  auto start = [&] { return callback(1); };
  const Outcome<int> failed = run(settle(start));
  EXPECT_THROW(std::rethrow_exception(failed.error), KeyError);

  auto ok = [] { return sleep_for(1ms); };
  EXPECT_TRUE(run(settle(ok)).ok());
  auto aborts = [] { return cancelled_op(); };
  EXPECT_THROW(run(settle(aborts)), boost::system::system_error);
}

TEST(SettleTest, TheSynchronousFormDoesTheSame) {
  const Outcome<std::string> ok = settle_call([] { return std::string("fine"); });
  EXPECT_EQ(ok.value, "fine");
  const Outcome<int> failed = settle_call([]() -> int { throw ValueError("bad"); });
  EXPECT_EQ(message_of(failed.error), "bad");
  int calls = 0;
  EXPECT_TRUE(settle_call([&] { ++calls; }).ok());
  EXPECT_EQ(calls, 1);
  // The synchronous form keeps the same exception to the rule: a cancellation error is thrown on
  // and not stored in the outcome.
  EXPECT_THROW(settle_call([] { throw boost::system::system_error(boost::asio::error::operation_aborted); }),
               boost::system::system_error);
}

// ----------------------------------------------------------- spawn_detached --

TEST(SpawnDetachedTest, ErrorsGoToTheHandlerAndNeverOutOfTheLoop) {
  boost::asio::io_context io;
  std::vector<std::string> reported;
  auto handler = [&](std::exception_ptr e) { reported.push_back(message_of(e)); };
  // Three tasks share the loop: one fails after a sleep, one ends in cancellation, and one has a
  // handler that itself throws. Only the first may leave an entry in `reported`, and none may make
  // `io.run` throw.
  spawn_detached(io.get_executor(), []() -> Awaitable<void> {
    co_await sleep_for(1ms);
    throw ValueError("detached failure");
  }(), handler);
  spawn_detached(io.get_executor(), []() -> Awaitable<void> {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_return;
  }(), handler);  // cancellation is not reported
  spawn_detached(io.get_executor(), []() -> Awaitable<void> { throw ValueError("x"); co_return; }(),
                 [](std::exception_ptr) { throw std::runtime_error("handler failed"); });
  EXPECT_NO_THROW(io.run());
  EXPECT_EQ(reported, (std::vector<std::string>{"detached failure"}));
}

TEST(SpawnDetachedTest, WithoutAHandlerTheErrorIsLogged) {
  // Created before the loop runs, because the failure is logged during `io.run`.
  testing::LogCapture logs;
  boost::asio::io_context io;
  spawn_detached(io.get_executor(), []() -> Awaitable<void> { throw KeyError("lost"); co_return; }());
  EXPECT_NO_THROW(io.run());
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].logger, "velk.async");
  EXPECT_EQ(records[0].level, LogLevel::error);
  EXPECT_EQ(records[0].text, "Detached task failed: KeyError: lost");
}

Awaitable<void> mark_later(std::vector<std::string>* events) {
  co_await sleep_for(10ms);
  events->push_back("detached work done");
}

Awaitable<void> spawner(std::vector<std::string>* events) {
  // The await returns once the work has been started, not when it is finished, so the next event
  // is written about 10 ms before the one of `mark_later`.
  co_await spawn_detached(mark_later(events));
  events->push_back("spawner returned");
}

TEST(SpawnDetachedTest, FromACoroutineDoesNotWaitForTheWork) {
  std::vector<std::string> events;
  run(spawner(&events));
  // The second entry also shows that `run` does not return while detached work is still pending;
  // `events` would otherwise hold one line.
  EXPECT_EQ(events, (std::vector<std::string>{"spawner returned", "detached work done"}));
}

// ------------------------------------------------------------ run_in_thread --

struct Threads {
  std::thread::id worker;
  std::thread::id resumed;
  int value = 0;
};

Awaitable<Threads> call_worker() {
  Threads t;
  // The thread id is taken inside the job, where it names the thread doing the work; the one read
  // after the await names the thread that resumed the coroutine.
  auto job = [] { return std::make_pair(std::this_thread::get_id(), 42); };
  const auto [worker, value] = co_await run_in_thread(job);
  t.worker = worker;
  t.value = value;
  t.resumed = std::this_thread::get_id();
  co_return t;
}

TEST(RunInThreadTest, RunsOnAWorkerAndResumesOnTheLoop) {
  const Threads t = run(call_worker());
  EXPECT_EQ(t.value, 42);
  EXPECT_NE(t.worker, std::this_thread::get_id());
  EXPECT_EQ(t.resumed, std::this_thread::get_id());

  auto fails = []() -> int { throw ValueError("in the worker"); };
  // The exception is thrown on the worker's thread and has to reach the thread that awaits the job
  // with its type intact.
  EXPECT_THROW(run(run_in_thread(fails)), ValueError);

  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto sets = [flag] { *flag = true; };
  run(run_in_thread(sets));
  EXPECT_TRUE(*flag);
}

// Times out a worker call that waits on a gate, then opens the gate.
Awaitable<void> time_out_worker(std::shared_ptr<std::promise<void>> gate, std::shared_ptr<std::atomic<bool>> ended) {
  // The shared future keeps the closure copyable; a plain std::future would make it move-only.
  auto job = [opened = gate->get_future().share(), ended] {
    opened.wait();
    *ended = true;
    return 1;
  };
  std::exception_ptr error;
  try {
    co_await with_timeout(run_in_thread(job), 20ms);
  } catch (...) {
    error = std::current_exception();
  }
  // Still false because the job is blocked on the gate, so the timeout reached the coroutine
  // without the worker having ended.
  EXPECT_FALSE(*ended);
  // Must come before the rethrow. The test keeps its own reference to the gate, so leaving without
  // opening it would block the worker, and `run`, which waits for its report, would hang.
  gate->set_value();
  std::rethrow_exception(error);
}

TEST(RunInThreadTest, CancellingTheAwaitDoesNotWaitForTheWorker) {
  auto gate = std::make_shared<std::promise<void>>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  EXPECT_THROW(run(time_out_worker(gate, ended)), TimeoutError);
  // The loop ran on until the worker had reported back.
  EXPECT_TRUE(*ended);
}

// Awaits a job on a loop that the host is about to destroy: never resumes.
Awaitable<void> await_forever(Awaitable<int> job) {
  // The operation is taken by value, so it lives in this coroutine's frame and is destroyed along
  // with it when the loop goes away.
  co_await std::move(job);
  ADD_FAILURE() << "resumed on a destroyed loop";
}

TEST(RunInThreadTest, AReportToALoopDestroyedMeanwhileIsDropped) {
  auto gate = std::make_shared<std::promise<void>>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // The closure owns or shares what it uses, the text included, and refers to nothing in the loop
  // or the awaiting coroutine, both of which are gone before it finishes.
  auto job = [opened = gate->get_future().share(), ended, text = std::string(64, 'x')] {
    opened.wait();
    *ended = true;
    return static_cast<int>(text.size());
  };
  {
    boost::asio::io_context io;
    spawn_detached(io.get_executor(), await_forever(run_in_thread(std::move(job))));
    // `poll` runs the handlers that are ready and returns, whereas `run` would block on a job that
    // cannot end before the gate opens.
    io.poll();  // the job is handed over and awaited
    io.stop();
  }  // the host destroys its loop while the job runs
  // Opened only after the block has destroyed the loop, so the job's report certainly comes too
  // late for it.
  gate->set_value();
  while (!*ended) std::this_thread::sleep_for(1ms);
  // `ended` is set inside the job, before it returns and reports, so waiting for the flag alone
  // would not cover the report.
  std::this_thread::sleep_for(20ms);  // the job reports (to nobody) meanwhile
}

int slow_job() {
  std::this_thread::sleep_for(30ms);
  return 1;
}

TEST(RunInThreadTest, JobsInFlightWhenTheLoopAndThenTheProcessEndAreSafe) {
  // The child runs only this test, so the pool starts there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The inner block destroys the loop before `std::exit`, which runs static destructors but not
  // those of local objects. Jobs of 30 ms are still running or queued at both points, and a crash
  // on the way out would change the exit code.
  const auto host = [] {
    {
      boost::asio::io_context io;
      // More jobs than the pool has threads: some run, some wait in its queue.
      for (int i = 0; i < 12; ++i) spawn_detached(io.get_executor(), await_forever(run_in_thread(slow_job)));
      io.poll();
      io.stop();
    }
    std::exit(0);  // the pool ends with the process
  };
  EXPECT_EXIT(host(), ::testing::ExitedWithCode(0), "");
}

// -------------------------------------------------------------- async with --

// A scope that records its steps; its exit waits a moment (it may await even
// after a cancellation) and answers `drop`.
struct RecordedScope {
  // The steps are written when the coroutines run, not when they are created, so building the
  // arguments of `async_with` records nothing and the vector shows the true order.
  std::vector<std::string> steps;
  std::vector<std::exception_ptr> exit_errors;
  bool drop = false;
  bool fail_enter = false;

  Awaitable<void> enter() {
    steps.push_back("enter");
    if (fail_enter) throw ValueError("no entry");
    co_return;
  }
  ScopeExit exit() {
    // The returned callback holds `this`, so the scope must outlive the call that uses it. It
    // receives null when the body succeeded, or else the body's error.
    return [this](std::exception_ptr error) -> Awaitable<bool> {
      co_await sleep_for(1ms);
      steps.push_back("exit");
      exit_errors.push_back(error);
      co_return drop;
    };
  }
};

Awaitable<int> body(std::vector<std::string>* steps, std::exception_ptr error) {
  steps->push_back("body");
  if (error) std::rethrow_exception(error);
  co_return 7;
}

TEST(AsyncWithTest, ExitsOnEveryPathAndMayDropAnError) {
  for (bool drop : {false, true}) {
    RecordedScope scope;
    scope.drop = drop;
    EXPECT_EQ(run(async_with(scope.enter(), body(&scope.steps, nullptr), scope.exit())), 7) << drop;
    // The exit also runs after success, with a null error, and `drop` then has no effect on the
    // result of 7.
    EXPECT_EQ(scope.exit_errors.at(0), nullptr);

    const auto error = std::make_exception_ptr(KeyError("k"));
    if (drop) {
      // With the error dropped there is no body value to return, so the result is an empty
      // optional.
      EXPECT_EQ(run(async_with(scope.enter(), body(&scope.steps, error), scope.exit())), std::nullopt);
    } else {
      EXPECT_THROW(run(async_with(scope.enter(), body(&scope.steps, error), scope.exit())), KeyError);
    }
    // Comparing exception_ptr values tests for the same exception object, so a copy or a wrapped
    // error would not pass.
    EXPECT_EQ(scope.exit_errors.at(1), error);
    EXPECT_EQ(scope.steps, (std::vector<std::string>{"enter", "body", "exit", "enter", "body", "exit"}));
  }

  // A failed entry runs nothing else; a failing exit's error wins.
  RecordedScope scope;
  scope.fail_enter = true;
  EXPECT_THROW(run(async_with(scope.enter(), body(&scope.steps, nullptr), scope.exit())), ValueError);
  // The body's coroutine had been created but was never awaited, so it left no "body" entry, and
  // the exit did not run either.
  EXPECT_EQ(scope.steps, std::vector<std::string>{"enter"});
  // Not a coroutine: it throws when called, before there is an operation to await. That error must
  // still replace the KeyError of the body.
  ScopeExit failing_exit = [](std::exception_ptr) -> Awaitable<bool> { throw TypeError("exit failed"); };
  scope.fail_enter = false;
  EXPECT_THROW(run(async_with(scope.enter(), body(&scope.steps, std::make_exception_ptr(KeyError("k"))), failing_exit)),
               TypeError);
}

TEST(AsyncWithTest, ACancelledBodyStillExitsAndStaysCancelled) {
  for (bool drop : {false, true}) {
    RecordedScope scope;
    scope.drop = drop;  // a cancellation is never dropped
    Probe probe;
    bool awaits_throw_after = false;
    auto op = [&]() -> Awaitable<void> {
      std::exception_ptr error;
      try {
        co_await async_with(scope.enter(), sleeper(&probe, 10s, 1), scope.exit());
      } catch (...) {
        error = std::current_exception();
      }
      // Asked outside the catch block, since co_await is not allowed in a handler. True means that
      // later awaits throw again once cancelled, so `async_with` has not left that setting
      // switched off for its caller.
      awaits_throw_after = co_await boost::asio::this_coro::throw_if_cancelled();
      std::rethrow_exception(error);
    };
    EXPECT_TRUE(is_cancellation(run_and_cancel(op(), 10ms))) << drop;
    EXPECT_TRUE(probe.cancelled);
    // The sleeper serves as the body and writes no step. "exit" is recorded after a 1 ms sleep, so
    // its presence proves that the exit could still await after the cancellation.
    EXPECT_EQ(scope.steps, (std::vector<std::string>{"enter", "exit"}));
    ASSERT_EQ(scope.exit_errors.size(), 1u);
    EXPECT_TRUE(is_cancellation(scope.exit_errors[0]));
    EXPECT_TRUE(awaits_throw_after);
  }
}

}  // namespace
}  // namespace velk
