#include "atlassian/retry_policy.hpp"

#include <curl/curl.h>

#include <string>

#include "tools/text.hpp"

namespace staffsync::atlassian {

bool RetriedStatus(long status) { return status == 429 || status == 503; }

std::chrono::seconds RetryAfterWait(std::string_view value, std::time_t now) {
  value = tools::TrimSpace(value);
  if (value.empty()) return kDefaultWait;
  bool digits = true;
  for (char c : value) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    // Anything past a day is as good as a day: far beyond the bound.
    if (value.size() > 6) return std::chrono::hours(24);
    return std::chrono::seconds(std::stol(std::string(value)));
  }
  // libcurl reads the three HTTP date forms.
  const std::time_t at = curl_getdate(std::string(value).c_str(), nullptr);
  if (at == -1) return kDefaultWait;
  return std::chrono::seconds(at > now ? at - now : 0);
}

}  // namespace staffsync::atlassian
