// The program's entry: parse, build the client, dispatch one command.
#pragma once

namespace staffsync::main {

// Returns the exit status; a usage error or help ends the process inside.
int Main(int argc, char** argv);

}  // namespace staffsync::main
