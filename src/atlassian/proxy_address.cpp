#include "atlassian/proxy_address.hpp"

#include <vector>

#include "atlassian/url.hpp"
#include "tools/text.hpp"

namespace staffsync::atlassian {
namespace {

// The user information of `address` (between "://", or the start, and the
// last "@" of the authority), or "".
std::string_view userInfo(std::string_view address) {
  const auto scheme = address.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::string_view rest = address.substr(start);
  // The authority ends at the first "/" after the last "@"; a password may
  // hold "/" or "?" unescaped, so the "@" is looked for first.
  const auto at = rest.rfind('@');
  if (at == std::string_view::npos) return {};
  return rest.substr(0, at);
}

}  // namespace

std::string ProxyWithoutCredentials(std::string_view address) {
  const std::string_view info = userInfo(address);
  if (info.empty() && address.find('@') == std::string_view::npos) return std::string(address);
  const auto at = static_cast<std::size_t>(info.data() - address.data());
  return std::string(address.substr(0, at)) + std::string(address.substr(at + info.size() + 1));
}

std::string HideProxyCredentials(std::string text, std::string_view address) {
  const std::string_view info = userInfo(address);
  if (info.empty()) return text;
  // The address itself is set aside first, so that hiding a secret cannot
  // break up its host name.
  constexpr std::string_view kMark = "\x01\x02\x01";
  text = tools::ReplaceAll(text, address, kMark);
  const auto colon = info.find(':');
  const std::string_view user = info.substr(0, colon);
  const std::string_view password = colon == std::string_view::npos ? std::string_view() : info.substr(colon + 1);
  // Longest first, so that a part does not break up a longer match.
  std::vector<std::string> secrets = {std::string(info), PercentDecode(info), std::string(password),
                                      PercentDecode(password), std::string(user), PercentDecode(user)};
  for (const std::string& secret : secrets) {
    if (!secret.empty()) text = tools::ReplaceAll(text, secret, "***");
  }
  text = tools::ReplaceAll(text, kMark, ProxyWithoutCredentials(address));
  return text;
}

bool ProxyExempt(std::string_view host, std::string_view noProxy) {
  // libcurl: "*" exempts every host only as the whole list; inside a list it
  // is a name like any other.
  if (tools::TrimSpace(noProxy) == "*") return true;
  std::string name = tools::LowerASCII(host);
  if (name.starts_with("[") && name.ends_with("]")) name = name.substr(1, name.size() - 2);
  while (name.ends_with(".")) name.pop_back();
  std::size_t start = 0;
  while (start < noProxy.size()) {
    auto end = noProxy.find_first_of(", ", start);
    if (end == std::string_view::npos) end = noProxy.size();
    std::string entry = tools::LowerASCII(noProxy.substr(start, end - start));
    start = end + 1;
    if (entry.starts_with(".")) entry.erase(0, 1);
    while (entry.ends_with(".")) entry.pop_back();
    if (entry.empty()) continue;
    if (name == entry || (name.size() > entry.size() && name.ends_with("." + entry))) return true;
  }
  return false;
}

}  // namespace staffsync::atlassian
