// Test of the POSIX back end's local-time conversion for file times against the C library's mktime, DST included.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "platform.h"
#include "testutil.h"

namespace {

using testutil::TempDir;

// The time mktime gives for a local time (tm_isdst -1), or false when it refuses it.
bool MkTime(const plat::LocalTime& t, time_t& when) {
  struct tm v = {};
  v.tm_year = t.year - 1900;
  v.tm_mon = t.month - 1;
  v.tm_mday = t.day;
  v.tm_hour = t.hour;
  v.tm_min = t.minute;
  v.tm_sec = t.second;
  v.tm_isdst = -1;
  v.tm_wday = -1;
  when = mktime(&v);
  return v.tm_wday != -1;
}

plat::LocalTime FromTm(const struct tm& v) {
  return {static_cast<std::uint16_t>(v.tm_year + 1900), static_cast<std::uint16_t>(v.tm_mon + 1),
          static_cast<std::uint16_t>(v.tm_mday), static_cast<std::uint16_t>(v.tm_hour),
          static_cast<std::uint16_t>(v.tm_min), static_cast<std::uint16_t>(v.tm_sec)};
}

// Zones with summer time at 02:00 and at midnight, a 30-minute change, a skipped day, and a change of TZ in
// between (the rules must follow TZ at once). Near every change of offset from 1980 to 2040 each quarter of an
// hour of two days is converted, away from them every 61st hour; each must give mktime's time.
TEST(PosixTime, LastWriteTimeEqualsMktimeAroundEveryChange) {
  const char* zones[] = {"Europe/Berlin", "America/Sao_Paulo", "Australia/Lord_Howe", "Pacific/Apia", "UTC"};
  const char* saved = std::getenv("TZ");
  const std::string savedTz = saved ? saved : "";
  TempDir tmp;
  const std::string name = tmp.Name() + "t.txt";
  plat::File f = plat::CreateTruncate(name);
  ASSERT_NE(f, plat::NoFile);
  const std::string native = (tmp.Path() / "t.txt").string();
  int checked = 0;
  auto check = [&](const plat::LocalTime& t) {
    time_t expected;
    const bool ok = MkTime(t, expected);
    ASSERT_EQ(plat::SetLastWriteTime(f, t), ok);
    if (!ok) return;
    struct stat st;
    ASSERT_EQ(stat(native.c_str(), &st), 0);
    ASSERT_EQ(st.st_mtime, expected) << std::getenv("TZ") << " " << t.year << "-" << t.month << "-" << t.day << " "
                                     << t.hour << ":" << t.minute << ":" << t.second;
    ++checked;
  };
  for (const char* zone : zones) {
    if (!std::filesystem::exists(std::string("/usr/share/zoneinfo/") + zone)) GTEST_SKIP() << "no zone " << zone;
    setenv("TZ", zone, 1);
    const time_t start = 315532800;  // 1980-01-01 UTC
    const time_t end = 2208988800;   // 2040-01-01 UTC
    long previous = 0;
    for (time_t day = start; day < end; day += 86400) {
      struct tm v;
      ASSERT_TRUE(localtime_r(&day, &v));
      if (day != start && v.tm_gmtoff != previous) {
        for (time_t at = day - 2 * 86400; at < day + 86400; at += 900) {
          struct tm w;
          ASSERT_TRUE(localtime_r(&at, &w));
          plat::LocalTime t = FromTm(w);
          t.second = static_cast<std::uint16_t>((at / 900) % 60);
          check(t);
          // The wall times just past the local reading, on both sides of the change.
          t.minute = static_cast<std::uint16_t>((t.minute + 7) % 60);
          check(t);
          if (HasFatalFailure()) return;
        }
      } else if ((day - start) / 86400 % 61 == 0) {
        plat::LocalTime t = FromTm(v);
        t.hour = static_cast<std::uint16_t>((day / 86400) % 24);
        check(t);
      }
      previous = v.tm_gmtoff;
    }
  }
  plat::CloseFile(f);
  if (saved) setenv("TZ", savedTz.c_str(), 1);
  else unsetenv("TZ");
  tzset();
  EXPECT_GT(checked, 40000);
}

}  // namespace
