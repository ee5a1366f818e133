/*
 * Checks that FormatHeader turns a header name and value into a field ending in CRLF, folding
 * plain ASCII at white space and switching to UTF-8 Q encoded-words when the value needs encoding,
 * and that EncodeWords and FormatMailbox build encoded display names. The helpers undo that
 * output: Lines splits a field at CRLF, DecodeWord reverses the Q encoding of one line, and
 * IsWholeUtf8 checks that a decoded piece holds only complete UTF-8 sequences. The long-input
 * tests bound every line's length, then join the decoded words and compare them with the input.
 */
#include "tools/email/letter/header_encoding.hpp"

#include "tools/email/letter/address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace staffsync::tools::email {
namespace {

// Splits a field into its lines without the CRLFs, e.g. "a\r\n b\r\n" gives {"a", " b"}; since the
// field ends in CRLF, the loop stops at the end and adds no empty last element.
std::vector<std::string> Lines(const std::string& field) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < field.size()) {
    std::size_t end = field.find("\r\n", start);
    lines.push_back(field.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// Decodes one line's encoded-word back to bytes.
std::string DecodeWord(std::string line) {
  // Takes the text between the first "=?UTF-8?Q?" (10 characters, hence the +10) and the last
  // "?=", so it expects one encoded-word per line; "_" becomes a space and "=XX" becomes the byte
  // with those two hex digits, e.g. "=3D" gives '='.
  std::size_t open = line.find("=?UTF-8?Q?");
  std::size_t close = line.rfind("?=");
  std::string q = line.substr(open + 10, close - open - 10);
  std::string out;
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (q[i] == '_') {
      out += ' ';
    } else if (q[i] == '=') {
      out += static_cast<char>(std::stoi(q.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += q[i];
    }
  }
  return out;
}

bool IsWholeUtf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: below 0x80 one byte, below 0xE0 two, below 0xF0
    // three, otherwise four; each following byte must have top bits 10, and a sequence running
    // past the end, as when a word was cut inside a character, returns false.
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

TEST(HeaderEncoding, Cases) {
  struct Case {
    const char* label;
    const char* name;
    std::string value;
    std::string want;
  };
  // 90 characters cannot fit on a line of 76 even alone, so the case shows such a word is put on
  // its own line unbroken.
  const std::string longWord(90, 'w');
  // The cases cover these rules: the value is trimmed and CR, LF and tab are deleted, not
  // replaced, so "Bcc:" stays inside the Subject text; a multipart Content-Type keeps its break
  // before boundary=; a run of spaces moves down with the word after it, here after "Subject: "
  // plus 67 x's fills 76 columns exactly; non-ASCII or a control byte encodes the whole value,
  // with space as "_" and "=", "?" and "_" written as hex.
  const Case cases[] = {
      {"short ASCII", "Subject", "Hello, Ivan", "Subject: Hello, Ivan\r\n"},
      {"empty value", "Subject", "", "Subject: \r\n"},
      {"trimmed; CR, LF and tab dropped", "Subject", "  Hi\r\nBcc: x@y\t!  ",
       "Subject: HiBcc: x@y!\r\n"},
      {"multipart type folds before boundary", "Content-Type",
       "multipart/related;\r\n boundary=" + std::string(60, 'a'),
       "Content-Type: multipart/related;\r\n boundary=" + std::string(60, 'a') + "\r\n"},
      {"folding counts the name on the first line", "Subject",
       "Welcome to the team, we are glad that you are here with us from today on",
       "Subject: Welcome to the team, we are glad that you are here with us from\r\n"
       " today on\r\n"},
      {"word longer than a line stays whole", "Subject", "a " + longWord + " b",
       "Subject: a\r\n " + longWord + "\r\n b\r\n"},
      {"a run of spaces folds with the word after it, never alone", "Subject",
       std::string(67, 'x') + "  " + std::string(80, 'y'),
       "Subject: " + std::string(67, 'x') + "\r\n  " + std::string(80, 'y') + "\r\n"},
      {"short Cyrillic as one encoded-word", "Subject", "Привет!",
       "Subject: =?UTF-8?Q?=D0=9F=D1=80=D0=B8=D0=B2=D0=B5=D1=82!?=\r\n"},
      {"Cyrillic split before the character that passes 76", "Subject", "Привет, Иван!",
       "Subject: =?UTF-8?Q?=D0=9F=D1=80=D0=B8=D0=B2=D0=B5=D1=82,_=D0=98=D0=B2?=\r\n"
       " =?UTF-8?Q?=D0=B0=D0=BD!?=\r\n"},
      {"specials of Q escaped", "Subject", "a=b?c_d é",
       "Subject: =?UTF-8?Q?a=3Db=3Fc=5Fd_=C3=A9?=\r\n"},
      {"control character forces encoding", "Subject", std::string("a\x01", 2),
       "Subject: =?UTF-8?Q?a=01?=\r\n"},
  };
  // In the folding case "Subject: " plus the text up to "from" is 72 columns and " today" would
  // make 78, so the fold comes before "today"; in the Cyrillic split, 19 columns of prefix, six
  // characters of 6 columns each, ",_", two more characters and "?=" make 71, and one more
  // 6-column character would reach 77.
  for (const Case& c : cases) {
    EXPECT_EQ(FormatHeader(c.name, c.value), c.want) << c.label;
  }
}

// Mail allows lines of 998 characters at most: an ASCII word that would pass
// them is not kept whole, and the value goes as encoded-words instead.
TEST(HeaderEncoding, NoLineOver998Characters) {
  // 998 - 9 w's is the longest run the test expects kept whole: it moves to its own line behind a
  // folding space, and with 998 w's that line would pass 998 characters, so FormatHeader must
  // encode instead.
  const std::string fits = "Hi " + std::string(998 - 9, 'w');
  EXPECT_EQ(FormatHeader("Subject", fits), "Subject: Hi\r\n " + std::string(998 - 9, 'w') + "\r\n");
  const std::string longer = "Hi " + std::string(998, 'w');
  std::string field = FormatHeader("Subject", longer);
  std::vector<std::string> lines = Lines(field);
  // A folded encoded line holds at most 63 encoded characters (76 minus 11 for " =?UTF-8?Q?" and 2
  // for "?="), and the first line even fewer, so 1001 bytes need well over 13 lines.
  ASSERT_GT(lines.size(), 13u);
  std::string decoded;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_LE(lines[i].size(), 76u) << "line " << i;
    decoded += DecodeWord(lines[i]);
  }
  EXPECT_EQ(decoded, longer);
}

// The subject mixes two-byte Cyrillic, ASCII and a four-byte emoji, so a split that ignores
// character boundaries would show up as a decoded piece failing IsWholeUtf8.
TEST(HeaderEncoding, LongCyrillicSubjectSplitsIntoWholeCharacterWords) {
  std::string subject = "Привет, коллега! Добро пожаловать в нашу большую и дружную команду 🎉 ура";
  std::string field = FormatHeader("Subject", subject);
  ASSERT_TRUE(field.ends_with("\r\n"));
  std::vector<std::string> lines = Lines(field);
  ASSERT_GT(lines.size(), 2u);
  std::string decoded;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    EXPECT_LE(line.size(), 76u) << "line " << i;
    std::string prefix = i == 0 ? "Subject: =?UTF-8?Q?" : " =?UTF-8?Q?";
    EXPECT_TRUE(line.starts_with(prefix)) << "line " << i << ": " << line;
    EXPECT_TRUE(line.ends_with("?=")) << "line " << i;
    std::string word = DecodeWord(line);
    EXPECT_TRUE(IsWholeUtf8(word)) << "line " << i << " splits a character";
    decoded += word;
  }
  EXPECT_EQ(decoded, subject);
  // Each line is filled: one more character would not have fitted.
  EXPECT_GE(lines[0].size(), 70u);
}

TEST(HeaderEncoding, EncodeWordsForDisplayNames) {
  EXPECT_EQ(EncodeWords("Отдел", std::string::npos), "=?UTF-8?Q?=D0=9E=D1=82=D0=B4=D0=B5=D0=BB?=");
  // With 28 columns per word: the first takes 28 x's; the next takes the 2 remaining x's and four
  // Ж of 6 columns each (2 + 24 = 26, a fifth would make 32); then four Ж (24); then the last two.
  // Words are joined by one space.
  std::string words = EncodeWords(std::string(30, 'x') + "ЖЖЖЖЖЖЖЖЖЖ", 40);
  // 40 columns leave 28 for the encoded characters of each word.
  EXPECT_EQ(words, "=?UTF-8?Q?" + std::string(28, 'x') + "?= =?UTF-8?Q?xx=D0=96=D0=96=D0=96=D0=96?= "
                   "=?UTF-8?Q?=D0=96=D0=96=D0=96=D0=96?= =?UTF-8?Q?=D0=96=D0=96?=");
}

// The From header of a sender whose name is outside ASCII: encoded-words of at
// most 75 characters, whole characters each, on lines of at most 76, the
// address after the last one.
TEST(HeaderEncoding, FromDisplayNameSplitsIntoShortWords) {
  const std::string names[] = {"Отдел кадров", "Отдел кадров и развития персонала компании «Ромашка»",
                               "Ж"};
  for (const std::string& name : names) {
    std::string field = FormatHeader("From", FormatMailbox({name, "hr@example.org"}, 6));
    std::vector<std::string> lines = Lines(field);
    ASSERT_FALSE(lines.empty()) << name;
    std::string decoded;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::string line = lines[i];
      EXPECT_LE(line.size(), 76u) << name << ", line " << i;
      if (i + 1 == lines.size()) {
        ASSERT_TRUE(line.ends_with(" <hr@example.org>")) << name << ": " << line;
        line.resize(line.size() - std::string_view(" <hr@example.org>").size());
        if (line.empty() || line == " ") continue;  // the address folded onto a line of its own
      }
      std::size_t open = line.find("=?UTF-8?Q?");
      // The first word sits right after "From: ", each later one right after the single folding
      // space.
      ASSERT_EQ(open, i == 0 ? 6u : 1u) << name << ", line " << i << ": " << line;
      EXPECT_LE(line.size() - open, 75u) << name << ", line " << i;
      std::string word = DecodeWord(line);
      EXPECT_TRUE(IsWholeUtf8(word)) << name << ", line " << i << " splits a character";
      decoded += word;
    }
    EXPECT_EQ(decoded, name);
  }
}

}  // namespace
}  // namespace staffsync::tools::email
