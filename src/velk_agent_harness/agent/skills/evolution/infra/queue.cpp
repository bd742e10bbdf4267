/*
 * Runs evolution requests in the background. enqueue files each request in one of four deques by
 * priority, and worker coroutines take the oldest task of the highest level that has one and pass
 * it to the handler. A handler that returns no proposal sends the task back to its level until the
 * retries are spent, while one that throws fails it at once. The data sits in a State shared by
 * the queue object and its workers, so a worker still winding down after the queue is destroyed
 * has valid memory. No lock is taken, so the code relies on these coroutines not running in
 * parallel.
 */
#include "velk_agent_harness/agent/skills/evolution/infra/queue.hpp"

#include <boost/asio/this_coro.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "velk/enum_table.hpp"
#include "velk/async/task.hpp"
#include "velk/errors.hpp"
#include "velk/logging.hpp"
#include "velk/py.hpp"

namespace velk_agent_harness::agent::skills::evolution::infra {

namespace {

velk::Logger& logger() {
  static velk::Logger& l = velk::get_logger("velk_agent_harness.agent.skills.evolution.infra.queue");
  return l;
}

// Sets the number of deques and the order of the statistics. The deques themselves are indexed by
// the enumerator's numeric value.
constexpr std::array<QueuePriority, 4> kLevels = {QueuePriority::CRITICAL, QueuePriority::HIGH,
                                                  QueuePriority::NORMAL, QueuePriority::LOW};

// An idle worker sleeps this long before it looks again, as enqueue wakes nobody; a new task may
// thus wait about half a second.
constexpr std::chrono::milliseconds kIdlePoll{500};
constexpr std::chrono::seconds kErrorPause{1};

std::string priority_text(QueuePriority priority) { return std::string(to_string(priority)); }

velk::Json skill_id_of(const core::EvolutionRequest& request) {
  return request.skill_id ? velk::Json(*request.skill_id) : velk::Json(nullptr);
}

// An error line followed by the error's kind and message, the last line of
// the traceback the host's logging would print.
template <class... A>
void log_error_with_traceback(std::string_view fmt, std::exception_ptr error, const A&... args) {
  // The message is passed twice, so the given format must end in a "%s" for it, after the
  // placeholders for the other arguments. The second use fills the appended line.
  const std::string message = velk::error_message(error);
  const std::string with_traceback = std::string(fmt) + "\n%s: %s";
  logger().errorf(with_traceback, args..., message, velk::error_type_name(error), message);
}

}  // namespace

constexpr velk::EnumTable<QueuePriority, 4> kPriorities{{
    {QueuePriority::CRITICAL, "critical"},
    {QueuePriority::HIGH, "high"},
    {QueuePriority::NORMAL, "normal"},
    {QueuePriority::LOW, "low"},
}};

std::string_view to_string(QueuePriority priority) noexcept { return velk::enum_value(kPriorities, priority); }

struct EvolutionQueue::State {
  State(std::int64_t worker_count, std::int64_t max_queue_size)
      : worker_count(worker_count), max_queue_size(max_queue_size) {}

  const std::int64_t worker_count;
  const std::int64_t max_queue_size;
  std::array<std::deque<QueuedEvolution>, kLevels.size()> queues;  // by level, highest first
  std::vector<velk::TaskHandle> workers;                          // in creation order
  bool running = false;
  EvolutionHandler handler;
  std::int64_t processed_count = 0;
  std::int64_t failed_count = 0;

  // The index is not checked here; enqueue has already refused priorities outside the table.
  std::deque<QueuedEvolution>& level(QueuePriority priority) { return queues[static_cast<std::size_t>(priority)]; }

  // The oldest task of the highest level that has one. Never suspends.
  std::optional<QueuedEvolution> next_task() {
    // Starts at the highest level on each call, so a lower level is served only while all those
    // above it are empty.
    for (auto& queue : queues) {
      if (queue.empty()) continue;
      // Moved out before pop_front, which destroys the element. As nothing suspends in between,
      // two workers on one event loop cannot take the same task.
      QueuedEvolution task = std::move(queue.front());
      queue.pop_front();
      return task;
    }
    return std::nullopt;
  }

