// The client's licence and session calls: the directory read's own code over
// the client's connection (a copy shares the connection's handle).
#include "atlassian/client.hpp"
#include "atlassian/directory_read.hpp"

namespace staffsync::atlassian {

Result<LicenceSeats> Client::SoftwareSeats() { return JiraDirectoryReader(Jira).SoftwareSeats(); }

Result<bool> Client::EndSessions(const SiteInfo& site, const std::string& username) {
  return JiraDirectoryReader(Jira).EndSessions(site, username);
}

}  // namespace staffsync::atlassian
