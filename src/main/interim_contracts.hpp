// INTERIM: the declarations of the state folder's reader and of the run
// log's RunLogWrote, as their own branches define them, so that the run builds
// before they land. Delete this file and interim_contracts.cpp then (the
// includes of it go too: state_folder.hpp and run_log.hpp declare the same).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tools/error.hpp"
#include "tools/state/run_state.hpp"

namespace staffsync::tools {

struct LockHolder {
  std::int64_t Pid = 0;
  std::int64_t Started = 0;
};

struct StateSnapshot {
  std::string StateFile;
  bool FolderExists = false;
  std::optional<RunState> State;
  std::optional<LockHolder> Holder;
};

[[nodiscard]] Result<StateSnapshot> ReadStateFolder(const std::string& dir);

bool RunLogWrote();

}  // namespace staffsync::tools
