#include "tools/email/letter/quoted_printable.hpp"

#include <vector>

#include "tools/email/letter/ascii.hpp"

namespace staffsync::tools::email {

namespace {

constexpr std::size_t kMaxLine = 76;
// Encodes one hard line (no line end inside) with soft breaks.
void encodeLine(std::string_view line, std::string& out) {
  // The index from which spaces and tabs run to the end of the line.
  std::size_t trailing = line.size();
  while (trailing > 0 && (line[trailing - 1] == ' ' || line[trailing - 1] == '\t')) --trailing;

  std::vector<std::string> tokens;
  tokens.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    std::string token;
    bool blank = c == ' ' || c == '\t';
    if ((c >= 33 && c <= 126 && c != '=') || (blank && i < trailing)) {
      token.assign(1, static_cast<char>(c));
    } else {
      AppendHexEscape(token, c);
    }
    tokens.push_back(std::move(token));
  }

  std::size_t column = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // A line that goes on must keep one column for the "=" of the soft break.
    std::size_t limit = i + 1 == tokens.size() ? kMaxLine : kMaxLine - 1;
    if (column + tokens[i].size() > limit) {
      out += "=\r\n";
      column = 0;
    }
    out += tokens[i];
    column += tokens[i].size();
  }
}

}  // namespace

std::string EncodeQuotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      encodeLine(text.substr(start), out);
      break;
    }
    std::size_t end = lf;
    if (end > start && text[end - 1] == '\r') --end;
    encodeLine(text.substr(start, end - start), out);
    out += "\r\n";
    start = lf + 1;
  }
  return out;
}

}  // namespace staffsync::tools::email
