#include "velk/async.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <list>
#include <mutex>
#include <string>

#include "velk/async/worker_thread.hpp"
#include "velk/errors.hpp"
#include "velk/logging.hpp"

namespace velk {

namespace asio = boost::asio;

namespace {

[[noreturn]] void throw_cancelled() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

// A wait on a parallel group returns normally even when the awaiting
// coroutine was cancelled meanwhile (its children were cancelled instead);
// this turns that into the cancellation the caller must see.
Awaitable<void> throw_if_cancelled_meanwhile() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw_cancelled();
}

// A timer that never fires on its own: cancel() is the wake-up call.
asio::steady_timer make_event(const asio::any_io_executor& executor) {
  return asio::steady_timer(executor, asio::steady_timer::time_point::max());
}

}  // namespace

// ----------------------------------------------------------- cancellation --

bool is_cancellation(const std::exception& error) {
  const auto* system_error = dynamic_cast<const boost::system::system_error*>(&error);
  if (system_error == nullptr) return false;
  const boost::system::error_code& code = system_error->code();
  return code == asio::error::operation_aborted || code == asio::experimental::error::channel_cancelled;
}

bool is_cancellation(std::exception_ptr error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return is_cancellation(e);
  } catch (...) {
    return false;
  }
}

void rethrow_if_cancelled(std::exception_ptr error) {
  if (is_cancellation(error)) std::rethrow_exception(error);
}

// ----------------------------------------------------------------- gather --

namespace detail {

Awaitable<ErasedGather> gather_erased(std::vector<Awaitable<void>> ops, bool cancel_on_error) {
  ErasedGather result;
  if (ops.empty()) co_return result;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, std::declval<Awaitable<void>>(), asio::deferred));
  std::vector<Op> spawned;
  spawned.reserve(ops.size());
  for (auto& op : ops) spawned.push_back(asio::co_spawn(executor, std::move(op), asio::deferred));

  std::vector<std::size_t> order;
  if (cancel_on_error) {
    auto [o, e] = co_await asio::experimental::make_parallel_group(std::move(spawned))
                      .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
    order = std::move(o);
    result.errors = std::move(e);
  } else {
    auto [o, e] = co_await asio::experimental::make_parallel_group(std::move(spawned))
                      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    order = std::move(o);
    result.errors = std::move(e);
  }
  co_await throw_if_cancelled_meanwhile();
  for (std::size_t index : order) {
    if (result.errors[index]) {
      result.first_error = result.errors[index];
      break;
    }
  }
  co_return result;
}

// -------------------------------------------------------------- async with --

Awaitable<bool> async_with_erased(Awaitable<void> enter, Awaitable<void> body, ScopeExit exit) {
  co_await std::move(enter);
  std::exception_ptr error;
  try {
    co_await std::move(body);
  } catch (...) {
    error = std::current_exception();
  }
  const bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  bool drop = false;
  std::exception_ptr exit_error;
  try {
    drop = co_await exit(error);
  } catch (...) {
    exit_error = std::current_exception();
  }
  co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
  if (exit_error) std::rethrow_exception(exit_error);
  if (!error) co_return false;
  if (drop && !is_cancellation(error)) co_return true;
  std::rethrow_exception(error);
}

// ------------------------------------------------------------ with_timeout --

Awaitable<void> with_timeout_erased(Awaitable<void> op, std::chrono::steady_clock::duration timeout) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, timeout);
  auto [order, op_error, timer_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(op), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_await throw_if_cancelled_meanwhile();
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return;
  }
  if (timer_error) throw boost::system::system_error(timer_error);
  throw TimeoutError("");
}

std::chrono::steady_clock::duration timeout_from_seconds(double seconds) {
  if (!(seconds > 0)) throw ValueError("timeout must be a positive number of seconds");
  // Far beyond any wait, and far from the clock's overflow.
  constexpr double kLongest = 1e9;
  const std::chrono::duration<double> limit(std::min(seconds, kLongest));
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
}

// ---------------------------------------------------------- worker thread --

