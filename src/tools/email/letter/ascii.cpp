/*
 * ASCII helpers for mail: a case-blind substring search built on EqualFoldASCII, uppercasing of
 * a–z only, and hexadecimal output written through AppendHex.
 */
#include "tools/email/letter/ascii.hpp"

#include "tools/text.hpp"

namespace staffsync::tools::email {

// An empty word matches at offset 0 of any text, even an empty one.
bool ContainsFold(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
    if (EqualFoldASCII(text.substr(at, word.size()), word)) return true;
  }
  return false;
}

std::string UpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

void AppendHexEscape(std::string& out, unsigned char byte) {
  out += '=';
  AppendHex(out, byte, 2, HexCase::Upper);
}

std::string LowerHex(std::string_view bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (char c : bytes) AppendHex(out, static_cast<unsigned char>(c), 2);
  return out;
}

}  // namespace staffsync::tools::email
