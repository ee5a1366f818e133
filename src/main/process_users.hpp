// The daily run of the process-users command.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "atlassian/directory.hpp"
#include "config/config.hpp"
#include "tools/clock.hpp"

namespace staffsync::main {

// How a run ended: kRefused when it stopped before any change because the
// staff file cannot be used or the mass-deactivation guard tripped (the
// process then fails); kCompleted otherwise, failed steps included.
enum class RunOutcome { kCompleted, kRefused };

// Creates the accounts of those who start today (or of all working staff with
// CreateAll), sends them the welcome mail when SendEmailToNew is set, puts
// them into their office's groups and the default groups, then deactivates
// the accounts of those whose last day was yesterday (or of all dismissed
// staff with DisableAll). Every outcome is a "[USERS]" run-log line; a failed
// step is logged, the employee is recorded among the errors and the run goes
// on. Before any change the run is refused when the staff file cannot be used,
// when nobody in it is working, or when it would deactivate more than
// MaxDeactivations accounts (with DisableAll, only those whose last day is
// yesterday or later, or not a valid date, count); MaxDeactivations 0 turns
// the last two checks off, and a negative one is refused. A dry run makes no
// Jira call and sends no mail, and is refused as the real run would be. `cli`
// is the parsed command line; the directory (the Jira client) is borrowed for
// the run, `welcomeMail` sends the letter to a newly created account, and
// `clock` tells today and yesterday.
using WelcomeMail = std::function<Status(const config::GlobalConf&, const config::StaffInfo&)>;
[[nodiscard]] RunOutcome processUsers(atlassian::Directory& client, const config::Cli& cli,
                                      const WelcomeMail& welcomeMail,
                                      const tools::Clock& clock = tools::SystemClock());

// A list of employees as the closing lines print it:
// "[{Department StaffFullName StaffName AdLogin Email true} {...}]", texts
// unquoted, "[]" for an empty list.
std::string printStaffList(const std::vector<config::StaffInfo>& list);

}  // namespace staffsync::main
