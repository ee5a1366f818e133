/*
 * Converts between YYYY-MM-DD texts, day numbers counted from 1970-01-01, and epoch seconds. The
 * helpers count years from March, so the leap day is the last day of a year, and group them in
 * 400-year eras of 146097 days. DayNumber checks the text's shape and range before it calls
 * daysFromCivil; DayText runs the same arithmetic backwards. EpochSeconds reuses the day count for
 * a local moment.
 */
#include "main/run_days.hpp"

#include <fmt/format.h>

namespace staffsync::main {

namespace {

// The proleptic Gregorian day count of Howard Hinnant's days_from_civil.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the year before, so 2024-01-15 is worked out as year
  // 2023.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The day within the March-based year: March gives 0, and January (m=1, shifted to 10) gives
  // (1530+2)/5 = 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the sum before this subtraction is 719468, so that day comes out as 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leapYear(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : kDays[m - 1];
}

// The value of a run of ASCII digits, or nullopt.
std::optional<unsigned> number(std::string_view s) {
  // Only 2- or 4-digit slices are passed, so n stays below 10000.
  unsigned n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

}  // namespace

std::optional<std::int64_t> DayNumber(std::string_view day) {
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return std::nullopt;
  const auto year = number(day.substr(0, 4));
  const auto month = number(day.substr(5, 2));
  const auto dayOfMonth = number(day.substr(8, 2));
  if (!year || !month || !dayOfMonth) return std::nullopt;
  // 2023-02-29 fails here because February 2023 has 28 days; 2024-02-29 passes.
  if (*month < 1 || *month > 12 || *dayOfMonth < 1 || *dayOfMonth > daysInMonth(*year, *month)) {
    return std::nullopt;
  }
  return daysFromCivil(*year, *month, *dayOfMonth);
}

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
  // A month of 1 or 2 belongs to the next civil year. DayText(0) gives doy 306, then m=1, d=1 and
  // y=1969+1, so 1970-01-01.
  return fmt::format("{:04}-{:02}-{:02}", y + (m <= 2), m, d);
}

std::string DayOf(const tools::LocalTime& t) { return fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day); }

std::int64_t EpochSeconds(const tools::LocalTime& t) {
  const std::int64_t days = daysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day));
  // Local 03:00 at UTC+3 (offset 10800) gives midnight UTC.
  return days * 86400 + t.hour * 3600 + t.minute * 60 + t.second - t.utcOffsetSeconds;
}

}  // namespace staffsync::main
