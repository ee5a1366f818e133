// The quoted-printable body encoder and the header encoders over arbitrary
// text. Checked: encoded body lines hold at most 76 characters of printable
// ASCII and decode back to the input (line ends as CR LF); a header field has
// no CR or LF except its folds and its end, keeps its lines within 76
// characters unless a single word is longer, never passes 998, and unfolds
// and decodes back to the cleaned value (folded when it is printable ASCII
// that fits lines of 998, else encoded-words); encoded-words decode back to
// the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "tools/email/letter/header_encoding.hpp"
#include "tools/email/letter/quoted_printable.hpp"

using namespace staffsync;
namespace email = staffsync::tools::email;
using fuzz::Check;

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits at CR LF; the text must end with CR LF (or be empty).
std::vector<std::string_view> CrlfLines(std::string_view text, std::string_view whole) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find("\r\n");
    Check(end != std::string_view::npos, "text not ended by CR LF", whole);
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 2);
  }
  return lines;
}

void CheckQuotedPrintable(std::string_view input) {
  std::string encoded = email::EncodeQuotedPrintable(input);
  std::string_view rest = encoded;
  std::string decoded;
  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    Check(line.size() <= 76, "quoted-printable line over 76 characters", encoded);
    bool soft = false;
    for (size_t i = 0; i < line.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(line[i]);
      Check((c >= 33 && c <= 126) || c == ' ' || c == '\t', "raw byte in quoted-printable", encoded);
      if (c != '=') {
        decoded += static_cast<char>(c);
        continue;
      }
      if (i + 1 == line.size()) {
        soft = true;
        break;
      }
      int hi = HexValue(line[i + 1]);
      int lo = i + 2 < line.size() ? HexValue(line[i + 2]) : -1;
      Check(hi >= 0 && lo >= 0, "malformed or cut escape", encoded);
      decoded += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (!line.empty() && !soft) {
      char last = line.back();
      Check(last != ' ' && last != '\t', "white space ends an encoded line", encoded);
    }
    if (end == std::string_view::npos) {
      Check(!soft, "soft break at the very end", encoded);
      break;
    }
    if (!soft) decoded += "\r\n";
    rest.remove_prefix(end + 2);
  }
  // Every LF of the input, with or without a CR before it, is a CR LF break.
  std::string expected;
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') continue;
    if (input[i] == '\n') {
      expected += "\r\n";
    } else {
      expected += input[i];
    }
  }
  Check(decoded == expected, "quoted-printable does not decode to the input", encoded);
}

// Decodes one "=?UTF-8?Q?...?=" word; false when `word` is not one.
bool DecodeWord(std::string_view word, std::string& out) {
  constexpr std::string_view kStart = "=?UTF-8?Q?";
  if (!word.starts_with(kStart) || !word.ends_with("?=") || word.size() < kStart.size() + 2) {
    return false;
  }
  std::string_view q = word.substr(kStart.size(), word.size() - kStart.size() - 2);
  for (size_t i = 0; i < q.size(); ++i) {
    char c = q[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=') {
      int hi = i + 1 < q.size() ? HexValue(q[i + 1]) : -1;
      int lo = i + 2 < q.size() ? HexValue(q[i + 2]) : -1;
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '?' || c == ' ' || static_cast<unsigned char>(c) < 33 ||
               static_cast<unsigned char>(c) > 126) {
      return false;
    } else {
      out += c;
    }
  }
  return true;
}

// The header's value as the field should carry it: no surrounding white
// space, no CR, LF or tab.
std::string Cleaned(std::string_view value) {
  std::string kept;
  for (char c : value) {
    if (c != '\r' && c != '\n' && c != '\t') kept += c;
  }
  constexpr std::string_view kSpace = " \v\f";
  size_t first = kept.find_first_not_of(kSpace);
  if (first == std::string::npos) return "";
  return kept.substr(first, kept.find_last_not_of(kSpace) - first + 1);
}

// Whether folding at spaces must leave a line over 998 characters: a run of
// spaces with the word after it (the first word with the header's name) that
// no line can hold.
bool HasPieceOverLineLimit(std::string_view clean, size_t prefix) {
  size_t first = clean.find(' ');
  if (prefix + std::min(first, clean.size()) > email::kMaxLineLength) return true;
  for (size_t at = first; at != std::string_view::npos;) {
    size_t word = clean.find_first_not_of(' ', at);
    if (word == std::string_view::npos) break;
    size_t next = clean.find(' ', word);
    if (std::min(next, clean.size()) - at > email::kMaxLineLength) return true;
    at = next;
  }
  return false;
}

void CheckHeader(std::string_view name, std::string_view value) {
  std::string field = email::FormatHeader(name, value);
  std::vector<std::string_view> lines = CrlfLines(field, field);
  Check(!lines.empty(), "empty header field", field);
  std::string prefix = std::string(name) + ": ";
  Check(lines[0].starts_with(prefix), "field does not start with its name", field);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    Check(line.find_first_of("\r\n") == std::string_view::npos, "bare CR or LF in a header", field);
    if (i > 0) {
      Check(line.starts_with(' '), "continuation line without leading white space", field);
      Check(line.find_first_not_of(' ') != std::string_view::npos,
            "a line of white space only in a header", field);
    }
    Check(line.size() <= email::kMaxLineLength, "header line over 998 characters", field);
    if (line.size() > email::kMaxHeaderLine) {
      // Only a single word too long for a line (with the spaces before it) may pass 76.
      std::string_view word = i == 0 ? line.substr(prefix.size()) : line;
      word.remove_prefix(std::min(word.size(), word.find_first_not_of(' ')));
      Check(word.find(' ') == std::string_view::npos, "header line over 76 characters", field);
    }
  }
  std::string unfolded;
  for (size_t i = 0; i < lines.size(); ++i) unfolded += i == 0 ? lines[i].substr(prefix.size()) : lines[i];
  std::string clean = Cleaned(value);
  if (email::IsPrintableAscii(clean) && !HasPieceOverLineLimit(clean, prefix.size())) {
    Check(unfolded == clean, "folded header does not unfold to its value", field);
    return;
  }
  std::string decoded;
  size_t at = 0;
  while (at < unfolded.size()) {
    size_t space = unfolded.find(' ', at);
    std::string_view word = std::string_view(unfolded).substr(
        at, space == std::string::npos ? std::string::npos : space - at);
    Check(DecodeWord(word, decoded), "not an encoded-word", field);
    if (space == std::string::npos) break;
    at = space + 1;
  }
  Check(decoded == clean, "encoded header does not decode to its value", field);
}

void CheckWords(std::string_view text, size_t maxWord) {
  std::string words = email::EncodeWords(text, maxWord);
  Check(words.find_first_of("\r\n") == std::string::npos, "line break in encoded-words", words);
  std::string decoded;
  size_t at = 0;
  while (true) {
    size_t space = words.find(' ', at);
    std::string_view word = std::string_view(words).substr(
        at, space == std::string::npos ? std::string::npos : space - at);
    // A word may exceed the limit only when it holds one character.
    Check(DecodeWord(word, decoded), "not an encoded-word", words);
    if (word.size() > maxWord) {
      Check(word.size() <= 10 + 12 + 2, "encoded-word over its limit", words);
    }
    if (space == std::string::npos) break;
    at = space + 1;
  }
  Check(decoded == text, "encoded-words do not decode to the text", words);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::AsText(data, size);
  CheckQuotedPrintable(input);
  CheckHeader("Subject", input);
  CheckHeader("X-A-Rather-Long-Header-Name-Taking-Room", input);
  CheckWords(input, 75);
  CheckWords(input, 24);
  return 0;
}
