// The name by which the mail client greets a server (EHLO and HELO).
#pragma once

#include <string>

namespace staffsync::tools::email {

// The machine's fully qualified host name: the canonical name that the
// resolver gives for the host name, or the host name itself when the
// resolver knows no longer one. "localhost" only when no host name is set
// or it is not a valid domain name (letters, digits, "-" and "."). Looked up
// on the first call; later calls give the same name.
std::string LocalHostName();

}  // namespace staffsync::tools::email
