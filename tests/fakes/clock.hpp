// Settable clocks for tests.
//
// A ManualClock is a velk::time::Clock whose two readings move only when the
// test moves them. Hand it to the component under test (a processor
// context's services, a cache break detector) to keep the process-wide
// clocks out of the test:
//
//   auto clock = std::make_shared<velk::testing::ManualClock>(1'700'000'000.0);
//   ctx->services.clock = clock;
//   clock->advance(301);
//
// While a FakeClock lives, its ManualClock is the process-wide wall clock and
// monotonic clock (velk::time::epoch_seconds, monotonic_seconds,
// DateTime::now_utc, now_local); its destructor restores the real clocks:
//
//   velk::testing::FakeClock clock(1'700'000'000.0);
//   clock.advance(301);            // both clocks, as time passing
//   clock.set_wall(1'600'000'000); // a wall-clock step alone
//
// Steady timers (velk::sleep_for, with_timeout) still run on real time.
// One FakeClock at a time; reading either clock from other threads is safe.
#pragma once

#include <atomic>
#include <memory>

#include "velk/time.hpp"

namespace velk::testing {

class ManualClock : public velk::time::Clock {
 public:
  explicit ManualClock(double wall = 1'700'000'000.0, double monotonic = 1'000.0)
      : wall_(wall), monotonic_(monotonic) {}

  double epoch_seconds() const override { return wall_.load(); }
  double monotonic_seconds() const override { return monotonic_.load(); }

  // Sets both readings to `seconds`.
  void set(double seconds) {
    set_wall(seconds);
    set_monotonic(seconds);
  }
  void set_wall(double seconds) { wall_ = seconds; }
  void set_monotonic(double seconds) { monotonic_ = seconds; }

  // Moves both readings forward (or back, for a negative value).
  void advance(double seconds) {
    advance_wall(seconds);
    advance_monotonic(seconds);
  }
  void advance_wall(double seconds) { wall_.fetch_add(seconds); }
  void advance_monotonic(double seconds) { monotonic_.fetch_add(seconds); }

  double wall() const { return wall_.load(); }
  double monotonic() const { return monotonic_.load(); }

 private:
  std::atomic<double> wall_;
  std::atomic<double> monotonic_;
};

class FakeClock {
 public:
  explicit FakeClock(double wall = 1'700'000'000.0, double monotonic = 1'000.0);
  ~FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  void set(double seconds) { clock_->set(seconds); }
  void set_wall(double seconds) { clock_->set_wall(seconds); }
  void set_monotonic(double seconds) { clock_->set_monotonic(seconds); }

  void advance(double seconds) { clock_->advance(seconds); }
  void advance_wall(double seconds) { clock_->advance_wall(seconds); }
  void advance_monotonic(double seconds) { clock_->advance_monotonic(seconds); }

  double wall() const { return clock_->wall(); }
  double monotonic() const { return clock_->monotonic(); }

  // The installed clock, to hand to components as well.
  const std::shared_ptr<ManualClock>& clock() const { return clock_; }

 private:
  std::shared_ptr<ManualClock> clock_;
};

}  // namespace velk::testing
