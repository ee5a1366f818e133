/*
 * Checks the mailbox helpers used for mail headers. ParseMailbox must split one mailbox into a
 * display name and an address, or refuse it with an exact reason. FormatMailbox must write a name
 * and an address back in header form, and DomainOf must pick the domain out of an address.
 * Table-driven tests run every case through the same assertions and tag each failure with the case
 * label. One test passes a formatted mailbox through FormatHeader to check that a name too long
 * for one line of mail is folded into short lines.
 */
#include "tools/email/letter/address.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tools/email/letter/header_encoding.hpp"

namespace staffsync::tools::email {
namespace {

// An address of `size` characters whose local part has `local` of them.
std::string AddressOf(std::size_t local, std::size_t size) {
  // Builds the domain so that the whole address comes to exactly `size`: the loop stops at size -
  // local - 2 characters and the final "e" adds one. For AddressOf(64, 254) the domain grows to
  // 188 characters, plus "e" gives 189, and 64 + 1 + 189 = 254. A dot at every 60th position keeps
  // each label at 59 characters. Expects size greater than local + 1.
  std::string domain;
  while (domain.size() + 1 < size - local - 1) domain += domain.size() % 60 == 59 ? "." : "d";
  // Ending on a letter keeps the domain from ending in a dot, which the parser refuses.
  return std::string(local, 'l') + "@" + domain + "e";
}

// Each case gives the input, the display name and the address expected. The address keeps a quoted
// local part or a domain literal as written, and a quoted name comes back unquoted and unescaped.
TEST(Address, ParsesMailboxes) {
  struct Case {
    const char* label;
    std::string in;
    std::string name;
    std::string address;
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
      {"local part of 64 and address of 254 characters, as SMTP allows",
       "HR <" + AddressOf(64, 254) + ">", "HR", AddressOf(64, 254)},
      {"tab between the words of a quoted name", "\"Doe,\tJohn\" <j@example.com>", "Doe,\tJohn",
       "j@example.com"},
  };
  for (const Case& c : cases) {
    auto got = ParseMailbox(c.in);
    // ASSERT rather than EXPECT, so a refused input stops before got is dereferenced, and the
    // parser's own reason is printed.
    ASSERT_TRUE(got.has_value()) << c.label << ": " << got.error().Text();
    EXPECT_EQ(got->Name, c.name) << c.label;
    EXPECT_EQ(got->Address, c.address) << c.label;
  }
}

// Each refusal must carry exactly this reason text. The length limits count a quoted local part
// with its quotes (63 letters plus 2 make 65), and they measure only the address inside angle
// brackets, not the name before it.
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
      // SMTP carries a local part of at most 64 octets and a path of at most 256.
      {"local part of 65 characters", AddressOf(65, 100), "the part before @ is longer than 64 characters"},
      {"quoted local part of 65 characters with its quotes", "\"" + std::string(63, 'q') + "\"@example.com",
       "the part before @ is longer than 64 characters"},
      {"address of 255 characters", "HR <" + AddressOf(64, 255) + ">",
       "the address is longer than 254 characters"},
      {"local part of 1,100 characters", std::string(1100, 'a') + "@example.com",
       "the part before @ is longer than 64 characters"},
      {"tab inside a quoted local part", "\"a\tb\"@example.com", "the address holds a control character"},
      {"tab inside a domain literal", "a@[127.0.0.1\t]", "the address holds a control character"},
  };
  for (const Case& c : cases) {
    auto got = ParseMailbox(c.in);
    ASSERT_FALSE(got.has_value()) << c.label;
    EXPECT_EQ(got.error().Text(), c.reason) << c.label;
  }
}

// ASCII names are quoted, with quote and backslash escaped. A non-ASCII name becomes Q
// encoded-words, split so that none passes 75 characters, which here cuts the name into two
// encoded-words.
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
      // In a phrase a comma, quote or angle bracket would split or end the
      // name for a receiver: only letters, digits and !*+-/ stay as they are.
      {"non-ASCII name with specials", {"Doe, \"Ж\" <x> (a);b.c=d?e_f!*+-/", "hr@example.com"},
       "=?UTF-8?Q?Doe=2C_=22=D0=96=22_=3Cx=3E_=28a=29=3Bb=2Ec=3Dd=3Fe=5Ff!*+-/?= <hr@example.com>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatMailbox(c.box), c.want) << c.label;
  }
}

// No line of mail may pass 998 characters: an ASCII name with a longer word
// is written as encoded-words, which fold on lines of 76.
TEST(Address, NameWithAWordTooLongForALineIsEncoded) {
  const std::string word(1000, 'n');
  std::string value = FormatMailbox({"HR " + word, "hr@example.com"}, 6);
  EXPECT_TRUE(value.starts_with("=?UTF-8?Q?HR_nnn")) << value.substr(0, 40);
  EXPECT_TRUE(value.ends_with("?= <hr@example.com>")) << value;
  std::string field = FormatHeader("From", value);
  // Walks the folded field one CRLF-ended line at a time and checks each line against 76
  // characters.
  for (std::size_t at = 0; at < field.size();) {
    std::size_t end = field.find("\r\n", at);
    EXPECT_LE(end - at, 76u) << field.substr(at, end - at);
    at = end + 2;
  }
  // A word that fits a line of mail stays quoted.
  const std::string fits(900, 'n');
  // 900 characters stay under the 998 limit, so the name is kept as a quoted string.
  EXPECT_EQ(FormatMailbox({fits, "hr@example.com"}, 6), "\"" + fits + "\" <hr@example.com>");
}

// The domain is what follows the @ that ends the local part. An @ inside quotes is skipped, even
// after an escaped quote. A domain literal comes back whole, with its brackets and any @ inside
// it, and text with no @ gives an empty result.
TEST(Address, DomainOf) {
  EXPECT_EQ(DomainOf("hr@example.org"), "example.org");
  EXPECT_EQ(DomainOf("\"a@b\"@[127.0.0.1]"), "[127.0.0.1]");
  EXPECT_EQ(DomainOf("\"a\\\"@b\"@example.org"), "example.org");
  EXPECT_EQ(DomainOf("a@[x@y]"), "[x@y]");
  EXPECT_EQ(DomainOf("nobody"), "");
}

}  // namespace
}  // namespace staffsync::tools::email
