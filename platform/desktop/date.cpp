/*
 * Splits a Date's stored Unix seconds into local-time calendar fields. Each accessor converts
 * afresh through Local, so the result follows the process's current time zone.
 */
#include "date.h"

#include <ctime>

namespace fw {
namespace {
// localtime_r gives years since 1900 and zero-based month, day of year and weekday, hence the
// +1900 and +1 offsets in the accessors.
std::tm Local(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}
}  // namespace

Date::Date() : unix_(static_cast<int64_t>(std::time(nullptr))) {}

Date Date::FromUnix(int64_t seconds) {
  Date d;
  d.unix_ = seconds;
  return d;
}

int Date::Year() const { return Local(unix_).tm_year + 1900; }
int Date::Month() const { return Local(unix_).tm_mon + 1; }
int Date::Day() const { return Local(unix_).tm_mday; }
int Date::Hour() const { return Local(unix_).tm_hour; }
int Date::Minute() const { return Local(unix_).tm_min; }
int Date::Second() const { return Local(unix_).tm_sec; }
int Date::DayOfYear() const { return Local(unix_).tm_yday + 1; }
int Date::DayOfWeek() const { return Local(unix_).tm_wday + 1; }

std::string Date::SQLDateTime() const {
  std::tm tm = Local(unix_);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace fw
