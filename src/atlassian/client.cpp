#include "atlassian/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace staffsync::atlassian {
namespace {

// Beyond a year a limit means nothing more, and the clocks' arithmetic stays
// far from overflowing.
constexpr std::int64_t kLongestRequestTimeout = 365LL * 24 * 3600;

}  // namespace

Result<Client> NewClient(config::GlobalConf g) {
  if (g.RequestTimeout < 1) {
    return Fail(fmt::format("предел времени запроса --request-timeout (requestTimeout) должен быть не меньше 1 "
                            "секунды, а задано {}",
                            g.RequestTimeout));
  }
  const std::chrono::seconds timeout(std::min(g.RequestTimeout, kLongestRequestTimeout));
  auto jira = NewJiraConnection(g.Host, g.Token, timeout);
  if (!jira) return std::unexpected(std::move(jira.error()));
  return Client(std::move(g), std::move(*jira));
}

}  // namespace staffsync::atlassian
