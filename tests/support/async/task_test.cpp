/*
 * Checks handles to coroutines that were started in the background on an event loop. A handle can
 * wait for its task, cancel it or be dropped, and copies refer to the same task. Waiting does not
 * throw what the task threw: it returns an exception pointer, null for a normal end. The helper
 * coroutines write what happens to them into a trace, which the tests compare once the loop has
 * finished.
 */
#include "velk/async/task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "velk/errors.hpp"

namespace velk {
namespace {

using namespace std::chrono_literals;

// How the tasks of one test went.
struct Trace {
  std::vector<std::string> events;
};

// A task that is cancelled in its sleep leaves "started" without "finished", which is how the
// trace tells the two ends apart.
Awaitable<void> sleeper(Trace* trace, std::string name, std::chrono::milliseconds length) {
  trace->events.push_back(name + " started");
  co_await sleep_for(length);
  trace->events.push_back(name + " finished");
}

// Sleeps first so that the error arises while the task runs in the background, not on its first
// step.
Awaitable<void> failing(std::string message) {
  co_await sleep_for(1ms);
  throw KeyError(message);
}

// Catches the cancellation, then goes on and ends normally.
Awaitable<void> stubborn(Trace* trace) {
  std::exception_ptr error;
  try {
    co_await sleep_for(10s);
  } catch (...) {
    error = std::current_exception();
  }
  trace->events.push_back(is_cancellation(error) ? "caught cancellation" : "no cancellation");
}

// Gives a normal end a text of its own, so a comparison on an unexpected null pointer fails with a
// readable message.
std::string message_of(std::exception_ptr error) { return error ? error_message(error) : "(none)"; }

TEST(TaskHandleTest, WaitGivesEachKindOfEndWithoutThrowing) {
  Trace trace;
  std::vector<std::string> seen;
  auto scenario = [&]() -> Awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    TaskHandle normal = start_task(executor, sleeper(&trace, "normal", 1ms));
    TaskHandle fails = start_task(executor, failing("boom"));
    TaskHandle cancelled = start_task(executor, sleeper(&trace, "cancelled", 10s));
    EXPECT_TRUE(trace.events.empty());  // starting never runs the work itself
    EXPECT_FALSE(normal.done());
    // Enough for the two 1 ms tasks to end while the third is still asleep, so one wait each meets
    // a normal end, a failure and a cancellation.
    co_await sleep_for(5ms);
    cancelled.cancel();

    std::exception_ptr normal_end = co_await normal.wait();
    EXPECT_FALSE(normal_end);
    std::exception_ptr failure = co_await fails.wait();
    EXPECT_EQ(message_of(failure), "boom");
    EXPECT_FALSE(is_cancellation(failure));
    std::exception_ptr cancellation = co_await cancelled.wait();
    EXPECT_TRUE(is_cancellation(cancellation));
    EXPECT_TRUE(normal.done() && fails.done() && cancelled.done());

    // Waiting again, and from a copy, gives the same end.
    TaskHandle copy = fails;
    std::exception_ptr again = co_await copy.wait();
    // Exception pointers are equal only when they refer to the same exception object, so this
    // shows that the stored end is handed out again, not a copy of it.
    EXPECT_EQ(again, failure);
    EXPECT_EQ(fails.error(), failure);
    cancelled.cancel();  // ended: nothing happens

    // A wait asked through a handle that goes at once still sees the end.
    std::exception_ptr direct = co_await start_task(executor, failing("direct")).wait();
    EXPECT_EQ(message_of(direct), "direct");
    seen.push_back("done");
  };
  run(scenario());
  // Filled by the last step of the scenario, which proves that it ran to its end and no
  // expectation was skipped.
  EXPECT_EQ(seen, (std::vector<std::string>{"done"}));
  EXPECT_EQ(trace.events, (std::vector<std::string>{"normal started", "cancelled started", "normal finished"}));
}

TEST(TaskHandleTest, ATaskThatCatchesItsCancellationEndsAsItChooses) {
  Trace trace;
  auto scenario = [&]() -> Awaitable<std::exception_ptr> {
    const auto executor = co_await boost::asio::this_coro::executor;
    TaskHandle handle = start_task(executor, stubborn(&trace));
    // Gives the task time to enter its long sleep, so the cancellation reaches it inside its try
    // block.
    co_await sleep_for(2ms);
    handle.cancel();
    handle.cancel();  // a second request changes nothing
    co_return co_await handle.wait();
  };
  const auto start = std::chrono::steady_clock::now();
  std::exception_ptr end = run(scenario());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // A cancellation is a request. This task swallowed it and returned, so its end counts as normal
  // and the pointer is null.
  EXPECT_FALSE(end);
  EXPECT_EQ(trace.events, (std::vector<std::string>{"caught cancellation"}));
}

TEST(TaskHandleTest, SeveralWaitersAreAllWokenAndACancelledWaiterLeavesTheTaskAlone) {
  boost::asio::io_context io;
  Trace trace;
  // Nothing runs before io.run(), so the waiters below are registered long before the 20 ms are
  // over.
  TaskHandle task = start_task(io.get_executor(), sleeper(&trace, "task", 20ms));
  int woken = 0;
  auto waiter = [&]() -> Awaitable<void> {
    std::exception_ptr end = co_await task.wait();
    EXPECT_FALSE(end);
    ++woken;
  };
  bool timed_out = false;
  auto impatient = [&]() -> Awaitable<void> {
    try {
      // The timeout after 2 ms cancels this wait alone. The task goes on, and the trace still
      // shows it finishing for the other two waiters.
      co_await with_timeout(task.wait(), 2ms);
    } catch (const TimeoutError&) {
      timed_out = true;
    }
  };
  spawn_detached(io.get_executor(), waiter());
  spawn_detached(io.get_executor(), waiter());
  spawn_detached(io.get_executor(), impatient());
  io.run();
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(trace.events, (std::vector<std::string>{"task started", "task finished"}));
}

// The only handle is destroyed before the loop even runs. The task does not depend on it and still
// runs to its end.
TEST(TaskHandleTest, DroppedHandlesDoNotStopTheTask) {
  boost::asio::io_context io;
  Trace trace;
  { start_task(io.get_executor(), sleeper(&trace, "orphan", 1ms)); }
  io.run();
  EXPECT_EQ(trace.events, (std::vector<std::string>{"orphan started", "orphan finished"}));
}

TEST(TaskHandleTest, AHandleMayOutliveItsIoContext) {
  auto io = std::make_unique<boost::asio::io_context>();
  Trace trace;
  TaskHandle handle = start_task(io->get_executor(), sleeper(&trace, "long", 10s));
  // Stops after 5 ms with the task in its sleep, so destroying the loop takes away a coroutine
  // that has not ended.
  io->run_for(5ms);
  io.reset();
  handle.cancel();  // the coroutine is gone: nothing is signalled
  // The task never reported an end, so the handle stays not done; waiting on it would have nothing
  // to wake it.
  EXPECT_FALSE(handle.done());
  EXPECT_EQ(trace.events, (std::vector<std::string>{"long started"}));

  // A default handle has no task. It counts as done, ignores a cancel, and a wait on it returns at
  // once with a null pointer.
  TaskHandle none;
  EXPECT_TRUE(none.done());
  none.cancel();
  EXPECT_FALSE(run(none.wait()));
}

}  // namespace
}  // namespace velk
