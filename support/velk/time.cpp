/*
 * Implements a DateTime that behaves like Python's, together with replaceable wall and monotonic
 * clocks. A DateTime holds its wall reading as microseconds counted as if in UTC, plus an optional
 * offset in seconds. Without an offset it is naive, and timestamp and to_utc read it in the
 * system's local zone. Values built from fields, epoch seconds or ISO text are range-checked
 * before they are stored, and the accessors work the fields out again from the count. The clock
 * overrides sit in one mutex-guarded object that is consulted before the system clocks.
 */
#include "velk/time.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "velk/errors.hpp"
#include "velk/json.hpp"
#include "velk/py.hpp"

namespace velk::time {
namespace {

constexpr std::int64_t kUsPerSecond = 1'000'000;
constexpr std::int64_t kUsPerDay = 86'400 * kUsPerSecond;

// C++ division truncates towards zero, but times before 1970 must round down: second -1 lies on
// day -1, where plain division would give day 0. b must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
constexpr std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // Years are counted from March, so a leap day comes last and the month lengths follow one
  // formula. 1970-01-01 becomes year 1969 with era 4, yoe 369, doy 306 and doe 135080, and 4 *
  // 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Subtracting 399 first makes negative years round down, which keeps yoe in 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * static_cast<unsigned>(m > 2 ? m - 3 : m + 9) + 2) / 5 + static_cast<unsigned>(d) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  int year, month, day;
};

// Inverse of days_from_civil; the corrections in yoe take out the leap days before the division by
// 365. Day 0 gives era 4, doe 135080, yoe 369 and doy 306. mp is then 10, counted from March, so
// the month is 1 and the year moves from 1969 to 1970.
constexpr Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int>(y + (m <= 2)), static_cast<int>(m), static_cast<int>(d)};
}

bool is_leap(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// The bounds of years 1 to 9999. Both lie far inside int64 (about 2.5e17 at the top), so the
// difference of two values in range cannot overflow.
constexpr std::int64_t kMinWallUs = days_from_civil(1, 1, 1) * kUsPerDay;
constexpr std::int64_t kMaxWallUs = days_from_civil(9999, 12, 31) * kUsPerDay + kUsPerDay - 1;

[[noreturn]] void out_of_range() { throw ValueError("date value out of range"); }

// For wall counts that are computed rather than built from checked fields. It hands the value back
// so that it can wrap a constructor argument.
std::int64_t checked_wall(std::int64_t wall_us) {
  if (wall_us < kMinWallUs || wall_us > kMaxWallUs) out_of_range();
  return wall_us;
}

// ------------------------------------------------------------------ clocks --

struct Clocks {
  // Guards both functions below. An empty function means that the system clock is used.
  std::mutex mutex;
  std::function<double()> wall;
  std::function<double()> monotonic;
};

Clocks& clocks() {
  static Clocks c;
  return c;
}

// Returns a copy, so the caller runs the clock after the lock is released. A clock that itself
// called set_wall_clock would otherwise deadlock.
std::function<double()> wall_override() {
  std::lock_guard lock(clocks().mutex);
  return clocks().wall;
}

std::function<double()> monotonic_override() {
  std::lock_guard lock(clocks().mutex);
  return clocks().monotonic;
}

std::int64_t real_epoch_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ------------------------------------------------------------- local time --

// Wall seconds (as if UTC) of the local reading at epoch second `u`.
std::int64_t local_wall_seconds(std::int64_t u) {
  const auto t = static_cast<std::time_t>(u);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) throw ValueError("timestamp out of range for platform localtime()");
  // Counting the local fields as if they were UTC makes the result minus u the zone's offset at u.
  // Epoch second 0 in a zone one hour ahead gives 3600.
  return days_from_civil(tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday) * 86400 + tm.tm_hour * 3600 +
         tm.tm_min * 60 + tm.tm_sec;
}

