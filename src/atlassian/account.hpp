// Jira's user record, read into an Account.
#pragma once

#include <string>
#include <string_view>

#include "atlassian/directory.hpp"
#include "tools/error.hpp"

namespace staffsync::atlassian {

// Reads a user record: "name" and "active" must be there; "groups.items"
// (present after expand=groups) gives the groups. Fails, saying so, for any
// other body (an HTML page, an error reply, another object).
[[nodiscard]] Result<Account> DecodeAccount(const std::string& body);

// Fails unless `account` is the record of `login`, compared as Jira compares
// names; the text names both ("Jira answered with the record of 'x' for
// 'y'"). A cache in front of Jira that ignores the query string answers one
// user's record for every login.
[[nodiscard]] Status RecordOf(const Account& account, std::string_view login);

}  // namespace staffsync::atlassian
