/*
 * Encodes the Jira request bodies as JSON text with fixed bytes. JsonString turns one text into a
 * quoted literal, and ObjectWriter builds a single object by appending members in the order its
 * methods are called, passing every key and text through JsonString. Each EncodeJson overload
 * drives one writer and returns its Finish result.
 */
#include "atlassian/json_body.hpp"
#include "tools/text.hpp"

#include <cstdint>

namespace staffsync::atlassian {
namespace {

// The \uXXXX escape of a character below U+10000.
void appendEscape(std::string& out, std::uint32_t code) {
  out += "\\u";
  tools::AppendHex(out, code, 4);
}

class ObjectWriter {
 public:
  ObjectWriter() { out_ = "{"; }
  void Text(std::string_view key, std::string_view value) {
    Key(key);
    out_ += JsonString(value);
  }
  // An empty value writes nothing at all, key included.
  void OptionalText(std::string_view key, std::string_view value) {
    if (!value.empty()) Text(key, value);
  }
  void Bool(std::string_view key, bool value) {
    Key(key);
    out_ += value ? "true" : "false";
  }
  void TextList(std::string_view key, const std::vector<std::string>& values) {
    Key(key);
    out_ += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out_ += ',';
      out_ += JsonString(values[i]);
    }
    out_ += ']';
  }
  // out_ is left as it is; the closing brace and line feed go only on the returned copy.
  std::string Finish() { return out_ + "}\n"; }

 private:
  void Key(std::string_view key) {
    // out_ holds just "{" until the first member, so a size above 1 means a member came before and
    // needs a comma.
    if (out_.size() > 1) out_ += ',';
    out_ += JsonString(key);
    out_ += ':';
  }
  std::string out_;
};

}  // namespace

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&': appendEscape(out, c); break;
        default:
          if (c < 0x20) {
            appendEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::uint32_t rune = 0;
    // A length of 0 marks a byte that starts no valid UTF-8 sequence; only that byte is skipped,
    // so decoding resumes at the next one.
    const std::size_t len = tools::DecodeRune(text.substr(i), rune);
    if (len == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for each byte that starts no valid sequence
      ++i;
    } else if (rune == 0x2028 || rune == 0x2029) {
      appendEscape(out, rune);
      i += len;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  out += '"';
  return out;
}

std::string EncodeJson(const User& user) {
  ObjectWriter w;
  w.OptionalText("self", user.Self);
  w.OptionalText("accountId", user.AccountID);
  w.OptionalText("accountType", user.AccountType);
  w.OptionalText("name", user.Name);
  w.OptionalText("key", user.Key);
  w.OptionalText("password", user.Password);
  w.OptionalText("notification", user.Notification);
  w.OptionalText("emailAddress", user.EmailAddress);
  w.OptionalText("displayName", user.DisplayName);
  w.Bool("active", user.Active);
  w.OptionalText("timeZone", user.TimeZone);
  w.OptionalText("locale", user.Locale);
  // Left out when empty, so an empty list never goes out as [].
  if (!user.ApplicationKeys.empty()) w.TextList("applicationKeys", user.ApplicationKeys);
  return w.Finish();
}

std::string EncodeJson(const GroupMember& member) {
  ObjectWriter w;
  w.Text("name", member.Name);
  return w.Finish();
}

}  // namespace staffsync::atlassian
