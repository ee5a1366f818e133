// Times and days as the state file and `status` write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace staffsync::tools {

// `seconds` since the epoch as ISO 8601 local time with the UTC offset:
// "2025-01-31T06:00:02+03:00" (with "Z" for an offset of whole seconds that
// ISO 8601 cannot write, so that the text always reads back exactly).
std::string FormatStateTime(std::int64_t seconds);

// Reads "YYYY-MM-DDTHH:MM:SS" followed by "+HH:MM", "-HH:MM" or "Z" back to
// seconds since the epoch; nullopt for any other text, an impossible date or
// time, or a moment outside the years 1900 to 9998.
std::optional<std::int64_t> ParseStateTime(std::string_view text);

// Whether `text` is a calendar day written YYYY-MM-DD ("2025-02-30" is not).
bool IsCalendarDay(std::string_view text);

// `seconds` for a reader: "2025-01-31 06:00:02 +03:00", in local time.
std::string ShowTime(std::int64_t seconds);

}  // namespace staffsync::tools
