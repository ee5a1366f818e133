// The Jira directory client: the four user-directory operations of a run.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "tools/error.hpp"

namespace staffsync::atlassian {

// An answer of the site as the request layer hands it on.
struct Answer {
  long Status = 0;
  std::string StatusLine;  // "404 Not Found"
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

struct Client {
  config::GlobalConf Config;

  // True when the account exists, false (no error) on a 404 answer.
  Result<bool> UserExists(const std::string& login);
  Result<Answer> CreateUserWithNotification(const config::StaffInfo& userData);
  Result<Answer> UpdateUser(const config::StaffInfo& userData);
  // `groupName` may name several groups separated by commas.
  Status AddUserToGroup(const std::string& username, const std::string& groupName);
};

// Builds the client from a copy of the settings; fails only when the site
// address does not parse. Nothing is sent.
Result<Client> NewClient(config::GlobalConf g);

}  // namespace staffsync::atlassian
