/*
 * Parses one mailbox and formats one back; the mailbox is either a bare address or a display name
 * followed by an address in angle brackets. Parse refuses any control character other than tab,
 * then uses HasAngle to choose the form. Phrase, Quoted, DotAtom and AddrSpec each advance the
 * shared cursor pos_ and return either a value or an error, which Parse passes on unchanged. The
 * address must be ASCII, while the display name may carry UTF-8. Any text after the mailbox,
 * including a comma, is an error.
 */
#include "tools/email/address.hpp"

#include <cstring>

#include "tools/email/header_encoding.hpp"

namespace staffsync::tools::email {

namespace {

bool IsAtext(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) return true;
  // strchr also matches the string's terminating NUL, so without the '\0' check a zero byte would
  // count as atext.
  return c != '\0' && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

bool IsControl(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  // CR and LF fall below 32, so input that contains a header line break is refused.
  return u < 32 || u == 127;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<Mailbox> Parse() {
    for (char c : s_) {
      if (IsControl(c) && c != '\t') return Fail("invalid control character in address");
    }
    SkipBlanks();
    if (AtEnd()) return Fail("empty address");
    Mailbox box;
    // An angle bracket inside a quoted name does not count, so "\"a<b\" x@y" is parsed as a bare
    // address and then fails.
    if (HasAngle()) {
      auto name = Phrase();
      if (!name) return std::unexpected(name.error());
      box.name = std::move(*name);
      if (!Eat('<')) return Fail("expected < before address");
      auto addr = AddrSpec();
      if (!addr) return std::unexpected(addr.error());
      box.address = std::move(*addr);
      // No blanks are skipped before '>', so "<a@b >" is refused, while "< a@b>" passes through
      // AddrSpec's leading SkipBlanks.
      if (!Eat('>')) return Fail("missing > after address");
    } else {
      auto addr = AddrSpec();
      if (!addr) return std::unexpected(addr.error());
      box.address = std::move(*addr);
    }
    SkipBlanks();
    if (!AtEnd()) {
      // A comma gets its own message, so a list of addresses is told apart from stray text.
      if (s_[pos_] == ',') return Fail("more than one address given");
      return Fail("unexpected text after address");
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
      // Inside quotes a backslash skips the next character, so an escaped quote does not end the
      // quoted string.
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
    // Precondition: the caller has already seen '"' at pos_.
    ++pos_;  // opening quote
    std::string value;
    while (!AtEnd() && s_[pos_] != '"') {
      if (s_[pos_] == '\\') {
        ++pos_;
        // A backslash at the very end leaves the loop, and Eat then fails with "missing closing
        // quote".
        if (AtEnd()) break;
      }
      value += s_[pos_++];
    }
    if (!Eat('"')) return Fail("missing closing quote");
    // raw keeps the quotes and backslashes as written; AddrSpec uses it as the local part, so the
    // address keeps its quoting.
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
          // Bytes of 0x80 and above pass without decoding, which lets UTF-8 names through, and
          // dots are allowed, so "J. Smith" is two words.
          bool wordChar = IsAtext(c) || c == '.' || static_cast<unsigned char>(c) >= 0x80;
          if (!wordChar) break;
          word += c;
          ++pos_;
        }
        // In "a@b <c@d>", the word "a" stops at '@', and the next word is empty, so this error is
        // raised.
        if (word.empty()) return Fail("invalid character in display name");
      }
      if (!name.empty()) name += ' ';
      name += word;
    }
    return name;
  }

  // A dot-atom at pos_, or an error naming `what`.
  Result<std::string> DotAtom(const char* what) {
    std::size_t start = pos_;
    // needAtom is true at the start and after each dot. A leading dot gives an empty atom, "a..b"
    // stops at the second dot with needAtom still set, and a trailing dot ends with it set; each
    // of these fails.
    bool needAtom = true;
    while (!AtEnd()) {
      char c = s_[pos_];
      if (IsAtext(c)) {
        needAtom = false;
      } else if (c == '.' && !needAtom) {
        needAtom = true;
      } else {
        break;
      }
      ++pos_;
    }
    if (!AtEnd() && static_cast<unsigned char>(s_[pos_]) >= 0x80) {
      return Fail("non-ASCII character in address");
    }
    if (pos_ == start || needAtom) return Fail(std::string("invalid ") + what);
    return std::string(s_.substr(start, pos_ - start));
  }

  Result<std::string> AddrSpec() {
    SkipBlanks();
    std::string local;
    if (!AtEnd() && s_[pos_] == '"') {
      auto q = Quoted(&local);
      if (!q) return std::unexpected(q.error());
      for (char c : *q) {
        if (static_cast<unsigned char>(c) >= 0x80) return Fail("non-ASCII character in address");
      }
    } else {
      // Checking for '@' first makes "john" report "missing @ in address" rather than an invalid
      // local part.
      std::size_t at = s_.find('@', pos_);
      if (at == std::string_view::npos) return Fail("missing @ in address");
      auto atom = DotAtom("local part");
      if (!atom) return std::unexpected(atom.error());
      local = std::move(*atom);
    }
    if (!Eat('@')) {
      if (!AtEnd() && static_cast<unsigned char>(s_[pos_]) >= 0x80) {
        return Fail("non-ASCII character in address");
      }
      // After a valid atom, "a b@c" stops at the blank; an '@' still follows, so the error names
      // the local part.
      return Fail(s_.find('@', pos_) == std::string_view::npos ? "missing @ in address"
                                                                : "invalid local part");
    }
    std::string domain;
    if (!AtEnd() && s_[pos_] == '[') {
      std::size_t close = s_.find(']', pos_);
      if (close == std::string_view::npos) return Fail("missing ] in domain literal");
      for (std::size_t i = pos_ + 1; i < close; ++i) {
        char c = s_[i];
        if (c == '[' || c == '\\' || c == ' ' || static_cast<unsigned char>(c) >= 0x80) {
          return Fail("invalid domain literal");
        }
      }
      domain = std::string(s_.substr(pos_, close + 1 - pos_));
      pos_ = close + 1;
    } else {
      if (AtEnd()) return Fail("missing domain");
      auto atom = DotAtom("domain");
      if (!atom) return std::unexpected(atom.error());
      domain = std::move(*atom);
    }
    return local + "@" + domain;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

std::string QuoteName(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // Only quote and backslash are escaped; FormatMailbox sends only printable ASCII names here.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

// The parser holds a view of `text` and lives only for this call.
Result<Mailbox> ParseMailbox(std::string_view text) { return Parser(text).Parse(); }

std::string FormatMailbox(const Mailbox& mailbox) {
  std::string angle = "<" + mailbox.address + ">";
  if (mailbox.name.empty()) return angle;
  // A plain ASCII name is always quoted: "Ann Lee" becomes "\"Ann Lee\" <a@b>", even where bare
  // atoms would do.
  if (IsPrintableAscii(mailbox.name)) return QuoteName(mailbox.name) + " " + angle;
  // One encoded-word for the whole name: decoders disagree on the blank
  // between two adjacent words inside an address.
  return EncodeWords(mailbox.name, std::string::npos) + " " + angle;
}

}  // namespace staffsync::tools::email
