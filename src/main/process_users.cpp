// Placeholder until the processing run lands.
#include "main/process_users.hpp"

namespace staffsync::main {

void processUsers(atlassian::Client&, const config::Cli&) {}

}  // namespace staffsync::main
