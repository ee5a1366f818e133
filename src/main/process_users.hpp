// The daily run of the process-users command.
#pragma once

#include "atlassian/client.hpp"
#include "config/config.hpp"

namespace staffsync::main {

// Creates, groups and deactivates accounts as the staff file says; every
// outcome is a run-log line. `cli` is the parsed command line.
void processUsers(atlassian::Client& client, const config::Cli& cli);

}  // namespace staffsync::main
