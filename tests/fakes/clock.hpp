// Settable clocks for tests.
//
// While a FakeClock lives it is the process-wide wall clock and monotonic
// clock (velk::time::epoch_seconds, monotonic_seconds, DateTime::now_utc,
// now_local); its destructor restores the real clocks. The two readings move
// only when the test moves them:
//
//   velk::testing::FakeClock clock(1'700'000'000.0);
//   clock.advance(301);            // both clocks, as time passing
//   clock.set_wall(1'600'000'000); // a wall-clock step alone
//
// Steady timers (velk::sleep_for, with_timeout) still run on real time.
// One FakeClock at a time; reading it from other threads is safe.
#pragma once

#include <atomic>
#include <memory>

namespace velk::testing {

class FakeClock {
 public:
  explicit FakeClock(double wall = 1'700'000'000.0, double monotonic = 1'000.0);
  ~FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  // Sets both readings to `seconds`.
  void set(double seconds);
  void set_wall(double seconds);
  void set_monotonic(double seconds);

  // Moves both readings forward (or back, for a negative value).
  void advance(double seconds);
  void advance_wall(double seconds);
  void advance_monotonic(double seconds);

  double wall() const;
  double monotonic() const;

 private:
  struct State {
    std::atomic<double> wall;
    std::atomic<double> monotonic;
  };
  std::shared_ptr<State> state_;
};

}  // namespace velk::testing
