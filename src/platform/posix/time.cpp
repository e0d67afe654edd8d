// Time on the POSIX back end: the tick count and a file's last-write time from a local time.
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "backend.h"
#include "validtime.h"

namespace plat {

namespace {

// The zone rules are read once and again only when TZ changes: mktime reads them anew (a stat of the zone file)
// at every call, which for an archive of many small files costs a system call per file.
std::mutex gZoneLock;
bool gZoneRead = false;
std::string gZoneTz;  // TZ as it was when the rules were read
bool gZoneTzSet = false;

// A stretch of six days, centred on an earlier result, over which the zone's offset is known not to change.
struct SteadyOffset {
  bool known = false;
  long long centre = 0;
  long offset = 0;
} gSteady;

void CurrentZone() {
  const char* tz = std::getenv("TZ");
  if (!gZoneRead || gZoneTzSet != (tz != nullptr) || (tz && gZoneTz != tz)) {
    gSteady.known = false;
    tzset();
    gZoneRead = true;
    gZoneTzSet = tz != nullptr;
    gZoneTz = tz ? tz : "";
  }
}

// Seconds since 1970 of a civil date and time read as UTC (proleptic Gregorian).
long long CivilSeconds(long long y, int m, int d, int hh, int mm, int ss) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return (era * 146097 + doe - 719468) * 86400 + hh * 3600 + mm * 60 + ss;
}

// The offset from UTC of the local time at when, and that local time.
bool LocalAt(time_t when, long& offset, struct tm& local) {
  if (!localtime_r(&when, &local)) return false;
  offset = local.tm_gmtoff;
  return true;
}

// The UTC time of a local time, the same as mktime with tm_isdst -1 gives. Where the zone's offset is the same
// for three days either side, the local time has exactly one reading (a second one would lie as far off as two
// offsets differ, less than 52 hours; zones change their offset months apart, so samples a day and a half apart
// see every change) and localtime_r finds it. Near a change, where a local time may be skipped or met twice,
// mktime decides.
bool LocalToUtc(const LocalTime& t, time_t& when) {
  std::lock_guard<std::mutex> lock(gZoneLock);
  CurrentZone();
  constexpr long long Reach = 3 * 86400;
  constexpr long MaxOffset = 26 * 3600;
  const long long wall = CivilSeconds(t.year, t.month, t.day, t.hour, t.minute, t.second);
  // Within 20 hours of a result whose samples found one offset for three days either side, every time 52 hours
  // around has that offset too: the samples below would find the same single reading. Files of one archive are
  // mostly that close in time, so most conversions end here.
  constexpr long long Near = 20 * 3600;
  if (gSteady.known && sizeof(time_t) >= 8) {
    const long long reading = wall - gSteady.offset;
    if (reading >= gSteady.centre - Near && reading <= gSteady.centre + Near) {
      when = static_cast<time_t>(reading);
      return true;
    }
  }
  struct tm local;
  long offset = 0, there = 0;
  bool unique = sizeof(time_t) >= 8 && LocalAt(static_cast<time_t>(wall), offset, local) && offset < MaxOffset &&
                offset > -MaxOffset;
  const time_t guess = static_cast<time_t>(wall - offset);
  unique = unique && LocalAt(guess, there, local) && there == offset && local.tm_year == t.year - 1900 &&
           local.tm_mon == t.month - 1 && local.tm_mday == t.day && local.tm_hour == t.hour &&
           local.tm_min == t.minute && local.tm_sec == t.second;
  for (long long step : {-Reach, -Reach / 2, Reach / 2, Reach}) {
    unique = unique && LocalAt(static_cast<time_t>(guess + step), there, local) && there == offset;
  }
  if (unique) {
    gSteady = SteadyOffset{true, static_cast<long long>(guess), offset};
    when = guess;
    return true;
  }
  struct tm tmv = {};
  tmv.tm_year = t.year - 1900;
  tmv.tm_mon = t.month - 1;
  tmv.tm_mday = t.day;
  tmv.tm_hour = t.hour;
  tmv.tm_min = t.minute;
  tmv.tm_sec = t.second;
  tmv.tm_isdst = -1;
  tmv.tm_wday = -1;  // mktime fills it in on success only (-1 is also a valid time)
  when = mktime(&tmv);
  return tmv.tm_wday != -1;
}

}  // namespace

bool SetLastWriteTime(File f, const LocalTime& t) {
  if (f < 0) return false;
  if (!ValidLocalTime(t)) return false;
  time_t when;
  if (!LocalToUtc(t, when)) return false;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = when;
  times[1].tv_nsec = 0;
  return futimens(static_cast<int>(f), times) == 0;
}

std::uint32_t TickCount() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

}  // namespace plat
