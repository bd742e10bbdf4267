/*
 * Checks a group that runs spawned coroutines with a bound on how many run at once, keeping the
 * rest waiting in spawn order. Small timed jobs write their progress to a shared board, which the
 * tests read to see what started, finished or was cancelled. Spawning only queues work; it moves
 * on when the event loop runs. The tests also cover the ways a group ends: waiting, stopping,
 * destruction, and losing its loop first.
 */
#include "velk/async/task_group.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fakes/log_capture.hpp"
#include "velk/errors.hpp"

namespace velk {
namespace {

using namespace std::chrono_literals;

// What the tasks of one test went through.
struct Board {
  // The lists hold job ids in the order the events happened, so they show sequence as well as
  // number. A started job ends up in at most one of the other two.
  std::vector<int> started;
  std::vector<int> finished;
  std::vector<int> cancelled;
  // Plain counters are enough because the jobs share one thread and switch only at an await.
  int in_flight = 0;
  int max_in_flight = 0;
};

// The error is caught and thrown again so that the running count goes down on either path, while
// the group still sees how the job ended. A cancelled job never reaches the finished list.
Awaitable<void> job(Board* board, int id, std::chrono::milliseconds length) {
  board->started.push_back(id);
  board->max_in_flight = std::max(board->max_in_flight, ++board->in_flight);
  std::exception_ptr error;
  try {
    co_await sleep_for(length);
  } catch (...) {
    error = std::current_exception();
  }
  --board->in_flight;
  if (error) {
    if (is_cancellation(error)) board->cancelled.push_back(id);
    std::rethrow_exception(error);
  }
  board->finished.push_back(id);
}

TEST(TaskGroupTest, RunsAtMostTheBoundAtOnceInSpawnOrder) {
  boost::asio::io_context io;
  Board board;
  TaskGroup group(io.get_executor(), 2);
  auto scenario = [&]() -> Awaitable<void> {
    // The lengths alternate between 3 and 4 ms, so the jobs do not all end together and free
    // places open at different moments.
    for (int id = 0; id < 6; ++id) group.spawn(job(&board, id, std::chrono::milliseconds(3 + id % 2)));
    EXPECT_TRUE(board.started.empty());  // spawn never runs the work itself
    // The size counts waiting tasks too: all 6 are in the group although the bound is 2 and none
    // has started.
    EXPECT_EQ(group.size(), 6u);
    co_await group.wait();
    EXPECT_EQ(group.size(), 0u);
    EXPECT_EQ(group.running(), 0u);
    co_await group.wait();  // idle: returns at once
  };
  spawn_detached(io.get_executor(), scenario());
  io.run();
  EXPECT_EQ(board.started, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(board.finished.size(), 6u);
  EXPECT_EQ(board.max_in_flight, 2);
}

TEST(TaskGroupTest, WaitAlsoCoversTasksSpawnedMeanwhile) {
  boost::asio::io_context io;
  Board board;
  TaskGroup group(io.get_executor(), 4);
  auto chain = [&]() -> Awaitable<void> {
    co_await sleep_for(5ms);
    // Spawned while the chain task itself is still in the group, so the group does not become
    // empty in between. By then job 1 is long finished, and the wait begun earlier must go on
    // until job 2 is done.
    group.spawn(job(&board, 2, 5ms));
  };
  bool waited = false;
  auto scenario = [&]() -> Awaitable<void> {
    group.spawn(job(&board, 1, 1ms));
    group.spawn(chain());
    co_await group.wait();
    waited = true;
    EXPECT_EQ(board.finished, (std::vector<int>{1, 2}));
  };
  spawn_detached(io.get_executor(), scenario());
  io.run();
  EXPECT_TRUE(waited);
}

TEST(TaskGroupTest, ErrorsGoToTheHandlerOrTheLogNeverOutOfTheLoop) {
  auto fails = [](std::string message) -> Awaitable<void> {
    co_await sleep_for(1ms);
    throw KeyError(message);
  };
  // The co_return after the throw is never reached, but it makes the body a coroutine. Without it
  // the exception would leave the call itself instead of being raised inside the task.
  auto aborts = []() -> Awaitable<void> {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_return;
  };
  {
    boost::asio::io_context io;
    std::vector<std::string> reported;
    // An exception pointer cannot be read directly, so the handler throws it again to get at the
    // message.
    TaskGroup group(io.get_executor(), 1, [&](std::exception_ptr e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& error) {
        reported.push_back(error.what());
      }
    });
    // With a bound of 1 the tasks run one after another, which fixes the order of the reported
    // messages. That "second" arrives also shows that neither a failure nor a cancellation blocks
    // the tasks behind it.
    group.spawn(fails("first"));
    group.spawn(aborts());  // cancellation is not an error
    group.spawn(fails("second"));
    EXPECT_NO_THROW(io.run());
    EXPECT_EQ(reported, (std::vector<std::string>{"first", "second"}));
  }
  {
    testing::LogCapture logs;
    boost::asio::io_context io;
    TaskGroup group(io.get_executor(), 1);
    group.spawn(fails("lost"));
    group.spawn(aborts());
    EXPECT_NO_THROW(io.run());
    // Without a handler the failure is logged with the type and message of the error. The
    // cancelled task adds no line, just as it was not reported to the handler above.
    EXPECT_EQ(logs.texts(LogLevel::error), (std::vector<std::string>{"Background task failed: KeyError: lost"}));
  }
}

TEST(TaskGroupTest, StopCancelsRunningAndWaitingTasksAndRefusesNewOnes) {
  boost::asio::io_context io;
  Board board;
  TaskGroup group(io.get_executor(), 2);
  bool stopped = false;
  auto scenario = [&]() -> Awaitable<void> {
    for (int id = 0; id < 5; ++id) group.spawn(job(&board, id, 10s));
    // Long enough for the first two jobs to fill the bound and sleep, while the other three wait
    // for a place.
    co_await sleep_for(10ms);
    // Returns only when the tasks have ended, so the size is 0 right after it. From then on the
    // group refuses to spawn.
    co_await group.stop();
    stopped = true;
    EXPECT_EQ(group.size(), 0u);
    EXPECT_TRUE(group.stopped());
    EXPECT_THROW(group.spawn(job(&board, 9, 1ms)), RuntimeError);
  };
  const auto start = std::chrono::steady_clock::now();
  spawn_detached(io.get_executor(), scenario());
  io.run();
  // The jobs would sleep for 10 s, so ending within 2 s shows that they were cancelled and not
  // waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(board.started, (std::vector<int>{0, 1}));  // the others never got their turn
  EXPECT_EQ(board.cancelled, (std::vector<int>{0, 1}));
  EXPECT_TRUE(board.finished.empty());
}

TEST(TaskGroupTest, ACancelledWaitLeavesTheGroupAlone) {
  boost::asio::io_context io;
  Board board;
  TaskGroup group(io.get_executor(), 1);
  auto scenario = [&]() -> Awaitable<void> {
    group.spawn(job(&board, 1, 30ms));
    std::exception_ptr error;
    try {
      // The timeout hits the wait and not the job, which still has about 25 ms to go. The second
      // wait then sees it finish normally.
      co_await with_timeout(group.wait(), 5ms);
    } catch (...) {
      error = std::current_exception();
    }
    EXPECT_THROW(std::rethrow_exception(error), TimeoutError);
    co_await group.wait();
  };
  spawn_detached(io.get_executor(), scenario());
  io.run();
  EXPECT_EQ(board.finished, (std::vector<int>{1}));
}

TEST(TaskGroupTest, DestroyingTheGroupCancelsWhatStillRuns) {
  boost::asio::io_context io;
  Board board;
  // Held by pointer so the scenario can destroy the group while the loop is running. The board has
  // to outlive it, because the cancelled job writes its entry after the group is gone.
  auto group = std::make_unique<TaskGroup>(io.get_executor(), 1);
  auto scenario = [&]() -> Awaitable<void> {
    group->spawn(job(&board, 1, 10s));
    group->spawn(job(&board, 2, 10s));
    co_await sleep_for(5ms);
    group.reset();
  };
  const auto start = std::chrono::steady_clock::now();
  spawn_detached(io.get_executor(), scenario());
  io.run();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(board.cancelled, (std::vector<int>{1}));
  // Job 2 was still waiting for the single place. Cancelling job 1 frees that place, yet job 2
  // must not start in it.
  EXPECT_EQ(board.started, (std::vector<int>{1}));
}

TEST(TaskGroupTest, AGroupMayOutliveItsIoContext) {
  auto io = std::make_unique<boost::asio::io_context>();
  Board board;
  TaskGroup group(io->get_executor(), 1);
  group.spawn(job(&board, 1, 10s));
  group.spawn(job(&board, 2, 10s));
  // Returns after 20 ms with work still pending, so the loop is destroyed below while one job
  // sleeps and others wait.
  io->run_for(20ms);  // task 1 waits on its timer, task 2 for its turn
  group.spawn(job(&board, 3, 10s));  // never starts
  io.reset();
  EXPECT_EQ(board.started, (std::vector<int>{1}));
  // The group then goes without touching the loop that is gone.
}

TEST(TaskGroupTest, RefusesAZeroBound) {
  boost::asio::io_context io;
  // With a bound of 0 no task could ever start and a wait on a filled group would never end, so
  // the constructor throws.
  EXPECT_THROW(TaskGroup(io.get_executor(), 0), ValueError);
}

}  // namespace
}  // namespace velk
