#include "velk/async/task_group.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <list>
#include <utility>

#include "velk/errors.hpp"

namespace velk {

namespace asio = boost::asio;

struct TaskGroup::State {
  struct Task {
    asio::cancellation_signal signal;  // bound to the task's coroutine
    bool ended = false;                // its coroutine is gone: never signal it again
  };
  using TaskList = std::list<Task>;

  struct IdleWaiter {
    explicit IdleWaiter(const asio::any_io_executor& executor)
        : wake(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake;  // cancel() is the wake-up call
    std::list<IdleWaiter*>::iterator position;
    bool woken = false;
  };

  State(asio::any_io_executor executor, std::size_t max_running, ErrorHandler on_error)
      : executor(std::move(executor)), places(max_running), on_error(std::move(on_error)) {}

  asio::any_io_executor executor;
  AsyncSemaphore places;  // one permit per task allowed to run at once
  ErrorHandler on_error;
  TaskList tasks;        // spawned; each entry goes shortly after its task ended
  std::size_t live = 0;  // spawned and not yet ended
  std::size_t running = 0;
  bool stopped = false;
  std::list<IdleWaiter*> idle_waiters;

  // Marks its task ended when the task's coroutine goes, whether its body
  // ever ran or not (an io_context destroyed first destroys both).
  class EndMarker {
   public:
    explicit EndMarker(Task* task) : task_(task) {}
    EndMarker(EndMarker&& other) noexcept : task_(std::exchange(other.task_, nullptr)) {}
    EndMarker& operator=(EndMarker&&) = delete;
    ~EndMarker() {
      if (task_ != nullptr) task_->ended = true;
    }

   private:
    Task* task_;
  };

  // The coroutine of one task: its turn, then the work. Parameters go after
  // the body's locals, `state` last, so the task entry outlives the marker.
  static Awaitable<void> run(std::shared_ptr<State> state, [[maybe_unused]] EndMarker end, Awaitable<void> op) {
    // spawn() never runs the work itself.
    co_await asio::post(state->executor, asio::use_awaitable);
    AsyncSemaphore::Permit place = co_await state->places.acquire();
    ++state->running;
    struct Running {
      State* state;
      ~Running() { --state->running; }
    } running{state.get()};
    co_await std::move(op);
  }

  // The completion of one task, on the loop once its coroutine is gone.
  void finish(const std::shared_ptr<State>& self, TaskList::iterator task, std::exception_ptr error) {
    --live;
    // The task's cancellation signal is still in use by the code that
    // called this handler: its entry goes in a later turn of the loop.
    auto forget = [self, task] { self->tasks.erase(task); };
    asio::post(executor, std::move(forget));
    detail::report_background_error(on_error, error, "Background task");
    if (live == 0) wake_idle();
  }

  void cancel_all() {
    for (Task& task : tasks)
      if (!task.ended) task.signal.emit(asio::cancellation_type::terminal);
  }

  void wake_idle() {
    for (IdleWaiter* waiter : idle_waiters) {
      waiter->woken = true;
      waiter->wake.cancel();
    }
    idle_waiters.clear();
  }

  static Awaitable<void> wait_idle(std::shared_ptr<State> state) {
    if (state->live == 0) co_return;
    IdleWaiter waiter(state->executor);
    waiter.position = state->idle_waiters.insert(state->idle_waiters.end(), &waiter);
    struct Leave {
      State* state;
      IdleWaiter* waiter;
      ~Leave() {
        if (!waiter->woken) state->idle_waiters.erase(waiter->position);
      }
    } leave{state.get(), &waiter};
    boost::system::error_code ignored;
    co_await waiter.wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (!waiter.woken) throw boost::system::system_error(asio::error::operation_aborted);
  }
};

TaskGroup::TaskGroup(asio::any_io_executor executor, std::size_t max_running, ErrorHandler on_error) {
  if (max_running == 0) throw ValueError("a task group must let at least one task run");
  state_ = std::make_shared<State>(std::move(executor), max_running, std::move(on_error));
}

TaskGroup::~TaskGroup() {
  state_->stopped = true;
  state_->cancel_all();
}

void TaskGroup::spawn(Awaitable<void> op) {
  State& state = *state_;
  if (state.stopped) throw RuntimeError("the task group is stopped");
  const State::TaskList::iterator task = state.tasks.emplace(state.tasks.end());
  ++state.live;
  auto done = [state = state_, task](std::exception_ptr error) { state->finish(state, task, error); };
  asio::co_spawn(state.executor, State::run(state_, State::EndMarker(&*task), std::move(op)),
                 asio::bind_cancellation_slot(task->signal.slot(), std::move(done)));
}

Awaitable<void> TaskGroup::wait() { return State::wait_idle(state_); }

Awaitable<void> TaskGroup::stop() {
  state_->stopped = true;
  state_->cancel_all();
  return State::wait_idle(state_);
}

std::size_t TaskGroup::size() const { return state_->live; }
std::size_t TaskGroup::running() const { return state_->running; }
bool TaskGroup::stopped() const { return state_->stopped; }

}  // namespace velk
