// Jira's user record, read into an Account.
#pragma once

#include <string>

#include "atlassian/directory.hpp"
#include "tools/error.hpp"

namespace staffsync::atlassian {

// Reads a user record: "name" and "active" must be there; "groups.items"
// (present after expand=groups) gives the groups. Fails, saying so, for any
// other body (an HTML page, an error reply, another object).
[[nodiscard]] Result<Account> DecodeAccount(const std::string& body);

}  // namespace staffsync::atlassian
