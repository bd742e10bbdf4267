/*
 * Runs evolutions as separate tasks and keeps their records for as long as the manager lives.
 * submit creates an entry, starts _run on it and files it under its id; _run writes the outcome
 * into that entry, which get_task, list_tasks and wait give back as copies. Map and coroutine
 * share the entry and no lock guards it, so access must be serialized with the running tasks.
 */
#include "velk_agent_harness/agent/skills/evolution/infra/background_task_manager.hpp"

#include <boost/asio/this_coro.hpp>

#include <exception>
#include <utility>

#include "velk/crypto.hpp"
#include "velk/errors.hpp"

namespace velk_agent_harness::agent::skills::evolution::infra {

// Shared by the manager and the running task, so neither outlives the other's data.
struct BackgroundEvolutionTaskManager::Entry {
  BackgroundEvolutionTask task;
  velk::TaskHandle handle;
};

BackgroundEvolutionTaskManager::BackgroundEvolutionTaskManager(EvolutionHandler handler)
    : handler_(std::move(handler)) {
  if (!handler_) throw velk::ValueError("BackgroundEvolutionTaskManager needs a handler");
}

// Cancelling is a request and is not waited for: a task may still unwind after the manager is
// gone, on the entry and the handler copy it owns.
BackgroundEvolutionTaskManager::~BackgroundEvolutionTaskManager() {
  for (auto& [id, entry] : tasks_) entry->handle.cancel();
}

velk::Awaitable<void> BackgroundEvolutionTaskManager::_run(std::shared_ptr<Entry> entry, EvolutionHandler handler) {
  std::exception_ptr error;
  try {
    std::optional<core::EvolutionProposal> proposal = co_await handler(entry->task.request);
    entry->task.proposal = std::move(proposal);
  } catch (...) {
    // The failure is kept for sorting below and goes no further: it ends in the task's record
    // instead of leaving the coroutine.
    error = std::current_exception();
  }
  if (!error) {
    entry->task.status = "completed";
  } else if (velk::is_cancellation(error)) {
    entry->task.status = "cancelled";
  } else {
    entry->task.status = "failed";
    entry->task.error = velk::error_message(error);
  }
}

velk::Awaitable<std::string> BackgroundEvolutionTaskManager::submit(
    std::shared_ptr<const core::EvolutionRequest> request) {
  if (!request) throw velk::ValueError("submit needs a request");
  auto entry = std::make_shared<Entry>();
  entry->task.task_id = velk::uuid4();
  entry->task.request = std::move(request);
  const std::string id = entry->task.task_id;
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  entry->handle = velk::start_task(executor, _run(entry, handler_));
  order_.push_back(id);
  tasks_.emplace(id, std::move(entry));
  co_return id;
}

std::optional<BackgroundEvolutionTask> BackgroundEvolutionTaskManager::get_task(const std::string& task_id) const {
  const auto found = tasks_.find(task_id);
  if (found == tasks_.end()) return std::nullopt;
  return found->second->task;
}

std::vector<BackgroundEvolutionTask> BackgroundEvolutionTaskManager::list_tasks() const {
  std::vector<BackgroundEvolutionTask> out;
  out.reserve(order_.size());
  for (const std::string& id : order_) out.push_back(tasks_.at(id)->task);
  return out;
}

velk::Awaitable<BackgroundEvolutionTask> BackgroundEvolutionTaskManager::wait(std::string task_id) {
  const auto found = tasks_.find(task_id);
  if (found == tasks_.end()) throw velk::KeyError(task_id);
  // Holds a share across the suspension: a submit in the meantime can rehash the map and
  // invalidate the iterator.
  const std::shared_ptr<Entry> entry = found->second;
  co_await entry->handle.wait();
  co_return entry->task;
}

bool BackgroundEvolutionTaskManager::cancel(const std::string& task_id) {
  const auto found = tasks_.find(task_id);
  if (found == tasks_.end() || found->second->handle.done()) return false;
  // The status stays "running" until _run sees the cancellation; a handler that returns normally
  // all the same ends as "completed".
  found->second->handle.cancel();
  return true;
}

}  // namespace velk_agent_harness::agent::skills::evolution::infra
