// Day numbers: the TALVORN database's representation of a calendar date.
//
// A date is stored as an unsigned 32-bit count of days; 0 means "no date".
// The count is computed from month, day and year by the rule below, which
// every TALVORN program shares, so stored dates compare and subtract as day
// counts. From 2 March 1700 (day number 2) on, consecutive Gregorian dates
// have consecutive numbers; 1 January 2000 is 109514.
//
//   1. m < 3: y' = y - 1, m' = m + 13; otherwise y' = y, m' = m + 1.
//   2. c = y' * 36525 / 100 + m' * 306 / 10 + d - 621049
//      (signed 32-bit, quotients rounded toward zero).
//   3. As unsigned: c < 73048:  c + (73048 - c) / 36525 + 1
//                   c > 146098: c + e / 4 - e, e = (c - 146098) / 36525 + 1
//                   otherwise:  c
//
// DO NOT CHANGE the rule: the numbers are stored in the shared files and
// read by the other TALVORN programs.

#ifndef TVN_SCHEMA_DAY_NUMBER_H_
#define TVN_SCHEMA_DAY_NUMBER_H_

#include <cstdint>
#include <string>

namespace tvn {
namespace platform {
class Env;
}
namespace schema {

// The day number of a date; no range check (callers check the date first).
uint32_t dayNumber(int16_t month, int16_t day, int16_t year);

// The day number of the current local date of `env`.
uint32_t today(platform::Env* env);

struct CivilDate {
  int year;
  int month;  // 1..12
  int day;    // 1..31
};

// The inverse of dayNumber for numbers from 2 (2 March 1700) on. False for
// 0 and 1, which no Gregorian date of that range produces.
bool dateOfDayNumber(uint32_t number, CivilDate* out);

// "YYYY-MM-DD" for a day number, "" for 0, "#N" when not a date.
std::string formatDayNumber(uint32_t number);

}  // namespace schema
}  // namespace tvn

#endif  // TVN_SCHEMA_DAY_NUMBER_H_
