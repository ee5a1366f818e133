// The state folder on disk: one versioned, human-readable state file
// ("state.json") and the lock ("lock") that lets one run at a time use it.
#pragma once

#include <memory>
#include <string>

#include "tools/error.hpp"
#include "tools/state/run_state.hpp"

namespace staffsync::tools {

class StateFolder;

// Takes the folder `dir` for this process: creates it (0750, whatever the
// umask) when missing, refuses a symbolic link in its place, and takes the
// exclusive lock, held until the returned object is destroyed (or the
// process ends, however it ends). Fails with an error of kind kLocked, naming
// the other run's process id and start time, when another process holds the
// lock; with another error when the folder cannot be made or used.
[[nodiscard]] Result<std::unique_ptr<StateFolder>> LockStateFolder(const std::string& dir);

class StateFolder final : public StateStore {
 public:
  ~StateFolder() override;
  [[nodiscard]] Result<std::optional<RunState>> Load() override;
  // A temporary file in the folder, fsync, rename over state.json, fsync of
  // the folder; the file is 0640.
  [[nodiscard]] Status Save(const RunState& state) override;
  std::string Path() const override;

 private:
  friend Result<std::unique_ptr<StateFolder>> LockStateFolder(const std::string& dir);
  StateFolder(std::string dir, int lockFd);
  std::string dir_;
  int lockFd_ = -1;
};

}  // namespace staffsync::tools
