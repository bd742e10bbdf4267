/*
 * Checks date-time parsing, printing, comparison, arithmetic and epoch conversion against Python's
 * behaviour, and then the clocks that supply the current time. A DateTime either carries a UTC
 * offset (aware) or none (naive), and that decides how it compares and converts: naive values are
 * read in the process's local zone. Tests that depend on that zone pin it with LocalZone, and
 * clock tests install a FakeClock; both undo their change when their scope ends, so declaration
 * order and block ends matter here.
 */
#include "velk/time.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "fakes/clock.hpp"
#include "velk/errors.hpp"

namespace velk::time {
namespace {

using std::chrono::microseconds;
using namespace std::chrono_literals;

// Runs a test under a fixed local time zone, given as a POSIX rule so no
// zone database is needed, and restores the previous one.
class LocalZone {
 public:
  // Changes the environment of the whole process, so no other thread should be reading TZ or
  // converting local times while an instance lives. The old value is copied into a string first,
  // since the pointer from getenv may become invalid once setenv runs. tzset makes the C library
  // take up the new rule.
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Instances may nest, as each puts back what it found, provided they end in reverse order.
  ~LocalZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty means TZ was not set at all, which is restored with unsetenv; a TZ set to "" is a
  // different state and is put back as such.
  std::optional<std::string> old_;
};

// POSIX counts hours west of UTC as positive, so 5 means UTC-5. Daylight time, UTC-4, runs from
// the second Sunday in March to the first Sunday in November.
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";

TEST(DateTimeTest, IsoformatWritesPythonForms) {
  struct Case {
    // The last argument of make is the UTC offset in seconds. Passing 0 gives an aware value
    // printed with +00:00; leaving it out gives a naive one printed without an offset.
    // Microseconds are printed as six digits, or not at all when zero.
    DateTime value;
    const char* text;
  };
  const Case cases[] = {
      {DateTime::make(2026, 1, 2, 3, 4, 5), "2026-01-02T03:04:05"},
      {DateTime::make(2026, 1, 2, 3, 4, 5, 123), "2026-01-02T03:04:05.000123"},
      {DateTime::make(2026, 3, 14, 9, 30, 5, 123456, 0), "2026-03-14T09:30:05.123456+00:00"},
      {DateTime::make(2026, 3, 14, 9, 30, 5, 0, 0), "2026-03-14T09:30:05+00:00"},
      {DateTime::make(2026, 3, 14, 9, 30, 5, 0, -(5 * 3600 + 30 * 60)), "2026-03-14T09:30:05-05:30"},
      {DateTime::make(2026, 3, 14, 9, 30, 5, 0, 5 * 3600 + 30 * 60 + 15), "2026-03-14T09:30:05+05:30:15"},
      {DateTime::make(33, 12, 31, 23, 59, 59, 999999), "0033-12-31T23:59:59.999999"},
      {DateTime(), "1970-01-01T00:00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.isoformat(), c.text);
    // What is written reads back as the same value, zone or no zone.
    const DateTime back = DateTime::fromisoformat(c.text);
    EXPECT_EQ(back, c.value) << c.text;
    // Needed besides ==, because aware values are equal when their instants are, even with
    // different offsets.
    EXPECT_EQ(back.utc_offset_seconds(), c.value.utc_offset_seconds()) << c.text;
    EXPECT_EQ(back.isoformat(), c.text);
  }
}

TEST(DateTimeTest, FromisoformatAcceptsWhatPythonAccepts) {
  // Expected values are Python 3.11's datetime.fromisoformat(text).isoformat().
  struct Case {
    const char* text;
    const char* iso;
  };
  // Extra fraction digits are cut, not rounded: .1234567 becomes .123456. Week dates count from
  // Monday, which is also the default day: 2011-W01 is 3 January and 2011-W01-2 the 4th. Weeks can
  // cross the year, so 2015-W53-7 lands on 3 January 2016.
  const Case cases[] = {
      {"2011-11-04", "2011-11-04T00:00:00"},
      {"20111104", "2011-11-04T00:00:00"},
      {"2011-11-04T00:05:23", "2011-11-04T00:05:23"},
      {"2011-11-04T00:05:23Z", "2011-11-04T00:05:23+00:00"},
      {"20111104T000523", "2011-11-04T00:05:23"},
      {"2011-11-04 00:05:23.283", "2011-11-04T00:05:23.283000"},
      {"2011-11-04 00:05:23.283+00:00", "2011-11-04T00:05:23.283000+00:00"},
      {"2011-11-04T00:05:23+04:00", "2011-11-04T00:05:23+04:00"},
      {"2011-11-04T12", "2011-11-04T12:00:00"},
      {"2011-11-04T1230", "2011-11-04T12:30:00"},
      {"2011-11-04t12:30", "2011-11-04T12:30:00"},
      {"2011-11-04\xC3\xA9" "12:30", "2011-11-04T12:30:00"},  // any one character separates
      {"2011-11-04T12:30:45.1234567", "2011-11-04T12:30:45.123456"},
      {"2011-11-04T12:30:45,5", "2011-11-04T12:30:45.500000"},
      {"2011-11-04T12:30:45.000000", "2011-11-04T12:30:45"},
      {"2011-11-04T12:30:45.123Z", "2011-11-04T12:30:45.123000+00:00"},
      {"2011-11-04T12:30:45.12345678+01:00", "2011-11-04T12:30:45.123456+01:00"},
      {"2011-11-04T12:30+0530", "2011-11-04T12:30:00+05:30"},
      {"2011-11-04T12:30+05", "2011-11-04T12:30:00+05:00"},
      {"2011-11-04T12-05", "2011-11-04T12:00:00-05:00"},
      {"2011-11-04T12:30-05:30:15", "2011-11-04T12:30:00-05:30:15"},
      {"2011-11-04T12:30:45-00:00", "2011-11-04T12:30:45+00:00"},
      {"2011-11-04T12:30+23:59", "2011-11-04T12:30:00+23:59"},
      {"2012-02-29", "2012-02-29T00:00:00"},
      {"2011-W01-2T00:05:23.283", "2011-01-04T00:05:23.283000"},
      {"2011W012", "2011-01-04T00:00:00"},
      {"2011-W01", "2011-01-03T00:00:00"},
      {"2015-W53-7", "2016-01-03T00:00:00"},
  };
  for (const auto& c : cases) {
    // Caught per row, so one rejected text is reported and the remaining rows still run.
    try {
      EXPECT_EQ(DateTime::fromisoformat(c.text).isoformat(), c.iso) << c.text;
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.text << ": " << e.what();
    }
  }
}

TEST(DateTimeTest, FromisoformatRejectsBadText) {
  struct Case {
    const char* text;
    const char* message;  // what Python says
  };
  // Text of the wrong shape is quoted whole in the message, while a well-formed field out of range
  // is named instead. 2011-W53 counts as the first kind, as 2011 has only 52 ISO weeks.
  const Case cases[] = {
      {"", "Invalid isoformat string: ''"},
      {"2011-11", "Invalid isoformat string: '2011-11'"},
      {" 2011-11-04", "Invalid isoformat string: ' 2011-11-04'"},
      {"2011-11-04 ", "Invalid isoformat string: '2011-11-04 '"},
      {"2011-1104", "Invalid isoformat string: '2011-1104'"},
      {"201111-04", "Invalid isoformat string: '201111-04'"},
      {"2011-11-04T", "Invalid isoformat string: '2011-11-04T'"},
      {"2011-11-04T12:30:45.", "Invalid isoformat string: '2011-11-04T12:30:45.'"},
      {"2011-11-04T12:30:45.1x", "Invalid isoformat string: '2011-11-04T12:30:45.1x'"},
      {"2011-11-04T12:3045", "Invalid isoformat string: '2011-11-04T12:3045'"},
      {"2011-11-04T1230:45", "Invalid isoformat string: '2011-11-04T1230:45'"},
      {"2011-11-04T1:30", "Invalid isoformat string: '2011-11-04T1:30'"},
      {"2011-11-04T12:30:4", "Invalid isoformat string: '2011-11-04T12:30:4'"},
      {"2011-11-04T12:30Zx", "Invalid isoformat string: '2011-11-04T12:30Zx'"},
      {"2011-11-04T12:30z", "Invalid isoformat string: '2011-11-04T12:30z'"},
      {"2011-11-04T12:30+1", "Invalid isoformat string: '2011-11-04T12:30+1'"},
      {"2011-W53", "Invalid isoformat string: '2011-W53'"},
      {"2011-11-04T24:00", "hour must be in 0..23"},
      {"2011-11-04T12:30:60", "second must be in 0..59"},
      {"2011-02-29", "day is out of range for month"},
      {"2011-13-01", "month must be in 1..12"},
      {"0000-01-01", "year 0 is out of range"},
      {"2011-11-04T12:30+24:00",
       "offset must be a timedelta strictly between -timedelta(hours=24) and timedelta(hours=24)"},
  };
  for (const auto& c : cases) {
    try {
      DateTime::fromisoformat(c.text);
      // Reached when nothing was thrown. An exception of another type is not caught here and fails
      // the test too.
      ADD_FAILURE() << "accepted: '" << c.text << "'";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.text;
    }
  }
}

TEST(DateTimeTest, NaiveAndAwareDoNotMix) {
  const DateTime naive = DateTime::make(2026, 1, 1, 12);
  const DateTime aware = DateTime::make(2026, 1, 1, 12, 0, 0, 0, 0);
  // Equality between the two kinds is simply false, while ordering and subtraction throw, since
  // there is no common time line to place them on.
  EXPECT_FALSE(naive == aware);
  EXPECT_THROW((void)(naive < aware), TypeError);
  EXPECT_THROW((void)(aware >= naive), TypeError);
  EXPECT_THROW((void)(aware - naive), TypeError);

  // Aware times compare as instants, whatever their offsets.
  const DateTime paris = DateTime::fromisoformat("2026-01-01T13:00:00+01:00");
  EXPECT_EQ(paris, aware);
  EXPECT_EQ(paris.to_utc().isoformat(), "2026-01-01T12:00:00+00:00");
  // 12:30+01:00 is 11:30 UTC; one hour later it is 12:30 UTC, after the 12:00 of `aware`.
  EXPECT_LT(aware, DateTime::fromisoformat("2026-01-01T12:30:00+01:00") + 1h);

  // A stored time without zone can be read as UTC on purpose.
  EXPECT_EQ(naive.with_utc_if_naive(), aware);
  // An aware value passes through with its own offset, not converted to UTC.
  EXPECT_EQ(paris.with_utc_if_naive().isoformat(), "2026-01-01T13:00:00+01:00");
}

TEST(DateTimeTest, ArithmeticAndRange) {
  const DateTime t = DateTime::fromisoformat("2024-02-28T23:30:00+05:00");
  // Arithmetic keeps the offset and carries into the date; 2024 is a leap year, so the next day is
  // 29 February.
  EXPECT_EQ((t + 1h).isoformat(), "2024-02-29T00:30:00+05:00");
  EXPECT_EQ((t - microseconds(1)).isoformat(), "2024-02-28T23:29:59.999999+05:00");
  // t is 18:30 UTC on 28 February: 5.5 hours to midnight plus the 24 hours of the 29th make 29.5.
  EXPECT_EQ(total_seconds(DateTime::fromisoformat("2024-03-01T00:00:00Z") - t), 29.5 * 3600);
  EXPECT_EQ(total_seconds(DateTime::make(2024, 1, 1) - DateTime::make(2024, 1, 2, 0, 0, 0, 500000)), -86400.5);

  // Years run from 1 to 9999, and a step of one microsecond past either end throws rather than
  // wraps.
  EXPECT_THROW(DateTime::make(9999, 12, 31, 23, 59, 59, 999999) + microseconds(1), ValueError);
  EXPECT_THROW(DateTime::make(1, 1, 1) - microseconds(1), ValueError);
  // The text itself parses, but in UTC it would be 23:00 on the last day of year 0, so the
  // conversion throws.
  EXPECT_THROW(DateTime::fromisoformat("0001-01-01T00:00:00+01:00").to_utc(), ValueError);
  EXPECT_THROW(DateTime::from_epoch(std::nan("")), ValueError);
  EXPECT_THROW(DateTime::from_epoch(1e20), ValueError);
}

TEST(DateTimeTest, EpochSecondsAsPythonConvertsThem) {
  struct Case {
    double seconds;
    const char* utc;
  };
  // Fractions are rounded to the nearest microsecond: half of one goes to 0 and one and a half to
  // 2, the even neighbours. -1.5 shows that the fraction of a negative time still counts forward
  // from the earlier second.
  const Case cases[] = {
      {1773480605.123456, "2026-03-14T09:30:05.123456+00:00"},
      {1700000000.0, "2023-11-14T22:13:20+00:00"},
      {-1.5, "1969-12-31T23:59:58.500000+00:00"},
      {0.0000005, "1970-01-01T00:00:00+00:00"},  // half to even
      {0.0000015, "1970-01-01T00:00:00.000002+00:00"},
  };
  for (const auto& c : cases) {
    const DateTime t = DateTime::from_epoch(c.seconds);
    EXPECT_EQ(t.isoformat(), c.utc);
    EXPECT_EQ(DateTime::fromisoformat(c.utc).timestamp(), t.timestamp());
  }
  EXPECT_EQ(DateTime::from_epoch(1773480605.123456).timestamp(), 1773480605.123456);
}

TEST(DateTimeTest, NaiveTimesAreLocalTimeAroundDaylightSavingChanges) {
  // Has to exist before the first conversion below, as naive values take their offset from the
  // current TZ.
  LocalZone zone(kNewYork);
  // Expected values are Python's, under the same zone.
  struct Case {
    const char* naive;
    double timestamp;
    const char* utc;
  };
  const Case cases[] = {
      {"2024-01-01T00:00:00", 1704085200.0, "2024-01-01T05:00:00+00:00"},
      {"2024-07-01T12:00:00.250000", 1719849600.25, "2024-07-01T16:00:00.250000+00:00"},
      {"2024-11-03T01:30:00", 1730611800.0, "2024-11-03T05:30:00+00:00"},  // repeated hour: the first
      {"2024-03-10T02:30:00", 1710055800.0, "2024-03-10T06:30:00+00:00"},  // skipped hour
  };
  for (const auto& c : cases) {
    const DateTime t = DateTime::fromisoformat(c.naive);
    EXPECT_EQ(t.timestamp(), c.timestamp) << c.naive;
    // Checked apart from the timestamp because the two differ in the skipped hour: 1710055800 is
    // 07:30 UTC, 02:30 read at UTC-5, while to_utc reads it at UTC-4 and gives 06:30. Neither can
    // be computed from the other there.
    EXPECT_EQ(t.to_utc().isoformat(), c.utc) << c.naive;
  }
  EXPECT_EQ(DateTime::from_epoch_local(1773480605.123456).isoformat(), "2026-03-14T05:30:05.123456");
  // This is 06:30 UTC, the second 01:30 of that night, one hour after the timestamp in the table.
  // The naive result looks the same for both, so converting it back would give the first.
  EXPECT_EQ(DateTime::from_epoch_local(1730615400.0).isoformat(), "2024-11-03T01:30:00");
  EXPECT_FALSE(DateTime::from_epoch_local(0).is_aware());
}

TEST(ClockTest, FakeClockDrivesEveryNowAndRestoresTheRealOne) {
  {
    LocalZone zone(kNewYork);
    // Takes the wall time and the steady time, which start and can move independently.
    testing::FakeClock clock(1700000000.0, 50.0);
    EXPECT_EQ(epoch_seconds(), 1700000000.0);
    EXPECT_EQ(monotonic_seconds(), 50.0);
    EXPECT_EQ(DateTime::now_utc().isoformat(), "2023-11-14T22:13:20+00:00");
    // The faked instant goes through the zone set above: 22:13:20 less five hours in November.
    EXPECT_EQ(DateTime::now_local().isoformat(), "2023-11-14T17:13:20");

    // Moves both clocks by the same amount, unlike the two calls further down.
    clock.advance(1.25);
    EXPECT_EQ(epoch_seconds(), 1700000001.25);
    EXPECT_EQ(monotonic_seconds(), 51.25);

    clock.set_wall(1600000000.0);  // a wall-clock step leaves the steady clock alone
    EXPECT_EQ(epoch_seconds(), 1600000000.0);
    EXPECT_EQ(monotonic_seconds(), 51.25);
    clock.advance_monotonic(10);
    EXPECT_EQ(monotonic_seconds(), 61.25);
    EXPECT_EQ(epoch_seconds(), 1600000000.0);
  }
  // The fake clock and the zone ended with the block, so readings must be near the system's time
  // again. Five seconds leave room for a slow run.
  const double real = static_cast<double>(std::time(nullptr));
  EXPECT_NEAR(epoch_seconds(), real, 5.0);
  EXPECT_NEAR(DateTime::now_utc().timestamp(), real, 5.0);
  EXPECT_NEAR(DateTime::now_local().timestamp(), real, 5.0);
  EXPECT_TRUE(DateTime::now_utc().is_aware());
  EXPECT_FALSE(DateTime::now_local().is_aware());
  const double a = monotonic_seconds();
  // Equal readings are allowed, since the clock may not tick between two calls.
  EXPECT_LE(a, monotonic_seconds());
}

TEST(ClockTest, TheClockObjectFollowsTheProcessWideClocks) {
  // Fetched before the fake is installed, to show that the object looks up the current clock at
  // each reading: it gives 1000 inside the block and real time after it.
  const auto clock = get_clock();
  EXPECT_EQ(get_clock(), clock);
  {
    testing::FakeClock fake(1000.0, 20.0);
    EXPECT_EQ(clock->epoch_seconds(), 1000.0);
    EXPECT_EQ(clock->monotonic_seconds(), 20.0);
    // A ManualClock handed to a component leaves the process-wide clocks alone.
    testing::ManualClock manual(5.0, 6.0);
    manual.advance(1);
    EXPECT_EQ(manual.epoch_seconds(), 6.0);
    EXPECT_EQ(manual.monotonic_seconds(), 7.0);
    EXPECT_EQ(epoch_seconds(), 1000.0);
  }
  EXPECT_NEAR(clock->epoch_seconds(), static_cast<double>(std::time(nullptr)), 5.0);
}

}  // namespace
}  // namespace velk::time
