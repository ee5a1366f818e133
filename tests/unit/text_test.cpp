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

TEST(Text, DecodeRuneAndCharCount) {
  std::uint32_t r = 0;
  EXPECT_EQ(DecodeRune("я", r), 2u);
  EXPECT_EQ(r, 0x44Fu);
  EXPECT_EQ(DecodeRune("\xC0\x80", r), 0u) << "overlong";
  EXPECT_EQ(DecodeRune("\xED\xA0\x80", r), 0u) << "surrogate";
  EXPECT_EQ(DecodeRune("\xE2\x80", r), 0u) << "truncated";
  EXPECT_EQ(DecodeRune("", r), 0u) << "empty";
  EXPECT_EQ(CharCount("aя\xff€"), 4u);
}

}  // namespace
}  // namespace staffsync::tools
