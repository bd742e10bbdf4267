// Dates, times and clocks with Python's `datetime` behaviour.
//
// DateTime is a small value: a wall-clock reading with microsecond precision
// and, for an aware time, its fixed UTC offset in seconds. A naive time (no
// offset) is a plain wall reading; where it must become an instant it is read
// as local time, as Python does, unless the caller says otherwise
// (with_utc_if_naive). Text goes in and out in Python's isoformat form.
//
// Every "now" reads the process-wide clocks below, which tests replace
// (see tests/fakes/clock.hpp).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velk::time {

class DateTime {
 public:
  // 1970-01-01T00:00:00, naive.
  DateTime() = default;

  // The current time as an aware UTC time (+00:00).
  static DateTime now_utc();
  // The current local wall time, naive.
  static DateTime now_local();
  // Epoch seconds to an aware UTC time / a naive local time. Fractions are
  // rounded to the microsecond, half to even. ValueError when out of range.
  static DateTime from_epoch(double seconds);
  static DateTime from_epoch_local(double seconds);
  // Python 3.11's datetime.fromisoformat: "YYYY-MM-DD" or "YYYYMMDD" (or an
  // ISO week date), then optionally any one character ('T', ' ', ...) and a
  // time "HH[:MM[:SS[.f...]]]" (colons optional throughout, ',' allowed for
  // '.', digits past the sixth dropped) with an optional "Z" or "±HH[:MM[:SS]]".
  // An offset yields an aware time; none yields a naive one. Bad text or
  // out-of-range fields throw velk::ValueError. Offsets finer than a second
  // are refused.
  static DateTime fromisoformat(std::string_view text);
  // From fields; ValueError (with Python's message) when a field is out of
  // range. An offset must lie strictly within ±24 h.
  static DateTime make(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                       int microsecond = 0, std::optional<int> offset_seconds = std::nullopt);

  // "2026-01-02T03:04:05", then ".000123" when the microseconds are not
  // zero, then the offset ("+00:00", "-05:30", "+05:30:15") when aware.
  std::string isoformat() const;

  // Epoch seconds. A naive time is read as local time.
  double timestamp() const;

  bool is_aware() const { return offset_.has_value(); }
  std::optional<int> utc_offset_seconds() const { return offset_; }

  // An aware time unchanged; a naive one with the same fields at +00:00
  // (for stored times that carry no zone and are known to be UTC).
  DateTime with_utc_if_naive() const;
  // The same instant at +00:00. A naive time is read as local time first.
  DateTime to_utc() const;

  int year() const;
  int month() const;
  int day() const;
  int hour() const;
  int minute() const;
  int second() const;
  int microsecond() const;

  // Aware times compare as instants, naive times by their fields. Naive vs
  // aware: == is false, ordering throws velk::TypeError.
  bool operator==(const DateTime& other) const;
  std::weak_ordering operator<=>(const DateTime& other) const;

  // Shifts the wall reading (the offset stays). ValueError past year 1..9999.
  DateTime operator+(std::chrono::microseconds delta) const;
  DateTime operator-(std::chrono::microseconds delta) const;
  // The elapsed time between two aware or two naive times (naive ones by
  // their fields, ignoring daylight-saving changes); TypeError when mixed.
  std::chrono::microseconds operator-(const DateTime& other) const;

 private:
  DateTime(std::int64_t wall_us, std::optional<int> offset) : wall_us_(wall_us), offset_(offset) {}
  std::int64_t _utc_us() const { return wall_us_ - std::int64_t{*offset_} * 1'000'000; }

  // Microseconds of the wall reading since 1970-01-01T00:00:00 of that reading.
  std::int64_t wall_us_ = 0;
  std::optional<int> offset_;
};

// timedelta.total_seconds().
double total_seconds(std::chrono::microseconds delta);

// Wall-clock epoch seconds (time.time()).
double epoch_seconds();
// Seconds of a steady clock, for measuring durations (time.monotonic()).
double monotonic_seconds();

// Replace the process-wide clocks; an empty function restores the real one.
// The wall clock also drives now_utc() and now_local(). Safe to call from any
// thread; a reading in progress finishes on the clock it started with.
void set_wall_clock(std::function<double()> clock);
void set_monotonic_clock(std::function<double()> clock);

// A source of "now" that can be handed to a component instead of the
// process-wide clocks. The base class reads the process-wide clocks, so a
// component given none behaves exactly as one that calls epoch_seconds() and
// monotonic_seconds() itself. Implementations must be safe to read from any
// thread.
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock epoch seconds.
  virtual double epoch_seconds() const;
  // Seconds of a steady clock.
  virtual double monotonic_seconds() const;
};

// The process-wide clocks as a Clock; the same object for the life of the process.
std::shared_ptr<const Clock> get_clock();

}  // namespace velk::time
