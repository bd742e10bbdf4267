#include "velk/async/worker_thread.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "velk/errors.hpp"

namespace velk {
namespace {

using namespace std::chrono_literals;

// State that only calls on the worker touch, declared before the worker so
// it outlives the worker's thread.
struct Store {
  std::vector<int> rows;  // worker only
  WorkerThread worker;
};

struct Seen {
  std::thread::id worker;
  std::thread::id resumed;
  int value = 0;
};

Awaitable<Seen> insert(Store* store, int row) {
  auto job = [store, row, owned = std::make_unique<int>(row)] {
    store->rows.push_back(*owned);
    return std::make_pair(std::this_thread::get_id(), static_cast<int>(store->rows.size()));
  };
  const auto [worker, size] = co_await store->worker.call(std::move(job));
  co_return Seen{worker, std::this_thread::get_id(), size};
}

TEST(WorkerThreadTest, RunsCallsOneAtATimeInOrderOnOneThread) {
  Store store;
  std::vector<Awaitable<Seen>> calls;
  for (int row = 0; row < 20; ++row) calls.push_back(insert(&store, row));
  const std::vector<Seen> seen = run(gather(std::move(calls)));

  ASSERT_EQ(seen.size(), 20u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].worker, seen[0].worker);
    EXPECT_NE(seen[i].worker, std::this_thread::get_id());
    EXPECT_EQ(seen[i].resumed, std::this_thread::get_id());
    EXPECT_EQ(seen[i].value, static_cast<int>(i) + 1);
  }
  auto read = [&store] { return store.rows; };
  const std::vector<int> rows = run(store.worker.call(read));
  for (int row = 0; row < 20; ++row) EXPECT_EQ(rows[row], row);
}

TEST(WorkerThreadTest, AnErrorOfTheCallReachesTheCaller) {
  WorkerThread worker;
  auto fails = []() -> int { throw ValueError("constraint failed"); };
  try {
    run(worker.call(fails));
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "constraint failed");
  }
  // The worker goes on serving.
  auto fine = [] { return 1; };
  EXPECT_EQ(run(worker.call(fine)), 1);
}

// Records the thread that destroys it.
struct DestroyedOn {
  explicit DestroyedOn(std::shared_ptr<std::promise<std::thread::id>> where) : where(std::move(where)) {}
  DestroyedOn(DestroyedOn&& other) noexcept = default;
  ~DestroyedOn() {
    if (where) where->set_value(std::this_thread::get_id());
  }
  std::shared_ptr<std::promise<std::thread::id>> where;
};

