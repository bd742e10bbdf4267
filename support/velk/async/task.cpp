#include "velk/async/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <list>
#include <utility>

namespace velk {

namespace asio = boost::asio;

struct TaskHandle::State {
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : wake(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake;  // cancel() is the wake-up call
    std::list<Waiter*>::iterator position;
    bool woken = false;
  };

  explicit State(asio::any_io_executor executor) : executor(std::move(executor)) {}

  asio::any_io_executor executor;
  asio::cancellation_signal signal;  // bound to the task's coroutine
  bool frame_alive = true;           // false once the coroutine is gone: never signal it again
  bool ended = false;                // the completion ran
  std::exception_ptr error;
  std::list<Waiter*> waiters;

  // Clears frame_alive when the task's coroutine goes, whether its body ever
  // ran or not (an io_context destroyed first destroys it unfinished).
  class FrameMarker {
   public:
    explicit FrameMarker(std::shared_ptr<State> state) : state_(std::move(state)) {}
    FrameMarker(FrameMarker&& other) noexcept = default;
    FrameMarker& operator=(FrameMarker&&) = delete;
    ~FrameMarker() {
      if (state_) state_->frame_alive = false;
    }

   private:
    std::shared_ptr<State> state_;
  };

  static Awaitable<void> run(asio::any_io_executor executor, [[maybe_unused]] FrameMarker marker,
                             Awaitable<void> op) {
    // start_task never runs the work itself.
    co_await asio::post(executor, asio::use_awaitable);
    co_await std::move(op);
  }

  static Awaitable<std::exception_ptr> wait(std::shared_ptr<State> state);

  void finish(std::exception_ptr outcome) {
    ended = true;
    error = std::move(outcome);
    for (Waiter* waiter : waiters) {
      waiter->woken = true;
      waiter->wake.cancel();
    }
    waiters.clear();
  }
};

TaskHandle start_task(const asio::any_io_executor& executor, Awaitable<void> op) {
  TaskHandle handle;
  handle.state_ = std::make_shared<TaskHandle::State>(executor);
  const std::shared_ptr<TaskHandle::State>& state = handle.state_;
  // The completion holds the state, and with it the signal, until the
  // spawned operation has let go of it; one more turn of the loop covers
  // the code that runs after the completion returns.
  auto done = [state](std::exception_ptr error) {
    state->finish(std::move(error));
    auto keep = [state] {};
    asio::post(state->executor, std::move(keep));
  };
  asio::co_spawn(executor, TaskHandle::State::run(executor, TaskHandle::State::FrameMarker(state), std::move(op)),
                 asio::bind_cancellation_slot(state->signal.slot(), std::move(done)));
  return handle;
}

void TaskHandle::cancel() const {
  if (!state_ || state_->ended || !state_->frame_alive) return;
  state_->signal.emit(asio::cancellation_type::terminal);
}

bool TaskHandle::done() const { return !state_ || state_->ended; }

std::exception_ptr TaskHandle::error() const { return state_ ? state_->error : nullptr; }

// Takes the state itself, so the wait never depends on the handle it was
// asked through.
Awaitable<std::exception_ptr> TaskHandle::State::wait(std::shared_ptr<State> state) {
  if (!state || state->ended) co_return state ? state->error : nullptr;
  Waiter waiter(state->executor);
  waiter.position = state->waiters.insert(state->waiters.end(), &waiter);
  struct Leave {
    State* state;
    Waiter* waiter;
    ~Leave() {
      if (!waiter->woken) state->waiters.erase(waiter->position);
    }
  } leave{state.get(), &waiter};
  boost::system::error_code ignored;
  co_await waiter.wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  if (!waiter.woken) throw boost::system::system_error(asio::error::operation_aborted);
  co_return state->error;
}

Awaitable<std::exception_ptr> TaskHandle::wait() const { return State::wait(state_); }

}  // namespace velk
