/*
 * Runs the evolution queue through its whole life: filling its four priority levels, starting
 * workers that pass requests to a handler, retrying, stopping, restarting and destruction. Most
 * tests put a coroutine scenario on an event loop, enqueue before starting so that the order is
 * settled, wait for a counter in get_stats to reach its value, and then stop the queue. What the
 * handler saw, the counters and the captured log lines are then compared. The last tests cover
 * harder timing, such as a start during an unfinished stop or a queue destroyed under its workers.
 */
#include "velk_agent_harness/agent/skills/evolution/infra/queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/log_capture.hpp"
#include "velk/async/task.hpp"
#include "velk/errors.hpp"

namespace velk_agent_harness::agent::skills::evolution::infra {
namespace {

using namespace std::chrono_literals;
using core::EvolutionProposal;
using core::EvolutionRequest;
using core::EvolutionType;
using velk::Awaitable;
using velk::Json;
using velk::LogLevel;

using Request = std::shared_ptr<const EvolutionRequest>;
using Answer = std::optional<EvolutionProposal>;

// The request is moved into a shared pointer to const, the form that both enqueue and the handler
// take, so no one holding it can alter it.
Request request_for(std::string skill_id, EvolutionType type = EvolutionType::FIX) {
  EvolutionRequest request{.evolution_type = type, .skill_id = std::move(skill_id)};
  return std::make_shared<const EvolutionRequest>(std::move(request));
}

// Only the id and the type follow the request; the other fields are fixed filler. A request
// without a skill id gives an empty id and does not throw.
Answer proposal_for(const EvolutionRequest& request) {
  return EvolutionProposal{.skill_id = request.skill_id.value_or(""),
                           .evolution_type = request.evolution_type,
                           .original_content = "old",
                           .proposed_content = "new",
                           .diff = "",
                           .score = 1.0,
                           .reasoning = ""};
}

// Polls until `done` holds; a test that never gets there fails instead of
// hanging.
template <class Pred>
Awaitable<void> wait_until(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      // ADD_FAILURE with co_return is used because the fatal ASSERT macros contain a plain return,
      // which a coroutine cannot have. The scenario goes on after a timeout and so still reaches
      // its stop call.
      ADD_FAILURE() << "condition not reached";
      co_return;
    }
    // Suspending here lets the workers run between two checks; a loop that did not suspend would
    // keep a single-threaded event loop to itself.
    co_await velk::sleep_for(1ms);
  }
}

// Takes a new snapshot on each call, so a sum of two stat() calls reads two snapshots.
std::int64_t stat(const EvolutionQueue& queue, const char* key) { return queue.get_stats()[key].get<std::int64_t>(); }

// A handler that answers every request with a proposal and notes its skill.
EvolutionHandler recording_handler(std::vector<std::string>* seen) {
  // The vector is reached through a plain pointer, so it must outlive every call of the handler.
  // The request is taken by value, which gives the coroutine frame its own share in it.
  return [seen](Request request) -> Awaitable<Answer> {
    seen->push_back(request->skill_id.value_or("None"));
    co_return proposal_for(*request);
  };
}

TEST(EvolutionQueueTest, NewQueueIsStoppedAndEmpty) {
  EvolutionQueue queue;
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(queue.get_stats().dump(),
            R"({"processed":0,"failed":0,"queued_critical":0,"queued_high":0,"queued_normal":0,"queued_low":0,"workers":0})");
  EXPECT_EQ(queue.worker_count(), 2);
  EXPECT_EQ(queue.max_queue_size(), 100);
}

TEST(EvolutionQueueTest, AFullLevelDropsItsOldestTaskAndLeavesOtherLevelsAlone) {
  velk::testing::LogCapture logs;
  EvolutionQueue queue;
  std::vector<std::string> seen;
  auto scenario = [&]() -> Awaitable<void> {
    // The limit of 100 is split evenly over four levels, 25 each, so the 26th normal request
    // pushes out n0. The call still returns true, as it is the old task that is lost and not the
    // new one.
    for (int i = 0; i < 26; ++i) {
      const bool accepted = co_await queue.enqueue(request_for("n" + std::to_string(i)));
      EXPECT_TRUE(accepted);
    }
    const bool accepted = co_await queue.enqueue(request_for("h"), QueuePriority::HIGH);
    EXPECT_TRUE(accepted);
    EXPECT_EQ(stat(queue, "queued_normal"), 25);
    EXPECT_EQ(stat(queue, "queued_high"), 1);
    EXPECT_EQ(stat(queue, "queued_low") + stat(queue, "queued_critical"), 0);
    // The workers start only after everything is queued, so h, though enqueued last, is taken
    // first. The handler notes the id before anything can suspend it, which keeps the noted order
    // equal to the order of taking, even with two workers.
    queue.set_evolution_handler(recording_handler(&seen));
    co_await queue.start();
    co_await wait_until([&] { return stat(queue, "processed") == 26; });
    co_await queue.stop();
  };
  velk::run(scenario());
  EXPECT_EQ(logs.texts(LogLevel::warning), (std::vector<std::string>{"Queue full, dropped oldest normal task"}));
  ASSERT_EQ(seen.size(), 26u);
  EXPECT_EQ(seen[0], "h");
  EXPECT_EQ(seen[1], "n1");  // n0 was dropped
  EXPECT_EQ(seen[25], "n25");
  EXPECT_EQ(logs.texts(LogLevel::debug)[0], "Enqueued fix evolution for skill: n0 (priority=normal)");
}

