/*
 * Converts between YYYY-MM-DD texts and day numbers counted from 1970-01-01, and turns a local
 * moment into epoch seconds. DayNumber checks the text's form and the day's range before
 * DaysFromCivil counts it. DayText turns a number back into text. DayBefore chains the two and
 * returns its input unchanged when the check fails.
 */
#include "tools/calendar.hpp"

#include <fmt/format.h>

namespace staffsync::tools {

namespace {

bool leapYear(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Callers pass m in 1..12 because kDays is indexed by m - 1; only February of a leap year
  // differs from the table.
  return m == 2 && leapYear(y) ? 29 : kDays[m - 1];
}

// `count` decimal digits at `text[at]`, or -1.
int digits(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  // The caller keeps at + count within text; DayNumber checks the size first.
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

// Howard Hinnant's days_from_civil.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March so the leap day falls last: January and February belong to the
  // year before, so 2024-02-29 is counted in year 2023.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::optional<std::int64_t> DayNumber(std::string_view day) {
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return std::nullopt;
  const int year = digits(day, 0, 4);
  const int month = digits(day, 5, 2);
  const int dayOfMonth = digits(day, 8, 2);
  // year is never negative unless digits found a non-digit; 2023-02-29 fails because daysInMonth
  // gives 28.
  if (year < 0 || month < 1 || month > 12 || dayOfMonth < 1 || dayOfMonth > daysInMonth(year, month)) {
    return std::nullopt;
  }
  return DaysFromCivil(year, month, dayOfMonth);
}

// Howard Hinnant's civil_from_days.
std::string DayText(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // y counts years from March, so January and February (m <= 2) get one year added back.
  return fmt::format("{:04}-{:02}-{:02}", y + (m <= 2), m, d);
}

std::string DayOf(const LocalTime& t) { return fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day); }

std::string DayBefore(std::string_view day) {
  const auto number = DayNumber(day);
  // 2024-03-01 gives its number minus one, which prints as 2024-02-29.
  return number ? DayText(*number - 1) : std::string(day);
}

std::int64_t EpochSeconds(const LocalTime& t) {
  // 1970-01-01 00:00:00 at offset +3600 gives 0 - 3600 = -3600.
  return DaysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second -
         t.utcOffsetSeconds;
}

}  // namespace staffsync::tools
