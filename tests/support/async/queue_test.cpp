/*
 * Exercises the first-in-first-out queue and the priority queue on a single-threaded event loop,
 * where poppers and producers run as coroutines and switch only when one of them awaits. A pop on
 * an open, empty queue suspends until a push or a close. Closing refuses new items but lets the
 * remaining ones be read, after which pops give an empty optional. Short sleeps in the producers
 * make sure the poppers are already waiting.
 */
#include "velk/async/queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velk/errors.hpp"

namespace velk {
namespace {

using namespace std::chrono_literals;

// Drives `scenario(executor)` on a fresh io_context to its end.
template <typename F>
void on_loop(F scenario) {
  // The loop runs until no work is left, so the scenario has ended by the time run() returns. Its
  // exception is kept by the completion handler and thrown again here, which makes it fail the
  // test instead of being lost.
  boost::asio::io_context io;
  std::exception_ptr error;
  boost::asio::co_spawn(io, scenario(io.get_executor()), [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
}

// Pops until the queue ends and then adds "<end>", so a result without that mark means the popper
// never saw the end. Both pointers must stay valid until the coroutine finishes.
template <typename Queue>
Awaitable<void> pop_into(Queue* queue, std::vector<std::string>* got) {
  while (std::optional<std::string> item = co_await queue->pop()) got->push_back(*item);
  got->push_back("<end>");
}

TEST(AsyncQueueTest, FirstInFirstOutAndPopWaitsForAPush) {
  on_loop([](boost::asio::any_io_executor executor) -> Awaitable<void> {
    AsyncQueue<std::string> queue(executor);
    std::vector<std::string> got;
    queue.push("a");
    queue.push("b");
    EXPECT_EQ(queue.size(), 2u);
    const std::optional<std::string> first = co_await queue.pop();
    EXPECT_EQ(first, "a");
    EXPECT_EQ(queue.try_pop(), "b");
    EXPECT_EQ(queue.try_pop(), std::nullopt);  // nothing yet, not closed

    // A named closure, because the coroutine reaches its captures through it: a temporary one
    // would be gone by the time the coroutine resumes after its first sleep.
    auto producer = [&]() -> Awaitable<void> {
      co_await sleep_for(5ms);
      queue.push("c");
      queue.push("d");
      co_await sleep_for(5ms);
      queue.close();
    };
    std::vector<Awaitable<void>> both;
    // The popper comes first and finds the queue empty, so "c" has to wake a waiting pop. The
    // close comes 5 ms after the last push and wakes it once more, this time to end.
    both.push_back(pop_into(&queue, &got));
    both.push_back(producer());
    co_await gather(std::move(both));
    EXPECT_EQ(got, (std::vector<std::string>{"c", "d", "<end>"}));
  });
}

// Pushes, closes, and reads back what a queue gives after close.
template <typename Queue>
Awaitable<void> close_and_drain(Queue& queue, std::vector<std::string> pushed, std::vector<std::string> expected) {
  // The vectors are taken by value so they live in the coroutine across its awaits; the queue is a
  // reference and has to outlive it.
  for (auto& item : pushed) queue.push(std::move(item));
  queue.close();
  EXPECT_TRUE(queue.closed());
  // The refused item must not slip in either: if "late" had been stored, it would turn up in the
  // drained list below.
  EXPECT_THROW(queue.push("late"), QueueClosedError);
  std::vector<std::string> got;
  co_await pop_into(&queue, &got);
  expected.push_back("<end>");
  EXPECT_EQ(got, expected);
  const auto again = co_await queue.pop();
  EXPECT_EQ(again, std::nullopt);  // stays ended
  EXPECT_EQ(queue.try_pop(), std::nullopt);
}

TEST(AsyncQueueTest, AfterCloseTheRestIsDrainedThenPopEnds) {
  on_loop([](boost::asio::any_io_executor executor) -> Awaitable<void> {
    AsyncQueue<std::string> fifo(executor);
    std::vector<std::string> pushed{"x", "y", "z"};
    std::vector<std::string> expected{"x", "y", "z"};
    co_await close_and_drain(fifo, pushed, expected);

    AsyncPriorityQueue<std::string> by_priority(executor);
    // Without a comparator of its own the priority queue orders strings with the greatest first,
    // so b, c, a comes back as c, b, a. Closing does not change that order.
    std::vector<std::string> pushed_p{"b", "c", "a"};
    std::vector<std::string> expected_p{"c", "b", "a"};
    co_await close_and_drain(by_priority, pushed_p, expected_p);
  });
}

TEST(AsyncQueueTest, CloseEndsEveryWaitingPop) {
  on_loop([](boost::asio::any_io_executor executor) -> Awaitable<void> {
    AsyncQueue<std::string> queue(executor);
    std::vector<std::string> got[3];
    auto closer = [&]() -> Awaitable<void> {
      co_await sleep_for(5ms);
      // Push and close follow each other with no await between them, so the queue is already
      // closed when the first popper resumes. It must still receive the item, while the other two
      // end with nothing.
      queue.push("only");
      queue.close();
    };
    std::vector<Awaitable<void>> all;
    // The poppers are listed before the closer and start waiting in this order, which is what
    // makes got[0] the one to receive the item.
    for (auto& g : got) all.push_back(pop_into(&queue, &g));
    all.push_back(closer());
    co_await gather(std::move(all));
    // The first to wait got the item; every popper ended.
    EXPECT_EQ(got[0], (std::vector<std::string>{"only", "<end>"}));
    EXPECT_EQ(got[1], (std::vector<std::string>{"<end>"}));
    EXPECT_EQ(got[2], (std::vector<std::string>{"<end>"}));
  });
}

TEST(AsyncQueueTest, ACancelledPopTakesNothing) {
  on_loop([](boost::asio::any_io_executor executor) -> Awaitable<void> {
    AsyncQueue<std::string> queue(executor);
    std::exception_ptr error;
    try {
      // The timeout cancels the pop while it waits on the empty queue.
      co_await with_timeout(queue.pop(), 5ms);
    } catch (...) {
      error = std::current_exception();
    }
    EXPECT_THROW(std::rethrow_exception(error), TimeoutError);
    // If the cancelled pop were still registered as a waiter, this item could be handed to it and
    // vanish; the next pop has to get it.
    queue.push("kept");
    const std::optional<std::string> kept = co_await queue.pop();
    EXPECT_EQ(kept, "kept");
  });
}

struct Job {
  int priority;
  std::string name;
};
// Compares priorities only. Jobs of equal priority are therefore equal to the queue, and their
// order of arrival has to decide.
struct ByPriority {
  bool operator()(const Job& a, const Job& b) const { return a.priority < b.priority; }
};

TEST(AsyncPriorityQueueTest, HighestFirstAndFirstInFirstOutAmongEquals) {
  on_loop([](boost::asio::any_io_executor executor) -> Awaitable<void> {
    AsyncPriorityQueue<Job, ByPriority> queue(executor);
    const std::vector<Job> pushed{{1, "low-1"}, {5, "high-1"}, {3, "mid-1"}, {5, "high-2"},
                                  {1, "low-2"}, {3, "mid-2"},  {5, "high-3"}, {1, "low-3"}};
    for (const Job& job : pushed) queue.push(job);
    std::vector<std::string> order;
    while (std::optional<Job> job = queue.try_pop()) order.push_back(job->name);
    // The three jobs of priority 5 come out in the order pushed, then the two of priority 3, then
    // the three of priority 1.
    EXPECT_EQ(order, (std::vector<std::string>{"high-1", "high-2", "high-3", "mid-1", "mid-2", "low-1", "low-2",
                                               "low-3"}));

    // A popper woken by one push takes the best item there is when it resumes.
    auto producer = [&]() -> Awaitable<void> {
      co_await sleep_for(5ms);
      // The first push wakes the consumer, but it cannot resume before the producer gives up
      // control, and by then "urgent" is in the queue too. The consumer takes that one, and "low"
      // is the one item left at the end.
      queue.push(Job{1, "low"});
      queue.push(Job{9, "urgent"});
    };
    auto consumer = [&]() -> Awaitable<void> {
      std::optional<Job> first = co_await queue.pop();
      EXPECT_EQ(first->name, "urgent");
    };
    std::vector<Awaitable<void>> both;
    both.push_back(consumer());
    both.push_back(producer());
    co_await gather(std::move(both));
    EXPECT_EQ(queue.size(), 1u);
  });
}

}  // namespace
}  // namespace velk
