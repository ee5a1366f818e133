// The JSON bodies of the Jira requests, byte for byte.
#include <gtest/gtest.h>

#include "atlassian/json_body.hpp"

namespace staffsync::atlassian {
namespace {

// The cases fix the rules: keys follow the field order, empty texts and empty applicationKeys are
// left out, "active" is always written (false by default), notification stays a JSON string, and
// each body ends with a newline.
TEST(JsonBody, UserKeysInFieldOrderEmptyTextsLeftOut) {
  struct Case {
    const char* label;
    User user;
    std::string body;
  };
  User full;
  full.Self = "s";
  full.AccountID = "id";
  full.AccountType = "t";
  full.Name = "n";
  full.Key = "k";
  full.Password = "p";
  full.Notification = "true";
  full.EmailAddress = "e";
  full.DisplayName = "d";
  full.Active = true;
  full.TimeZone = "tz";
  full.Locale = "l";
  full.ApplicationKeys = {"a", "b"};
  User create;
  create.Name = "a.petrov";
  create.Notification = "true";
  create.EmailAddress = "a.petrov@example.com";
  create.DisplayName = "Петров Антон";
  create.Active = true;
  create.ApplicationKeys = {"jira-software"};
  // A copy of create with only the e-mail cleared, so the expected body differs only by the
  // missing emailAddress key.
  User createNoMail = create;
  createNoMail.EmailAddress.clear();
  // Active keeps its default of false, and with no notification or application keys those keys do
  // not appear.
  User deactivate;
  deactivate.Name = "i.sokolov";
  deactivate.EmailAddress = "i@x";
  deactivate.DisplayName = "Соколов Игорь";
  const Case cases[] = {
      {"every field",
       full,
       "{\"self\":\"s\",\"accountId\":\"id\",\"accountType\":\"t\",\"name\":\"n\",\"key\":\"k\",\"password\":\"p\","
       "\"notification\":\"true\",\"emailAddress\":\"e\",\"displayName\":\"d\",\"active\":true,\"timeZone\":\"tz\","
       "\"locale\":\"l\",\"applicationKeys\":[\"a\",\"b\"]}\n"},
      {"create",
       create,
       "{\"name\":\"a.petrov\",\"notification\":\"true\",\"emailAddress\":\"a.petrov@example.com\","
       "\"displayName\":\"Петров Антон\",\"active\":true,\"applicationKeys\":[\"jira-software\"]}\n"},
      {"create without e-mail",
       createNoMail,
       "{\"name\":\"a.petrov\",\"notification\":\"true\",\"displayName\":\"Петров Антон\",\"active\":true,"
       "\"applicationKeys\":[\"jira-software\"]}\n"},
      {"deactivate",
       deactivate,
       "{\"name\":\"i.sokolov\",\"emailAddress\":\"i@x\",\"displayName\":\"Соколов Игорь\",\"active\":false}\n"},
      {"empty record keeps active", User{}, "{\"active\":false}\n"},
  };
  // The label is streamed into the failure message to name the case that failed.
  for (const auto& c : cases) EXPECT_EQ(EncodeJson(c.user), c.body) << c.label;
}

// Unlike User's text fields, the group member's name is written even when empty.
TEST(JsonBody, GroupBodyAlwaysHasName) {
  EXPECT_EQ(EncodeJson(GroupMember{"a.b"}), "{\"name\":\"a.b\"}\n") << "name";
  EXPECT_EQ(EncodeJson(GroupMember{""}), "{\"name\":\"\"}\n") << "empty name";
}

TEST(JsonBody, TextEscapes) {
  struct Case {
    const char* label;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"html characters", "<b>&", "\"\\u003cb\\u003e\\u0026\""},
      {"line feed, return, tab", "a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {"other control characters", std::string("\x01\b\f\x1f", 4), "\"\\u0001\\u0008\\u000c\\u001f\""},
      {"nul byte", std::string("a\0b", 3), "\"a\\u0000b\""},
      {"delete stays", "\x7f", "\"\x7f\""},
      {"line and paragraph separators", "a\u2028b\u2029c", "\"a\\u2028b\\u2029c\""},
      {"Cyrillic as plain UTF-8", "Привет", "\"Привет\""},
      {"four-byte character", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"stray continuation byte", "a\x80z", "\"a\xEF\xBF\xBDz\""},
      {"truncated sequence", "a\xD0", "\"a\xEF\xBF\xBD\""},
      {"invalid lead byte", "\xFF", "\"\xEF\xBF\xBD\""},
      {"overlong slash", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"encoded surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"Latin-1 text", "caf\xE9!", "\"caf\xEF\xBF\xBD!\""},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonString(c.in), c.out) << c.label;
}

}  // namespace
}  // namespace staffsync::atlassian
