// The Jira directory client: the four user-directory operations of a run.
// Progress goes to the run log as information lines ("[USER]", "[GROUP]");
// failures come back as error values, whose texts the caller logs.
#pragma once

#include <string>
#include <utility>

#include "atlassian/connection.hpp"
#include "atlassian/directory.hpp"
#include "config/config.hpp"
#include "tools/error.hpp"

namespace staffsync::atlassian {

struct Client final : Directory {
  Client(config::GlobalConf config, JiraConnection jira) : Config(std::move(config)), Jira(std::move(jira)) {}

  // The settings as they stood when the client was built; only Host is read
  // afterwards, for the log lines and error texts.
  config::GlobalConf Config;
  // The connection to the site, owned by the client.
  JiraConnection Jira;

  // GET /rest/api/2/serverInfo, then GET /rest/api/2/myself; each must
  // answer 2xx with Jira's JSON (serverInfo a version and its numbers,
  // myself a user record). Logs nothing (but a retry).
  [[nodiscard]] Result<SiteInfo> ProveSite() override;
  // The account with its groups (expand=groups); nullopt only on a 404 whose
  // body is Jira's error reply naming the login (error_reply.hpp,
  // SaysNoSuchUser). Any other 404 fails with a text naming the address, the
  // status line and the body's description; a record of another user fails
  // naming both. Any other failure: the folded error reply text, or, for a
  // lookup sent on to a login page, a text that says so and names its
  // address. Logs nothing (but a retry).
  [[nodiscard]] Result<std::optional<Account>> LookupUser(const std::string& login) override;
  // Creates the account (Jira notifies the user). The error text names the
  // address and carries the request layer's failure unfolded. A lost answer
  // is settled by reading the account back (write_once.hpp).
  [[nodiscard]] Result<Account> CreateUserWithNotification(const config::StaffInfo& userData) override;
  // Writes name, e-mail, display name and the active flag of the account; a
  // lost answer is settled by reading the account back.
  [[nodiscard]] Result<Account> UpdateUser(const config::StaffInfo& userData) override;
  // `groupName` may name several groups separated by commas (not trimmed,
  // empty pieces kept); stops at the first group that fails. A user who is
  // already a member counts as added: groups that `known` lists (compared as
  // Jira compares them) are not asked for; a 400 is checked against the
  // user's groups. A lost answer is settled by reading the groups back.
  [[nodiscard]] Status AddUserToGroup(const std::string& username, const std::string& groupName,
                                      const Account* known = nullptr) override;
  // Both as the directory read has them (directory_read.hpp), over this
  // client's connection.
  [[nodiscard]] Result<LicenceSeats> SoftwareSeats() override;
  [[nodiscard]] Result<bool> EndSessions(const SiteInfo& site, const std::string& username) override;

 private:
  // True when Jira lists `group` among the user's groups; false when it does
  // not or cannot be asked.
  bool isMember(const std::string& username, const std::string& group);
};

// Builds the client from a copy of the settings; fails when the site address
// does not parse (the parser's text, unchanged) or the request time limit
// (RequestTimeout, seconds; a year at most counts) is below one second, with a
// text that names --request-timeout. Nothing is sent.
[[nodiscard]] Result<Client> NewClient(config::GlobalConf g);

}  // namespace staffsync::atlassian
