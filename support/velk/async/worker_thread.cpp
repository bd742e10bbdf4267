#include "velk/async/worker_thread.hpp"

#include <utility>

#include "velk/errors.hpp"

namespace velk {

WorkerThread::WorkerThread() : thread_([this] { _run(); }) {}

WorkerThread::~WorkerThread() { stop(); }

void WorkerThread::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  std::lock_guard join_lock(join_mutex_);
  if (thread_.joinable()) thread_.join();
}

bool WorkerThread::stopped() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void WorkerThread::_submit(std::unique_ptr<detail::ThreadJob> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) throw RuntimeError("the worker thread is stopped");
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void WorkerThread::_run() {
  for (;;) {
    std::unique_ptr<detail::ThreadJob> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything queued has run
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job->run();  // reports its own errors to the awaiting side
    job.reset();
  }
}

}  // namespace velk
