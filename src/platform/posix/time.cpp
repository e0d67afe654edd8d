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

// The zone rules are read again when TZ changes and otherwise at most once a second: reading them (tzset, a look-up
// of the zone file) at every conversion, as mktime does, costs an archive of many small files a tenth of its time.
// A change of the system's zone during a run is therefore followed within a second, not at once.
constexpr std::uint32_t ZoneRecheckMs = 1000;
std::mutex gZoneLock;
bool gZoneRead = false;
std::uint32_t gZoneReadAt = 0;
std::string gZoneTz;  // TZ as it was when the rules were read
bool gZoneTzSet = false;

void CurrentZone() {
  const char* tz = std::getenv("TZ");
  const std::uint32_t now = TickCount();
  if (!gZoneRead || gZoneTzSet != (tz != nullptr) || (tz && gZoneTz != tz) || now - gZoneReadAt >= ZoneRecheckMs) {
    tzset();
    gZoneRead = true;
    gZoneReadAt = now;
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

// The UTC time of a local time, the same as mktime with tm_isdst -1 gives, by the zone rules in force (TZ, or the
// system's zone). mktime reads the rules anew and searches for the reading with many conversions. Where the zone's offset is the same for three
// days either side, the local time has exactly one reading (a second one would lie as far off as two offsets
// differ, less than 52 hours; zones change their offset months apart, so samples a day and a half apart see
// every change) and a few conversions find it. Near a change, where a local time may be skipped or met twice,
// mktime decides.
bool LocalToUtc(const LocalTime& t, time_t& when) {
  std::lock_guard<std::mutex> lock(gZoneLock);
  CurrentZone();
  constexpr long long Reach = 3 * 86400;
  constexpr long MaxOffset = 26 * 3600;
  const long long wall = CivilSeconds(t.year, t.month, t.day, t.hour, t.minute, t.second);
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
  if (f == NoFile) return false;
  if (!ValidLocalTime(t)) return false;
  time_t when;
  if (!LocalToUtc(t, when)) return false;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = when;
  times[1].tv_nsec = 0;
  return futimens(posix::Descriptor(f), times) == 0;
}

std::uint32_t TickCount() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

}  // namespace plat
