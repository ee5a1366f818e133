// Header lines of the welcome message: the value treatment, folding and
// RFC 2047 Q encoded-words.
#pragma once

#include <string>
#include <string_view>

namespace staffsync::tools::email {

// The most characters on one header line, CR LF not counted.
inline constexpr std::size_t kMaxHeaderLine = 76;
// The most characters in one RFC 2047 encoded-word.
inline constexpr std::size_t kMaxEncodedWord = 75;
// The most characters on one line that mail allows (RFC 5322), CR LF not counted.
inline constexpr std::size_t kMaxLineLength = 998;

// The full header field "Name: value" ending in CR LF. The value is trimmed of
// surrounding white space and every CR, LF and tab inside it is dropped, so no
// value can ever start a header of its own. Then:
//  - printable ASCII (and spaces): folded at spaces so that lines stay within
//    76 characters ("Name: " counted on the first line); a continuation line
//    starts with the space it was folded at; a word longer than a line stays
//    whole, unless that would make a line longer than kMaxLineLength;
//  - anything else, and printable ASCII whose folding would leave a line
//    longer than kMaxLineLength: the whole value as "=?UTF-8?Q?...?="
//    encoded-words, one per line, continuation lines starting with one space,
//    each line at most 76 characters; the bytes of one UTF-8 character never
//    straddle two words.
// So no line of the field passes kMaxLineLength (given a name shorter than that).
std::string FormatHeader(std::string_view name, std::string_view value);

// Whether FormatHeader would fold the printable ASCII `value` into lines of at
// most kMaxLineLength characters, `firstLineUsed` columns of the first line
// being taken by the header's name, the colon and the space. For a structured
// value (a mailbox), which must not be written as encoded-words whole.
bool FoldsWithinLineLimit(std::string_view value, std::size_t firstLineUsed);

// `text` as space-separated Q encoded-words of at most `maxWord` characters
// each, the first one of at most `firstWord` (for the columns that the
// header's name takes on the first line), for use inside a structured value
// (a display name): only letters, digits and "!*+-/" stand for themselves
// (a space is "_"), every other byte is escaped. Whole UTF-8 characters per
// word; a single character that does not fit a word alone still gets a word
// of its own.
std::string EncodeWords(std::string_view text, std::size_t maxWord = kMaxEncodedWord,
                        std::size_t firstWord = std::string::npos);

// `text` in double quotes, a backslash before each quote and backslash, CR
// and LF left out: a quoted string for a display name or a header parameter.
std::string QuoteString(std::string_view text);

// True when every byte is printable ASCII or a space.
bool IsPrintableAscii(std::string_view text);

}  // namespace staffsync::tools::email
