// Calendar days as the run counts them: day texts (YYYY-MM-DD) turned into
// day numbers and back, and a moment of the local clock as seconds since the
// epoch (what the state records).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/clock.hpp"

namespace staffsync::main {

// Days since 1970-01-01 of a valid YYYY-MM-DD text (proleptic Gregorian), or
// nullopt for anything else (another form, a 30 February).
std::optional<std::int64_t> DayNumber(std::string_view day);

// The YYYY-MM-DD text of a day number.
std::string DayText(std::int64_t number);

// The local calendar day of `t` as YYYY-MM-DD.
std::string DayOf(const tools::LocalTime& t);

// Seconds since the epoch of a local moment (its UTC offset taken off).
std::int64_t EpochSeconds(const tools::LocalTime& t);

}  // namespace staffsync::main
