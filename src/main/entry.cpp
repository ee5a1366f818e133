// Placeholder until the command line lands.
#include "main/entry.hpp"

#include "tools/logger/run_log.hpp"

namespace staffsync::main {

int Main(int, char**) {
  tools::DefaultRunLog();
  return 0;
}

}  // namespace staffsync::main
