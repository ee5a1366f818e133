// Small UTF-8 text helpers shared by the parsers, the encoders and the
// messages: decoding, quoting for messages, and Unicode white-space trimming.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace staffsync::tools {

// Decodes the UTF-8 sequence at the start of `s`. Returns its length (1 for
// ASCII) with the code point in `rune`, or 0 when `s` is empty or its first
// byte starts no valid sequence (overlong forms and surrogates included).
std::size_t DecodeRune(std::string_view s, std::uint32_t& rune);

// The number of characters in `s`; a byte that starts no valid sequence counts one.
std::size_t CharCount(std::string_view s);

// `s` in double quotes for a message: backslash escapes for quotes,
// backslashes and non-printable characters (\n, \t, \x01, \u00a0...); bytes
// that are not UTF-8 become \xNN. Printable Unicode stays as it is.
std::string Quote(std::string_view s);

// `s` without leading and trailing Unicode white space: the ASCII \t \n \v \f
// \r and space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000.
std::string_view TrimSpace(std::string_view s);

}  // namespace staffsync::tools