  // One task to its end. A cancellation passes through, uncounted.
  static velk::Awaitable<void> process(std::shared_ptr<State> state, QueuedEvolution task) {
    // The task is already out of its deque, so it is gone, and it counts neither as processed nor
    // as failed.
    if (!state->handler) {
      logger().error("No evolution handler set, dropping task");
      co_return;
    }
    // A copy, so that setting another handler during the await does not destroy the one that is
    // running.
    const EvolutionHandler handler = state->handler;
    const core::EvolutionRequest& request = *task.request;
    std::exception_ptr error;
    try {
      logger().infof("Processing %s evolution: %s (priority=%s, retry=%d)",
                     std::string(core::to_string(request.evolution_type)), skill_id_of(request),
                     priority_text(task.priority), task.retry_count);
      const std::optional<core::EvolutionProposal> proposal = co_await handler(task.request);
      if (proposal) {
        state->processed_count += 1;
        logger().infof("Evolution completed: %s", proposal->skill_id);
      } else if (task.retry_count < task.max_retries) {
        // With max_retries at 2 the handler runs at most three times: the counts 0 and 1 send the
        // task back, and 2 ends it as failed.
        task.retry_count += 1;
        const std::int64_t retry_count = task.retry_count;
        const std::int64_t max_retries = task.max_retries;
        // Goes behind the tasks already waiting at its level. The task is copied, not moved, so
        // the request it owns stays reachable through this frame.
        state->level(task.priority).push_back(task);
        logger().warningf("Evolution failed, retry %d/%d", retry_count, max_retries);
      } else {
        state->failed_count += 1;
        logger().errorf("Evolution failed after %d retries", task.max_retries);
      }
    } catch (...) {
      error = std::current_exception();
    }
    if (!error) co_return;
    // Comes before the counting, so that a cancelled task does not show up as failed.
    velk::rethrow_if_cancelled(error);
    log_error_with_traceback("Evolution processing error: %s", error);
    // An exception is final: unlike an empty result, it does not use up the retries first.
    state->failed_count += 1;
  }

