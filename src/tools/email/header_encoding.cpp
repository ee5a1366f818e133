#include "tools/email/header_encoding.hpp"

#include <vector>

namespace staffsync::tools::email {

namespace {

constexpr std::string_view kWordStart = "=?UTF-8?Q?";
constexpr std::string_view kWordEnd = "?=";
constexpr char kHex[] = "0123456789ABCDEF";

std::string CleanValue(std::string_view value) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  std::size_t first = value.find_first_not_of(kSpace);
  value = first == std::string_view::npos ? std::string_view() : value.substr(first);
  value = value.substr(0, value.find_last_not_of(kSpace) + 1);
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c != '\r' && c != '\n' && c != '\t') out += c;
  }
  auto blank = [](char c) { return c == ' '; };
  std::size_t begin = 0;
  while (begin < out.size() && blank(out[begin])) ++begin;
  std::size_t end = out.size();
  while (end > begin && blank(out[end - 1])) --end;
  return out.substr(begin, end - begin);
}

// Byte count of the UTF-8 character that starts with `lead` (1 for a stray byte).
std::size_t CharLength(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

// The Q form of each character of `text`, one entry per UTF-8 character.
std::vector<std::string> QCharacters(std::string_view text) {
  std::vector<std::string> chars;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = CharLength(static_cast<unsigned char>(text[i]));
    // A truncated or malformed sequence: take only the bytes that continue it.
    std::size_t n = 1;
    while (n < len && i + n < text.size() &&
           (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) {
      ++n;
    }
    std::string q;
    for (std::size_t k = 0; k < n; ++k) {
      unsigned char c = static_cast<unsigned char>(text[i + k]);
      if (c == ' ') {
        q += '_';
      } else if (c > 32 && c < 127 && c != '=' && c != '?' && c != '_') {
        q += static_cast<char>(c);
      } else {
        q += '=';
        q += kHex[c >> 4];
        q += kHex[c & 0x0F];
      }
    }
    chars.push_back(std::move(q));
    i += n;
  }
  return chars;
}

std::string FoldAscii(std::string_view name, const std::string& value) {
  std::string out(name);
  out += ": ";
  std::size_t lineStart = 0;
  // The value is trimmed, so it starts with a word; each later piece is a run
  // of spaces and the word after it. A fold goes before the whole run, so a
  // continuation line starts with white space and never holds it alone (a
  // line of white space only may read as the end of the header block).
  const std::string_view text = value;
  std::size_t at = text.find(' ');
  out += text.substr(0, at);
  while (at != std::string_view::npos) {
    std::size_t word = text.find_first_not_of(' ', at);
    if (word == std::string_view::npos) break;
    std::size_t next = text.find(' ', word);
    std::string_view piece =
        text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
    if (out.size() - lineStart + piece.size() > kMaxHeaderLine) {
      out += "\r\n";
      lineStart = out.size();
    }
    out += piece;
    at = next;
  }
  out += "\r\n";
  return out;
}

std::string EncodeLines(std::string_view name, const std::string& value) {
  std::string out(name);
  out += ": ";
  std::size_t lineStart = 0;
  std::string word;  // characters of the encoded-word being built
  auto lineWith = [&](std::size_t extra) {
    return out.size() - lineStart + kWordStart.size() + word.size() + extra + kWordEnd.size();
  };
  for (const std::string& q : QCharacters(value)) {
    if (!word.empty() && lineWith(q.size()) > kMaxHeaderLine) {
      out += kWordStart;
      out += word;
      out += kWordEnd;
      out += "\r\n ";
      lineStart = out.size() - 1;
      word.clear();
    }
    word += q;
  }
  out += kWordStart;
  out += word;
  out += kWordEnd;
  out += "\r\n";
  return out;
}

}  // namespace

bool IsPrintableAscii(std::string_view text) {
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u > 126) return false;
  }
  return true;
}

std::string FormatHeader(std::string_view name, std::string_view value) {
  std::string clean = CleanValue(value);
  if (IsPrintableAscii(clean)) return FoldAscii(name, clean);
  return EncodeLines(name, clean);
}

std::string EncodeWords(std::string_view text, std::size_t maxWord) {
  std::string out;
  std::string word;
  auto flush = [&] {
    if (!out.empty()) out += ' ';
    out += kWordStart;
    out += word;
    out += kWordEnd;
    word.clear();
  };
  for (const std::string& q : QCharacters(text)) {
    if (!word.empty() && kWordStart.size() + word.size() + q.size() + kWordEnd.size() > maxWord) {
      flush();
    }
    word += q;
  }
  if (!word.empty() || out.empty()) flush();
  return out;
}

}  // namespace staffsync::tools::email
