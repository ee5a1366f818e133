#include "tools/email/letter/address.hpp"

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
    EXPECT_EQ(got->Name, c.name) << c.label;
    EXPECT_EQ(got->Address, c.address) << c.label;
  }
}

TEST(Address, RefusesWhatIsNotOneMailbox) {
  struct Case {
    const char* label;
    std::string in;
    const char* reason;
  };
  const Case cases[] = {
      {"empty", "", "the address is empty"},
      {"no at sign", "hr at example.com", "the address has no @"},
      {"no domain", "hr@", "the address has no domain after @"},
      {"double dot in local part", "a..b@example.com", "the part before @ is not valid"},
      {"dot ending the domain", "a@example.", "the domain is not valid"},
      {"two addresses", "a@example.com, b@example.com", "only one address may be given"},
      {"unclosed angle", "HR <hr@example.com", "the address in angle brackets has no closing >"},
      {"text after angle", "<hr@example.com> extra", "text follows the address"},
      {"CR LF smuggled into address", "a@example.com\r\nRCPT TO:<b@example.com>",
       "the address holds a control character"},
      {"NUL byte", std::string("a@exam\0ple.com", 14), "the address holds a control character"},
      {"non-ASCII address", "иван@example.com", "the address holds a character outside ASCII"},
      {"unclosed quoted name", "\"HR <hr@example.com>", "a quoted text has no closing quote"},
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
      {"non-ASCII name as encoded-words of at most 75 characters", {"Отдел кадров", "hr@example.com"},
       "=?UTF-8?Q?=D0=9E=D1=82=D0=B4=D0=B5=D0=BB_=D0=BA=D0=B0=D0=B4=D1=80=D0=BE?= "
       "=?UTF-8?Q?=D0=B2?= <hr@example.com>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatMailbox(c.box), c.want) << c.label;
  }
}

}  // namespace
}  // namespace staffsync::tools::email
