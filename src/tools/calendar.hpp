// Calendar days as staffsync counts them: YYYY-MM-DD texts turned into day
// numbers and back, across month and year ends, and a moment of the local
// clock as seconds since the epoch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/clock.hpp"

namespace staffsync::tools {

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
std::int64_t DaysFromCivil(std::int64_t year, int month, int day);

// The day number of `day` when it is exactly YYYY-MM-DD and names a day of
// the calendar; nullopt for anything else (another form, a 30 February).
std::optional<std::int64_t> DayNumber(std::string_view day);

// The YYYY-MM-DD text of a day number.
std::string DayText(std::int64_t number);

// The local calendar day of `t` as YYYY-MM-DD.
std::string DayOf(const LocalTime& t);

// The day before `day` (YYYY-MM-DD), across month and year ends; `day`
// unchanged when it names no day of the calendar.
std::string DayBefore(std::string_view day);

// Seconds since the epoch of a local moment (its UTC offset taken off).
std::int64_t EpochSeconds(const LocalTime& t);

}  // namespace staffsync::tools
