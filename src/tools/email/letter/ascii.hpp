// ASCII helpers of the mail code on top of tools/text: the keyword search and
// capitals that SMTP needs, and the hexadecimal forms of the encodings.
#pragma once

#include <string>
#include <string_view>

namespace staffsync::tools::email {

// True when `text` holds `word` somewhere, ASCII letters compared without case.
bool ContainsFold(std::string_view text, std::string_view word);

// `text` with its ASCII letters in capitals.
std::string UpperAscii(std::string_view text);

// Appends "=" and two uppercase hexadecimal digits for `byte`: the escape of
// quoted-printable and of Q encoded-words.
void AppendHexEscape(std::string& out, unsigned char byte);

// Two lowercase hexadecimal digits per byte of `bytes`.
std::string LowerHex(std::string_view bytes);

}  // namespace staffsync::tools::email
