/*
 * Opens and creates folders one path component at a time with openat, each relative to its
 * parent's open descriptor rather than a path string. FileHandle owns every descriptor;
 * OpenPrivateFolder hands it down the path, checking its last components by CheckFolderAccess,
 * whose rules are FolderAccessFault's. The folder handle it returns is where OpenPrivateAppend and
 * WriteFileAtomically make their files.
 */
#include "tools/files/private_files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "tools/system_error.hpp"
#include "tools/text.hpp"

namespace staffsync::tools {

namespace {

// "./logs//a/" gives {"logs", "a"}: empty and "." parts are dropped, ".." is kept; looping while
// at <= size also takes the part after the last slash.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(at, slash - at);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    at = slash + 1;
  }
  return parts;
}

// Opens the folder `name` inside `parent`, creating it (0750) when missing.
// `follow` allows a symbolic link where an existing folder is expected.
Result<FileHandle> openOrMake(int parent, const std::string& name, const std::string& shown, bool follow) {
  const int noFollow = follow ? 0 : O_NOFOLLOW;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | noFollow);
    if (fd >= 0) return FileHandle(fd);
    const int err = errno;
    if (err == ENOENT) {
      // EEXIST: another run made the folder between the open and mkdirat, so it is opened as if
      // made here.
      if (::mkdirat(parent, name.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) {
        return Fail(PosixError("mkdir", shown, errno));
      }
      // Made now (or by a run started in the same second): the umask may have
      // narrowed the mode, and a folder of ours is 0750 exactly.
      const int made = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
      if (made < 0) return Fail(PosixError("open", shown, errno));
      ::fchmod(made, kPrivateFolderMode);
      return FileHandle(made);
    }
    struct stat st {};
    // Checked whatever the errno, so a link where a folder should be gets its own message.
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return Fail(fmt::format("{}: is a symbolic link, not a folder; staffsync does not follow it", shown));
    }
    // ENOTDIR means a non-folder file holds the name, reported as "mkdir <name>: file exists".
    if (err == ENOTDIR) return Fail(PosixError("mkdir", shown, EEXIST));
    return Fail(PosixError("open", shown, err));
  }
  return Fail(PosixError("open", shown, ENOENT));
}

std::string userNameOf(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // A failed lookup, a missing entry or a too-small buffer falls back to the numeric id, e.g.
  // "1001".
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

}  // namespace

std::optional<std::string> FolderAccessFault(const std::string& shown, const FolderAccess& access, uid_t runAs,
                                             const std::function<std::string(uid_t)>& userName) {
  const std::string word = ShellWord(shown);
  // Checked first and even for root; the bits print as four octal digits, 01777 as "1777".
  if ((access.Mode & S_IWOTH) != 0) {
    return fmt::format("папка {} открыта на запись всем пользователям (права {:04o}): другой пользователь может "
                       "подменить её файлы, staffsync её не использует; исправьте: chmod o-w {}",
                       shown, access.Mode & 07777, word);
  }
  // Root (runAs 0) may use anyone's folder; any other user only their own.
  if (access.Owner != runAs && runAs != 0) {
    const std::string owner = userName(access.Owner);
    const std::string user = userName(runAs);
    return fmt::format("папка {} принадлежит пользователю {}, а staffsync запущен от {}: staffsync не использует "
                       "чужую папку; исправьте: chown -R {} {} (или запускайте staffsync от {})",
                       shown, owner, user, ShellWord(user), word, owner);
  }
  return std::nullopt;
}