TEST(EvolutionQueueTest, ALimitOfZeroKeepsOnlyTheNewestTask) {
  velk::testing::LogCapture logs;
  // Split over four levels, 3 gives 3 / 4 = 0 per level in whole numbers. The first request finds
  // an empty level with nothing to drop and is kept without a warning; the second finds one task
  // waiting and replaces it.
  EvolutionQueue queue(1, 3);
  std::vector<std::string> seen;
  auto scenario = [&]() -> Awaitable<void> {
    co_await queue.enqueue(request_for("first"), QueuePriority::LOW);
    EXPECT_TRUE(logs.texts(LogLevel::warning).empty());
    co_await queue.enqueue(request_for("second"), QueuePriority::LOW);
    EXPECT_EQ(logs.texts(LogLevel::warning), (std::vector<std::string>{"Queue full, dropped oldest low task"}));
    EXPECT_EQ(stat(queue, "queued_low"), 1);
    queue.set_evolution_handler(recording_handler(&seen));
    co_await queue.start();
    co_await wait_until([&] { return stat(queue, "processed") == 1; });
    co_await queue.stop();
  };
  velk::run(scenario());
  EXPECT_EQ(seen, (std::vector<std::string>{"second"}));
}

TEST(EvolutionQueueTest, ABadPriorityOrANullRequestRaisesAndQueuesNothing) {
  velk::testing::LogCapture logs;
  EvolutionQueue queue(2, 4);  // one task per level
  // Fills the normal level, which is the default priority, so that any further normal request let
  // through would drop this task and log a warning.
  velk::run(queue.enqueue(request_for("waiting")));
  const Json before = queue.get_stats();
  // The cast makes a value outside the four levels; it raises KeyError and is not mapped to some
  // default level.
  EXPECT_THROW(velk::run(queue.enqueue(request_for("x"), static_cast<QueuePriority>(4))), velk::KeyError);
  // A null request is refused before the full level would drop its task.
  EXPECT_THROW(velk::run(queue.enqueue(nullptr)), velk::TypeError);
  EXPECT_EQ(queue.get_stats(), before);
  EXPECT_TRUE(logs.texts(LogLevel::warning).empty());
}

TEST(EvolutionQueueTest, HigherLevelsAreServedFirstAndEachLevelInArrivalOrder) {
  // A single worker, so the order in which the handler sees requests is exactly the order in which
  // the queue hands them out.
  EvolutionQueue queue(1);
  std::vector<std::string> seen;
  auto scenario = [&]() -> Awaitable<void> {
    co_await queue.enqueue(request_for("low1"), QueuePriority::LOW);
    co_await queue.enqueue(request_for("low2"), QueuePriority::LOW);
    co_await queue.enqueue(request_for("normal"), QueuePriority::NORMAL);
    co_await queue.enqueue(request_for("critical"), QueuePriority::CRITICAL);
    co_await queue.enqueue(request_for("low3"), QueuePriority::LOW);
    co_await queue.enqueue(request_for("high"), QueuePriority::HIGH);
    queue.set_evolution_handler(recording_handler(&seen));
    co_await queue.start();
    co_await wait_until([&] { return stat(queue, "processed") == 6; });
    co_await queue.stop();
  };
  velk::run(scenario());
  EXPECT_EQ(seen, (std::vector<std::string>{"critical", "high", "normal", "low1", "low2", "low3"}));
}

