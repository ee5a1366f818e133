// The program's entry: parse, build the client, dispatch one command.
#pragma once

#include "config/config.hpp"

namespace staffsync::main {

// Runs the program and returns its exit status: 0 after help; 1 after a usage
// or configuration error and after a command whose log file could not be
// opened; for process-users, the run's own status (0 went through with no
// error, 1 refused before any change, 2 went through with errors, 3 another
// run holds the state folder, 4 stopped early); 0 after the other commands.
int Main(int argc, char** argv);

// The process-wide parsed command line. Filled once by Main before any
// command runs; read-only afterwards.
const config::Cli& CLI();

}  // namespace staffsync::main
