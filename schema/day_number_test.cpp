/*
 * Checks dayNumber and dateOfDayNumber against fixed dates and against a small calendar of the
 * test's own, then the text form and today(). The long walk sends each date through both
 * directions, so neither function can drift from the other unnoticed. today() runs on a fixed
 * clock and so does not depend on the machine's date.
 */
#include "schema/day_number.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tests/support/wrappers_test_util.h"

namespace tvn {
namespace schema {
namespace {

// The cases lie on both sides of the rule's branches. 28 February 1900 gives c = 73047, which the
// first branch raises to 73048; 1 March 1900 gives c = 73049, kept as it is. 1 March 2100 gives c
// = 146099 and e = 1, so 146098.
TEST(DayNumber, KnownDates) {
  struct Case {
    int m, d, y;
    uint32_t expected;
  } cases[] = {
      {1, 1, 1900, 72990},  {2, 28, 1900, 73048}, {3, 1, 1900, 73049},
      {1, 1, 2000, 109514}, {6, 15, 2010, 113332}, {1, 1, 2100, 146039},
      {2, 28, 2100, 146097}, {3, 1, 2100, 146098}, {3, 2, 1700, 2},
      {2, 29, 2000, 109573}, {3, 1, 2000, 109574},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, dayNumber(static_cast<int16_t>(c.m), static_cast<int16_t>(c.d),
                                    static_cast<int16_t>(c.y)))
        << c.m << "/" << c.d << "/" << c.y;
  }
}

bool leap(int y) { return y % 4 == 0 && (y % 400 == 0 || y % 100 != 0); }
int daysIn(int m, int y) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Every Gregorian date from 2 March 1700 to the end of 2399 has the number
// after its predecessor's, and formatting gives the date back.
TEST(DayNumber, ConsecutiveAndInvertible) {
  // Starting from 1 makes the first date walked, 2 March 1700, prove that it is number 2.
  uint32_t previous = 1;  // 1 March 1700 itself wraps around
  int checked = 0;
  for (int y = 1700; y < 2400; ++y) {
    for (int m = 1; m <= 12; ++m) {
      for (int d = 1; d <= daysIn(m, y); ++d) {
        if (y == 1700 && (m < 3 || (m == 3 && d < 2))) continue;
        uint32_t n = dayNumber(static_cast<int16_t>(m), static_cast<int16_t>(d),
                               static_cast<int16_t>(y));
        ASSERT_EQ(previous + 1, n) << m << "/" << d << "/" << y;
        previous = n;
        CivilDate back;
        ASSERT_TRUE(dateOfDayNumber(n, &back));
        ASSERT_EQ(y, back.year);
        ASSERT_EQ(m, back.month);
        ASSERT_EQ(d, back.day);
        ++checked;
      }
    }
  }
  // The walk covers 255609 dates; this bound catches loops that skip a large part of them.
  EXPECT_GT(checked, 255000);
}

TEST(DayNumber, Format) {
  EXPECT_EQ("", formatDayNumber(0));
  EXPECT_EQ("#1", formatDayNumber(1));
  EXPECT_EQ("2010-06-15", formatDayNumber(113332));
  EXPECT_EQ("1900-03-01", formatDayNumber(73049));
  // Dates before 1700 wrap to huge numbers, which name no date shown here.
  EXPECT_EQ("#4294967295", formatDayNumber(0xFFFFFFFFu));
}

class FixedClockEnv : public support::EnvWrapper {
 public:
  // No real Env is wrapped: today() calls nothing but localTime, which is overridden here.
  FixedClockEnv() : EnvWrapper(nullptr) {}
  platform::LocalTime localTime() override {
    platform::LocalTime t{};
    t.year = 2026;
    t.month = 12;
    t.day = 18;
    return t;
  }
};

TEST(DayNumber, TodayUsesTheLocalDate) {
  FixedClockEnv env;
  EXPECT_EQ(dayNumber(12, 18, 2026), today(&env));
  EXPECT_EQ("2026-12-18", formatDayNumber(today(&env)));
}

}  // namespace
}  // namespace schema
}  // namespace tvn