namespace {

thread_local bool t_worker_thread = false;

// The way back from other threads to one execution context (the loop). It is
// a service of that context, made after the context's own scheduler, so the
// context shuts it down first when it goes (services shut down newest
// first): from then on nothing of the context is touched from other threads.
class LoopLink final : public asio::execution_context::service {
 public:
  using key_type = LoopLink;
  static inline asio::execution_context::id id;

  // Shared by the service and every job in flight; it outlives the context.
  struct Shared {
    std::mutex mutex;
    bool gone = false;  // the context is shutting down
    // Per job in flight, the executor its report goes to. Each tracks work,
    // so the context's run() does not return before the job has reported.
    std::list<asio::any_io_executor> waiting;
  };

  explicit LoopLink(asio::execution_context& context)
      : asio::execution_context::service(context), shared_(std::make_shared<Shared>()) {}

  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  void shutdown() override {
    std::list<asio::any_io_executor> released;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->gone = true;
      released.swap(shared_->waiting);
    }
    // `released` lets go of the context's work here, while the context
    // still exists.
  }

  std::shared_ptr<Shared> shared_;
};

// The awaiting side of one job. Only the loop owns it, and destroys it (it
// holds a timer of the loop); the job's report reaches it weakly.
struct ThreadCall {
  explicit ThreadCall(const asio::any_io_executor& executor) : done_event(make_event(executor)) {}

  std::exception_ptr error;
  bool done = false;
  asio::steady_timer done_event;
};

// One job's way back to its caller, held on the job's thread. Sends the
// job's end once: posts it to the caller's executor, unless the context is
// gone, and then lets go of the context's work. Destroyed unsent (the job
// was dropped without running), it reports that.
class Homeward {
 public:
  Homeward(const asio::any_io_executor& loop, std::weak_ptr<ThreadCall> call) : call_(std::move(call)) {
    link_ = asio::use_service<LoopLink>(asio::query(loop, asio::execution::context)).shared();
    asio::any_io_executor tracked = asio::prefer(loop, asio::execution::outstanding_work.tracked);
    std::lock_guard lock(link_->mutex);
    entry_ = link_->waiting.insert(link_->waiting.end(), std::move(tracked));
  }
  Homeward(const Homeward&) = delete;
  Homeward& operator=(const Homeward&) = delete;
  ~Homeward() {
    if (!sent_) send(std::make_exception_ptr(RuntimeError("the job was dropped before it ran")));
  }

  void send(std::exception_ptr error) {
    sent_ = true;
    auto report = [call = std::move(call_), error = std::move(error)] {
      if (std::shared_ptr<ThreadCall> waiting = call.lock()) {
        waiting->error = error;
        waiting->done = true;
        waiting->done_event.cancel();
      }
    };
    std::lock_guard lock(link_->mutex);
    if (link_->gone) return;  // nobody is there to hear of it
    asio::post(*entry_, std::move(report));
    link_->waiting.erase(entry_);  // the last touch of the context
  }

 private:
  std::shared_ptr<LoopLink::Shared> link_;
  std::list<asio::any_io_executor>::iterator entry_;
  std::weak_ptr<ThreadCall> call_;
  bool sent_ = false;
};

// The process-wide pool. At exit its destructor stops it, waits for the jobs
// running and drops those queued; their callers hear of it if their loop is
// still there, and a loop that is gone is not touched.
asio::thread_pool& process_pool() {
  static asio::thread_pool pool(4);
  return pool;
}

// What runs on the job's thread: the job, then its report.
struct OnWorker {
  std::unique_ptr<Homeward> homeward;  // before the job: destroyed after it
  std::unique_ptr<ThreadJob> job;

  void operator()() {
    std::exception_ptr error;
    try {
      job->run();
    } catch (...) {
      error = std::current_exception();
    }
    job.reset();  // the job's data is released on its own thread
    homeward->send(std::move(error));
  }
};

}  // namespace

void mark_worker_thread() { t_worker_thread = true; }

