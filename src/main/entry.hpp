// The program's entry: parse, build the client, dispatch one command.
#pragma once

#include "config/config.hpp"

namespace staffsync::main {

// Runs the program and returns its exit status: 0 after help and after every
// run that reaches the dispatcher, 1 after a usage or configuration error and
// after a run whose log file could not be opened.
int Main(int argc, char** argv);

// The process-wide parsed command line. Filled once by Main before any
// command runs; read-only afterwards.
const config::Cli& CLI();

}  // namespace staffsync::main
