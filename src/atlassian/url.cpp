/*
 * Parses an address or relative reference into a Url, resolves one reference against a base,
 * writes a Url back out, and encodes or decodes query text. ParseUrl hands the raw text to
 * parseReference, which cuts it apart from the outside in: fragment, scheme, query, authority,
 * path. The authority goes to parseAuthority, which checks the user info, the host and the port.
 * Each cut part is checked by checkEscapes and stored raw. ResolveReference builds a target from a
 * base and a reference and cleans its path with removeDotSegments; WireForm then re-encodes only
 * the path bytes that may not stand there.
 */
#include "atlassian/url.hpp"

#include <cctype>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "tools/text.hpp"

namespace staffsync::atlassian {
namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Callers pass only a character that isHex accepted, so anything not a digit or lower-case letter
// is taken as 'A' to 'F': 'F' gives 15.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// "%XX" with upper-case hexadecimal digits.
void appendPercentEscape(std::string& out, char c) {
  out += '%';
  tools::AppendHex(out, static_cast<unsigned char>(c), 2, tools::HexCase::Upper);
}

enum class Part { Host, UserInfo, Path, Fragment };

// Checks the percent-escapes (and, in a host, the characters) of `s`.
[[nodiscard]] Status checkEscapes(std::string_view s, Part part) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) {
        return Fail(fmt::format("bad percent-escape {}", tools::Quote(s.substr(i, 3))));
      }
      if (!isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return Fail(fmt::format("bad percent-escape {}", tools::Quote(s.substr(i, 3))));
      }
      // A host may escape only non-ASCII bytes and the percent sign itself.
      if (part == Part::Host && hexValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Fail(fmt::format("bad percent-escape {}", tools::Quote(s.substr(i, 3))));
      }
      // Skips the two hex digits so that an escaped "%25" is not read again as the start of
      // another escape.
      i += 2;
      continue;
    }
    // Raw bytes of 0x80 and above are not checked here, so a host written in UTF-8 passes as it
    // stands.
    if (part == Part::Host && static_cast<unsigned char>(c) < 0x80 && !isAlnum(c)) {
      static constexpr std::string_view kHostChars = "-_.~!$&'()*+,;=:[]<>\"";
      if (kHostChars.find(c) == std::string_view::npos) {
        return Fail(fmt::format("a host name may not hold {}", tools::Quote(std::string(1, c))));
      }
    }
  }
  return {};
}

bool validUserInfo(std::string_view s) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  for (char c : s) {
    if (!isAlnum(c) && kAllowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// ":digits" or empty; the number, when present, must fit a TCP port.
bool validOptionalPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  std::uint32_t value = 0;
  for (char c : colonPort.substr(1)) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // The check runs after each digit, so the value never grows past 65535 plus one digit: "99999"
    // fails at its fifth digit. A bare ":" passes and leaves Port empty.
    if (value > 65535) return false;
  }
  return true;
}

