// Site addresses: an RFC 3986 reference parser that accepts relative
// references, resolution of a request path against the site address, and the
// percent-encoding of query values.
#pragma once

#include <string>
#include <string_view>

#include "tools/error.hpp"

namespace staffsync::atlassian {

// A parsed address or relative reference. Empty parts are absent.
struct Url {
  std::string Scheme;    // lower-cased; empty for a relative reference
  std::string UserInfo;  // raw, as written before "@"
  std::string Host;      // raw; an IPv6 literal keeps its brackets
  std::string Port;      // digits only, without ":"
  bool HasAuthority = false;
  std::string Path;      // raw (percent-escapes kept)
  bool HasQuery = false;
  std::string Query;     // raw, without "?"
  std::string Fragment;  // raw, without "#"

  // The address as it goes on the wire: scheme, host, port, path and query;
  // the user info and the fragment are left out, and bytes that may not stand
  // in a path are percent-encoded.
  std::string WireForm() const;
};

// Parses `raw` as an absolute address or a relative reference. Fails only on
// a malformed one: a control character, a bad percent-escape, a bad port, a
// character that may not stand in a host name, bad user info. The error
// quotes the address and wraps the fault: the address "http://x:99999/" does
// not parse: the port "99999" is not a number from 0 to 65535
[[nodiscard]] Result<Url> ParseUrl(std::string_view raw);

// Resolves the relative reference `ref` against `base` (RFC 3986, 5.2).
Url ResolveReference(const Url& base, const Url& ref);

// Percent-encodes every byte but A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex);
// a blank becomes %20.
std::string EncodeQueryValue(std::string_view text);

// `text` with every well-formed "%XX" replaced by its byte; anything else
// stays as it is.
std::string PercentDecode(std::string_view text);

}  // namespace staffsync::atlassian
