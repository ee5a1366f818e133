#include "tools/email/smtp/host_name.hpp"

#include <netdb.h>
#include <unistd.h>

#include <climits>

namespace staffsync::tools::email {

namespace {

// A name that can stand in EHLO: letters, digits, "-" and "." only, so no
// host name can add text to the command.
bool isDomainName(const std::string& name) {
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.front() == '-') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string lookUpHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  std::string name = buf;
  if (!isDomainName(name)) return "localhost";
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) == 0) {
    std::string canonical = list != nullptr && list->ai_canonname != nullptr ? list->ai_canonname : "";
    ::freeaddrinfo(list);
    if (canonical.find('.') != std::string::npos && isDomainName(canonical)) return canonical;
  }
  return name;
}

}  // namespace

std::string LocalHostName() {
  // Looked up once: the resolver may be slow, and the name does not change
  // between the mails of one run.
  static const std::string name = lookUpHostName();
  return name;
}

}  // namespace staffsync::tools::email
