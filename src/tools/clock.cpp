/*
 * Breaks a time_t down into a LocalTime through localtime_r. It serves the process's real clock as
 * one function-local static instance.
 */
#include "tools/clock.hpp"

#include <fmt/format.h>

namespace staffsync::tools {

namespace {

class RealClock : public Clock {
 public:
  LocalTime Now() const override { return ToLocalTime(std::time(nullptr)); }
};

}  // namespace

LocalTime ToLocalTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  LocalTime out;
  // tm counts years from 1900 and months from 0; LocalTime holds them as written.
  out.year = tm.tm_year + 1900;
  out.month = tm.tm_mon + 1;
  out.day = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.minute = tm.tm_min;
  out.second = tm.tm_sec;
  out.weekday = tm.tm_wday;
  // Seconds east of UTC, which EpochSeconds subtracts.
  out.utcOffsetSeconds = tm.tm_gmtoff;
  return out;
}

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

std::string LogStamp(const LocalTime& t) {
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour,
                     t.minute, t.second);
}

}  // namespace staffsync::tools
