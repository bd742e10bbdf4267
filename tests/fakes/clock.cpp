#include "fakes/clock.hpp"

namespace velk::testing {

FakeClock::FakeClock(double wall, double monotonic) : clock_(std::make_shared<ManualClock>(wall, monotonic)) {
  // The process-wide clocks hold the ManualClock, so a reading taken while the
  // fake is being removed never touches a destroyed object.
  time::set_wall_clock([clock = clock_] { return clock->epoch_seconds(); });
  time::set_monotonic_clock([clock = clock_] { return clock->monotonic_seconds(); });
}

FakeClock::~FakeClock() {
  time::set_wall_clock({});
  time::set_monotonic_clock({});
}

}  // namespace velk::testing
