// What the user sees of the command line besides the settings: the help
// output and the form of a usage error.
#pragma once

#include <string>
#include <string_view>

namespace staffsync::main {

// The help text, wrapped to `width` columns. `command` is "" for the top-level
// help, else the name of the command whose help is asked for.
std::string RenderHelp(std::string_view program, std::string_view command, int width);

// The width to wrap the help to: COLUMNS when it holds a positive number, else
// the width of the terminal on standard output, else 80.
int HelpWidth();

// "<program>: error: <message>\n", every further line of the message indented
// by the length of the leader.
std::string FormatUsageError(std::string_view program, std::string_view message);

// The last element of the path the program was started by ("staffsync" when
// there is none).
std::string ProgramName(std::string_view argv0);

}  // namespace staffsync::main
