// The state folder on disk: a versioned, human-readable snapshot of the
// state ("state.json"), the journal of the steps changed since that snapshot
// ("state.journal", one JSON line per change, see state_file.hpp), and the
// lock ("lock") that lets one run at a time use it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/error.hpp"
#include "tools/files/private_files.hpp"
#include "tools/state/run_state.hpp"

namespace staffsync::tools {

class StateFolder;

// Takes the folder `dir` for this process: creates it (0750, whatever the
// umask) when missing, refuses a symbolic link in its place, and takes the
// exclusive lock, held until the returned object is destroyed (or the
// process ends, however it ends). A lock file removed or replaced while it
// was being taken is taken again. Fails with an error of kind kLocked, naming
// the other run's process id and start time, when another process holds the
// lock; with another error when the folder cannot be made or used.
[[nodiscard]] Result<std::unique_ptr<StateFolder>> LockStateFolder(const std::string& dir);

class StateFolder final : public StateStore {
 public:
  ~StateFolder() override;
  // The snapshot with the journal applied. Never writes: a damaged file is
  // left as it is for the administrator; the journal's stale or cut-short
  // lines are cut only before the next append.
  [[nodiscard]] Result<std::optional<RunState>> Load() override;
  std::vector<std::string> LoadWarnings() const override { return warnings_; }
  // A new snapshot with the next generation: a temporary file in the
  // folder, fsync, rename over state.json, fsync of the folder; then the
  // journal emptied. The file is 0640. Temporary files that an interrupted
  // save left behind are removed. Written by root, the files (and a lock
  // file made by root) go to the folder's owner and group when made.
  [[nodiscard]] Status Save(const RunState& state) override;
  // One write of the changes' lines to the journal (opened once, made 0640
  // when missing). A failed write is cut off again and asks for a snapshot.
  [[nodiscard]] Status Append(const std::vector<StepChange>& changes) override;
  // fdatasync of the journal.
  [[nodiscard]] Status Sync() override;
  // Once the journal is longer than the snapshot (and 1 MiB), so that
  // snapshots cost time linear in the steps written.
  bool WantsSnapshot() const override;
  std::string Path() const override;
  // fstat of the locked file against fstatat of state/lock, links not followed.
  [[nodiscard]] Status CheckLock() override;

 private:
  friend Result<std::unique_ptr<StateFolder>> LockStateFolder(const std::string& dir);
  StateFolder(std::string dir, FileHandle folder, FileHandle lock);
  Status openJournal();
  std::string dir_;
  FileHandle folder_;
  FileHandle lock_;  // holds the flock
  bool swept_ = false;
  bool known_ = false;             // generation_ read or written
  bool snapshotOnDisk_ = false;    // state.json read or written: appends may follow
  std::int64_t generation_ = 0;    // of the snapshot on disk
  FileHandle journal_;             // open for appending once needed; never reopened
  std::size_t journalBytes_ = 0;   // the journal's valid length
  std::optional<std::size_t> cutTo_;  // cut the journal to this before appending
  std::size_t snapshotBytes_ = 0;
  bool snapshotWanted_ = false;
  std::vector<std::string> warnings_;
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
  std::vector<std::string> Warnings;  // as StateStore::LoadWarnings
};

// Reads the state folder `dir` without creating anything and without taking
// the lock, for `status` and the dry run: the state as last saved (a save is
// atomic, so a running run's state is read whole) and who holds the lock
// now. A snapshot replaced while it was read with its journal is read
// again. A missing folder is no error (no state, no holder). Fails as Load
// does, and when the folder is a symbolic link or cannot be opened.
[[nodiscard]] Result<StateSnapshot> ReadStateFolder(const std::string& dir);

// The path of the state file in `dir`, for messages: "state/state.json".
std::string StateFilePath(const std::string& dir);

}  // namespace staffsync::tools
