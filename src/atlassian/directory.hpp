// The user-directory operations that a daily run needs from Jira. The client
// implements them against the site; tests put a recording fake in their place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "tools/error.hpp"

namespace staffsync::atlassian {

// A Jira account as Jira's user record shows it.
struct Account {
  std::string Name;  // as Jira keeps it (in lower case)
  bool Active = true;
  // The groups the account belongs to, as Jira names them; filled by a
  // lookup (expand=groups), empty after a write.
  std::vector<std::string> Groups;
  // Set when a create or an update whose answer was lost was settled by
  // reading the account back (write_once.hpp) rather than by Jira's answer.
  bool ConfirmedByReadBack = false;

  // Whether `group` is among Groups, compared as Jira compares group names:
  // without regard to case, in every alphabet.
  bool HasGroup(std::string_view group) const;
};

// The site a run talks to, as Jira describes itself (serverInfo) and the
// account the token belongs to (myself).
struct SiteInfo {
  std::string Version;              // "9.12.2"
  std::vector<int> VersionNumbers;  // {9, 12, 2}
  std::string DeploymentType;       // "Server" or "DataCenter"
  std::string BaseUrl;              // as Jira's settings give it
  std::string Caller;               // the token's own account, as Jira names it

  // Whether the version is at least major.minor.
  bool AtLeast(int major, int minor) const {
    const int ma = VersionNumbers.size() > 0 ? VersionNumbers[0] : 0;
    const int mi = VersionNumbers.size() > 1 ? VersionNumbers[1] : 0;
    return ma != major ? ma > major : mi >= minor;
  }
};

// The seats of the jira-software licence, as GET /rest/api/2/applicationrole
// gives them. Inactive users use no seat.
struct LicenceSeats {
  std::int64_t Seats = 0;      // numberOfSeats; -1 when unlimited
  std::int64_t Remaining = 0;  // remainingSeats; below 0 once over the limit
  std::int64_t Used = 0;       // userCount
  bool Unlimited = false;      // hasUnlimitedSeats: nothing to check
};

struct Directory {
  virtual ~Directory() = default;

  // Asks the site who it is before the first change: Jira's server
  // information and the token's own account. Fails, naming the address asked
  // and what came back, for anything that is not Jira's JSON answer (an HTML
  // page, a login page, a proxy's page, a wrong context path), for 401 and
  // 403, and when the site cannot be reached at all.
  [[nodiscard]] virtual Result<SiteInfo> ProveSite() = 0;

  // The account with its groups, or nullopt when Jira itself answers that no
  // such account exists (its JSON error reply naming the login). An error
  // when existence cannot be established: any other 404 (a proxy's page, a
  // wrong context path), or a record that names another user.
  [[nodiscard]] virtual Result<std::optional<Account>> LookupUser(const std::string& login) = 0;

  // Creates the account from the record; Jira notifies the user. Succeeds
  // only with the user record Jira answers with, naming the login. An error of kind
  // kUnknownOutcome when the create went out and its outcome stayed unknown.
  [[nodiscard]] virtual Result<Account> CreateUserWithNotification(const config::StaffInfo& userData) = 0;

  // Writes name, e-mail, display name and the active flag (userData.Active:
  // false deactivates, true makes the account active again). Succeeds only
  // when the record Jira answers with names the login and shows the wanted
  // active flag.
  [[nodiscard]] virtual Result<Account> UpdateUser(const config::StaffInfo& userData) = 0;

  // `groupName` may name several groups separated by commas. With `known`
  // (the account as a lookup found it), groups it already lists are not
  // asked for again. Stops at the first group that fails.
  [[nodiscard]] virtual Status AddUserToGroup(const std::string& username, const std::string& groupName,
                                              const Account* known = nullptr) = 0;

  // The seats of the jira-software application role (GET
  // /rest/api/2/applicationrole). Fails when Jira lists no such role.
  [[nodiscard]] virtual Result<LicenceSeats> SoftwareSeats() = 0;

  // Ends every session of `username` across the cluster (DELETE
  // /rest/api/2/user/session/{username}): true once Jira confirmed it; false,
  // with nothing sent, when the site's version (before 9.11) cannot.
  [[nodiscard]] virtual Result<bool> EndSessions(const SiteInfo& site, const std::string& username) = 0;
};

}  // namespace staffsync::atlassian