TEST(WorkerThreadTest, ACancelledCallerLeavesTheCallItsOwnData) {
  WorkerThread worker;
  auto gate = std::make_shared<std::promise<void>>();
  auto destroyed = std::make_shared<std::promise<std::thread::id>>();
  std::future<std::thread::id> destroyed_on = destroyed->get_future();
  std::thread::id worker_id;
  auto probe = [] { return std::this_thread::get_id(); };
  worker_id = run(worker.call(probe));

  // The call waits for the gate, then builds a large result from data it owns.
  auto job = [opened = gate->get_future().share(), guard = DestroyedOn(destroyed),
              text = std::string(1 << 16, 'x')] {
    opened.wait();
    return text + text;
  };
  auto caller = [&]() -> Awaitable<void> {
    std::exception_ptr error;
    try {
      co_await with_timeout(worker.call(std::move(job)), 20ms);
    } catch (...) {
      error = std::current_exception();
    }
    gate->set_value();  // the worker goes on only after the caller gave up
    std::rethrow_exception(error);
  };
  EXPECT_THROW(run(caller()), TimeoutError);
  // The loop ran on until the worker reported back; the call was destroyed on
  // the worker.
  ASSERT_EQ(destroyed_on.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(destroyed_on.get(), worker_id);
}

TEST(WorkerThreadTest, StopRunsWhatIsQueuedThenRefusesNewCalls) {
  auto worker = std::make_unique<WorkerThread>();
  auto gate = std::make_shared<std::promise<void>>();
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto first = [opened = gate->get_future().share(), ran] {
    opened.wait();
    ++*ran;
  };
  auto next = [ran] {
    std::this_thread::sleep_for(2ms);
    ++*ran;
  };
  auto scenario = [&]() -> Awaitable<void> {
    std::vector<Awaitable<void>> calls;
    calls.push_back(worker->call(first));
    for (int i = 0; i < 3; ++i) calls.push_back(worker->call(next));
    auto stopper = [&]() -> Awaitable<void> {
      co_await sleep_for(10ms);  // every call is queued by now
      gate->set_value();
      worker->stop();  // blocks until the queue is drained
      EXPECT_EQ(*ran, 4);
    };
    calls.push_back(stopper());
    co_await gather(std::move(calls));
  };
  run(scenario());
  EXPECT_TRUE(worker->stopped());
  EXPECT_THROW(run(worker->call(next)), RuntimeError);
  EXPECT_EQ(*ran, 4);
  worker->stop();  // again: nothing to do
  worker.reset();
}

TEST(WorkerThreadTest, TheDestructorDrainsTheQueue) {
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto scenario = [&]() -> Awaitable<void> {
    auto worker = std::make_unique<WorkerThread>();
    auto slow = [ran] {
      std::this_thread::sleep_for(5ms);
      ++*ran;
    };
    std::vector<Awaitable<void>> calls;
    for (int i = 0; i < 3; ++i) calls.push_back(worker->call(slow));
    auto destroyer = [&]() -> Awaitable<void> {
      co_await sleep_for(1ms);
      worker.reset();
    };
    calls.push_back(destroyer());
    co_await gather(std::move(calls));
  };
  run(scenario());
  EXPECT_EQ(*ran, 3);
}

// The object that owns a worker, kept alive by the calls it hands out.
struct Owner {
  WorkerThread worker;
};

TEST(WorkerThreadTest, AWorkerEndedFromItsOwnThreadFinishesWhatWasQueued) {
  // destroyed: the first call's data holds the last reference to the owner,
  // so the worker is destroyed on its own thread when that call ends;
  // otherwise the first call stops the worker itself.
  for (const bool destroyed : {true, false}) {
    SCOPED_TRACE(destroyed ? "destroyed by its own call" : "stopped by its own call");
    auto owner = std::make_shared<Owner>();
    WorkerThread& worker = owner->worker;
    auto gate = std::make_shared<std::promise<void>>();
    auto ran = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<Owner> keep = destroyed ? owner : nullptr;
    auto first = [opened = gate->get_future().share(), keep = std::move(keep), stop = !destroyed, &worker] {
      opened.wait();
      if (stop) worker.stop();
      return 1;
    };
    auto next = [ran] {
      std::this_thread::sleep_for(2ms);
      return ++*ran + 1;
    };
    auto scenario = [&]() -> Awaitable<std::vector<int>> {
      std::vector<Awaitable<int>> calls;
      calls.push_back(worker.call(std::move(first)));
      for (int i = 0; i < 3; ++i) calls.push_back(worker.call(next));
      auto release = [&]() -> Awaitable<int> {
        co_await sleep_for(10ms);  // every call is queued by now
        if (destroyed) owner.reset();
        gate->set_value();
        co_return 0;
      };
      calls.push_back(release());
      co_return co_await gather(std::move(calls));
    };
    EXPECT_EQ(run(scenario()), (std::vector<int>{1, 2, 3, 4, 0}));
    EXPECT_EQ(*ran, 3);
    if (!destroyed) {
      EXPECT_TRUE(worker.stopped());
      EXPECT_THROW(run(worker.call(next)), RuntimeError);
      owner.reset();  // joins the thread, which has ended by now
    }
  }
}

// Awaits a call on a loop that the host is about to destroy: never resumes.
Awaitable<void> await_forever(Awaitable<std::string> call) {
  co_await std::move(call);
  ADD_FAILURE() << "resumed on a destroyed loop";
}

TEST(WorkerThreadTest, AReportToALoopDestroyedMeanwhileIsDropped) {
  WorkerThread worker;
  auto gate = std::make_shared<std::promise<void>>();
  auto destroyed = std::make_shared<std::promise<std::thread::id>>();
  std::future<std::thread::id> destroyed_on = destroyed->get_future();
  auto job = [opened = gate->get_future().share(), guard = DestroyedOn(destroyed), text = std::string(64, 'x')] {
    opened.wait();
    return text;
  };
  {
    boost::asio::io_context io;
    spawn_detached(io.get_executor(), await_forever(worker.call(std::move(job))));
    io.poll();  // the call is handed over and awaited
    io.stop();
  }  // the host destroys its loop while the call runs
  gate->set_value();
  ASSERT_EQ(destroyed_on.wait_for(5s), std::future_status::ready);
  worker.stop();  // the call has ended and tried to report by now
  EXPECT_TRUE(worker.stopped());
}

}  // namespace
}  // namespace velk
