// INTERIM: what the run needs from the state folder and is not yet on main.
// Removed when the state folder's own implementation lands.
#pragma once

#include <memory>
#include <string>

#include "tools/error.hpp"
#include "tools/state/run_state.hpp"

namespace staffsync::tools {

// The state of the folder `dir` for reading only (a dry run): no lock,
// nothing created; Load gives nullopt when the folder or its file is
// missing; Save fails.
[[nodiscard]] Result<std::unique_ptr<StateStore>> ReadStateFolder(const std::string& dir);

}  // namespace staffsync::tools
