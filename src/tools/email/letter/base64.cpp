/*
 * Standard padded base64 through OpenSSL's EVP block functions, which work on whole buffers
 * without line breaks; Base64EncodeLines adds CR LF between fixed-width slices.
 */
#include "tools/email/letter/base64.hpp"

#include <openssl/evp.h>

namespace staffsync::tools::email {

std::string Base64Encode(std::string_view bytes) {
  // Four characters per started group of three bytes, plus one for the NUL the encoder writes. For
  // example, 5 bytes give 8 characters in a 9-byte buffer, and resizing to the returned count
  // drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

std::string Base64EncodeLines(std::string_view bytes, std::size_t width) {
  std::string flat = Base64Encode(bytes);
  std::string out;
  out.reserve(flat.size() + 2 * (flat.size() / width + 1));
  for (std::size_t at = 0; at < flat.size(); at += width) {
    if (at != 0) out += "\r\n";
    out.append(flat, at, width);
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  // Line breaks are refused, so text from Base64EncodeLines must be joined first.
  if (text.size() % 4 != 0) return std::nullopt;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/' || c == '=';
    if (!ok) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes; drop them.
  std::size_t size = static_cast<std::size_t>(n);
  // For "QQ==" the decoder returns 3, and each check drops one, leaving 1 byte.
  if (!text.empty() && text.back() == '=') --size;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

}  // namespace staffsync::tools::email