[[nodiscard]] Status parseAuthority(std::string_view authority, Url& url) {
  std::string_view host = authority;
  // The last "@" splits, so the user info may itself hold "@": "a@b@host" gives user info "a@b"
  // and host "host".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto userInfo = authority.substr(0, at);
    if (!validUserInfo(userInfo)) return Fail("the user information holds a character that must be percent-encoded");
    if (auto ok = checkEscapes(userInfo, Part::UserInfo); !ok) return ok;
    url.UserInfo = std::string(userInfo);
    host = authority.substr(at + 1);
  }
  std::string_view colonPort;
  // A bracketed host splits at its closing "]", so the colons inside an IPv6 literal are not read
  // as a port: "[::1]:8080" gives host "[::1]" and port "8080". Any other text after "]" fails the
  // port check.
  if (!host.empty() && host[0] == '[') {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("an IPv6 host without its closing \"]\"");
    colonPort = host.substr(close + 1);
    host = host.substr(0, close + 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    colonPort = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (!validOptionalPort(colonPort)) {
    return Fail(fmt::format("the port {} is not a number from 0 to 65535", tools::Quote(colonPort.substr(1))));
  }
  if (auto ok = checkEscapes(host, Part::Host); !ok) return ok;
  url.HasAuthority = true;
  url.Host = std::string(host);
  if (!colonPort.empty()) url.Port = std::string(colonPort.substr(1));
  return {};
}

[[nodiscard]] Result<Url> parseReference(std::string_view raw) {
  for (char c : raw) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return Fail("a control character in the address");
  }
  Url url;
  std::string_view rest = raw;
  // The fragment is cut first because "#" ends the address, so a "?" after it belongs to the
  // fragment.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    const auto fragment = rest.substr(hash + 1);
    if (auto ok = checkEscapes(fragment, Part::Fragment); !ok) return std::unexpected(ok.error());
    url.Fragment = std::string(fragment);
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A digit or sign in first place means there is no scheme, and the loop stops with the whole
      // text left in rest.
      if (i == 0) break;
      continue;
    }
    // The scheme is taken only when the colon comes before any other character; "a/b:c" stops at
    // "/" and keeps no scheme.
    if (c == ':') {
      if (i == 0) return Fail("nothing before the \":\" where the scheme belongs");
      url.Scheme = tools::LowerASCII(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    url.HasQuery = true;
    url.Query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // A reference with no scheme whose first segment holds ":" is refused. "1a:b" reaches here
  // because the digit ended the scheme loop.
  if (rest.empty() || rest[0] != '/') {
    if (url.Scheme.empty()) {
      const auto segment = rest.substr(0, rest.find('/'));
      if (segment.find(':') != std::string_view::npos) {
        return Fail("a relative address whose first segment holds \":\"");
      }
    }
  }
  if (rest.starts_with("//") && (!url.Scheme.empty() || !rest.starts_with("///"))) {
    auto authority = rest.substr(2);
    rest = {};
    // The authority ends at the first "/", and that slash is kept as the start of the path.
    if (const auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto ok = parseAuthority(authority, url); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = checkEscapes(rest, Part::Path); !ok) return std::unexpected(ok.error());
  url.Path = std::string(rest);
  return url;
}

// RFC 3986, 5.2.4.
std::string removeDotSegments(std::string_view path) {
  // Keeps a stack of segments: ".." pops one, "." is dropped. A dot segment in last place leaves a
  // trailing slash. "/a/b/../c/." gives "/a/c/".
  std::vector<std::string_view> out;
  const bool absolute = path.starts_with("/");
  std::string_view rest = absolute ? path.substr(1) : path;
  bool trailingSlash = false;
  while (true) {
    const auto slash = rest.find('/');
    const auto segment = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (segment == "..") {
      if (!out.empty()) out.pop_back();
      trailingSlash = true;
    } else if (segment == ".") {
      trailingSlash = true;
    } else {
      out.push_back(segment);
      trailingSlash = false;
    }
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  std::string result = absolute ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result += out[i];
  }
  // The check stops a doubled slash: "/.." leaves the result "/", which already ends with one.
  if (trailingSlash && !result.ends_with("/")) result += '/';
  return result;
}

}  // namespace

Result<Url> ParseUrl(std::string_view raw) {
  auto url = parseReference(raw);
  if (!url) return Fail(Error::Wrap(fmt::format("the address {} does not parse: %w", tools::Quote(raw)), url.error()));
  return std::move(*url);
}

Url ResolveReference(const Url& base, const Url& ref) {
  // A reference with its own scheme or authority keeps all its parts and only has its dot segments
  // removed. "//h/p" takes the base's scheme.
  if (!ref.Scheme.empty() || ref.HasAuthority) {
    Url target = ref;
    if (target.Scheme.empty()) target.Scheme = base.Scheme;
    target.Path = removeDotSegments(ref.Path);
    return target;
  }
  Url target;
  target.Scheme = base.Scheme;
  target.UserInfo = base.UserInfo;
  target.Host = base.Host;
  target.Port = base.Port;
  target.HasAuthority = base.HasAuthority;
  target.Fragment = ref.Fragment;
  // An empty path, as in "?q" or "#f", keeps the base path, and keeps the base query unless the
  // reference brings its own.
  if (ref.Path.empty()) {
    target.Path = base.Path;
    target.HasQuery = ref.HasQuery ? true : base.HasQuery;
    target.Query = ref.HasQuery ? ref.Query : base.Query;
    return target;
  }
  target.HasQuery = ref.HasQuery;
  target.Query = ref.Query;
  if (ref.Path.starts_with("/")) {
    target.Path = removeDotSegments(ref.Path);
    return target;
  }
  std::string merged;
  // A base with an authority and an empty path resolves "a" to "/a".
  if (base.HasAuthority && base.Path.empty()) {
    merged = "/" + ref.Path;
  } else {
    // Otherwise the base path up to its last slash is kept: "/rest/api/2/x" with "user" gives
    // "/rest/api/2/user".
    const auto slash = base.Path.rfind('/');
    merged = (slash == std::string::npos ? std::string() : base.Path.substr(0, slash + 1)) + ref.Path;
  }
  target.Path = removeDotSegments(merged);
  return target;
}

std::string Url::WireForm() const {
  // "%" is in the list, so escapes already in Path pass through unchanged; a blank in the path
  // becomes "%20". Host and query are written as they are stored.
  static constexpr std::string_view kPathChars = "-._~!$&'()*+,;=:@/%";
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (HasAuthority) {
    out += "//" + Host;
    if (!Port.empty()) out += ":" + Port;
  }
  for (char c : Path) {
    if (isAlnum(c) || kPathChars.find(c) != std::string_view::npos) {
      out += c;
    } else {
      appendPercentEscape(out, c);
    }
  }
  if (HasQuery) out += "?" + Query;
  return out;
}

std::string EncodeQueryValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Only the unreserved characters stay as they are: "a b&c" gives "a%20b%26c".
    if (isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      appendPercentEscape(out, c);
    }
  }
  return out;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it is copied as it is, and "+" stays "+".
    if (text[i] == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace staffsync::atlassian
