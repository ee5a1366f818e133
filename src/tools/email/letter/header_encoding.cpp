#include "tools/email/letter/header_encoding.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tools/email/letter/ascii.hpp"
#include "tools/text.hpp"

namespace staffsync::tools::email {

namespace {

constexpr std::string_view kWordStart = "=?UTF-8?Q?";
constexpr std::string_view kWordEnd = "?=";

std::string cleanValue(std::string_view value) {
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

// Whether `c` stands for itself in a Q encoded-word: in unstructured text
// (a subject) every printable ASCII character but "=", "?" and "_"; in a
// phrase (a display name) only letters, digits and "!*+-/" (RFC 2047, 5 (3)),
// so that no comma, quote or angle bracket can change how the header parses.
bool qLiteral(unsigned char c, bool phrase) {
  if (phrase) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' ||
           c == '*' || c == '+' || c == '-' || c == '/';
  }
  return c > 32 && c < 127 && c != '=' && c != '?' && c != '_';
}

// The Q form of each character of `text`, one entry per UTF-8 character; a
// byte that starts no valid sequence stands alone.
std::vector<std::string> qCharacters(std::string_view text, bool phrase) {
  std::vector<std::string> chars;
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t rune = 0;
    std::size_t n = DecodeRune(text.substr(i), rune);
    if (n == 0) n = 1;
    std::string q;
    for (std::size_t k = 0; k < n; ++k) {
      unsigned char c = static_cast<unsigned char>(text[i + k]);
      if (c == ' ') {
        q += '_';
      } else if (qLiteral(c, phrase)) {
        q += static_cast<char>(c);
      } else {
        AppendHexEscape(q, c);
      }
    }
    chars.push_back(std::move(q));
    i += n;
  }
  return chars;
}

// Appends `text` (trimmed, printable ASCII) to `out` folded at its spaces,
// the current line already holding `column` characters. Returns the length
// of the longest line written.
std::size_t foldAtSpaces(std::string_view text, std::size_t column, std::string& out) {
  std::size_t longest = 0;
  // The text is trimmed, so it starts with a word; each later piece is a run
  // of spaces and the word after it. A fold goes before the whole run, so a
  // continuation line starts with white space and never holds it alone (a
  // line of white space only may read as the end of the header block).
  std::size_t at = text.find(' ');
  std::string_view first = text.substr(0, at);
  out += first;
  column += first.size();
  while (at != std::string_view::npos) {
    std::size_t word = text.find_first_not_of(' ', at);
    if (word == std::string_view::npos) break;
    std::size_t next = text.find(' ', word);
    std::string_view piece =
        text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
    if (column + piece.size() > kMaxHeaderLine) {
      out += "\r\n";
      longest = std::max(longest, column);
      column = 0;
    }
    out += piece;
    column += piece.size();
    at = next;
  }
  return std::max(longest, column);
}

std::string encodeLines(std::string_view name, const std::string& value) {
  std::string out(name);
  out += ": ";
  std::size_t lineStart = 0;
  std::string word;  // characters of the encoded-word being built
  auto lineWith = [&](std::size_t extra) {
    return out.size() - lineStart + kWordStart.size() + word.size() + extra + kWordEnd.size();
  };
  for (const std::string& q : qCharacters(value, false)) {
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
  std::string clean = cleanValue(value);
  if (IsPrintableAscii(clean)) {
    std::string out(name);
    out += ": ";
    if (foldAtSpaces(clean, out.size(), out) <= kMaxLineLength) return out + "\r\n";
  }
  return encodeLines(name, clean);
}

bool FoldsWithinLineLimit(std::string_view value, std::size_t firstLineUsed) {
  std::string scratch;
  return foldAtSpaces(cleanValue(value), firstLineUsed, scratch) <= kMaxLineLength;
}

std::string EncodeWords(std::string_view text, std::size_t maxWord, std::size_t firstWord) {
  std::string out;
  std::size_t limit = std::min(maxWord, firstWord);
  std::string word;
  auto flush = [&] {
    if (!out.empty()) out += ' ';
    out += kWordStart;
    out += word;
    out += kWordEnd;
    word.clear();
    limit = maxWord;
  };
  for (const std::string& q : qCharacters(text, true)) {
    if (!word.empty() && kWordStart.size() + word.size() + q.size() + kWordEnd.size() > limit) {
      flush();
    }
    word += q;
  }
  if (!word.empty() || out.empty()) flush();
  return out;
}

std::string QuoteString(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  return QuoteBackslash(clean);
}

}  // namespace staffsync::tools::email
