#include "tools/files/files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "tools/system_error.hpp"

namespace staffsync::tools {

namespace {

// Length of the white-space character that starts `s`, or 0. Covers ASCII
// white space and the Unicode spaces written in UTF-8 (no-break space,
// the U+2000 block, line and paragraph separators, ideographic space...).
std::size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) return 1;
  if (s.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b1 == 0x85 || b1 == 0xA0) return 2;  // NEL, NBSP
  }
  if (s.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    const auto b2 = static_cast<unsigned char>(s[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
    if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the white-space character that ends `s`, or 0.
std::size_t trailingSpace(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (leadingSpace(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  while (std::size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (std::size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

}  // namespace

PathCheck PathExist(std::string_view path) {
  const std::string trimmed(trimSpace(path));
  struct stat st {};
  if (::stat(trimmed.c_str(), &st) == 0) return {true, std::nullopt};
  const int err = errno;
  if (err == ENOENT) return {false, PosixError("stat", trimmed, err)};
  return {true, std::nullopt};
}

}  // namespace staffsync::tools
