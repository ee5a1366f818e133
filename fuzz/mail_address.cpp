// The mailbox parser over arbitrary text: a parsed mailbox never holds a
// control character (a tab only between the words of its display name), its
// address keeps to what SMTP carries, and its header form never holds CR or
// LF. As the From and To headers, the field is read back by its structure:
// unfolded, it parses to the same address and (decoded) the same name; no line
// passes 998 characters, and the lines that carry encoded-words of the name
// keep to 76.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "tools/email/letter/address.hpp"
#include "tools/email/letter/header_encoding.hpp"

using namespace staffsync;
namespace email = staffsync::tools::email;
using fuzz::Check;

namespace {

constexpr std::string_view kWordStart = "=?UTF-8?Q?";

// A control character other than the tab, which a display name may hold as
// white space between words.
bool HasControl(std::string_view text) {
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u < 32 && c != '\t') || u == 127) return true;
  }
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text of a display name written as space-separated Q encoded-words;
// false when a word is not one.
bool DecodeWords(std::string_view words, std::string& out) {
  while (!words.empty()) {
    std::size_t space = words.find(' ');
    std::string_view word = words.substr(0, space);
    if (!word.starts_with(kWordStart) || !word.ends_with("?=") || word.size() < kWordStart.size() + 2) {
      return false;
    }
    std::string_view q = word.substr(kWordStart.size(), word.size() - kWordStart.size() - 2);
    for (std::size_t i = 0; i < q.size(); ++i) {
      if (q[i] == '_') {
        out += ' ';
      } else if (q[i] == '=') {
        int hi = i + 1 < q.size() ? HexValue(q[i + 1]) : -1;
        int lo = i + 2 < q.size() ? HexValue(q[i + 2]) : -1;
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
      } else {
        out += q[i];
      }
    }
    words = space == std::string_view::npos ? std::string_view() : words.substr(space + 1);
  }
  return true;
}

// Writes `box` as the header `name` the way the composer does, then reads the
// field back as a receiver would.
void CheckField(std::string_view name, const email::Mailbox& box) {
  const std::string prefix = std::string(name) + ": ";
  std::string field = email::FormatHeader(name, email::FormatMailbox(box, prefix.size()));

  // The lines, and where each begins in the unfolded value (unfolding drops
  // only the CR LF, so the value is the lines run together).
  Check(field.starts_with(prefix) && field.ends_with("\r\n"), "field not written whole", field);
  std::vector<std::string_view> lines;
  std::vector<std::size_t> starts;
  std::string value;
  for (std::size_t at = 0; at < field.size();) {
    std::size_t end = field.find("\r\n", at);
    std::string_view line = std::string_view(field).substr(at, end - at);
    Check(line.find_first_of("\r\n") == std::string_view::npos, "bare CR or LF in a header", field);
    Check(line.size() <= email::kMaxLineLength, "header line over 998 characters", field);
    if (!lines.empty()) {
      Check(line.starts_with(' '), "continuation line without leading white space", field);
      Check(line.find_first_not_of(' ') != std::string_view::npos, "a line of white space only", field);
    }
    starts.push_back(lines.empty() ? 0 : value.size());
    value += lines.empty() ? line.substr(prefix.size()) : line;
    lines.push_back(line);
    at = end + 2;
  }

  auto again = email::ParseMailbox(value);
  Check(again.has_value(), "the header does not parse back", field);
  Check(again->Address == box.Address, "the header names another address", field);
  const std::string angle = "<" + box.Address + ">";
  Check(value.ends_with(angle), "the header does not end with the address", field);
  if (box.Name.empty()) {
    Check(value == angle, "a display name where none was given", field);
    return;
  }
  // The composer wrote the name, one space, and the address.
  const std::size_t nameEnd = value.size() - angle.size() - 1;
  Check(value[nameEnd] == ' ', "no space between the name and the address", field);
  if (value.starts_with('"')) {
    Check(email::IsPrintableAscii(box.Name), "a name outside printable ASCII written in quotes", field);
    Check(again->Name == box.Name, "the quoted name reads back as another", field);
    return;
  }
  std::string decoded;
  Check(DecodeWords(std::string_view(value).substr(0, nameEnd), decoded), "the name is not encoded-words",
        field);
  Check(decoded == box.Name, "the encoded name decodes to another", field);
  // Every line that carries a part of the name keeps that part within 76 columns.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::size_t first = i == 0 ? prefix.size() : 0;
    if (starts[i] >= nameEnd) break;
    std::size_t nameColumns = first + std::min(nameEnd - starts[i], lines[i].size() - first);
    Check(nameColumns <= email::kMaxHeaderLine, "encoded-words on a line over 76 characters", field);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::AsText(data, size);
  auto parsed = email::ParseMailbox(input);
  if (!parsed) {
    Check(!parsed.error().Text().empty(), "refusal without a reason");
    return 0;
  }
  const email::Mailbox& box = *parsed;
  Check(!HasControl(box.Address) && !HasControl(box.Name), "control character accepted", input);
  Check(box.Address.find('\t') == std::string::npos, "tab inside the address", box.Address);
  Check(box.Address.size() <= 254, "address longer than SMTP carries", box.Address);
  std::string_view domain = email::DomainOf(box.Address);
  Check(!domain.empty() && box.Address.size() - domain.size() - 1 <= 64 &&
            box.Address[box.Address.size() - domain.size() - 1] == '@',
        "no @, or a local part longer than SMTP carries", box.Address);
  for (char c : box.Address) {
    Check(static_cast<unsigned char>(c) < 128, "non-ASCII address", box.Address);
  }
  std::string header = email::FormatMailbox(box);
  Check(header.find_first_of("\r\n") == std::string::npos, "line break in a header form", header);
  CheckField("From", box);
  CheckField("To", box);
  return 0;
}
