// Running test code on several threads at once, to show that a process-wide
// registry stands being set and read concurrently (run the suite under
// -fsanitize=thread to have every data race reported).
//
//   velk::testing::run_concurrently(8, [&](std::size_t i) { ... });
#pragma once

#include <cstddef>
#include <functional>
#include <latch>
#include <thread>
#include <vector>

namespace velk::testing {

// Runs `body(0)` .. `body(threads - 1)`, each on its own thread, released
// together, and returns once all have finished. `body` must not throw.
inline void run_concurrently(std::size_t threads, const std::function<void(std::size_t)>& body) {
  std::latch start(static_cast<std::ptrdiff_t>(threads));
  std::vector<std::jthread> running;
  running.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    running.emplace_back([&start, &body, i] {
      start.arrive_and_wait();
      body(i);
    });
  }
}

}  // namespace velk::testing
