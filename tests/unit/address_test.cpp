#include "tools/email/address.hpp"

#include <gtest/gtest.h>

namespace staffsync::tools::email {
namespace {

TEST(Address, ParsesMailboxes) {
  struct Case {
    const char* label;
    const char* in;
    const char* name;
    const char* address;
  };
  const Case cases[] = {
      {"bare address", "hr@example.com", "", "hr@example.com"},
      {"surrounding blanks", "  hr@example.com \t", "", "hr@example.com"},
      {"angle address alone", "<hr@example.com>", "", "hr@example.com"},
      {"name and angle address", "HR Team <hr@example.com>", "HR Team", "hr@example.com"},
      {"quoted name with comma and escape", "\"Doe, \\\"J\\\"\" <j@example.com>", "Doe, \"J\"",
       "j@example.com"},
      {"Cyrillic name", "Отдел кадров <hr@example.com>", "Отдел кадров", "hr@example.com"},
      {"dots and plus in local part", "first.last+tag@mail.example.com", "",
       "first.last+tag@mail.example.com"},
      {"quoted local part kept quoted", "\"john doe\"@example.com", "", "\"john doe\"@example.com"},
      {"domain literal", "postmaster@[127.0.0.1]", "", "postmaster@[127.0.0.1]"},
  };
  for (const Case& c : cases) {
    auto got = ParseMailbox(c.in);
    ASSERT_TRUE(got.has_value()) << c.label << ": " << got.error().Text();
    EXPECT_EQ(got->name, c.name) << c.label;
    EXPECT_EQ(got->address, c.address) << c.label;
  }
}

TEST(Address, RefusesWhatIsNotOneMailbox) {
  struct Case {
    const char* label;
    std::string in;
    const char* reason;
  };
  const Case cases[] = {
      {"empty", "", "empty address"},
      {"no at sign", "hr at example.com", "missing @ in address"},
      {"no domain", "hr@", "missing domain"},
      {"double dot in local part", "a..b@example.com", "invalid local part"},
      {"dot ending the domain", "a@example.", "invalid domain"},
      {"two addresses", "a@example.com, b@example.com", "more than one address given"},
      {"unclosed angle", "HR <hr@example.com", "missing > after address"},
      {"text after angle", "<hr@example.com> extra", "unexpected text after address"},
      {"CR LF smuggled into address", "a@example.com\r\nRCPT TO:<b@example.com>",
       "invalid control character in address"},
      {"NUL byte", std::string("a@exam\0ple.com", 14), "invalid control character in address"},
      {"non-ASCII address", "иван@example.com", "non-ASCII character in address"},
      {"unclosed quoted name", "\"HR <hr@example.com>", "missing closing quote"},
  };
  for (const Case& c : cases) {
    auto got = ParseMailbox(c.in);
    ASSERT_FALSE(got.has_value()) << c.label;
    EXPECT_EQ(got.error().Text(), c.reason) << c.label;
  }
}

TEST(Address, FormatsForHeaders) {
  struct Case {
    const char* label;
    Mailbox box;
    const char* want;
  };
  const Case cases[] = {
      {"address only", {"", "hr@example.com"}, "<hr@example.com>"},
      {"ASCII name quoted", {"HR Team", "hr@example.com"}, "\"HR Team\" <hr@example.com>"},
      {"quote and backslash escaped", {"A \"B\" \\C", "a@example.com"},
       "\"A \\\"B\\\" \\\\C\" <a@example.com>"},
      {"non-ASCII name as one encoded-word", {"Отдел кадров", "hr@example.com"},
       "=?UTF-8?Q?=D0=9E=D1=82=D0=B4=D0=B5=D0=BB_=D0=BA=D0=B0=D0=B4=D1=80=D0=BE=D0=B2?= "
       "<hr@example.com>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatMailbox(c.box), c.want) << c.label;
  }
}

}  // namespace
}  // namespace staffsync::tools::email
