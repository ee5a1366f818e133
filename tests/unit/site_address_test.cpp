// Site addresses: what parses, what fails and with which text, how request
// paths resolve against the address, and the encoding of query values.
#include <gtest/gtest.h>

#include "atlassian/connection.hpp"
#include "atlassian/url.hpp"
#include "tools/text.hpp"

namespace staffsync::atlassian {
namespace {

TEST(SiteAddress, MalformedAddressesFailWithTheParserText) {
  struct Case {
    const char* label;
    std::string address;
    std::string error;
  };
  // Each expected text is the parser's own message. The control-character case also holds a blank
  // in the host, yet it reports the control character, so a control character is named in
  // preference to a bad host character.
  const Case cases[] = {
      {"port too large", "http://x:99999", "the port \"99999\" is not a number from 0 to 65535"},
      {"port not a number", "http://x:8o/", "the port \"8o\" is not a number from 0 to 65535"},
      {"control character", std::string("http://a b\x7f/"), "a control character in the address"},
      {"line feed", "http://jira\n.example.com", "a control character in the address"},
      {"blank in host", "http://a b/", "a host name may not hold \" \""},
      {"bad escape in path", "http://x/%zz", "bad percent-escape \"%zz\""},
      {"short escape", "http://x/a%4", "bad percent-escape \"%4/\""},
      {"unclosed IPv6", "http://[::1", "an IPv6 host without its closing \"]\""},
      {"colon first", ":8080", "nothing before the \":\" where the scheme belongs"},
      {"bad user info", "http://us er@x/", "the user information holds a character that must be percent-encoded"},
  };
  for (const auto& c : cases) {
    auto connection = NewJiraConnection(c.address, "token");
    // ASSERT rather than EXPECT, because the lines below read error(), which only holds something
    // when parsing failed.
    ASSERT_FALSE(connection.has_value()) << c.label;
    // The address as it was parsed, with its final "/", and the fault.
    std::string quoted = c.address.ends_with("/") ? c.address : c.address + "/";
    // The outer text quotes the address through tools::Quote and appends the parser message after
    // ": ", so the message appears both here and as the cause.
    EXPECT_EQ(connection.error().Text(), "the address " + tools::Quote(quoted) + " does not parse: " + c.error)
        << c.label;
    // The cause must be present before it is dereferenced. It carries the parser message alone,
    // without the address.
    ASSERT_NE(connection.error().Cause(), nullptr) << c.label;
    EXPECT_EQ(connection.error().Cause()->Text(), c.error) << c.label;
  }
}

TEST(SiteAddress, RequestAddressesKeepThePathPrefixWithOrWithoutFinalSlash) {
  struct Case {
    const char* label;
    const char* address;
    const char* path;
    const char* wire;
  };
  // The address's final "/" and any extra leading "/" of the path fold into one. The scheme is
  // lower-cased and user information is dropped. "." and ".." segments of the prefix are resolved,
  // so "/a/./b/../" leaves "/a/". An empty or scheme-less address is joined to the path as plain
  // text.
  const Case cases[] = {
      {"bare host", "https://jira.example.com", "/rest/api/2/user", "https://jira.example.com/rest/api/2/user"},
      {"bare host, final slash", "https://jira.example.com/", "/rest/api/2/user",
       "https://jira.example.com/rest/api/2/user"},
      {"prefix", "https://x.example/jira", "/rest/api/2/user?username=a.b",
       "https://x.example/jira/rest/api/2/user?username=a.b"},
      {"prefix, final slash", "https://x.example/jira/", "/rest/api/2/user?username=a.b",
       "https://x.example/jira/rest/api/2/user?username=a.b"},
      {"port and upper-case scheme", "HTTP://127.0.0.1:8080", "/rest/api/2/group/user?groupname=g%20h",
       "http://127.0.0.1:8080/rest/api/2/group/user?groupname=g%20h"},
      {"several leading slashes", "http://x", "//rest/api/2/user", "http://x/rest/api/2/user"},
      {"user info stays off the wire", "http://admin:pw@x:1/", "/rest/api/2/user", "http://x:1/rest/api/2/user"},
      {"empty address", "", "/rest/api/2/user", "/rest/api/2/user"},
      {"no scheme", "jira.example.com", "/rest/api/2/user", "jira.example.com/rest/api/2/user"},
      {"dot segments", "http://x/a/./b/../", "/rest/api/2/user", "http://x/a/rest/api/2/user"},
  };
  for (const auto& c : cases) {
    auto connection = NewJiraConnection(c.address, "token");
    // The error text is streamed only when the assertion fails, so error() is never read on a
    // value.
    ASSERT_TRUE(connection.has_value()) << c.label << ": " << connection.error().Text();
    auto request = connection->FormRequest("GET", c.path);
    ASSERT_TRUE(request.has_value()) << c.label;
    EXPECT_EQ(request->Address.WireForm(), c.wire) << c.label;
    // A request formed without a body argument carries no body.
    EXPECT_FALSE(request->Body.has_value()) << c.label;
  }
}

TEST(SiteAddress, BodiesAreEncodedWhenTheRequestIsFormed) {
  auto connection = NewJiraConnection("http://x", "token");
  ASSERT_TRUE(connection.has_value());
  // A GroupMember passed as the third argument becomes the JSON body, with a final newline, when
  // the request is formed.
  auto request = connection->FormRequest("POST", "/rest/api/2/group/user?groupname=g", GroupMember{"a.b"});
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->Method, "POST");
  EXPECT_EQ(request->Body, "{\"name\":\"a.b\"}\n");
}

TEST(QueryValue, EncodesEverythingButTheUnreservedSet) {
  struct Case {
    const char* label;
    std::string in;
    std::string out;
  };
  // Escapes use upper-case hex, and "%" itself becomes "%25". Non-ASCII text is escaped one UTF-8
  // byte at a time, so each Cyrillic letter gives two escapes. An empty value stays empty.
  const Case cases[] = {
      {"unreserved", "AZaz09-._~", "AZaz09-._~"},
      {"blank", "jira users", "jira%20users"},
      {"reserved", "a+b&c=d/e?f#g%h@i", "a%2Bb%26c%3Dd%2Fe%3Ff%23g%25h%40i"},
      {"Cyrillic as UTF-8 bytes", "Иван", "%D0%98%D0%B2%D0%B0%D0%BD"},
      {"empty", "", ""},
      {"comma and apostrophe", "o'neil,x", "o%27neil%2Cx"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeQueryValue(c.in), c.out) << c.label;
}

}  // namespace
}  // namespace staffsync::atlassian
