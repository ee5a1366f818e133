/*
 * Turns the name of a run log folder back into the local moment it names. Fixed offsets pick out
 * the digits and separators. The fields fill a std::tm, and mktime turns it into a time_t with the
 * local rules. Converting that back to local time gives the offset in force then, and comparing
 * dates rejects days that mktime rolled over.
 */
#include "main/run_moment.hpp"

#include <charconv>
#include <ctime>

namespace staffsync::main {

namespace {

// The number of exactly `digits` digits at `at`, or -1.
int number(std::string_view text, std::size_t at, std::size_t digits) {
  if (at + digits > text.size()) return -1;
  int value = 0;
  const char* first = text.data() + at;
  // from_chars must use up exactly `digits` characters, so "1x" in a two-digit slot gives -1.
  const auto [end, ec] = std::from_chars(first, first + digits, value);
  return ec == std::errc() && end == first + digits ? value : -1;
}

}  // namespace

std::optional<tools::LocalTime> MomentOfLogFolder(std::string_view folder) {
  constexpr std::string_view kPrefix = "./logs/";
  // "./logs/" "DD-MM-YYYY" "/" "HH-MM-SS"
  if (!folder.starts_with(kPrefix) || folder.size() != kPrefix.size() + 19) return std::nullopt;
  const std::string_view f = folder.substr(kPrefix.size());
  // The text after the prefix is "DD-MM-YYYY/HH-MM-SS": dashes at 2, 5, 13 and 16, the slash at
  // 10.
  if (f[2] != '-' || f[5] != '-' || f[10] != '/' || f[13] != '-' || f[16] != '-') return std::nullopt;
  std::tm tm{};
  tm.tm_mday = number(f, 0, 2);
  tm.tm_mon = number(f, 3, 2) - 1;
  tm.tm_year = number(f, 6, 4) - 1900;
  tm.tm_hour = number(f, 11, 2);
  tm.tm_min = number(f, 14, 2);
  tm.tm_sec = number(f, 17, 2);
  // A field that number() refused is negative here, or below 1 for the day. Years before 1900 are
  // refused too.
  if (tm.tm_mday < 1 || tm.tm_mon < 0 || tm.tm_year < 0 || tm.tm_hour < 0 || tm.tm_min < 0 || tm.tm_sec < 0) {
    return std::nullopt;
  }
  const tools::LocalTime named{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  // -1 lets mktime decide whether daylight saving applied on that date, so the offset is the one
  // in force then.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  const tools::LocalTime moment = tools::ToLocalTime(t);
  // No such day (a 31 February): not a folder the run log named.
  if (moment.year != named.year || moment.month != named.month || moment.day != named.day) return std::nullopt;
  return moment;
}

}  // namespace staffsync::main
