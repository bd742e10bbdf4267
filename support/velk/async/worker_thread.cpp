#include "velk/async/worker_thread.hpp"

#include <utility>

#include "velk/errors.hpp"

namespace velk {

WorkerThread::WorkerThread()
    : queue_(std::make_shared<Queue>()), thread_([queue = queue_] { _run(queue); }) {}

WorkerThread::~WorkerThread() {
  stop();
  // Destroyed by one of its own calls: the thread finishes the queue alone.
  std::lock_guard join_lock(join_mutex_);
  if (thread_.joinable()) thread_.detach();
}

void WorkerThread::stop() {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->stopping = true;
  }
  queue_->wake.notify_one();
  std::lock_guard join_lock(join_mutex_);
  // A thread cannot join itself; stopped from inside a call, the thread ends
  // once the queue is empty and a later stop() or the destructor joins it.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool WorkerThread::stopped() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->stopping;
}

void WorkerThread::_submit(std::unique_ptr<detail::ThreadJob> job) {
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->stopping) throw RuntimeError("the worker thread is stopped");
    queue_->jobs.push_back(std::move(job));
  }
  queue_->wake.notify_one();
}

void WorkerThread::_run(const std::shared_ptr<Queue>& queue) {
  detail::mark_worker_thread();
  for (;;) {
    std::unique_ptr<detail::ThreadJob> job;
    {
      std::unique_lock lock(queue->mutex);
      queue->wake.wait(lock, [&queue] { return queue->stopping || !queue->jobs.empty(); });
      if (queue->jobs.empty()) return;  // stopping, and everything queued has run
      job = std::move(queue->jobs.front());
      queue->jobs.pop_front();
    }
    job->run();  // reports its own errors to the awaiting side
    job.reset();  // may destroy the WorkerThread itself: touch only `queue`
  }
}

}  // namespace velk
