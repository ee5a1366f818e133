/*
 * Checks the text helpers with table-driven cases: Unicode-aware trimming, quoting for messages
 * and for the shell, escaping of controls that could forge log lines or drive a terminal, UTF-8
 * decoding and encoding, hex output, case folding and replacement. Each row carries a label
 * streamed into the failure message, so a failing row names itself. The tests share no state.
 */
#include "tools/text.hpp"

#include <gtest/gtest.h>

namespace staffsync::tools {
namespace {

TEST(Text, TrimSpace) {
  struct Case {
    const char* label;
    std::string in;
    std::string want;
  };
  // Unicode white space is trimmed as well as ASCII, but U+200B is not white space; an incomplete
  // sequence at the end stops trimming there, so the space before it stays.
  const Case cases[] = {
      {"nothing to trim", "abc", "abc"},
      {"ASCII blanks and controls", " \t\r\nabc \v\f", "abc"},
      {"no-break space both sides", "\u00a0abc\u00a0", "abc"},
      {"ideographic and thin spaces", "\u3000\u2009abc\u202f\u205f", "abc"},
      {"line and paragraph separators, NEL", "\u2028\u0085abc\u2029", "abc"},
      {"inner spaces stay", " a\u00a0b ", "a\u00a0b"},
      {"only spaces", " \u00a0\u3000 ", ""},
      {"zero-width space is no white space", "\u200babc", "\u200babc"},
      {"invalid byte at the end stays", "abc \xE2\x80", "abc \xE2\x80"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.label;
}

TEST(Text, Quote) {
  struct Case {
    const char* label;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "abc", "\"abc\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"controls", "\n\t\x01\x7f", "\"\\n\\t\\x01\\x7f\""},
      {"Cyrillic stays", "Привет", "\"Привет\""},
      {"no-break space escaped", "a\u00a0b", "\"a\\u00a0b\""},
      {"invalid byte", "a\xffz", "\"a\\xffz\""},
      {"EOL word", "EOL", "\"EOL\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.label;
}

TEST(Text, EscapeControls) {
  struct Case {
    const char* label;
    std::string in;
    std::string oneLine;   // LineBreaks::kEscape
    std::string ownLines;  // LineBreaks::kKeep
  };
  const Case cases[] = {
      {"plain text and Cyrillic stay", "Иванов i.ivanov \\n", "Иванов i.ivanov \\n", "Иванов i.ivanov \\n"},
      {"a forged log line", "a\n[USERS][Ошибка] x", "a\\n[USERS][Ошибка] x", "a\n[USERS][Ошибка] x"},
      {"CR, tab, NUL, DEL", std::string("a\rb\tc\0d\x7f", 8), "a\\rb\\tc\\x00d\\x7f", "a\\rb\tc\\x00d\\x7f"},
      {"a terminal escape sequence", "\x1b[31mred\x1b]0;title\x07", "\\x1b[31mred\\x1b]0;title\\x07",
       "\\x1b[31mred\\x1b]0;title\\x07"},
      {"C1 controls, CSI among them", "a\u0085b\u009b2J", "a\\u0085b\\u009b2J", "a\\u0085b\\u009b2J"},
      {"bidirectional controls", "\u202eabc\u202c\u2066\u2069\u200e\u200f\u202a",
       "\\u202eabc\\u202c\\u2066\\u2069\\u200e\\u200f\\u202a", "\\u202eabc\\u202c\\u2066\\u2069\\u200e\\u200f\\u202a"},
      {"line and paragraph separators", "a\u2028b\u2029", "a\\u2028b\\u2029", "a\\u2028b\\u2029"},
      {"neighbours of the bidi range stay", "\u200d\u2027\u202f\u2065\u206a", "\u200d\u2027\u202f\u2065\u206a",
       "\u200d\u2027\u202f\u2065\u206a"},
      {"a byte that is not UTF-8, a cut sequence", "a\x9b" "b\xE2\x80", "a\\x9bb\\xe2\\x80", "a\\x9bb\\xe2\\x80"},
      {"empty", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeControls(c.in), c.oneLine) << c.label;
    EXPECT_EQ(EscapeControls(c.in, LineBreaks::kKeep), c.ownLines) << c.label;
    // FirstControl finds nothing exactly when one-line escaping leaves the text unchanged, tying
    // the two functions to one notion of a control.
    EXPECT_EQ(FirstControl(c.in) == std::string_view::npos, c.oneLine == c.in) << c.label;
  }
}

TEST(Text, ShellWord) {
  EXPECT_EQ(ShellWord("/var/lib/staffsync/logs"), "/var/lib/staffsync/logs");
  // A word needing quotes is wrapped in single quotes, and an inner quote becomes '\'' (close,
  // escaped quote, reopen).
  EXPECT_EQ(ShellWord("logs dir/it's"), "'logs dir/it'\\''s'");
  EXPECT_EQ(ShellWord("$(rm -rf ~)"), "'$(rm -rf ~)'");
  // An empty word still yields '' so it stays one argument.
  EXPECT_EQ(ShellWord(""), "''");
}

TEST(Text, DecodeRuneAndCharCount) {
  std::uint32_t r = 0;
  // DecodeRune returns the number of bytes used and writes the code point; 0 marks overlong,
  // surrogate, truncated or empty input.
  EXPECT_EQ(DecodeRune("я", r), 2u);
  EXPECT_EQ(r, 0x44Fu);
  EXPECT_EQ(DecodeRune("\xC0\x80", r), 0u) << "overlong";
  EXPECT_EQ(DecodeRune("\xED\xA0\x80", r), 0u) << "surrogate";
  EXPECT_EQ(DecodeRune("\xE2\x80", r), 0u) << "truncated";
  EXPECT_EQ(DecodeRune("", r), 0u) << "empty";
  // The invalid \xff counts as one character: a, я, \xff and € make 4.
  EXPECT_EQ(CharCount("aя\xff€"), 4u);
}

// CharLength gives the byte length of the first character; a stray or truncated start counts as 1
// byte, so a caller stepping through text always advances.
TEST(Text, CharLength) {
  const struct {
    const char* label;
    std::string in;
    std::size_t want;
  } cases[] = {
      {"empty", "", 0},
      {"ASCII", "ab", 1},
      {"Cyrillic", "яz", 2},
      {"four bytes", "\U0001F600", 4},
      {"stray continuation byte", "\x80я", 1},
      {"truncated sequence", "\xE2\x82", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(CharLength(c.in), c.want) << c.label;
}

// Every boundary of the encoding, and back through the decoder.
TEST(Text, AppendRuneRoundTrips) {
  const struct {
    std::uint32_t rune;
    std::string bytes;
  } cases[] = {
      {0x00, std::string(1, '\0')}, {0x7F, "\x7F"},     {0x80, "\xC2\x80"},
      {0x44F, "я"},                 {0x7FF, "\xDF\xBF"}, {0x800, "\xE0\xA0\x80"},
      {0x20AC, "€"},                {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    // The leading "x" checks that AppendRune appends rather than replaces.
    std::string out = "x";
    AppendRune(out, c.rune);
    EXPECT_EQ(out, "x" + c.bytes) << std::hex << c.rune;
    std::uint32_t back = 0;
    EXPECT_EQ(DecodeRune(c.bytes, back), c.bytes.size()) << std::hex << c.rune;
    EXPECT_EQ(back, c.rune);
  }
}

TEST(Text, AppendHex) {
  std::string out;
  AppendHex(out, 0xAB, 2);
  AppendHex(out, 0xAB, 2, HexCase::Upper);
  AppendHex(out, 0x44F, 4);
  AppendHex(out, 0x1F600, 8, HexCase::Upper);
  AppendHex(out, 0x1234, 2);  // only the lowest digits
  // Width sets the digit count with zero padding, lowercase unless Upper: ab, AB, 044f, 0001F600
  // and 34 joined.
  EXPECT_EQ(out, "abAB044f0001F60034");
}

TEST(Text, AsciiCaseFolding) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Content-Type", "content-type", true},
      {"YES", "yes", true},
      {"", "", true},
      {"yes", "yes ", false},
      {"[", "{", false},          // 0x5B and 0x7B differ by the case bit, but are no letters
      {"Я", "я", false},          // only ASCII letters fold
      {"@", "`", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
  }
  // Non-ASCII letters pass through LowerASCII untouched.
  EXPECT_EQ(LowerASCII("HTTP://Jira.Example.COM/Я"), "http://jira.example.com/Я");
}

TEST(Text, QuoteBackslash) {
  const struct {
    const char* label;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "Мария Орлова", "\"Мария Орлова\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"controls stay as they are", "a\tb\x01", "\"a\tb\x01\""},
      {"empty", "", "\"\""},
  };
  // Only quote and backslash are escaped; unlike Quote, controls pass through raw.
  for (const auto& c : cases) EXPECT_EQ(QuoteBackslash(c.in), c.want) << c.label;
}

}  // namespace
}  // namespace staffsync::tools

namespace staffsync::tools {
namespace {

TEST(Text, FoldCaseAndReplaceAll) {
  // FoldCase lowers Cyrillic including Ё and Latin Ä, and leaves an invalid byte as it is.
  EXPECT_EQ(FoldCase("Разработчики ЁЖ Jira-Users Ä\xff"), "разработчики ёж jira-users ä\xff");
  EXPECT_TRUE(EqualFold("РАЗРАБОТЧИКИ", "разработчики"));
  // A prefix is not equal; lengths must match after folding.
  EXPECT_FALSE(EqualFold("разработчики", "разработчик"));
  EXPECT_EQ(ReplaceAll("Привет, %Username%! %Username%", "%Username%", "Мария"), "Привет, Мария! Мария");
  // The replacement is not searched again: each of the three a becomes aa once, giving six.
  EXPECT_EQ(ReplaceAll("aaa", "a", "aa"), "aaaaaa");
  // An empty pattern leaves the text unchanged instead of matching everywhere.
  EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");
}

}  // namespace
}  // namespace staffsync::tools
