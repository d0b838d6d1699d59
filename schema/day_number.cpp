#include "schema/day_number.h"

#include <cstdio>

#include "platform/platform.h"

namespace tvn {
namespace schema {

uint32_t dayNumber(int16_t month, int16_t day, int16_t year) {
  int32_t y = year;
  int32_t m = month;
  if (m < 3) {
    y -= 1;
    m += 13;
  } else {
    m += 1;
  }
  // int32 arithmetic as the shared rule states; C++ division rounds toward
  // zero. The products cannot overflow for 16-bit inputs.
  int32_t c = y * 36525 / 100 + m * 306 / 10 + day - 621049;
  uint32_t u = static_cast<uint32_t>(c);
  if (u < 73048u) return u + (73048u - u) / 36525u + 1u;
  if (u > 146098u) {
    uint32_t e = (u - 146098u) / 36525u + 1u;
    return u + e / 4u - e;
  }
  return u;
}

uint32_t today(platform::Env* env) {
  platform::LocalTime t = env->localTime();
  return dayNumber(static_cast<int16_t>(t.month), static_cast<int16_t>(t.day),
                   static_cast<int16_t>(t.year));
}

namespace {

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's
// civil_from_days).
CivilDate civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return CivilDate{static_cast<int>(y), static_cast<int>(m), static_cast<int>(d)};
}

}  // namespace

bool dateOfDayNumber(uint32_t number, CivilDate* out) {
  if (number < 2) return false;
  // 1 January 2000 is day number 109514 and 10957 days after 1970-01-01;
  // numbers are consecutive from 2 March 1700 on.
  *out = civilFromDays(static_cast<int64_t>(number) - 109514 + 10957);
  return true;
}

std::string formatDayNumber(uint32_t number) {
  if (number == 0) return std::string();
  CivilDate d;
  char buf[32];
  if (!dateOfDayNumber(number, &d) || d.year > 9999) {
    std::snprintf(buf, sizeof buf, "#%u", number);
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  }
  return buf;
}

}  // namespace schema
}  // namespace tvn
