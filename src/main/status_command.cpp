#include "main/status_command.hpp"

#include "tools/logger/run_log.hpp"

namespace staffsync::main {

int RunStatusCommand(const config::Cli&) {
  tools::StandardLog("status: not built yet\n");
  return 1;
}

}  // namespace staffsync::main
