// Host binding: a host module that includes src (velk_host_bindings; the list
// is VELK_HOST_BINDINGS_SOURCES in CMakeLists.txt).
// [INPUT]
// - core.types (src): EvolutionRequest, EvolutionProposal.
// - infra.queue (src): EvolutionHandler, the evolution each task runs.
// - velk async: TaskHandle, start_task.
// [OUTPUT]
// - BackgroundEvolutionTask: one evolution run in the background, as seen
//   from outside.
// - BackgroundEvolutionTaskManager: starts, watches, waits for and cancels
//   such runs.
// [POS]
// Host background evolution tasks (reference stand-in). Where the queue
// serves requests by priority with a pool of workers, this runs one chosen
// evolution now, as its own task on the caller's event loop, and lets the
// caller follow it. A host binding: it holds this system's records.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "velk/async.hpp"
#include "velk/async/task.hpp"
#include "velk_agent_harness/agent/skills/evolution/core/types.hpp"
#include "velk_agent_harness/agent/skills/evolution/infra/queue.hpp"

namespace velk_agent_harness::agent::skills::evolution::infra {

struct BackgroundEvolutionTask {
  std::string task_id;
  std::shared_ptr<const core::EvolutionRequest> request;
  // "running", then "completed" (with or without a proposal), "failed" (with
  // the error's message) or "cancelled".
  std::string status = "running";
  std::optional<core::EvolutionProposal> proposal{};
  std::string error{};
};

class BackgroundEvolutionTaskManager {
 public:
  // velk::ValueError for an empty handler.
  explicit BackgroundEvolutionTaskManager(EvolutionHandler handler);
  // Cancels the tasks still running.
  ~BackgroundEvolutionTaskManager();
  BackgroundEvolutionTaskManager(const BackgroundEvolutionTaskManager&) = delete;
  BackgroundEvolutionTaskManager& operator=(const BackgroundEvolutionTaskManager&) = delete;

  // Starts one evolution of `request` on the calling coroutine's executor and
  // gives its task id at once (the evolution begins after the caller
  // suspends).
  velk::Awaitable<std::string> submit(std::shared_ptr<const core::EvolutionRequest> request);

  // The task as it stands now; nothing for an unknown id.
  std::optional<BackgroundEvolutionTask> get_task(const std::string& task_id) const;

  // Every task, in submission order.
  std::vector<BackgroundEvolutionTask> list_tasks() const;

  // Waits for the task to end and gives it. velk::KeyError for an unknown id.
  velk::Awaitable<BackgroundEvolutionTask> wait(std::string task_id);

  // Asks a running task to stop; false for an unknown or ended task.
  bool cancel(const std::string& task_id);

 private:
  struct Entry;

  // The body of one task; it owns what it touches.
  static velk::Awaitable<void> _run(std::shared_ptr<Entry> entry, EvolutionHandler handler);

  EvolutionHandler handler_;
  std::vector<std::string> order_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> tasks_;
};

}  // namespace velk_agent_harness::agent::skills::evolution::infra
