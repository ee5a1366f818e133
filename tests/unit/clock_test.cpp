// The real clock reads local time: pinned under zones east and west of UTC,
// where a clock that read UTC would give another day.
#include "tools/clock.hpp"

#include <stdlib.h>

#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace staffsync::tools {
namespace {

// Sets TZ for the test's lifetime and restores the process's own after.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

constexpr std::time_t k2130UtcOn31January2025 = 1738359000;  // 2025-01-31T21:30:00Z
constexpr std::time_t k0200UtcOn1February2025 = 1738375200;  // 2025-02-01T02:00:00Z

TEST(Clock, LocalTimeFollowsTheZone) {
  struct Case {
    const char* label;
    const char* zone;
    std::time_t at;
    const char* stamp;
    int weekday;
    long offset;
  };
  const Case cases[] = {
      {"UTC", "UTC0", k2130UtcOn31January2025, "2025/01/31 21:30:00", 5, 0},
      {"Moscow: 21:30Z is 00:30 the next day", "Europe/Moscow", k2130UtcOn31January2025,
       "2025/02/01 00:30:00", 6, 3 * 3600},
      {"Moscow as a POSIX zone", "MSK-3", k2130UtcOn31January2025, "2025/02/01 00:30:00", 6,
       3 * 3600},
      {"New York: 02:00Z is 21:00 the day before", "EST5", k0200UtcOn1February2025,
       "2025/01/31 21:00:00", 5, -5 * 3600},
  };
  for (const Case& c : cases) {
    ScopedTimeZone zone(c.zone);
    const LocalTime t = ToLocalTime(c.at);
    EXPECT_EQ(LogStamp(t), c.stamp) << c.label;
    EXPECT_EQ(t.weekday, c.weekday) << c.label;
    EXPECT_EQ(t.utcOffsetSeconds, c.offset) << c.label;
  }
}

// The process's clock, not a fixed time: it must read the zone as well.
TEST(Clock, SystemClockReadsLocalTime) {
  ScopedTimeZone zone("MSK-3");
  const std::time_t before = std::time(nullptr);
  const LocalTime now = SystemClock().Now();
  const std::time_t after = std::time(nullptr);
  EXPECT_EQ(now.utcOffsetSeconds, 3 * 3600);
  // Three hours ahead of UTC, whichever second the clock was read in.
  std::string stamps;
  bool matched = false;
  for (std::time_t t = before; t <= after; ++t) {
    std::tm utc{};
    gmtime_r(&t, &utc);
    const int hour = (utc.tm_hour + 3) % 24;
    matched = matched || (now.hour == hour && now.minute == utc.tm_min);
  }
  EXPECT_TRUE(matched) << LogStamp(now);
}

}  // namespace
}  // namespace staffsync::tools
