#include "atlassian/client.hpp"

namespace staffsync::atlassian {

Result<Client> NewClient(config::GlobalConf g) {
  auto jira = NewJiraConnection(g.Host, g.Token);
  if (!jira) return std::unexpected(std::move(jira.error()));
  return Client(std::move(g), std::move(*jira));
}

}  // namespace staffsync::atlassian
