// Stopping a run from outside: SIGTERM (systemctl stop, a shutdown), SIGINT
// (Ctrl-C) and SIGHUP (a closed terminal). The first one asks the run to stop
// before its next step, so that the request or mail in flight finishes and
// the run closes with its summary and state; a second one ends the process at
// once, by the signal's default action.
#pragma once

namespace staffsync::main {

// Installs the handlers (sigaction with SA_RESTART, so that interrupted
// system calls resume). Call once, before the run starts.
void InstallStopHandlers();

// The signal that asked the run to stop, or 0 while none came.
int StopSignal();

// The signal's name, "SIGTERM", "SIGINT" or "SIGHUP".
const char* StopSignalName(int signal);

}  // namespace staffsync::main
