/*
 * Converts between seconds since the epoch and the state file's timestamp text, and formats times
 * for display. FormatStateTime writes local time with its offset, or UTC with "Z" when the offset
 * is not a whole number of minutes. ParseStateTime accepts exactly that shape, including "Z", and
 * turns it back into seconds, refusing moments outside a fixed range. The digits and offsetText
 * helpers are shared by the writers and the reader.
 */
#include "tools/state/state_time.hpp"

#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "tools/calendar.hpp"
#include "tools/clock.hpp"

namespace staffsync::tools {

namespace {

// `count` decimal digits at `text[at]`, or -1.
int digits(std::string_view text, std::size_t at, std::size_t count) {
  // Returns -1 both for text that is too short and for a non-digit, so callers only test for a
  // negative value; for example digits("12:30", 3, 2) is 30.
  if (at + count > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// "+03:00", "-05:30"; seconds are added ("+02:30:17") only where the offset has them.
std::string offsetText(long offset) {
  const long total = std::labs(offset);
  // For an offset of -19800, total is 19800, 19800/3600 is 5 and 19800/60%60 is 30, so the text is
  // "-05:30".
  std::string out = fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', total / 3600, total / 60 % 60);
  if (total % 60 != 0) out += fmt::format(":{:02}", total % 60);
  return out;
}

}  // namespace

std::string FormatStateTime(std::int64_t seconds) {
  const LocalTime t = ToLocalTime(static_cast<std::time_t>(seconds));
  // Only whole-minute offsets take the local form, because ParseStateTime reads an offset only as
  // hours and minutes.
  if (t.utcOffsetSeconds % 60 == 0) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", t.year, t.month, t.day, t.hour, t.minute, t.second,
                       offsetText(t.utcOffsetSeconds));
  }
  // An offset of whole seconds (an old local mean time): written in UTC.
  const auto raw = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&raw, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::optional<std::int64_t> ParseStateTime(std::string_view text) {
  // The fixed positions assume a four-digit year: 'T' at 10, colons at 13 and 16, and the zone
  // from 19, so 20 characters (ending in "Z") is the shortest text accepted.
  if (text.size() < 20 || text[10] != 'T' || text[13] != ':' || text[16] != ':') return std::nullopt;
  const std::optional<std::int64_t> day = DayNumber(text.substr(0, 10));
  if (!day) return std::nullopt;
  const int hour = digits(text, 11, 2);
  const int minute = digits(text, 14, 2);
  const int second = digits(text, 17, 2);
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return std::nullopt;
  std::int64_t offset = 0;
  const std::string_view zone = text.substr(19);
  if (zone != "Z") {
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
    const int oh = digits(zone, 1, 2);
    const int om = digits(zone, 4, 2);
    if (oh < 0 || oh > 23 || om < 0 || om > 59) return std::nullopt;
    // For "+03:00", oh is 3 and om is 0, so offset is 10800; it is subtracted below, so
    // 06:00+03:00 becomes 03:00 UTC.
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  }
  const std::int64_t at =
      *day * 86400 + hour * 3600 + minute * 60 + second - offset;
  // Moments that every time zone writes with a four-digit year, so that
  // whatever is read can be written back in the same form.
  static const std::int64_t kEarliest = DaysFromCivil(1900, 1, 2) * 86400;
  static const std::int64_t kLatest = DaysFromCivil(9998, 12, 30) * 86400;
  // The bounds are computed once (static) and compared after the offset is applied, so the limit
  // holds for the UTC moment.
  if (at < kEarliest || at > kLatest) return std::nullopt;
  return at;
}

bool IsCalendarDay(std::string_view text) { return DayNumber(text).has_value(); }

std::string ShowTime(std::int64_t seconds) {
  const LocalTime t = ToLocalTime(static_cast<std::time_t>(seconds));
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} {}", t.year, t.month, t.day, t.hour, t.minute, t.second,
                     offsetText(t.utcOffsetSeconds));
}

}  // namespace staffsync::tools
