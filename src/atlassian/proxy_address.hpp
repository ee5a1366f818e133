// A proxy address as texts may show it: never with its user or password.
#pragma once

#include <string>
#include <string_view>

namespace staffsync::atlassian {

// `address` without its user information: "http://u:p@host:3128" becomes
// "http://host:3128". Works on malformed addresses too: everything before the
// last "@" of the authority is dropped.
std::string ProxyWithoutCredentials(std::string_view address);

// `text` with every appearance of the proxy address replaced by its form
// without credentials, and every remaining appearance of its user
// information, user name or password (as written or percent-decoded)
// replaced by "***".
std::string HideProxyCredentials(std::string text, std::string_view address);

// True when NO_PROXY's list (`noProxy`) exempts `host`, as libcurl reads it:
// "*" as the whole list, or an entry (separated by commas or blanks) equal to
// the host or to one of its domain suffixes (a leading "." allowed). Only
// for naming the proxy in a failure: its credentials are hidden whatever
// this says.
bool ProxyExempt(std::string_view host, std::string_view noProxy);

}  // namespace staffsync::atlassian
