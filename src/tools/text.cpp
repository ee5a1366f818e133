#include "tools/text.hpp"

namespace staffsync::tools {

namespace {

// Letters, marks, numbers, punctuation, symbols and the ASCII space count as
// printable; control, format, separator (other than ' ') and private-use
// characters do not.
bool isPrintable(std::uint32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  if (r < 0x7F) return true;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E ||
      r == 0x1680)
    return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000)
    return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) ||
      r == 0xFFFE || r == 0xFFFF || r >= 0xF0000)
    return false;
  return true;
}

void appendHex(std::string& out, std::uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

bool isSpace(std::uint32_t r) {
  return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
         r == 0x205F || r == 0x3000;
}

}  // namespace

std::size_t DecodeRune(std::string_view s, std::uint32_t& rune) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  std::size_t len = 0;
  std::uint32_t r = 0;
  std::uint32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[k]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  rune = r;
  return len;
}

std::size_t CharCount(std::string_view s) {
  std::size_t n = 0;
  std::uint32_t r = 0;
  while (!s.empty()) {
    const std::size_t len = DecodeRune(s, r);
    s.remove_prefix(len == 0 ? 1 : len);
    ++n;
  }
  return n;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    std::uint32_t r = 0;
    const std::size_t len = DecodeRune(s, r);
    if (len == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isPrintable(r)) {
      out.append(s.substr(0, len));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    s.remove_prefix(len);
  }
  out.push_back('"');
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  std::uint32_t r = 0;
  while (!s.empty()) {
    const std::size_t len = DecodeRune(s, r);
    if (len == 0 || !isSpace(r)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Step back to the start of the last character: at most three
    // continuation bytes precede it.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const std::size_t len = DecodeRune(s.substr(start), r);
    if (len != s.size() - start || !isSpace(r)) break;
    s.remove_suffix(len);
  }
  return s;
}

}  // namespace staffsync::tools
