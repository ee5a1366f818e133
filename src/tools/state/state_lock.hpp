// The state folder's lock file: what its holder writes into it, and how a
// reader tells that a process holds it without taking it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/error.hpp"
#include "tools/state/state_folder.hpp"

namespace staffsync::tools {

// "pid: 12345\nstarted: 2025-01-31T06:00:02+03:00\n".
std::string LockFileText(const LockHolder& holder);
// What LockFileText wrote; a line missing or unreadable leaves its field 0.
LockHolder ParseLockFileText(std::string_view text);

// The lock file's content, read from the open file `fd` (at most 4 KiB).
LockHolder ReadLockHolder(int fd);

// Whether some process holds an flock on the file open at `fd`. Asks the
// kernel's table of locks (/proc/locks), so that a reader never competes
// with a run for the lock; where /proc is not mounted, tries a shared lock
// and releases it at once. Locks of processes outside this process's pid
// namespace are not in that table.
[[nodiscard]] Result<bool> LockIsHeld(int fd, const std::string& shownPath);

}  // namespace staffsync::tools
