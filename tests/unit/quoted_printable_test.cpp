/*
 * Checks the quoted-printable encoder. A table of single inputs covers escapes, line ends and soft
 * breaks, and a long mixed text is checked for line width, trailing blanks and raw bytes. A local
 * decoder undoes the encoding so the long text can be compared with its input.
 */
#include "tools/email/letter/quoted_printable.hpp"

#include <gtest/gtest.h>

#include <string>

namespace staffsync::tools::email {
namespace {

// Undoes the encoding, reading CR LF as the line end.
std::string Decode(const std::string& qp) {
  std::string out;
  for (std::size_t i = 0; i < qp.size(); ++i) {
    // "=" followed by CR LF is a soft line break and decodes to nothing.
    if (qp[i] == '=' && qp.compare(i + 1, 2, "\r\n") == 0) {
      i += 2;
    } else if (qp[i] == '=') {
      // The two hex digits after "=" give one byte.
      out += static_cast<char>(std::stoi(qp.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (qp[i] == '\r' && i + 1 < qp.size() && qp[i + 1] == '\n') {
      out += '\n';
      ++i;
    } else {
      out += qp[i];
    }
  }
  return out;
}

TEST(QuotedPrintable, Cases) {
  struct Case {
    const char* label;
    std::string in;
    std::string want;
  };
  const std::string a75(75, 'a');
  const std::string a74(74, 'a');
  // For 77 x's: 75 x's plus "=" fill the 76 columns, and the last two go on the next line. With 74
  // a's, "=D0=96" would not fit whole, so the entire escape moves to the next line.
  const Case cases[] = {
      {"plain ASCII", "<p>Hello</p>", "<p>Hello</p>"},
      {"equals sign", "a=b", "a=3Db"},
      {"LF becomes CR LF", "a\nb\n", "a\r\nb\r\n"},
      {"CR LF kept", "a\r\nb", "a\r\nb"},
      {"lone CR escaped", "a\rb", "a=0Db"},
      {"control byte escaped", std::string("a\x01", 2), "a=01"},
      {"Cyrillic bytes", "Ж", "=D0=96"},
      {"trailing space before line end", "a \nb", "a=20\r\nb"},
      {"trailing tab and space at end of text", "a\t ", "a=09=20"},
      {"inner spaces kept", "a  b", "a  b"},
      {"line of exactly 76 kept whole", std::string(76, 'x'), std::string(76, 'x')},
      {"line of 77 gets a soft break", std::string(77, 'x'),
       std::string(75, 'x') + "=\r\n" + "xx"},
      {"escape not cut at the soft break", a74 + "Ж",
       a74 + "=\r\n=D0=96"},
      {"escape fits when it ends the line", a74.substr(1) + "=",
       a74.substr(1) + "=3D"},
      {"75 then escape", a75 + "=", a75 + "=\r\n=3D"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeQuotedPrintable(c.in), c.want) << c.label;
  }
}

TEST(QuotedPrintable, LongMixedTextStaysWithinColumnsAndRoundTrips) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "Добро пожаловать = welcome \t ";
  text += "\nкороткая строка   \n";
  std::string qp = EncodeQuotedPrintable(text);
  std::size_t start = 0;
  while (start < qp.size()) {
    std::size_t end = qp.find("\r\n", start);
    if (end == std::string::npos) end = qp.size();
    // The limit of 76 includes the "=" of a soft break.
    EXPECT_LE(end - start, 76u) << "line at offset " << start;
    std::string line = qp.substr(start, end - start);
    if (!line.empty()) {
      char last = line.back();
      EXPECT_TRUE(last != ' ' && last != '\t') << "unprotected blank at end of line " << line;
    }
    start = end + 2;
  }
  for (char c : qp) {
    unsigned char u = static_cast<unsigned char>(c);
    // Only CR, LF, tab and printable ASCII may appear in the encoded text.
    EXPECT_TRUE(u == '\r' || u == '\n' || u == '\t' || (u >= 32 && u < 127)) << "raw byte " << int(u);
  }
  EXPECT_EQ(Decode(qp), text);
}

}  // namespace
}  // namespace staffsync::tools::email