// The epoch second whose local reading is wall second `t`. Around a
// daylight-saving change this picks what Python picks for fold=0: the earlier
// of two readings, and for a reading in the gap the one before the change.
std::int64_t local_to_epoch(std::int64_t t) {
  constexpr std::int64_t kMaxFold = 24 * 3600;
  // Takes the offset at t read as UTC for a first guess. Say clocks go from +1h to +2h at 01:00
  // UTC and the reading is the skipped 02:30. Then a is +2h and u1 is 00:30 UTC, which reads
  // 01:30, so b is +1h and u2 is 01:30 UTC, which reads 03:30. Neither fits, and the later
  // instant, 01:30 UTC, is returned.
  const std::int64_t a = local_wall_seconds(t) - t;
  const std::int64_t u1 = t - a;
  const std::int64_t t1 = local_wall_seconds(u1);
  std::int64_t b = 0;
  // A fit may still be the second of two equal readings. If the offset a day earlier was
  // different, t - b is tried as the earlier candidate.
  if (t1 == t) {
    const std::int64_t u2 = u1 - kMaxFold;
    b = local_wall_seconds(u2) - u2;
    if (a == b) return u1;
  } else {
    b = t1 - u1;
  }
  const std::int64_t u2 = t - b;
  const std::int64_t t2 = local_wall_seconds(u2);
  if (t2 == t) return u2;
  if (t1 == t) return u1;
  return std::max(u1, u2);
}

// Splits epoch seconds into whole seconds and microseconds, rounding half to
// even as Python's fromtimestamp does.
std::pair<std::int64_t, std::int64_t> split_epoch(double seconds) {
  // Must come first, because converting NaN or infinity to an integer is undefined.
  if (!std::isfinite(seconds)) throw ValueError("cannot convert float " + py::float_repr(seconds) + " to integer");
  double whole = 0;
  double frac = std::modf(seconds, &whole);
  double us = std::nearbyint(frac * 1e6);
  // Brings the microseconds into 0..999999. 0.9999996 rounds up to 1000000 and becomes second 1
  // with 0. modf keeps the sign, so -1.25 starts as -1 and -250000 and becomes second -2 with
  // 750000.
  if (us >= 1e6) {
    us -= 1e6;
    whole += 1;
  } else if (us < 0) {
    us += 1e6;
    whole -= 1;
  }
  // Beyond year 1..9999 either way; keeps the conversion below defined.
  if (std::fabs(whole) > 4e11) throw ValueError("year is out of range");
  // With whole held to 4e11, from_epoch's product with kUsPerSecond stays near 4e17 and fits
  // int64.
  return {static_cast<std::int64_t>(whole), static_cast<std::int64_t>(us)};
}

DateTime local_from_epoch_parts(std::int64_t secs, std::int64_t us) {
  const std::int64_t wall = local_wall_seconds(secs);
  // Rounding down keeps rem in 0..86399 before 1970 too, so no clock field comes out negative.
  const std::int64_t days = floor_div(wall, 86400);
  const std::int64_t rem = wall - days * 86400;
  const Civil c = civil_from_days(days);
  return DateTime::make(c.year, c.month, c.day, static_cast<int>(rem / 3600), static_cast<int>(rem % 3600 / 60),
                        static_cast<int>(rem % 60), static_cast<int>(us));
}

// --------------------------------------------------------------- parsing --

