#include "fakes/clock.hpp"

#include "velk/time.hpp"

namespace velk::testing {

FakeClock::FakeClock(double wall, double monotonic) : state_(std::make_shared<State>()) {
  state_->wall = wall;
  state_->monotonic = monotonic;
  // The clocks hold the state, so a reading taken while the fake is being
  // removed never touches a destroyed object.
  time::set_wall_clock([state = state_] { return state->wall.load(); });
  time::set_monotonic_clock([state = state_] { return state->monotonic.load(); });
}

FakeClock::~FakeClock() {
  time::set_wall_clock({});
  time::set_monotonic_clock({});
}

void FakeClock::set(double seconds) {
  set_wall(seconds);
  set_monotonic(seconds);
}
void FakeClock::set_wall(double seconds) { state_->wall = seconds; }
void FakeClock::set_monotonic(double seconds) { state_->monotonic = seconds; }

void FakeClock::advance(double seconds) {
  advance_wall(seconds);
  advance_monotonic(seconds);
}
void FakeClock::advance_wall(double seconds) { state_->wall.fetch_add(seconds); }
void FakeClock::advance_monotonic(double seconds) { state_->monotonic.fetch_add(seconds); }

double FakeClock::wall() const { return state_->wall.load(); }
double FakeClock::monotonic() const { return state_->monotonic.load(); }

}  // namespace velk::testing
