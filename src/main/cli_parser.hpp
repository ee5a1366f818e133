// The command-line parser, driven by the settings model: it reads the
// arguments, takes from the configuration file what the command line left
// unset and fills the defaults. It prints nothing and never ends the process:
// the entry decides what to do with the outcome.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "main/config_file.hpp"
#include "tools/error.hpp"

namespace staffsync::main {

struct ParseOutcome {
  enum class Kind {
    Run,    // `cli` is complete and `command` names the chosen command
    Help,   // help asked for; `command` is the command named on the line, or ""
    Error,  // `message` is the usage error (it may span several lines)
  };
  Kind kind = Kind::Error;
  config::Cli cli;
  std::string command;
  std::string message;
};

// Opens and loads the configuration file named by the typed path.
using ConfigLoader =
    std::function<Result<std::optional<ConfigResolver>>(std::string_view typedPath)>;

// Parses `args` (the program's arguments without its own name). `loader` is
// called only when the line names a non-empty configuration file and asked no
// help; the first failure of the arguments, then of the file, then a missing
// command, is the outcome's error.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args,
                              const ConfigLoader& loader = LoadConfigFile);

// "expected one of \"a\",  \"b\"": the message when no command was chosen.
std::string ExpectedCommandsMessage();

}  // namespace staffsync::main
