// [INPUT]
// - types: EvolutionRequest, EvolutionProposal.
//
// [OUTPUT]
// - QueuePriority: Priority levels for evolution queue.
// - QueuedEvolution: A queued evolution task.
// - EvolutionQueue: Background evolution queue with priority levels.
// - get_evolution_queue: Get or create global evolution queue.
//
// [POS]
// Defers non-critical evolutions to a background queue so that they do not
// block the main flow.
//
// Everything is in memory: requests still waiting are lost when the process
// ends. Workers are tasks on the caller's event loop between start() and
// stop(); they poll the four levels, highest first, and hand each task to the
// installed handler. A handler that gives nothing has the task put back (at
// most max_retries times); one that raises counts the task as failed at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "velk/async.hpp"
#include "velk/json.hpp"
#include "velk_agent_harness/agent/skills/evolution/core/types.hpp"

namespace velk_agent_harness::agent::skills::evolution::infra {

// Priority levels, in the order the workers serve them.
enum class QueuePriority {
  CRITICAL,  // "critical"
  HIGH,      // "high"
  NORMAL,    // "normal"
  LOW,       // "low"
};

// The value text of a member ("normal"), as messages print it.
std::string_view to_string(QueuePriority priority) noexcept;

// One task, waiting or being processed. The request is shared with the
// caller and never changed by the queue.
struct QueuedEvolution {
  std::shared_ptr<const core::EvolutionRequest> request;
  QueuePriority priority{};  // the level that holds it, retries included
  std::int64_t retry_count = 0;
  std::int64_t max_retries = 2;
};

// Turns a request into a proposal, or into nothing (then the task is
// retried). An empty function means no handler.
using EvolutionHandler =
    std::function<velk::Awaitable<std::optional<core::EvolutionProposal>>(std::shared_ptr<const core::EvolutionRequest>)>;

class EvolutionQueue {
 public:
  // A stopped queue with four empty levels, no handler and zero counts.
  // Neither argument is checked; each level holds max_queue_size / 4 tasks
  // (at most one when that is 0 or less).
  explicit EvolutionQueue(std::int64_t worker_count = 2, std::int64_t max_queue_size = 100);

  // Cancels workers still running: nobody could stop them any more. They
  // end on the loop later, on state they share, never on this object.
  ~EvolutionQueue();
  EvolutionQueue(const EvolutionQueue&) = delete;
  EvolutionQueue& operator=(const EvolutionQueue&) = delete;

  std::int64_t worker_count() const;
  std::int64_t max_queue_size() const;

  // Replaces the handler; a task uses the one installed when its processing
  // begins.
  void set_evolution_handler(EvolutionHandler handler);

  // Puts the request at the back of its level, first dropping the level's
  // oldest task when the level is full (logged as a warning). Always true.
  // A null request throws velk::TypeError and a priority outside the four
  // levels velk::KeyError; neither queues nor drops anything. Completes
  // without suspending.
  velk::Awaitable<bool> enqueue(std::shared_ptr<const core::EvolutionRequest> request,
                                QueuePriority priority = QueuePriority::NORMAL);

  // Starts worker_count workers on the calling coroutine's executor; a
  // second start while running only logs a warning.
  velk::Awaitable<void> start();

  // Cancels the workers and waits for them to end; their errors are not
  // raised. Waiting tasks, counts and the handler stay for a later start().
  // A task in the handler is abandoned; a handler that ignores cancellation
  // holds stop() until it returns.
  velk::Awaitable<void> stop();

  // {"processed", "failed", "queued_critical", "queued_high",
  //  "queued_normal", "queued_low", "workers"}, all integers; "workers"
  // counts the workers kept from start() until stop(), those that already
  // ended included (a worker cancelled on its own stays counted): 0 before
  // start() and after stop().
  velk::Json get_stats() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The process-wide queue, created on first use with `worker_count`; later
// calls ignore the argument. It is never started here.
EvolutionQueue& get_evolution_queue(std::int64_t worker_count = 2);

}  // namespace velk_agent_harness::agent::skills::evolution::infra
