// Saturating arithmetic on 64-bit counters.
//
// Running totals such as the tokens a pipeline saved add figures that come
// from outside; a total near the top of the range plus one more saving must
// stay at the limit instead of wrapping to a negative number.
#pragma once

#include <cstdint>
#include <limits>

namespace velk {

// a + b, held at INT64_MAX (or INT64_MIN) where the exact sum lies beyond it.
constexpr std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return sum;
}

// a - b, held at INT64_MAX (or INT64_MIN) where the exact difference lies beyond it.
constexpr std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t difference = 0;
  if (__builtin_sub_overflow(a, b, &difference))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return difference;
}

}  // namespace velk