TEST(EvolutionQueueTest, EmptyAnswersAreRetriedTwiceWhileAnErrorFailsAtOnce) {
  // One scripted handler run with the counters and log lines it must leave behind. An empty answer
  // allows two retries, three attempts in all; a thrown error ends the task at once, even when it
  // comes during a retry.
  struct Case {
    std::string name;
    std::vector<std::string> script;  // per attempt: "none", "proposal" or "raise"
    std::int64_t processed, failed;
    std::vector<std::string> info, warnings, errors;
  };
  const std::string attempt = "Processing derived evolution: s1 (priority=high, retry=";
  const std::vector<Case> cases = {
      {"always nothing",
       {"none", "none", "none"},
       0,
       1,
       {attempt + "0)", attempt + "1)", attempt + "2)"},
       {"Evolution failed, retry 1/2", "Evolution failed, retry 2/2"},
       {"Evolution failed after 2 retries"}},
      {"nothing then a proposal",
       {"none", "proposal"},
       1,
       0,
       {attempt + "0)", attempt + "1)", "Evolution completed: s1"},
       {"Evolution failed, retry 1/2"},
       {}},
      {"error",
       {"raise"},
       0,
       1,
       {attempt + "0)"},
       {},
       {"Evolution processing error: bad reply\nValueError: bad reply"}},
      {"error after a retry",
       {"none", "raise"},
       0,
       1,
       {attempt + "0)", attempt + "1)"},
       {"Evolution failed, retry 1/2"},
       {"Evolution processing error: bad reply\nValueError: bad reply"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velk::testing::LogCapture logs;
    EvolutionQueue queue(1);
    std::size_t attempts = 0;
    queue.set_evolution_handler([&](Request request) -> Awaitable<Answer> {
      // The index moves on before at() checks it, so one attempt too many leaves attempts larger
      // than the script and one too few leaves it smaller. The size comparison after the run
      // catches both.
      const std::string step = c.script.at(attempts++);
      if (step == "raise") throw velk::ValueError("bad reply");
      co_return step == "proposal" ? proposal_for(*request) : std::nullopt;
    });
    auto scenario = [&]() -> Awaitable<void> {
      co_await queue.enqueue(request_for("s1", EvolutionType::DERIVED), QueuePriority::HIGH);
      co_await queue.start();
      // Only the final outcome is counted, not each empty attempt, so the sum reaches 1 once the
      // task is completely done.
      co_await wait_until([&] { return stat(queue, "processed") + stat(queue, "failed") == 1; });
      co_await queue.stop();
    };
    velk::run(scenario());
    EXPECT_EQ(attempts, c.script.size());
    EXPECT_EQ(stat(queue, "processed"), c.processed);
    EXPECT_EQ(stat(queue, "failed"), c.failed);
    // A retried task must not stay behind in its level after its outcome is counted.
    EXPECT_EQ(stat(queue, "queued_high"), 0);
    std::vector<std::string> info = logs.texts(LogLevel::info);
    // Takes out the queue's own start and stop lines, so that the expected lists hold only lines
    // about the task.
    std::erase_if(info, [](const std::string& t) { return t.starts_with("Evolution queue"); });
    EXPECT_EQ(info, c.info);
    EXPECT_EQ(logs.texts(LogLevel::warning), c.warnings);
    EXPECT_EQ(logs.texts(LogLevel::error), c.errors);
  }
}

TEST(EvolutionQueueTest, WithoutAHandlerATakenTaskIsDroppedUncounted) {
  velk::testing::LogCapture logs;
  EvolutionQueue queue(1);
  auto scenario = [&]() -> Awaitable<void> {
    co_await queue.enqueue(request_for("a"));
    co_await queue.enqueue(request_for("b"));
    co_await queue.start();
    // Neither counter moves without a handler, so the wait has to watch the level run empty
    // instead.
    co_await wait_until([&] { return stat(queue, "queued_normal") == 0; });
    co_await queue.stop();
  };
  velk::run(scenario());
  EXPECT_EQ(stat(queue, "processed") + stat(queue, "failed"), 0);
  EXPECT_EQ(logs.count("No evolution handler set, dropping task", LogLevel::error), 2u);
}

TEST(EvolutionQueueTest, StartAndStopFollowTheirLifecycle) {
  velk::testing::LogCapture logs;
  EvolutionQueue queue(3);
  auto scenario = [&]() -> Awaitable<void> {
    co_await queue.stop();  // stopped: nothing at all
    EXPECT_TRUE(logs.records().empty());
    co_await queue.start();
    // A second start only warns. The worker count stays at 3, and each "started" line may
    // therefore appear just once in the debug log.
    co_await queue.start();
    EXPECT_EQ(stat(queue, "workers"), 3);
    co_await velk::sleep_for(2ms);  // the workers are idle, sleeping
    co_await queue.stop();
    EXPECT_EQ(stat(queue, "workers"), 0);
    // Stopping a stopped queue again adds no second "stopped" line to the info log.
    co_await queue.stop();
  };
  const auto start = std::chrono::steady_clock::now();
  velk::run(scenario());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);  // stop does not wait out the poll
  EXPECT_EQ(logs.texts(LogLevel::info),
            (std::vector<std::string>{"Evolution queue started with 3 workers", "Evolution queue stopped"}));
  EXPECT_EQ(logs.texts(LogLevel::warning), (std::vector<std::string>{"Evolution queue already running"}));
  const std::vector<std::string> debug = logs.texts(LogLevel::debug);
  // Worker numbers start at 0. A cancelled worker logs its cancellation and its end as separate
  // lines, and both are sampled here.
  for (const char* line : {"Worker 0 started", "Worker 2 started", "Worker 1 cancelled", "Worker 2 stopped"})
    EXPECT_EQ(std::count(debug.begin(), debug.end(), line), 1) << line;

  // Zero workers is a valid size: start succeeds and logs as usual, but there is nobody to take
  // tasks.
  EvolutionQueue none(0);
  velk::testing::LogCapture zero_logs;
  velk::run(none.start());
  EXPECT_EQ(stat(none, "workers"), 0);
  EXPECT_EQ(zero_logs.texts(LogLevel::info), (std::vector<std::string>{"Evolution queue started with 0 workers"}));
  velk::run(none.stop());
}

TEST(EvolutionQueueTest, StopAbandonsTheTaskInTheHandlerAndKeepsTheWaitingOnesForTheNextStart) {
  EvolutionQueue queue(1);
  std::vector<std::string> entered;
  // Decides whether the handler hangs. It is true for the first start, so that a is caught inside
  // the handler, and is cleared before the second one.
  bool slow = true;
  queue.set_evolution_handler([&](Request request) -> Awaitable<Answer> {
    entered.push_back(*request->skill_id);
    if (slow) co_await velk::sleep_for(10s);
    co_return proposal_for(*request);
  });
  auto scenario = [&]() -> Awaitable<void> {
    for (const char* id : {"a", "b", "c"}) co_await queue.enqueue(request_for(id));
    co_await queue.start();
    co_await wait_until([&] { return !entered.empty(); });
    co_await queue.stop();
    // Task a has left its level and is in no counter, while b and c still wait, hence 2 normal
    // tasks and zeros elsewhere.
    EXPECT_EQ(queue.get_stats().dump(),
              R"({"processed":0,"failed":0,"queued_critical":0,"queued_high":0,"queued_normal":2,"queued_low":0,"workers":0})");
    slow = false;
    co_await queue.start();
    co_await wait_until([&] { return stat(queue, "processed") == 2; });
    co_await queue.stop();
  };
  const auto start = std::chrono::steady_clock::now();
  velk::run(scenario());
  // The handler sleeps for 10 seconds, so finishing within 2 shows that stop cancels that sleep
  // and does not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Each id appears once: a is not put back into the queue when its worker is stopped.
  EXPECT_EQ(entered, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(stat(queue, "failed"), 0);  // the abandoned task is counted nowhere
}

TEST(EvolutionQueueTest, AStartDuringAnUnfinishedStopKeepsItsWorkersTracked) {
  velk::testing::LogCapture logs;
  EvolutionQueue queue(1);
  bool entered = false;
  // Ignores its cancellation for a while, as a handler stuck in a wait that
  // does not listen may; stop() waits for it.
  queue.set_evolution_handler([&](Request request) -> Awaitable<Answer> {
    entered = true;
    try {
      co_await velk::sleep_for(10s);
    } catch (const boost::system::system_error&) {
    }
    // The coroutine is already marked as cancelled, so by default its next co_await would throw at
    // once. Switching that off lets the 20 ms sleep run; the setting is restored before the
    // handler returns.
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    co_await velk::sleep_for(20ms);
    co_await boost::asio::this_coro::throw_if_cancelled(true);
    co_return proposal_for(*request);
  });
  auto scenario = [&]() -> Awaitable<void> {
    co_await queue.enqueue(request_for("a"));
    co_await queue.start();
    co_await wait_until([&] { return entered; });
    const auto executor = co_await boost::asio::this_coro::executor;
    // Stop runs as a task of its own, because awaiting it here would hold up the scenario until
    // the old worker has ended, and the start below has to happen before that.
    velk::TaskHandle stopping = velk::start_task(executor, queue.stop());
    // Long enough for stop to send its cancellation, yet shorter than the handler's 20 ms sleep,
    // so stop must still be waiting at the next check.
    co_await velk::sleep_for(5ms);
    EXPECT_FALSE(stopping.done());
    co_await queue.start();  // the queue reads as stopped: new workers
    // Waiting returns the task's exception and does not throw it; a null pointer means that stop
    // ended normally.
    const std::exception_ptr stop_error = co_await stopping.wait();
    EXPECT_FALSE(stop_error);
    EXPECT_EQ(stat(queue, "workers"), 1);  // the new worker is still known
    co_await queue.stop();
    EXPECT_EQ(stat(queue, "workers"), 0);
  };
  // The test drives its own event loop to see whether it runs out of work. run_for returns when no
  // work is left or after 5 seconds; in the second case stopped() is false, which would reveal a
  // worker that the last stop did not know about.
  boost::asio::io_context io;
  velk::spawn_detached(io.get_executor(), scenario());
  io.run_for(5s);
  EXPECT_TRUE(io.stopped());  // no worker is left polling
  // The handler still produced its answer after being cancelled, and that answer is counted as
  // processed.
  EXPECT_EQ(stat(queue, "processed"), 1);
  EXPECT_EQ(logs.count("Evolution queue started with 1 workers", LogLevel::info), 2u);
  EXPECT_EQ(logs.count("Evolution queue stopped", LogLevel::info), 2u);
}

TEST(EvolutionQueueTest, AWorkerEndedByACancellationFromItsHandlerStaysCountedUntilStop) {
  velk::testing::LogCapture logs;
  EvolutionQueue queue(2);
  std::vector<std::string> seen;
  queue.set_evolution_handler([&](Request request) -> Awaitable<Answer> {
    seen.push_back(*request->skill_id);
    // This is the error that Asio gives for a cancelled operation, so the worker takes it as its
    // own cancellation and ends, and the request is not logged as an error.
    if (*request->skill_id == "abort") throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_return proposal_for(*request);
  });
  auto scenario = [&]() -> Awaitable<void> {
    co_await queue.enqueue(request_for("abort"));
    co_await queue.start();
    // Waits until the first worker has ended, so that the next request can only be served by the
    // other one.
    co_await wait_until([&] { return logs.count("cancelled", LogLevel::debug) == 1; });
    co_await queue.enqueue(request_for("after"));
    co_await wait_until([&] { return stat(queue, "processed") == 1; });
    EXPECT_EQ(stat(queue, "workers"), 2);  // the ended worker is still one of the queue's
    co_await queue.stop();
    EXPECT_EQ(stat(queue, "workers"), 0);
  };
  velk::run(scenario());
  EXPECT_EQ(seen, (std::vector<std::string>{"abort", "after"}));
  EXPECT_EQ(stat(queue, "failed"), 0);  // a cancellation is not a failure
  EXPECT_TRUE(logs.texts(LogLevel::error).empty());
  EXPECT_EQ(logs.count("cancelled", LogLevel::debug), 2u);  // the aborted worker, then the other at stop
}

TEST(EvolutionQueueTest, AQueueDestroyedWhileItsWorkersAreScheduledLeavesThemNothingFreed) {
  boost::asio::io_context io;
  // Held by pointer so that the scenario can destroy the queue while the event loop is still
  // running.
  auto queue = std::make_unique<EvolutionQueue>(2);
  int handled = 0;
  queue->set_evolution_handler([&](Request request) -> Awaitable<Answer> {
    ++handled;
    co_await velk::sleep_for(1ms);
    co_return proposal_for(*request);
  });
  auto scenario = [&]() -> Awaitable<void> {
    co_await queue->enqueue(request_for("a"));
    co_await queue->start();
    // Leaves time for the single task, which takes about 1 ms, so the queue is destroyed with idle
    // workers and without a call to stop.
    co_await velk::sleep_for(5ms);
    queue.reset();  // workers are sleeping or just woke
  };
  velk::spawn_detached(io.get_executor(), scenario());
  const auto start = std::chrono::steady_clock::now();
  io.run();  // the workers end instead of polling forever
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(handled, 1);
}

TEST(EvolutionQueueTest, TheProcessWideQueueIsCreatedOnceAndNeverStarted) {
  EvolutionQueue& first = get_evolution_queue();
  // The queue exists by now, so the argument has no effect and the settings stay at 2 workers and
  // a size of 100. This relies on nothing earlier in the process having created it with other
  // settings.
  EvolutionQueue& again = get_evolution_queue(5);
  EXPECT_EQ(&first, &again);
  EXPECT_EQ(again.worker_count(), 2);
  EXPECT_EQ(again.max_queue_size(), 100);
  // Creating the shared queue starts no workers; the caller has to call start.
  EXPECT_EQ(stat(again, "workers"), 0);
}

}  // namespace
}  // namespace velk_agent_harness::agent::skills::evolution::infra
