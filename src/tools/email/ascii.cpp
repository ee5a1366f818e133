/*
 * Case-blind comparison and case conversion that change only the ASCII letters A–Z and a–z and
 * leave every other byte as it is, including UTF-8, plus two hexadecimal writers: the "=XX" escape
 * and plain lowercase hex.
 */
#include "tools/email/ascii.hpp"

namespace staffsync::tools::email {

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

// Tries every start offset with EqualFold. An empty word matches at offset 0, so it is found in
// any text, even an empty one.
bool ContainsFold(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
    if (EqualFold(text.substr(at, word.size()), word)) return true;
  }
  return false;
}

std::string UpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = upper(c);
  return out;
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// Uppercase digits, high nibble first: byte 0x3D gives "=3D".
void AppendHexEscape(std::string& out, unsigned char byte) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += '=';
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0x0F];
}

std::string LowerHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

}  // namespace staffsync::tools::email
