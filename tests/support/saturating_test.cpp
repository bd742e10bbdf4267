/*
 * Checks that signed 64-bit addition and subtraction stop at the type's limits instead of
 * wrapping, with each pair of operands run through both.
 */
#include "velk/saturating.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(Saturating, AddAndSubtractHoldAtTheLimits) {
  struct Case {
    std::int64_t a, b, sum, difference;
  };
  // 0 - kMin would be one more than kMax, so it becomes kMax, while kMax + kMin is exactly -1 and
  // needs no clamping.
  const Case cases[] = {
      {2, 3, 5, -1},
      {kMax - 1, 1, kMax, kMax - 2},
      {kMax - 1, 5, kMax, kMax - 6},
      {kMax, kMax, kMax, 0},
      {kMin, -1, kMin, kMin + 1},
      {kMin + 1, -5, kMin, kMin + 6},
      {kMax, -1, kMax - 1, kMax},
      {kMax, kMin, -1, kMax},
      {0, kMin, kMin, kMax},
      {-1, kMax, kMax - 1, kMin},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(velk::saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
    EXPECT_EQ(velk::saturating_sub(c.a, c.b), c.difference) << c.a << " - " << c.b;
  }
}

}  // namespace
