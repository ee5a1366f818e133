// Folders and files that hold employees' data or the runs' state: made
// without following symbolic links, where another local user could plant one,
// and readable by the owner and the group only, whatever the umask.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tools/error.hpp"

namespace staffsync::tools {

inline constexpr mode_t kPrivateFolderMode = 0750;
inline constexpr mode_t kPrivateFileMode = 0640;

// An open file descriptor, closed when the holder goes.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle();
  FileHandle(FileHandle&& other) noexcept : fd_(other.Release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Opens the folder `path`, creating it and its missing parents with mode 0750
// (set explicitly, so the umask does not widen or narrow it). Folders that
// already exist are used as they are. A symbolic link is never followed where
// the path is relative (every component lies in the working directory, which
// another user may share), nor at a folder this call creates, nor at the last
// component; an absolute path's existing parents are taken as the system has
// them (/var may be a link). Fails naming the component and the reason
// ("mkdir logs: file exists", "logs: is a symbolic link, not a folder").
// With `checkLast` > 0 the last `checkLast` components (those staffsync
// owns, such as logs/DD-MM-YYYY/HH-MM-SS) are checked by CheckFolderAccess
// as they are opened.
[[nodiscard]] Result<FileHandle> OpenPrivateFolder(const std::string& path, std::size_t checkLast = 0);

// What a folder's access check looks at: its permission bits and owner.
struct FolderAccess {
  mode_t Mode = 0;  // the permission bits
  uid_t Owner = 0;
};

// Why staffsync must not use the existing folder `shown` with `access`, when
// it runs with the effective user id `runAs`; nullopt when it may. A folder
// writable by others is refused (another user could plant or swap its files),
// whoever runs; one owned by another user is refused unless root runs (an
// administrator's `sudo staffsync ...` in the service account's folder). The
// text names the folder, what is wrong and the chmod/chown that fixes it;
// `userName` gives the name of a user id.
[[nodiscard]] std::optional<std::string> FolderAccessFault(const std::string& shown, const FolderAccess& access,
                                                           uid_t runAs,
                                                           const std::function<std::string(uid_t)>& userName);

// Checks the open folder `folder` (named `shown`) by FolderAccessFault for
// the process's effective user; fails with its text.
[[nodiscard]] Status CheckFolderAccess(const FileHandle& folder, const std::string& shown);

// Opens `name` inside the folder `folder` for appending, creating it with
// mode 0640 when missing. A symbolic link in its place is refused (the open
// fails with "... is a symbolic link"). `shownPath` names the file in errors.
[[nodiscard]] Result<FileHandle> OpenPrivateAppend(const FileHandle& folder, std::string_view name,
                                                   const std::string& shownPath);

// Replaces `name` inside `folder` with `content` atomically: a new temporary
// file in the same folder (mode `mode`), written whole and synced, renamed
// over `name`, then the folder synced. After a crash at any moment `name`
// holds either its old or its new content. A symbolic link at `name` is
// replaced, never written through. `prepare`, when given, is called with
// the temporary file's descriptor before it is written (to change its owner).
[[nodiscard]] Status WriteFileAtomically(const FileHandle& folder, std::string_view name, std::string_view content,
                                         mode_t mode, const std::string& shownPath,
                                         const std::function<void(int)>& prepare = {});

}  // namespace staffsync::tools