Status CheckFolderAccess(const FileHandle& folder, const std::string& shown) {
  struct stat st {};
  // fstat reads the folder already opened, so the check concerns what was opened, not what the
  // path names now.
  if (::fstat(folder.Get(), &st) != 0) return Fail(PosixError("stat", shown, errno));
  if (auto fault = FolderAccessFault(shown, {st.st_mode & 07777, st.st_uid}, ::geteuid(), userNameOf)) {
    return Fail(std::move(*fault));
  }
  return {};
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

Result<FileHandle> OpenPrivateFolder(const std::string& path, std::size_t checkLast) {
  if (path.empty()) return Fail(PosixError("open", path, ENOENT));
  const bool absolute = path.front() == '/';
  const std::vector<std::string> parts = components(path);
  // A path with no parts, such as "/" or ".", returns this starting handle itself.
  FileHandle current(::open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.Valid()) return Fail(PosixError("open", absolute ? "/" : ".", errno));
  std::string shown;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Rebuilds the path for messages: "/var/x" shows "/var", then "/var/x"; a relative path loses
    // its "./".
    shown = (i == 0 ? std::string(absolute ? "/" : "") : shown + "/") + parts[i];
    const bool last = i + 1 == parts.size();
    const bool follow = absolute && !last;
    auto next = openOrMake(current.Get(), parts[i], shown, follow);
    if (!next) return Fail(std::move(next.error()));
    // With 4 parts and checkLast 3, parts 1 to 3 are checked and part 0 is not; checkLast 0 checks
    // none.
    if (i + checkLast >= parts.size()) {
      if (auto checked = CheckFolderAccess(*next, shown); !checked) return Fail(std::move(checked.error()));
    }
    // The move closes the parent's descriptor; only the deepest folder stays open.
    current = std::move(*next);
  }
  return current;
}

Result<FileHandle> OpenPrivateAppend(const FileHandle& folder, std::string_view name, const std::string& shownPath) {
  const std::string file(name);
  // Tried without O_CREAT first, so an existing file keeps its mode.
  int fd = ::openat(folder.Get(), file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) {
    // O_EXCL fails rather than open a file that appeared since the first try.
    fd = ::openat(folder.Get(), file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  kPrivateFileMode);
    if (fd >= 0) {
      ::fchmod(fd, kPrivateFileMode);
    } else if (errno == EEXIST) {
      // Made by another run between the two opens.
      fd = ::openat(folder.Get(), file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    }
  }
  if (fd < 0) {
    const int err = errno;
    // O_NOFOLLOW makes a link at the name fail with ELOOP.
    if (err == ELOOP) return Fail(fmt::format("open {}: is a symbolic link; staffsync does not write through it", shownPath));
    return Fail(PosixError("open", shownPath, err));
  }
  return FileHandle(fd);
}

Status WriteFileAtomically(const FileHandle& folder, std::string_view name, std::string_view content, mode_t mode,
                           const std::string& shownPath, const std::function<void(int)>& prepare) {
  // Named after this process and a count, made with O_EXCL: a name left by
  // a killed process of the same id is skipped.
  static unsigned counter = 0;
  std::string temporary;
  FileHandle file;
  // Names run ".<name>.<pid>.0.tmp", ".<name>.<pid>.1.tmp" and on, up to 16 tries; only EEXIST
  // moves on.
  for (int attempt = 0; attempt < 16 && !file.Valid(); ++attempt) {
    temporary = fmt::format(".{}.{}.{}.tmp", name, ::getpid(), counter++);
    const int fd = ::openat(folder.Get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) {
      file = FileHandle(fd);
    } else if (errno != EEXIST) {
      return Fail(PosixError("create", shownPath + " (temporary file)", errno));
    }
  }
  if (!file.Valid()) return Fail(PosixError("create", shownPath + " (temporary file)", EEXIST));
  ::fchmod(file.Get(), mode);
  // The exact mode is set before `prepare` and before any byte is written.
  if (prepare) prepare(file.Get());
  // Every failure from here removes the temporary file, so no partial copy stays behind.
  auto fail = [&](std::string_view op, int err) {
    ::unlinkat(folder.Get(), temporary.c_str(), 0);
    return Fail(PosixError(op, shownPath, err));
  };
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(file.Get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes is taken as a full disk.
    if (n <= 0) return fail("write", n < 0 ? errno : ENOSPC);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(file.Get()) != 0) return fail("fsync", errno);
  // Release hands the descriptor to close, whose error is checked, and the handle does not close
  // it again.
  if (::close(file.Release()) != 0) return fail("close", errno);
  const std::string target(name);
  if (::renameat(folder.Get(), temporary.c_str(), folder.Get(), target.c_str()) != 0) return fail("rename", errno);
  // The folder sync makes the rename durable; the temporary name is gone already, so nothing is
  // unlinked.
  if (::fsync(folder.Get()) != 0) return Fail(PosixError("fsync", shownPath, errno));
  return {};
}

}  // namespace staffsync::tools
