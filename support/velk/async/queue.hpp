// Work queues for coroutines on one io_context: AsyncQueue (first in, first
// out) and AsyncPriorityQueue (highest priority first, first in first out
// among equals).
//
// Contract (used from the io_context's thread; the queue must outlive the
// coroutines waiting on it):
//   - push() never waits: the queues are unbounded. After close() it throws
//     velk::QueueClosedError and the item is not queued.
//   - co_await pop() gives the next item, waiting while the queue is empty.
//     Waiting poppers are woken in the order they began to wait. Once it is
//     closed, pop() goes on giving the items left, then std::nullopt: an
//     empty optional means "closed and drained", never "nothing yet".
//   - try_pop() gives an item ready now, or std::nullopt.
//   - A popper cancelled while waiting takes nothing: no item is lost.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <utility>
#include <vector>

#include "velk/async.hpp"
#include "velk/errors.hpp"

namespace velk {

// A push to a closed queue.
class QueueClosedError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
  std::string_view type_name() const noexcept override { return "QueueClosedError"; }
};

namespace detail {

// Counts the items ready to be taken and parks the coroutines waiting for
// one (an Asio channel hands tokens to waiters). Each notify() is one token;
// a waiter that receives a token owns one item.
class ReadySignal {
 public:
  explicit ReadySignal(const boost::asio::any_io_executor& executor);
  ~ReadySignal();
  ReadySignal(const ReadySignal&) = delete;
  ReadySignal& operator=(const ReadySignal&) = delete;

  // One more item is ready.
  void notify();
  // Takes a token if one is ready now.
  bool try_take();
  // Waits for a token: true once one is taken, false once closed.
  Awaitable<bool> take();
  // Wakes every waiter with false; later takes give false at once.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The queue logic over a store of items (`Store` has push, take, empty,
// size). Every item not yet promised to a woken popper has one token.
template <typename T, typename Store>
class BasicAsyncQueue {
 public:
  explicit BasicAsyncQueue(const boost::asio::any_io_executor& executor, Store store = {})
      : ready_(executor), store_(std::move(store)) {}

  // Queues `item`; QueueClosedError once closed.
  void push(T item) {
    if (closed_) throw QueueClosedError("push to a closed queue");
    store_.push(std::move(item));
    ready_.notify();
  }

  // The next item; std::nullopt once the queue is closed and empty.
  Awaitable<std::optional<T>> pop() {
    if (!closed_ && !ready_.try_take()) co_await ready_.take();
    // Here an item is ours, or the queue is closed: then each popper takes
    // what is left directly, and an empty store means drained.
    if (store_.empty()) co_return std::nullopt;
    co_return store_.take();
  }

  // An item ready now, or std::nullopt.
  std::optional<T> try_pop() {
    if (!closed_ && !ready_.try_take()) return std::nullopt;
    if (store_.empty()) return std::nullopt;
    return store_.take();
  }

  // Refuses further pushes and ends every wait for an item; the items left
  // can still be popped. Idempotent.
  void close() {
    if (closed_) return;
    closed_ = true;
    ready_.close();
  }

  bool closed() const { return closed_; }
  // Items in the queue, including those promised to poppers about to resume.
  std::size_t size() const { return store_.size(); }
  bool empty() const { return store_.empty(); }

 private:
  ReadySignal ready_;
  Store store_;
  bool closed_ = false;
};

template <typename T>
struct FifoStore {
  std::deque<T> items;
  void push(T item) { items.push_back(std::move(item)); }
  T take() {
    T item = std::move(items.front());
    items.pop_front();
    return item;
  }
  bool empty() const { return items.empty(); }
  std::size_t size() const { return items.size(); }
};

template <typename T, typename Compare>
struct PriorityStore {
  struct Entry {
    T item;
    std::uint64_t sequence;  // push order: breaks ties first in, first out
  };
  struct Lower {
    Compare compare;
    bool operator()(const Entry& a, const Entry& b) const {
      if (compare(a.item, b.item)) return true;
      if (compare(b.item, a.item)) return false;
      return a.sequence > b.sequence;
    }
  };

  explicit PriorityStore(Compare compare = Compare()) : heap(Lower{std::move(compare)}) {}

  std::priority_queue<Entry, std::vector<Entry>, Lower> heap;
  std::uint64_t next_sequence = 0;

  void push(T item) { heap.push(Entry{std::move(item), next_sequence++}); }
  T take() {
    // priority_queue gives only const access to its top; the entry is
    // popped right after, so moving out of it is safe.
    T item = std::move(const_cast<Entry&>(heap.top()).item);
    heap.pop();
    return item;
  }
  bool empty() const { return heap.empty(); }
  std::size_t size() const { return heap.size(); }
};

}  // namespace detail

// First in, first out.
template <typename T>
class AsyncQueue : public detail::BasicAsyncQueue<T, detail::FifoStore<T>> {
 public:
  explicit AsyncQueue(const boost::asio::any_io_executor& executor)
      : detail::BasicAsyncQueue<T, detail::FifoStore<T>>(executor) {}
};

// Highest priority first, as std::priority_queue orders: `Compare(a, b)`
// true means `a` comes after `b`. Items of equal priority leave in the order
// they came.
template <typename T, typename Compare = std::less<T>>
class AsyncPriorityQueue : public detail::BasicAsyncQueue<T, detail::PriorityStore<T, Compare>> {
 public:
  explicit AsyncPriorityQueue(const boost::asio::any_io_executor& executor, Compare compare = Compare())
      : detail::BasicAsyncQueue<T, detail::PriorityStore<T, Compare>>(
            executor, detail::PriorityStore<T, Compare>(std::move(compare))) {}
};

}  // namespace velk