// Beyond what the header says: a loop whose context is destroyed while the
// job is in flight (after io.stop(), say) is not touched again and the
// report is dropped on the job's thread; a job its thread drops unrun (the
// pool at exit) ends the await with RuntimeError, if anyone still awaits.
Awaitable<void> run_elsewhere(std::unique_ptr<ThreadJob> job, ThreadSubmit submit) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto call = std::make_shared<ThreadCall>(executor);
  OnWorker on_worker{std::make_unique<Homeward>(executor, call), std::move(job)};
  submit(make_thread_job(std::move(on_worker)));

  boost::system::error_code ignored;
  co_await call->done_event.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  if (!call->done) throw_cancelled();
  if (call->error) std::rethrow_exception(call->error);
}

ThreadSubmit thread_pool_submit() {
  return [](std::unique_ptr<ThreadJob> job) {
    auto run = [job = std::move(job)] {
      mark_worker_thread();
      job->run();
    };
    asio::post(process_pool(), std::move(run));
  };
}

// ------------------------------------------------------- background errors --

void report_background_error(const std::function<void(std::exception_ptr)>& on_error, std::exception_ptr error,
                             const char* what) noexcept {
  if (!error || is_cancellation(error)) return;
  try {
    if (on_error) {
      on_error(error);
      return;
    }
    std::string text = std::string(what) + " failed: ";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      text += error_type_name(e) + ": " + escape_log_text(e.what());
    } catch (...) {
      text += "unknown error";
    }
    get_logger("velk.async").error(text);
  } catch (...) {
    // Nothing may escape into the io_context.
  }
}

}  // namespace detail

bool on_worker_thread() { return detail::t_worker_thread; }

// ------------------------------------------------------------------ sleep --

Awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// --------------------------------------------------------------- detached --

void spawn_detached(const asio::any_io_executor& executor, Awaitable<void> op,
                    std::function<void(std::exception_ptr)> on_error) {
  auto done = [on_error = std::move(on_error)](std::exception_ptr error) {
    detail::report_background_error(on_error, error, "Detached task");
  };
  asio::co_spawn(executor, std::move(op), std::move(done));
}

Awaitable<void> spawn_detached(Awaitable<void> op, std::function<void(std::exception_ptr)> on_error) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  spawn_detached(executor, std::move(op), std::move(on_error));
}

// ------------------------------------------------------ mutex, semaphore --

struct AsyncSemaphore::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : wake(make_event(executor)) {}
  asio::steady_timer wake;
  std::list<Waiter*>::iterator position;
  bool granted = false;  // a permit was handed over; the waiter now owns it
};

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : available_(permits) {}

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

void AsyncSemaphore::Permit::release() {
  if (AsyncSemaphore* owner = std::exchange(owner_, nullptr)) owner->_release();
}

void AsyncSemaphore::_release() {
  if (waiters_.empty()) {
    ++available_;
    return;
  }
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  next->wake.cancel();
}

Awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  if (available_ > 0 && waiters_.empty()) {
    --available_;
    co_return Permit(this);
  }
  Waiter waiter(co_await asio::this_coro::executor);
  waiter.position = waiters_.insert(waiters_.end(), &waiter);
  // Whatever ends the wait, the waiter leaves the queue, and a permit handed
  // over to a waiter that does not take it goes back.
  struct Leave {
    AsyncSemaphore* self;
    Waiter* waiter;
    bool taken = false;
    ~Leave() {
      if (!waiter->granted) {
        self->waiters_.erase(waiter->position);
      } else if (!taken) {
        self->_release();
      }
    }
  } leave{this, &waiter};

  boost::system::error_code ignored;
  co_await waiter.wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  if (!waiter.granted) throw_cancelled();
  leave.taken = true;
  co_return Permit(this);
}

Awaitable<AsyncMutex::Lock> AsyncMutex::lock() {
  AsyncSemaphore::Permit permit = co_await semaphore_.acquire();
  co_return Lock(std::move(permit));
}

}  // namespace velk
