// Small text helpers shared by the parsers, the encoders and the messages:
// UTF-8 decoding and encoding, hex digits, ASCII case folding, quoting, and
// Unicode white-space trimming.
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

// The length in bytes of the character at the start of `s`: that of its
// sequence when valid, else 1 (a stray byte counts as one character); 0 when
// `s` is empty.
std::size_t CharLength(std::string_view s);

// The number of characters in `s`; a byte that starts no valid sequence counts one.
std::size_t CharCount(std::string_view s);

// Appends the UTF-8 sequence of `rune` (at most U+10FFFF) to `out`.
void AppendRune(std::string& out, std::uint32_t rune);

// The hex digits, for encoders that write one of the two cases.
inline constexpr std::string_view kLowerHexDigits = "0123456789abcdef";
inline constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";

enum class HexCase { Lower, Upper };

// Appends the lowest `digits` hex digits of `value`, most significant first.
void AppendHex(std::string& out, std::uint32_t value, int digits, HexCase letters = HexCase::Lower);

// `c` in lower case when it is an ASCII capital, else unchanged.
constexpr char LowerASCII(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
// `s` with its ASCII capitals in lower case; every other byte unchanged.
std::string LowerASCII(std::string_view s);
// Whether `a` and `b` are equal when ASCII letters are compared without case
// (header names, truth words); other bytes must be equal.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// `s` with every character in lower case by Unicode's simple case mapping
// (Cyrillic, Greek and Latin letters alike); bytes that start no UTF-8
// sequence stay as they are. Jira compares user and group names so.
std::string FoldCase(std::string_view s);
// Whether `a` and `b` are equal once both are folded by FoldCase.
bool EqualFold(std::string_view a, std::string_view b);

// `text` with every occurrence of `from` (not empty) replaced by `to`, left
// to right; a replacement is not searched again.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

// `s` in double quotes for a message: backslash escapes for quotes,
// backslashes and non-printable characters (\n, \t, \x01, \u00a0...); bytes
// that are not UTF-8 become \xNN. Printable Unicode stays as it is.
std::string Quote(std::string_view s);

// Whether `rune` is a control character that must not reach a log line or
// a terminal as it is: C0 controls, DEL, C1 controls, the bidirectional
// marks U+200E/U+200F, embeddings and overrides U+202A..U+202E and isolates
// U+2066..U+2069, and the line and paragraph separators U+2028/U+2029.
bool IsControl(std::uint32_t rune);

// Which characters EscapeControls leaves as they are.
enum class LineBreaks {
  kEscape,  // outside text (a name, a login, Jira's words): one line, always
  kKeep,    // a message of our own, which may run over several lines
};

// The offset of the first byte of `s` that EscapeControls would change
// (a control character, or a byte that starts no UTF-8 sequence), or npos.
std::size_t FirstControl(std::string_view s, LineBreaks keep = LineBreaks::kEscape);

// `s` with every control character (IsControl) written as an escape, so
// that a text from outside stays one line and cannot move the cursor,
// recolour a terminal or reorder what follows: \n, \r, \t, \x1b for C0
// controls and DEL, \u0085 and \u202e for the others; a byte that starts no
// UTF-8 sequence becomes \xNN. With LineBreaks::kKeep the line feed and the
// tab stay. Everything else, backslashes included, is kept as it is.
std::string EscapeControls(std::string_view s, LineBreaks keep = LineBreaks::kEscape);

// `path` as one word of a shell command: as it is when it holds only
// letters, digits and / . _ - + : @, else in single quotes.
std::string ShellWord(std::string_view path);

// `s` in double quotes with a backslash before each double quote and
// backslash, every other byte as it is: the quoted string of mail headers.
std::string QuoteBackslash(std::string_view s);

// `s` without leading and trailing Unicode white space: the ASCII \t \n \v \f
// \r and space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000.
std::string_view TrimSpace(std::string_view s);

}  // namespace staffsync::tools
