#include "atlassian/json_body.hpp"

#include <cstdint>

namespace staffsync::atlassian {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendEscape(std::string& out, std::uint32_t code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// Length of the valid UTF-8 sequence that starts at `s[i]`, or 0.
std::size_t validSequence(std::string_view s, std::size_t i, std::uint32_t& rune) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  std::uint32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, rune = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, rune = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (b & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

class ObjectWriter {
 public:
  ObjectWriter() { out_ = "{"; }
  void Text(std::string_view key, std::string_view value) {
    Key(key);
    out_ += JsonString(value);
  }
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
  std::string Finish() { return out_ + "}\n"; }

 private:
  void Key(std::string_view key) {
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
    const std::size_t len = validSequence(text, i, rune);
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
  if (!user.ApplicationKeys.empty()) w.TextList("applicationKeys", user.ApplicationKeys);
  return w.Finish();
}

std::string EncodeJson(const GroupMember& member) {
  ObjectWriter w;
  w.Text("name", member.Name);
  return w.Finish();
}

}  // namespace staffsync::atlassian
