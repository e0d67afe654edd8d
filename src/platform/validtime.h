// Range check of a local broken-down time, shared by the back ends, so that every system refuses the same values.
#pragma once

#include "platform.h"

namespace plat {

// True for a real calendar time from 1601 on (what the Windows time conversion accepts). Some emulated systems
// quietly roll 29 February 2003 over into March; refusing it here keeps the file's time unchanged everywhere.
inline bool ValidLocalTime(const LocalTime& t) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.year < 1601 || t.year > 30827 || t.month < 1 || t.month > 12) return false;
  if (t.hour > 23 || t.minute > 59 || t.second > 59) return false;
  bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
  int days = kDays[t.month - 1] + (t.month == 2 && leap ? 1 : 0);
  return t.day >= 1 && t.day <= days;
}

}  // namespace plat
