#include "velk/async/queue.hpp"

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/system/system_error.hpp>

namespace velk::detail {

namespace asio = boost::asio;

// Tokens nobody waits for are counted here; the channel only hands tokens
// to waiting coroutines (it has no buffer), serving them in order. A
// buffered channel would keep the count itself, but Boost 1.81's channel
// stops accepting sends to its buffer after a waiting receive is cancelled.
struct ReadySignal::Impl {
  explicit Impl(const asio::any_io_executor& executor) : handover(executor, 0) {}
  asio::experimental::channel<void(boost::system::error_code)> handover;
  std::size_t available = 0;
};

ReadySignal::ReadySignal(const asio::any_io_executor& executor) : impl_(std::make_unique<Impl>(executor)) {}

ReadySignal::~ReadySignal() = default;

void ReadySignal::notify() {
  // Succeeds only when a coroutine is waiting: the token is then its own.
  if (!impl_->handover.try_send(boost::system::error_code())) ++impl_->available;
}

bool ReadySignal::try_take() {
  if (impl_->available == 0) return false;
  --impl_->available;
  return true;
}

Awaitable<bool> ReadySignal::take() {
  if (try_take()) co_return true;
  boost::system::error_code ec;
  co_await impl_->handover.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_return true;
  if (ec == asio::experimental::error::channel_closed) co_return false;
  throw boost::system::system_error(ec);  // cancelled
}

void ReadySignal::close() { impl_->handover.close(); }

}  // namespace velk::detail
