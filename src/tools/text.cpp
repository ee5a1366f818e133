/*
 * UTF-8 text helpers for decoding and encoding code points, counting characters, case folding,
 * replacing, quoting and escaping for messages, shell words, and trimming. DecodeRune underlies
 * most of them: CharLength, CharCount, FoldCase, Quote, EscapeControls and TrimSpace walk the text
 * with it. A byte that starts no valid sequence is handled as one byte of its own. isPrintable
 * decides what Quote writes verbatim, and IsControl, through keptLength, decides what
 * EscapeControls escapes. FirstControl lets EscapeControls return a plain copy when nothing needs
 * escaping.
 */
#include "tools/text.hpp"

#include <locale.h>
#include <wctype.h>

namespace staffsync::tools {

namespace {

// Letters, marks, numbers, punctuation, symbols and the ASCII space count as
// printable; control, format, separator (other than ' ') and private-use
// characters do not.
bool isPrintable(std::uint32_t r) {
  // Checked before the ASCII shortcut on the next line, so that shortcut returns true only for
  // 0x20 to 0x7E.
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
  // The lead-byte ranges fix the length, and `min` catches overlong forms. For E2 82 AC, r starts
  // at 2, becomes 0x82 and then 0x20AC, with a length of 3.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A truncated sequence fails here, before any byte past the end is read.
  if (s.size() < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[k]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (below min), values beyond U+10FFFF that an F4 lead byte can still
  // produce, and UTF-16 surrogates.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  rune = r;
  return len;
}

std::size_t CharLength(std::string_view s) {
  if (s.empty()) return 0;
  std::uint32_t r = 0;
  const std::size_t len = DecodeRune(s, r);
  // Never 0 for non-empty text, so callers that advance by it always make progress.
  return len == 0 ? 1 : len;
}

std::size_t CharCount(std::string_view s) {
  std::size_t n = 0;
  // This terminates because CharLength moves at least one byte while text remains.
  for (; !s.empty(); ++n) s.remove_prefix(CharLength(s));
  return n;
}

void AppendRune(std::string& out, std::uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // For U+00E9, this writes 0xC0|3 = C3 and then 0x80|0x29 = A9.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

void AppendHex(std::string& out, std::uint32_t value, int digits, HexCase letters) {
  const std::string_view hex = letters == HexCase::Upper ? kUpperHexDigits : kLowerHexDigits;
  // For value 0x1b with 2 digits, the shift runs 4 and then 0, giving "1b"; higher digits of
  // `value` are dropped.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(hex[(value >> shift) & 0xF]);
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

std::string FoldCase(std::string_view s) {
  // glibc's C.UTF-8 locale carries the whole Unicode case table, whatever
  // the process's own locale is.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s.front());
    // ASCII is folded directly, without the locale.
    if (b < 0x80) {
      out.push_back(LowerASCII(s.front()));
      s.remove_prefix(1);
      continue;
    }
    std::uint32_t rune;
    const std::size_t n = DecodeRune(s, rune);
    // An invalid byte is copied as it is, and the walk moves on by one byte.
    if (n == 0) {
      out.push_back(s.front());
      s.remove_prefix(1);
      continue;
    }
    if (utf8 != static_cast<locale_t>(nullptr)) rune = static_cast<std::uint32_t>(towlower_l(static_cast<wint_t>(rune), utf8));
    AppendRune(out, rune);
    s.remove_prefix(n);
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return FoldCase(a) == FoldCase(b); }

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  // With an empty `from`, find would match at `at` every time without advancing.
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  // The search resumes after the match, so ReplaceAll("aaa", "aa", "b") gives "ba".
  for (std::size_t hit; (hit = text.find(from, at)) != std::string_view::npos; at = hit + from.size()) {
    out.append(text.substr(at, hit - at)).append(to);
  }
  out.append(text.substr(at));
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    std::uint32_t r = 0;
    const std::size_t len = DecodeRune(s, r);
    // An invalid byte such as 0xFF is written as \xff, so the quoted text stays valid UTF-8.
    if (len == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    // Tested before isPrintable, because both characters are printable yet must be escaped.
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
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    s.remove_prefix(len);
  }
  out.push_back('"');
  return out;
}

bool IsControl(std::uint32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x200E || r == 0x200F || r == 0x2028 || r == 0x2029 ||
         (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

namespace {

// The length of the character at the start of `s` when it may stay as it is,
// else 0.
std::size_t keptLength(std::string_view s, LineBreaks keep) {
  // Both callers pass non-empty text. In ASCII, \r and other C0 controls are always escaped; \n
  // and \t are kept only with kKeep.
  const auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x80) {
    if (b >= 0x20 && b != 0x7F) return 1;
    return keep == LineBreaks::kKeep && (b == '\n' || b == '\t') ? 1 : 0;
  }
  std::uint32_t r = 0;
  const std::size_t len = DecodeRune(s, r);
  return len != 0 && !IsControl(r) ? len : 0;
}

}  // namespace

std::size_t FirstControl(std::string_view s, LineBreaks keep) {
  std::size_t at = 0;
  while (at < s.size()) {
    const std::size_t len = keptLength(s.substr(at), keep);
    if (len == 0) return at;
    at += len;
  }
  return std::string_view::npos;
}

std::string EscapeControls(std::string_view s, LineBreaks keep) {
  std::size_t at = FirstControl(s, keep);
  // Nothing needs changing, so the text is returned as a plain copy.
  if (at == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  out.append(s.substr(0, at));
  s.remove_prefix(at);
  while (!s.empty()) {
    // Kept characters are copied in runs, so only controls and invalid bytes reach the switch.
    if (const std::size_t len = keptLength(s, keep); len != 0) {
      out.append(s.substr(0, len));
      s.remove_prefix(len);
      continue;
    }
    std::uint32_t r = 0;
    const std::size_t len = DecodeRune(s, r);
    if (len == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    switch (r) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Every character outside ASCII that IsControl accepts is below U+10000, so four hex
        // digits are always enough.
        if (r < 0x80) {
          out += "\\x";
          AppendHex(out, r, 2);
        } else {
          out += "\\u";
          AppendHex(out, r, 4);
        }
    }
    s.remove_prefix(len);
  }
  return out;
}

std::string ShellWord(std::string_view path) {
  // Empty text is never plain, so it comes out as '', an empty shell word.
  bool plain = !path.empty();
  for (char c : path) {
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                      c == '.' || c == '_' || c == '-' || c == '+' || c == ':' || c == '@');
  }
  if (plain) return std::string(path);
  std::string quoted = "'";
  for (char c : path) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and reopens them, so it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string QuoteBackslash(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // This works bytewise, with no UTF-8 check: only the two ASCII characters are escaped.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  std::uint32_t r = 0;
  while (!s.empty()) {
    const std::size_t len = DecodeRune(s, r);
    // Stops at the first character that is not white space, or at an invalid byte.
    if (len == 0 || !isSpace(r)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Step back to the start of the last character: at most three
    // continuation bytes precede it.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // For "a" followed by C2 A0, the start steps back to C2; the decoded length 2 reaches the end,
    // and U+00A0 is white space, so "a" remains.
    const std::size_t len = DecodeRune(s.substr(start), r);
    // The decoded length must reach exactly the end, so a stray continuation byte is never taken
    // as part of white space.
    if (len != s.size() - start || !isSpace(r)) break;
    s.remove_suffix(len);
  }
  return s;
}

}  // namespace staffsync::tools
