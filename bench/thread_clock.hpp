// Processor time of the calling thread, for benchmarks that set one piece of
// work against another in the same process: unlike wall-clock time, it does
// not count the time the thread waits for a processor on a busy machine.
#pragma once

#include <time.h>

#include <algorithm>

namespace velk::bench {

// Seconds of processor time the calling thread has used.
inline double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The least thread processor time of `runs` calls of `fn`, in seconds.
template <class Fn>
double best_seconds(Fn&& fn, int runs = 5) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const double start = thread_seconds();
    fn();
    best = std::min(best, thread_seconds() - start);
  }
  return best;
}

}  // namespace velk::bench
