// The status command: what the runs remember (the last run, the last
// completed day, the steps still to do and those abandoned), for an
// administrator and for monitoring.
#pragma once

#include "config/config.hpp"

namespace staffsync::main {

// Shows the state of cli.Global.StateDir on standard output, creating
// nothing and taking no lock; with StatusCommand.Clear, first forgets the
// abandoned steps of that login ("*": all; logins compared as Jira compares
// user names) under the lock. Returns the exit status: 0 when nothing is
// pending or abandoned (or there is no state yet), 2 otherwise, 1 when the
// state cannot be read or saved, 3 when --clear finds the lock held by a run.
// Failures go to standard error, nothing to the run log.
int RunStatusCommand(const config::Cli& cli);

}  // namespace staffsync::main
