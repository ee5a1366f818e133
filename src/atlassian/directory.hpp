// The four user-directory operations that a daily run needs from Jira. The
// client implements them against the site; tests put a recording fake in
// their place.
#pragma once

#include <string>

#include "atlassian/connection.hpp"
#include "config/config.hpp"
#include "tools/error.hpp"

namespace staffsync::atlassian {

struct Directory {
  virtual ~Directory() = default;

  // True when the account exists; false with no error when Jira says it does
  // not. An error when existence cannot be established.
  [[nodiscard]] virtual Result<bool> UserExists(const std::string& login) = 0;
  // Creates the account from the record; Jira notifies the user.
  [[nodiscard]] virtual Result<Answer> CreateUserWithNotification(const config::StaffInfo& userData) = 0;
  // Writes name, e-mail, display name and the active flag of the account.
  [[nodiscard]] virtual Result<Answer> UpdateUser(const config::StaffInfo& userData) = 0;
  // `groupName` may name several groups separated by commas.
  [[nodiscard]] virtual Status AddUserToGroup(const std::string& username, const std::string& groupName) = 0;
};

}  // namespace staffsync::atlassian