  // Static and given its own shared_ptr, so the loop never touches the queue object, which may be
  // destroyed while the worker is suspended.
  static velk::Awaitable<void> worker(std::shared_ptr<State> state, std::int64_t worker_id) {
    logger().debugf("Worker %d started", worker_id);
    while (state->running) {
      std::exception_ptr error;
      try {
        std::optional<QueuedEvolution> task = state->next_task();
        if (!task) {
          co_await velk::sleep_for(kIdlePoll);
        } else {
          // Awaited to its end before the next task is taken, so one worker never has two tasks in
          // hand.
          co_await process(state, std::move(*task));
        }
      } catch (...) {
        error = std::current_exception();
      }
      if (!error) continue;
      if (velk::is_cancellation(error)) {
        logger().debugf("Worker %d cancelled", worker_id);
        // Leaves the loop instead of rethrowing, so the task ends normally and the closing log
        // line is still written.
        break;
      }
      log_error_with_traceback("Worker %d error: %s", error, worker_id);
      // Outside the catch: a cancellation here ends the worker silently.
      co_await velk::sleep_for(kErrorPause);
    }
    logger().debugf("Worker %d stopped", worker_id);
  }
};

EvolutionQueue::EvolutionQueue(std::int64_t worker_count, std::int64_t max_queue_size)
    : state_(std::make_shared<State>(worker_count, max_queue_size)) {}

// A destructor cannot await, so it only asks the workers to end; each keeps the State alive
// through its own pointer until it does.
EvolutionQueue::~EvolutionQueue() {
  state_->running = false;
  for (const velk::TaskHandle& worker : state_->workers) worker.cancel();
}

std::int64_t EvolutionQueue::worker_count() const { return state_->worker_count; }
std::int64_t EvolutionQueue::max_queue_size() const { return state_->max_queue_size; }

void EvolutionQueue::set_evolution_handler(EvolutionHandler handler) { state_->handler = std::move(handler); }

velk::Awaitable<bool> EvolutionQueue::enqueue(std::shared_ptr<const core::EvolutionRequest> request,
                                              QueuePriority priority) {
  const std::shared_ptr<State> state = state_;
  // Checked before anything changes: a null request neither queues nor
  // pushes out the level's oldest task, and no worker ever meets it.
  if (!request) throw velk::TypeError("enqueue needs an evolution request, not None");
  // A negative value would turn into a huge size_t, so the single comparison below covers both
  // ends of the range.
  const auto index = static_cast<std::size_t>(priority);
  if (index >= kLevels.size()) throw velk::KeyError(std::to_string(static_cast<int>(priority)));
  std::deque<QueuedEvolution>& queue = state->queues[index];
  // Each level gets a quarter of the total: with 100, a level holding 25 tasks loses its oldest
  // and stays at 25. With a total of 3 the limit is 0, and the test for an empty deque prevents a
  // pop from nothing, so the level holds one task.
  const std::int64_t limit = velk::py::floordiv(state->max_queue_size, 4);
  if (static_cast<std::int64_t>(queue.size()) >= limit && !queue.empty()) {
    // The dropped task enters no counter; the warning is its only trace.
    queue.pop_front();
    logger().warningf("Queue full, dropped oldest %s task", priority_text(priority));
  }
  const core::EvolutionRequest& r = *request;
  logger().debugf("Enqueued %s evolution for skill: %s (priority=%s)", std::string(core::to_string(r.evolution_type)),
                  skill_id_of(r), priority_text(priority));
  QueuedEvolution task{.request = std::move(request), .priority = priority};
  queue.push_back(std::move(task));
  co_return true;
}

velk::Awaitable<void> EvolutionQueue::start() {
  const std::shared_ptr<State> state = state_;
  if (state->running) {
    logger().warning("Evolution queue already running");
    co_return;
  }
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  // Set before the workers are started, because a worker that finds it false leaves its loop at
  // once.
  state->running = true;
  for (std::int64_t worker_id = 0; worker_id < state->worker_count; ++worker_id)
    state->workers.push_back(velk::start_task(executor, State::worker(state, worker_id)));
  logger().infof("Evolution queue started with %d workers", state->worker_count);
}

velk::Awaitable<void> EvolutionQueue::stop() {
  // This copy keeps the State alive across the waits below, even if the queue object goes away
  // meanwhile.
  const std::shared_ptr<State> state = state_;
  if (!state->running) co_return;
  // Tasks still waiting stay in their deques, and a later start() takes them up.
  state->running = false;
  // Taken out first: workers that a start() creates meanwhile stay tracked
  // for the next stop().
  const std::vector<velk::TaskHandle> workers = std::exchange(state->workers, {});
  // All workers are cancelled before the first wait, so they wind down together and not one after
  // another.
  for (const velk::TaskHandle& worker : workers) worker.cancel();
  for (const velk::TaskHandle& worker : workers) {
    // The worker's error comes back as a value and is dropped, so one failed worker does not stop
    // the wait for the rest.
    const std::exception_ptr ignored = co_await worker.wait();
    static_cast<void>(ignored);
  }
  logger().info("Evolution queue stopped");
}

velk::Json EvolutionQueue::get_stats() const {
  const State& state = *state_;
  velk::Json stats = velk::Json::object();
  stats["processed"] = state.processed_count;
  stats["failed"] = state.failed_count;
  // Counts waiting tasks only; one that a worker has in hand is in no deque and appears in none of
  // these figures.
  for (QueuePriority priority : kLevels)
    stats["queued_" + priority_text(priority)] = static_cast<std::int64_t>(state.queues[static_cast<std::size_t>(priority)].size());
  // Counts the stored handles, so it is 0 before start() and after a completed stop().
  stats["workers"] = static_cast<std::int64_t>(state.workers.size());
  return stats;
}

EvolutionQueue& get_evolution_queue(std::int64_t worker_count) {
  // The argument counts only at the first call, which builds the queue; later calls return that
  // same queue whatever number they pass.
  static EvolutionQueue queue(worker_count);
  return queue;
}

}  // namespace velk_agent_harness::agent::skills::evolution::infra
