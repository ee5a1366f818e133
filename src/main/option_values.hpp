// Converting option values from their written form, and the small text helpers
// that the parser's messages and the help output share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "main/settings_model.hpp"

namespace staffsync::main {

// "true", "1", "yes" -> true; "false", "0", "no" -> false; any letter case.
// Failure: the message naming the value in lower case.
std::expected<bool, std::string> ParseFlag(std::string_view value);

// Decimal digits with an optional sign, within 64 bits.
std::expected<std::int64_t, std::string> ParseInteger(std::string_view value);

// "k1=v1;k2=v2": entries cut at each ";" not escaped by a backslash, each cut
// at its first "=". An empty value has no entries.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> ParseMapEntries(
    std::string_view value);

// Converts `value` (as written after "=") for `option` and stores it in `cli`;
// map entries are merged into what the field holds. For --help the value is
// only checked. Failure: the converter's message, without the option's name.
std::expected<void, std::string> StoreValue(const OptionDef& option, std::string_view value,
                                            config::Cli& cli);

}  // namespace staffsync::main
