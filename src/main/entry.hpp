// The program's entry: parse, build the client, dispatch one command.
#pragma once

#include "config/config.hpp"

namespace staffsync::main {

// The program's version, shown by the version command.
inline constexpr const char* appVersion = "0.0.1";

// Runs the program and returns its exit status: 0 after help and after every
// run that reaches the dispatcher, 1 after a usage or configuration error.
// (A log file that cannot be opened ends the process from the run log.)
int Main(int argc, char** argv);

// The process-wide parsed command line. Filled once by Main before any
// command runs; read-only afterwards.
const config::Cli& CLI();

}  // namespace staffsync::main
