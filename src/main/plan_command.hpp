// The plan command: what a run would do and what the directory shows, read
// from the site without changing anything.
#pragma once

#include "atlassian/client.hpp"
#include "config/config.hpp"

namespace staffsync::main {

// Proves the site, reads the staff file and the whole directory (the users,
// the members of every mapped, default and kept group, the seats), changes
// nothing, and prints on standard output the accounts a run would create,
// make active again and deactivate, then the reports (orphaned accounts,
// leavers still active, groups that do not follow the office, seats) and
// their counts. Returns the exit status: 0 when there is nothing to do or to
// look at, 2 when there are actions or reports, 1 when the site, the staff
// file or the directory cannot be read (the error on standard error; a read
// that fails reports nothing of what it read).
int RunPlanCommand(atlassian::Client& client, const config::Cli& cli);

}  // namespace staffsync::main
