// The state folder on disk: one versioned, human-readable state file
// ("state.json") and the lock ("lock") that lets one run at a time use it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tools/error.hpp"
#include "tools/files/private_files.hpp"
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
  // Never writes: a damaged file is left as it is for the administrator.
  [[nodiscard]] Result<std::optional<RunState>> Load() override;
  // A temporary file in the folder, fsync, rename over state.json, fsync of
  // the folder; the file is 0640. Temporary files that an interrupted save
  // left behind are removed. Written by root, the file (and a lock file made
  // by root) goes to the folder's owner and group.
  [[nodiscard]] Status Save(const RunState& state) override;
  std::string Path() const override;

 private:
  friend Result<std::unique_ptr<StateFolder>> LockStateFolder(const std::string& dir);
  StateFolder(std::string dir, FileHandle folder, FileHandle lock);
  std::string dir_;
  FileHandle folder_;
  FileHandle lock_;  // holds the flock
  bool swept_ = false;
};

// The process that holds a state folder's lock, as it wrote itself into the
// lock file; 0 for what it did not write.
struct LockHolder {
  std::int64_t Pid = 0;
  std::int64_t Started = 0;  // seconds since the epoch

  bool operator==(const LockHolder&) const = default;
};

// "процесс 12345, начат 2025-01-31 06:00:02 +03:00".
std::string DescribeLockHolder(const LockHolder& holder);

// The state folder as a reader sees it.
struct StateSnapshot {
  std::string StateFile;             // the state file's path, for messages
  bool FolderExists = false;
  std::optional<RunState> State;     // nullopt: no state saved yet
  std::optional<LockHolder> Holder;  // set while a run holds the lock
};

// Reads the state folder `dir` without creating anything and without taking
// the lock, for `status` and the dry run: the state as last saved (a save is
// atomic, so a running run's state is read whole) and who holds the lock
// now. A missing folder is no error (no state, no holder). Fails as Load
// does, and when the folder is a symbolic link or cannot be opened.
[[nodiscard]] Result<StateSnapshot> ReadStateFolder(const std::string& dir);

// The path of the state file in `dir`, for messages: "state/state.json".
std::string StateFilePath(const std::string& dir);

}  // namespace staffsync::tools