char at(std::string_view s, std::size_t i) { return i < s.size() ? s[i] : '\0'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Exactly n digits at s[pos].
bool read_digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // at() gives NUL past the end, which is not a digit, so a short text fails without a separate
  // bounds test. out is written only on success.
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = at(s, pos + i);
    if (!is_digit(c)) return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Where the date ends: the date forms are told apart by their 5th and 6th
// characters, and the week forms by how many digits follow.
std::size_t date_length(std::string_view s) {
  // Needs at least 7 characters, which fromisoformat checks first. The result can be longer than
  // the text, so the caller must compare it before cutting.
  const std::size_t len = s.size();
  if (len == 7) return 7;
  if (s[4] == '-') {
    if (s[5] != 'W') return 10;                  // YYYY-MM-DD
    if (len > 8 && s[8] == '-') {                // YYYY-Www-D, or YYYY-Www then '-'
      // A digit at index 10 means two digits follow the dash, so they are an hour:
      // "2024-W01-12:00" ends its date at 8, "2024-W01-1T12:00" at 10.
      if (len > 10 && is_digit(s[10])) return 8;
      return 10;
    }
    return 8;                                    // YYYY-Www
  }
  if (s[4] == 'W') {                             // YYYYWww or YYYYWwwD
    std::size_t idx = 7;
    while (idx < len && is_digit(s[idx])) ++idx;
    // The digits may run on into the time. One digit as separator and an even number of time
    // digits make idx even after a 7-character date and odd after an 8-character one. In
    // "2024W0131200" idx is 12, so the date is "2024W01", "3" separates and "1200" is the time.
    if (idx < 9) return idx;
    return idx % 2 == 0 ? 7 : 8;
  }
  return 8;                                      // YYYYMMDD
}

// Monday of ISO week 1, in days since the epoch.
std::int64_t iso_week1_monday(int year) {
  const std::int64_t first = days_from_civil(year, 1, 1);
  // Day 0 was a Thursday, hence the 3. Adding 7 and reducing again corrects the negative
  // remainders before 1970.
  const std::int64_t weekday = ((first + 3) % 7 + 7) % 7;  // Monday = 0
  std::int64_t monday = first - weekday;
  // When January 1st falls on Friday to Sunday, it still belongs to the last week of the year
  // before, so week 1 starts on the next Monday.
  if (weekday > 3) monday += 7;
  return monday;
}

// Succeeds only when d is used up entirely. For the month forms the ranges of month and day are
// left to make; on failure the outputs may be partly written.
bool parse_date(std::string_view d, int& year, int& month, int& day) {
  if (!read_digits(d, 0, 4, year)) return false;
  std::size_t p = 4;
  const bool dashed = at(d, p) == '-';
  if (dashed) ++p;
  if (at(d, p) == 'W') {
    ++p;
    int week = 0;
    // A week given without a day means its Monday.
    int weekday = 1;
    if (!read_digits(d, p, 2, week)) return false;
    p += 2;
    if (p < d.size()) {
      // Because of the short-circuit, p moves past a character only in the dashed form.
      if (dashed && d[p++] != '-') return false;
      if (!read_digits(d, p, 1, weekday)) return false;
      ++p;
    }
    if (p != d.size()) return false;
    if (week < 1 || week > 53 || weekday < 1 || weekday > 7) return false;
    if (week == 53) {
      // Only years that start on a Thursday, or leap years that start on a
      // Wednesday, have a 53rd week.
      const std::int64_t first_weekday = ((days_from_civil(year, 1, 1) + 3) % 7 + 7) % 7;
      if (!(first_weekday == 3 || (first_weekday == 2 && is_leap(year)))) return false;
    }
    // The result may lie in a neighbouring year, so year is replaced too. 2020-W53-7 starts from
    // Monday 2019-12-30 and adds 52 * 7 + 6 = 370 days, giving 2021-01-03.
    const Civil c = civil_from_days(iso_week1_monday(year) + (week - 1) * 7 + weekday - 1);
    year = c.year;
    month = c.month;
    day = c.day;
    return true;
  }
  if (!read_digits(d, p, 2, month)) return false;
  p += 2;
  if (dashed && at(d, p++) != '-') return false;
  if (!read_digits(d, p, 2, day)) return false;
  return p + 2 == d.size();
}

// "HH[:MM[:SS]]" or "HH[MM[SS]]", each optionally followed by a fraction
// ('.' or ',' and at least one digit; digits past the sixth are dropped).
bool parse_hms(std::string_view s, int& hour, int& minute, int& second, int& microsecond) {
  int* fields[3] = {&hour, &minute, &second};
  hour = minute = second = microsecond = 0;
  std::size_t p = 0;
  bool colons = true;
  bool fraction = false;
  for (int i = 0; i < 3 && !fraction; ++i) {
    if (!read_digits(s, p, 2, *fields[i])) return false;
    p += 2;
    // The text may stop after any complete field; the fields not reached stay 0.
    if (p == s.size()) return true;
    const char c = s[p++];
    // The character after the hour settles the form for the rest, so "12:3456" and "1234:56" are
    // both refused.
    if (i == 0) colons = c == ':';
    if (p == s.size()) return false;  // a separator with nothing after it
    if (colons && c == ':') continue;
    if (c == '.' || c == ',') {
      fraction = true;
    } else if (!colons) {
      // In the compact form c was already the first digit of the next field, so it is put back.
      --p;
    } else {
      return false;
    }
  }
  // Without a fraction this is reached only when text is left over after the seconds.
  if (!fraction) return false;
  const std::string_view digits = s.substr(p);
  for (char c : digits) {
    if (!is_digit(c)) return false;
  }
  int scale = 100'000;
  // "5" adds 500000 and "1234567" adds 123456. A fraction counts as part of a second even right
  // after the hour: "12.5" reads as 12:00:00.500000.
  for (std::size_t i = 0; i < digits.size() && i < 6; ++i, scale /= 10) microsecond += (digits[i] - '0') * scale;
  return true;
}

struct ParsedTime {
  int hour = 0, minute = 0, second = 0, microsecond = 0;
  // Stays empty when the text names no zone, which makes the DateTime naive; "Z" gives 0.
  std::optional<int> offset;
};

bool parse_time(std::string_view t, ParsedTime& out) {
  // None of these characters can occur in the clock part, so the first one starts the zone. With
  // npos, substr takes the whole text.
  const std::size_t tz = t.find_first_of("Z+-");
  if (!parse_hms(t.substr(0, tz), out.hour, out.minute, out.second, out.microsecond)) return false;
  if (tz == std::string_view::npos) return true;
  if (t[tz] == 'Z') {
    if (tz + 1 != t.size()) return false;
    out.offset = 0;
    return true;
  }
  int h = 0, m = 0, s = 0, us = 0;
  if (!parse_hms(t.substr(tz + 1), h, m, s, us)) return false;
  if (us != 0 || m > 59 || s > 59) return false;
  // The sign covers the whole sum: "-05:30" is -(5 * 3600 + 30 * 60) = -19800. The hour has no
  // limit here; make refuses offsets of 24 hours or more.
  out.offset = (t[tz] == '-' ? -1 : 1) * (h * 3600 + m * 60 + s);
  return true;
}

// Byte length of the UTF-8 code point starting at s[i], or 0 when invalid.
std::size_t code_point_length(std::string_view s, std::size_t i) {
  // The leading bits give the length: 110 for two bytes, 1110 for three, 11110 for four. A
  // continuation byte in first place gives 0. i must lie inside s.
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

[[noreturn]] void invalid_isoformat(std::string_view text) {
  throw ValueError("Invalid isoformat string: " + py::repr(Json(std::string(text))));
}

}  // namespace

// --------------------------------------------------------------- DateTime --

DateTime DateTime::make(int year, int month, int day, int hour, int minute, int second, int microsecond,
                        std::optional<int> offset_seconds) {
  // The month must be checked before the day, because days_in_month uses it as a table index.
  // After these checks the sum below cannot leave the range of years 1 to 9999, so it needs no
  // checked_wall.
  if (year < 1 || year > 9999) throw ValueError("year " + std::to_string(year) + " is out of range");
  if (month < 1 || month > 12) throw ValueError("month must be in 1..12");
  if (day < 1 || day > days_in_month(year, month)) throw ValueError("day is out of range for month");
  if (hour < 0 || hour > 23) throw ValueError("hour must be in 0..23");
  if (minute < 0 || minute > 59) throw ValueError("minute must be in 0..59");
  if (second < 0 || second > 59) throw ValueError("second must be in 0..59");
  if (microsecond < 0 || microsecond > 999'999) throw ValueError("microsecond must be in 0..999999");
  if (offset_seconds && (*offset_seconds <= -86'400 || *offset_seconds >= 86'400)) {
    throw ValueError(
        "offset must be a timedelta strictly between -timedelta(hours=24) and timedelta(hours=24)");
  }
  const std::int64_t wall = days_from_civil(year, month, day) * kUsPerDay +
                            (hour * 3600LL + minute * 60LL + second) * kUsPerSecond + microsecond;
  return DateTime(wall, offset_seconds);
}

DateTime DateTime::now_utc() {
  if (auto clock = wall_override()) return from_epoch(clock());
  return DateTime(checked_wall(real_epoch_us()), 0);
}

DateTime DateTime::now_local() {
  if (auto clock = wall_override()) return from_epoch_local(clock());
  const std::int64_t us = real_epoch_us();
  const std::int64_t secs = floor_div(us, kUsPerSecond);
  return local_from_epoch_parts(secs, us - secs * kUsPerSecond);
}

DateTime DateTime::from_epoch(double seconds) {
  const auto [secs, us] = split_epoch(seconds);
  return DateTime(checked_wall(secs * kUsPerSecond + us), 0);
}

DateTime DateTime::from_epoch_local(double seconds) {
  const auto [secs, us] = split_epoch(seconds);
  return local_from_epoch_parts(secs, us);
}

DateTime DateTime::fromisoformat(std::string_view text) {
  // Malformed text is reported with the text itself, while well-formed fields out of range, such
  // as month 13, get make's own message.
  if (text.size() < 7) invalid_isoformat(text);
  const std::size_t date_len = date_length(text);
  if (date_len > text.size()) invalid_isoformat(text);
  int year = 0, month = 0, day = 0;
  if (!parse_date(text.substr(0, date_len), year, month, day)) invalid_isoformat(text);
  ParsedTime t;
  if (date_len < text.size()) {
    // Any one character separates the date from the time.
    const std::size_t sep = code_point_length(text, date_len);
    if (sep == 0 || !parse_time(text.substr(date_len + sep), t)) invalid_isoformat(text);
  }
  return make(year, month, day, t.hour, t.minute, t.second, t.microsecond, t.offset);
}

std::string DateTime::isoformat() const {
  char buf[64];
  // The longest result, with microseconds and seconds in the offset, has 35 characters, so buf is
  // large enough and n is the true length.
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", year(), month(), day(), hour(), minute(),
                        second());
  if (const int us = microsecond(); us != 0) n += std::snprintf(buf + n, sizeof buf - n, ".%06d", us);
  if (offset_) {
    // The sign is printed separately, so the division works on a positive number: -19800 becomes
    // -05:30.
    const int abs = *offset_ < 0 ? -*offset_ : *offset_;
    n += std::snprintf(buf + n, sizeof buf - n, "%c%02d:%02d", *offset_ < 0 ? '-' : '+', abs / 3600,
                       abs % 3600 / 60);
    if (abs % 60 != 0) n += std::snprintf(buf + n, sizeof buf - n, ":%02d", abs % 60);
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

double DateTime::timestamp() const {
  if (offset_) return static_cast<double>(_utc_us()) / 1e6;
  // Rounded down so that microsecond(), which is not negative, can be added: a quarter second
  // before 1970 is second -1 plus 750000 microseconds.
  const std::int64_t wall_secs = floor_div(wall_us_, kUsPerSecond);
  return static_cast<double>(local_to_epoch(wall_secs)) + static_cast<double>(microsecond()) / 1e6;
}

// Keeps the reading and only attaches offset 0, whereas to_utc converts a naive value from local
// time.
DateTime DateTime::with_utc_if_naive() const { return offset_ ? *this : DateTime(wall_us_, 0); }

DateTime DateTime::to_utc() const {
  if (offset_) return DateTime(checked_wall(_utc_us()), 0);
  // As Python's astimezone: the wall reading minus the local offset in force
  // at the instant it names (which differs from timestamp() only in a gap).
  const std::int64_t wall_secs = floor_div(wall_us_, kUsPerSecond);
  // For the skipped 02:30 in the example in local_to_epoch, instant is 01:30 UTC, where the offset
  // is already +2h. The result is therefore 00:30 UTC, while timestamp() gives 01:30 UTC.
  const std::int64_t instant = local_to_epoch(wall_secs);
  const std::int64_t offset = local_wall_seconds(instant) - instant;
  return DateTime(checked_wall(wall_us_ - offset * kUsPerSecond), 0);
}

int DateTime::year() const { return civil_from_days(floor_div(wall_us_, kUsPerDay)).year; }
int DateTime::month() const { return civil_from_days(floor_div(wall_us_, kUsPerDay)).month; }
int DateTime::day() const { return civil_from_days(floor_div(wall_us_, kUsPerDay)).day; }

namespace {
// Not negative even before 1970, because floor_div rounds down; the four accessors below depend on
// that.
std::int64_t us_of_day(std::int64_t wall_us) { return wall_us - floor_div(wall_us, kUsPerDay) * kUsPerDay; }
}  // namespace

int DateTime::hour() const { return static_cast<int>(us_of_day(wall_us_) / (3600 * kUsPerSecond)); }
int DateTime::minute() const { return static_cast<int>(us_of_day(wall_us_) / (60 * kUsPerSecond) % 60); }
int DateTime::second() const { return static_cast<int>(us_of_day(wall_us_) / kUsPerSecond % 60); }
int DateTime::microsecond() const { return static_cast<int>(us_of_day(wall_us_) % kUsPerSecond); }

bool DateTime::operator==(const DateTime& other) const {
  // A naive and an aware value are simply unequal here, but ordering them throws.
  if (is_aware() != other.is_aware()) return false;
  return is_aware() ? _utc_us() == other._utc_us() : wall_us_ == other.wall_us_;
}

std::weak_ordering DateTime::operator<=>(const DateTime& other) const {
  if (is_aware() != other.is_aware()) throw TypeError("can't compare offset-naive and offset-aware datetimes");
  return is_aware() ? _utc_us() <=> other._utc_us() : wall_us_ <=> other.wall_us_;
}

DateTime DateTime::operator+(std::chrono::microseconds delta) const {
  std::int64_t wall = 0;
  // The raw sum is tested first, since signed overflow is undefined and checked_wall would see the
  // result too late. The offset is kept, so the shift applies to the wall reading.
  if (__builtin_add_overflow(wall_us_, static_cast<std::int64_t>(delta.count()), &wall)) out_of_range();
  return DateTime(checked_wall(wall), offset_);
}

DateTime DateTime::operator-(std::chrono::microseconds delta) const {
  std::int64_t wall = 0;
  if (__builtin_sub_overflow(wall_us_, static_cast<std::int64_t>(delta.count()), &wall)) out_of_range();
  return DateTime(checked_wall(wall), offset_);
}

std::chrono::microseconds DateTime::operator-(const DateTime& other) const {
  if (is_aware() != other.is_aware()) throw TypeError("can't subtract offset-naive and offset-aware datetimes");
  return std::chrono::microseconds(is_aware() ? _utc_us() - other._utc_us() : wall_us_ - other.wall_us_);
}

double total_seconds(std::chrono::microseconds delta) { return static_cast<double>(delta.count()) / 1e6; }

double epoch_seconds() {
  if (auto clock = wall_override()) return clock();
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count()) /
         1e9;
}

// steady_clock has no calendar meaning, so only the difference between two results is useful.
double monotonic_seconds() {
  if (auto clock = monotonic_override()) return clock();
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count()) /
         1e9;
}

// An empty function restores the system clock. The clock must return seconds since the epoch,
// because now_utc passes them to from_epoch.
void set_wall_clock(std::function<double()> clock) {
  std::lock_guard lock(clocks().mutex);
  clocks().wall = std::move(clock);
}

void set_monotonic_clock(std::function<double()> clock) {
  std::lock_guard lock(clocks().mutex);
  clocks().monotonic = std::move(clock);
}

// The qualifier is needed: an unqualified call would find this member and recurse.
double Clock::epoch_seconds() const { return time::epoch_seconds(); }

double Clock::monotonic_seconds() const { return time::monotonic_seconds(); }

std::shared_ptr<const Clock> get_clock() {
  // Initialised once, even with several threads calling, and shared by all callers.
  static const auto clock = std::make_shared<const Clock>();
  return clock;
}

}  // namespace velk::time
