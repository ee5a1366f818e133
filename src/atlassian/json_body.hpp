// The JSON bodies of the Jira requests and their encoder. The encoder is our
// own because the bytes on the wire are fixed: keys in field order, empty
// texts left out, <, > and & written as \u003c, \u003e and \u0026, U+2028 and
// U+2029 escaped, invalid UTF-8 replaced by U+FFFD, one line feed at the end.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace staffsync::atlassian {

// The body of the create and update requests. Texts are written only when not
// empty, ApplicationKeys only when not empty, Active always.
struct User {
  std::string Self;
  std::string AccountID;
  std::string AccountType;
  std::string Name;
  std::string Key;
  std::string Password;
  std::string Notification;  // a text: "true" goes out as a JSON string
  std::string EmailAddress;
  std::string DisplayName;
  bool Active = false;
  std::string TimeZone;
  std::string Locale;
  std::vector<std::string> ApplicationKeys;
};

// The body of the group request: {"name": ...}, written even when empty.
struct GroupMember {
  std::string Name;
};

// `text` as a JSON string literal, quotes included.
std::string JsonString(std::string_view text);

// The whole body: one object and a line feed.
std::string EncodeJson(const User& user);
std::string EncodeJson(const GroupMember& member);

}  // namespace staffsync::atlassian
