#include "tools/email/letter/address.hpp"

#include <fmt/format.h>

#include <cstring>

#include "tools/email/letter/header_encoding.hpp"

namespace staffsync::tools::email {

namespace {

constexpr const char* kNonAscii = "the address holds a character outside ASCII";
constexpr const char* kNoAt = "the address has no @";
constexpr const char* kBadLocal = "the part before @ is not valid";
constexpr const char* kControl = "the address holds a control character";
// What SMTP carries (RFC 5321, 4.5.3.1): a local part of at most 64 octets, and
// a path of at most 256 octets, which leaves 254 for the address between its
// angle brackets.
constexpr std::size_t kMaxLocalPart = 64;
constexpr std::size_t kMaxAddress = 254;

bool isAtext(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) return true;
  return c != '\0' && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

bool isControl(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u < 32 || u == 127;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<Mailbox> Parse() {
    for (char c : s_) {
      if (isControl(c) && c != '\t') return Fail(kControl);
    }
    SkipBlanks();
    if (AtEnd()) return Fail("the address is empty");
    Mailbox box;
    if (HasAngle()) {
      auto name = Phrase();
      if (!name) return std::unexpected(name.error());
      box.Name = std::move(*name);
      if (!Eat('<')) return Fail("the display name is not followed by <");
      auto addr = AddrSpec();
      if (!addr) return std::unexpected(addr.error());
      box.Address = std::move(*addr);
      if (!Eat('>')) return Fail("the address in angle brackets has no closing >");
    } else {
      auto addr = AddrSpec();
      if (!addr) return std::unexpected(addr.error());
      box.Address = std::move(*addr);
    }
    SkipBlanks();
    if (!AtEnd()) {
      if (s_[pos_] == ',') return Fail("only one address may be given");
      return Fail("text follows the address");
    }
    return box;
  }

 private:
  bool AtEnd() const { return pos_ >= s_.size(); }
  void SkipBlanks() {
    while (!AtEnd() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }
  bool Eat(char c) {
    if (AtEnd() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // True when an angle bracket opens outside a quoted string.
  bool HasAngle() const {
    bool quoted = false;
    for (std::size_t i = pos_; i < s_.size(); ++i) {
      char c = s_[i];
      if (quoted && c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = !quoted;
      } else if (!quoted && c == '<') {
        return true;
      }
    }
    return false;
  }

  // A quoted string at pos_, unescaped; the raw text with its quotes goes to `raw`.
  Result<std::string> Quoted(std::string* raw = nullptr) {
    std::size_t start = pos_;
    ++pos_;  // opening quote
    std::string value;
    while (!AtEnd() && s_[pos_] != '"') {
      if (s_[pos_] == '\\') {
        ++pos_;
        if (AtEnd()) break;
      }
      value += s_[pos_++];
    }
    if (!Eat('"')) return Fail("a quoted text has no closing quote");
    if (raw) *raw = std::string(s_.substr(start, pos_ - start));
    return value;
  }

  // The display name before '<': words (atoms, quoted strings, UTF-8 text)
  // joined by single spaces.
  Result<std::string> Phrase() {
    std::string name;
    while (true) {
      SkipBlanks();
      if (AtEnd() || s_[pos_] == '<') break;
      std::string word;
      if (s_[pos_] == '"') {
        auto q = Quoted();
        if (!q) return std::unexpected(q.error());
        word = std::move(*q);
      } else {
        while (!AtEnd()) {
          char c = s_[pos_];
          bool wordChar = isAtext(c) || c == '.' || static_cast<unsigned char>(c) >= 0x80;
          if (!wordChar) break;
          word += c;
          ++pos_;
        }
        if (word.empty()) return Fail("the display name holds a character that needs quotes");
      }
      if (!name.empty()) name += ' ';
      name += word;
    }
    return name;
  }

  // A dot-atom at pos_, or the error `invalid` when there is none.
  Result<std::string> DotAtom(const char* invalid) {
    std::size_t start = pos_;
    bool needAtom = true;
    while (!AtEnd()) {
      char c = s_[pos_];
      if (isAtext(c)) {
        needAtom = false;
      } else if (c == '.' && !needAtom) {
        needAtom = true;
      } else {
        break;
      }
      ++pos_;
    }
    if (!AtEnd() && static_cast<unsigned char>(s_[pos_]) >= 0x80) return Fail(kNonAscii);
    if (pos_ == start || needAtom) return Fail(invalid);
    return std::string(s_.substr(start, pos_ - start));
  }

  Result<std::string> AddrSpec() {
    SkipBlanks();
    std::string local;
    if (!AtEnd() && s_[pos_] == '"') {
      auto q = Quoted(&local);
      if (!q) return std::unexpected(q.error());
      for (char c : *q) {
        if (static_cast<unsigned char>(c) >= 0x80) return Fail(kNonAscii);
      }
    } else {
      std::size_t at = s_.find('@', pos_);
      if (at == std::string_view::npos) return Fail(kNoAt);
      auto atom = DotAtom(kBadLocal);
      if (!atom) return std::unexpected(atom.error());
      local = std::move(*atom);
    }
    if (!Eat('@')) {
      if (!AtEnd() && static_cast<unsigned char>(s_[pos_]) >= 0x80) return Fail(kNonAscii);
      return Fail(s_.find('@', pos_) == std::string_view::npos ? kNoAt : kBadLocal);
    }
    std::string domain;
    if (!AtEnd() && s_[pos_] == '[') {
      std::size_t close = s_.find(']', pos_);
      if (close == std::string_view::npos) return Fail("the domain literal has no closing ]");
      for (std::size_t i = pos_ + 1; i < close; ++i) {
        char c = s_[i];
        if (c == '[' || c == '\\' || c == ' ' || static_cast<unsigned char>(c) >= 0x80) {
          return Fail("the domain literal is not valid");
        }
      }
      domain = std::string(s_.substr(pos_, close + 1 - pos_));
      pos_ = close + 1;
    } else {
      if (AtEnd()) return Fail("the address has no domain after @");
      auto atom = DotAtom("the domain is not valid");
      if (!atom) return std::unexpected(atom.error());
      domain = std::move(*atom);
    }
    std::string address = local + "@" + domain;
    // A tab may only stand between words; SMTP has no tab inside an address,
    // and a header would lose it.
    if (address.find('\t') != std::string::npos) return Fail(kControl);
    if (local.size() > kMaxLocalPart) {
      return Fail(fmt::format("the part before @ is longer than {} characters", kMaxLocalPart));
    }
    if (address.size() > kMaxAddress) {
      return Fail(fmt::format("the address is longer than {} characters", kMaxAddress));
    }
    return address;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<Mailbox> ParseMailbox(std::string_view text) { return Parser(text).Parse(); }

std::string_view DomainOf(std::string_view address) {
  std::size_t from = 0;
  if (address.starts_with('"')) {
    // Past the closing quote; a backslash escapes the character after it.
    for (from = 1; from < address.size() && address[from] != '"'; ++from) {
      if (address[from] == '\\') ++from;
    }
  }
  std::size_t at = address.find('@', from);
  return at == std::string_view::npos ? std::string_view() : address.substr(at + 1);
}

std::string FormatMailbox(const Mailbox& mailbox, std::size_t firstLineUsed) {
  std::string angle = "<" + mailbox.Address + ">";
  if (mailbox.Name.empty()) return angle;
  if (IsPrintableAscii(mailbox.Name)) {
    std::string quoted = QuoteString(mailbox.Name) + " " + angle;
    if (FoldsWithinLineLimit(quoted, firstLineUsed)) return quoted;
    // A word too long for any line of mail: encoded-words can be cut anywhere.
  }
  // Encoded-words of at most 75 characters, the first one short enough to
  // share its line with the header's name, so that folding at the blanks
  // between them keeps every line within 76 characters.
  std::size_t first = firstLineUsed < kMaxHeaderLine ? kMaxHeaderLine - firstLineUsed : 0;
  return EncodeWords(mailbox.Name, kMaxEncodedWord, first) + " " + angle;
}

}  // namespace staffsync::tools::email
