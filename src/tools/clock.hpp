// The local clock, behind a small interface so that tests can fix the time.
#pragma once

#include <ctime>
#include <string>

namespace staffsync::tools {

// A moment in local time, broken down.
struct LocalTime {
  int year = 1970;
  int month = 1;   // 1..12
  int day = 1;     // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 4;              // 0 = Sunday
  long utcOffsetSeconds = 0;    // east of UTC
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual LocalTime Now() const = 0;
};

// The process's real clock (time(2) and localtime_r).
const Clock& SystemClock();

// A clock that always answers the same moment, for tests; `Set` moves it.
class FixedClock : public Clock {
 public:
  explicit FixedClock(LocalTime t) : t_(t) {}
  LocalTime Now() const override { return t_; }
  void Set(LocalTime t) { t_ = t; }

 private:
  LocalTime t_;
};

// Converts a time_t to local time.
LocalTime ToLocalTime(std::time_t t);

// "YYYY/MM/DD HH:MM:SS", the stamp of log lines and of the standard log stream.
std::string LogStamp(const LocalTime& t);

}  // namespace staffsync::tools
