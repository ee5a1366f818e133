// Converting option values from their written form and storing them in the
// command-line record. Failures carry the converter's message, without the
// option's name (the parser puts "--name: " in front).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "main/settings_model.hpp"
#include "tools/error.hpp"

namespace staffsync::main {

// "true", "1", "yes" -> true; "false", "0", "no" -> false; any letter case.
// Failure: the message naming the value in lower case.
[[nodiscard]] Result<bool> ParseFlag(std::string_view value);

// Decimal digits with an optional sign, within 64 bits.
// Failure: "expected a valid 64 bit int but got <value quoted>".
[[nodiscard]] Result<std::int64_t> ParseInteger(std::string_view value);

// "k1=v1;k2=v2": entries cut at each ";" not escaped by a backslash, each cut
// at its first "=". An empty value has no entries. Failure: the first entry
// without "=".
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> ParseMapEntries(
    std::string_view value);

// "a, b,,c" -> {"a", "b", "c"}: cut at each comma, each piece trimmed of
// white space, empty pieces dropped.
std::vector<std::string> ParseList(std::string_view value);

// Converts `value` (as written after "=") for `option` and stores it in `cli`;
// map entries are merged into what the field holds, a list replaces it. For --help the value is
// only checked. Failure: the converter's error; `cli` is then unchanged.
[[nodiscard]] Status StoreValue(const OptionDef& option, std::string_view value,
                                config::Cli& cli);

}  // namespace staffsync::main
