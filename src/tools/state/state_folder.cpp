#include "tools/state/state_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "tools/state/state_file.hpp"
#include "tools/state/state_lock.hpp"
#include "tools/state/state_time.hpp"
#include "tools/system_error.hpp"

namespace staffsync::tools {

namespace {

constexpr const char* kStateName = "state.json";
constexpr const char* kLockName = "lock";
// Far above any real state (a few hundred bytes a step), far below what
// could hurt: a larger file is not ours.
constexpr std::size_t kMaxStateBytes = 64 * 1024 * 1024;

std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return dir.back() == '/' ? dir + std::string(name) : fmt::format("{}/{}", dir, name);
}

Error unreadable(const std::string& path, std::string_view reason) {
  return Error(fmt::format(
      "файл состояния {} не прочитать: {}. Файл оставлен как есть: проверьте, что учётная запись запуска может "
      "его читать",
      path, reason));
}

Error damaged(const std::string& path, std::string_view what) {
  return Error(fmt::format(
      "файл состояния {} не прочитать: {}. Файл оставлен как есть: восстановите его из резервной копии или "
      "исправьте; чтобы начать заново, переименуйте его (например, в {}.broken) - тогда следующий запуск "
      "поведёт себя как первый: без навёрстывания пропущенных дней и без повторов незавершённых шагов",
      path, what, kStateName));
}

// The whole file open at `fd`, refused past kMaxStateBytes.
Result<std::string> readAll(int fd, const std::string& path) {
  std::string bytes;
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(unreadable(path, PosixError("read", path, errno).Text()));
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxStateBytes) {
      return Fail(damaged(path, fmt::format("файл больше {} МиБ: это не файл состояния", kMaxStateBytes >> 20)));
    }
  }
}

// Reads the state file in `folder`; nullopt when there is none. Never writes.
Result<std::optional<RunState>> loadState(const FileHandle& folder, const std::string& path) {
  FileHandle file(::openat(folder.Get(), kStateName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file.Valid()) {
    const int err = errno;
    if (err == ENOENT) return std::optional<RunState>();
    if (err == ELOOP) return Fail(damaged(path, "это символическая ссылка, а staffsync не читает через неё"));
    return Fail(unreadable(path, PosixError("open", path, err).Text()));
  }
  struct stat st {};
  if (::fstat(file.Get(), &st) != 0) return Fail(unreadable(path, PosixError("stat", path, errno).Text()));
  if (!S_ISREG(st.st_mode)) return Fail(damaged(path, "это не обычный файл"));
  auto text = readAll(file.Get(), path);
  if (!text) return Fail(std::move(text.error()));
  auto state = DecodeRunState(*text);
  if (!state) return Fail(damaged(path, state.error().Text()));
  return std::optional<RunState>(std::move(*state));
}

// Opens the existing folder `path` for reading, by the rule of
// OpenPrivateFolder (no symbolic link in a relative path nor at the last
// component) but creating nothing; nullopt when it does not exist.
Result<std::optional<FileHandle>> openExistingFolder(const std::string& path) {
  const bool absolute = !path.empty() && path.front() == '/';
  FileHandle current(::open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.Valid()) return Fail(PosixError("open", absolute ? "/" : ".", errno));
  std::vector<std::string> parts;
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(at, slash - at);
    if (!part.empty() && part != ".") parts.push_back(part);
    at = slash + 1;
  }
  std::string shown = absolute ? "" : ".";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    shown = i == 0 && !absolute ? parts[i] : fmt::format("{}/{}", shown, parts[i]);
    const bool follow = absolute && i + 1 < parts.size();
    const int fd = ::openat(current.Get(), parts[i].c_str(),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) {
      const int err = errno;
      if (err == ENOENT) return std::optional<FileHandle>();
      struct stat st {};
      if (::fstatat(current.Get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return Fail(fmt::format("{}: is a symbolic link, not a folder; staffsync does not follow it", shown));
      }
      return Fail(PosixError("open", shown, err));
    }
    current = FileHandle(fd);
  }
  return std::optional<FileHandle>(std::move(current));
}

// Removes the temporary files that a save killed half-way left in `folder`
// (".state.json.<process>.<count>.tmp"). Only the lock holder saves, so none of them
// is a save in progress. Best effort: a leftover does no harm.
void removeLeftovers(const FileHandle& folder) {
  const int fd = ::dup(folder.Get());
  if (fd < 0) return;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return;
  }
  const std::string prefix = fmt::format(".{}.", kStateName);
  std::vector<std::string> leftovers;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name.starts_with(prefix) && name.ends_with(".tmp")) leftovers.emplace_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : leftovers) ::unlinkat(folder.Get(), name.c_str(), 0);
}

// A file that root writes into the folder goes to the folder's owner and
// group, so that the service account that owns the folder (an administrator
// ran `sudo staffsync ...`) can still read and replace it.
void giveToFolderOwner(const FileHandle& folder, int file) {
  if (::geteuid() != 0) return;
  struct stat owner {};
  if (::fstat(folder.Get(), &owner) != 0) return;
  if (::fchown(file, owner.st_uid, owner.st_gid) != 0) {
    // Best effort: the file stays root's, as without this step.
  }
}

Result<FileHandle> openLockFile(const FileHandle& folder, const std::string& path) {
  int fd = ::openat(folder.Get(), kLockName, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
  if (fd >= 0) {
    ::fchmod(fd, kPrivateFileMode);
    giveToFolderOwner(folder, fd);
  } else if (errno == EEXIST) {
    fd = ::openat(folder.Get(), kLockName, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  }
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) {
      return Fail(fmt::format("open {}: is a symbolic link; staffsync does not write through it", path));
    }
    return Fail(PosixError("open", path, err));
  }
  FileHandle file(fd);
  struct stat st {};
  if (::fstat(file.Get(), &st) != 0) return Fail(PosixError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("open {}: not a regular file", path));
  return file;
}

}  // namespace

std::string StateFilePath(const std::string& dir) { return join(dir, kStateName); }

std::string DescribeLockHolder(const LockHolder& holder) {
  if (holder.Pid <= 0) return "процесс и время начала не записаны";
  if (holder.Started == 0) return fmt::format("процесс {}, время начала не записано", holder.Pid);
  return fmt::format("процесс {}, начат {}", holder.Pid, ShowTime(holder.Started));
}

Result<std::unique_ptr<StateFolder>> LockStateFolder(const std::string& dir) {
  // The folder itself must be the run's (or root's to use) and closed to others.
  auto folder = OpenPrivateFolder(dir, 1);
  if (!folder) return Fail(fmt::format("не удалось открыть папку состояния {}: {}", dir, folder.error().Text()));
  const std::string lockPath = join(dir, kLockName);
  auto lock = openLockFile(*folder, lockPath);
  if (!lock) return Fail(fmt::format("не удалось открыть блокировку папки состояния: {}", lock.error().Text()));
  int rc = 0;
  do {
    rc = ::flock(lock->Get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK) {
      return Fail(fmt::format("не удалось занять папку состояния: {}", PosixError("flock", lockPath, err).Text()));
    }
    // The holder writes who it is right after it took the lock: a run that
    // started at the same moment may look before that, so give it a moment.
    LockHolder holder = ReadLockHolder(lock->Get());
    for (int wait = 0; wait < 20 && holder.Pid == 0; ++wait) {
      ::usleep(50 * 1000);
      holder = ReadLockHolder(lock->Get());
    }
    return Fail(Error(fmt::format("папка состояния {} занята: идёт другой запуск staffsync ({})", dir,
                                  DescribeLockHolder(holder)),
                      ErrorKind::kLocked));
  }
  // Written over the last holder's text, then cut to length, so that the
  // file is never empty while a run holds it.
  const std::string text = LockFileText({static_cast<std::int64_t>(::getpid()), std::time(nullptr)});
  if (::pwrite(lock->Get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
      ::ftruncate(lock->Get(), static_cast<off_t>(text.size())) != 0) {
    return Fail(fmt::format("не удалось записать сведения о запуске: {}", PosixError("write", lockPath, errno).Text()));
  }
  return std::unique_ptr<StateFolder>(new StateFolder(dir, std::move(*folder), std::move(*lock)));
}

StateFolder::StateFolder(std::string dir, FileHandle folder, FileHandle lock)
    : dir_(std::move(dir)), folder_(std::move(folder)), lock_(std::move(lock)) {}

// Closing the lock file releases the lock.
StateFolder::~StateFolder() = default;

Result<std::optional<RunState>> StateFolder::Load() { return loadState(folder_, Path()); }

Status StateFolder::Save(const RunState& state) {
  if (!swept_) {
    removeLeftovers(folder_);
    swept_ = true;
  }
  auto saved = WriteFileAtomically(folder_, kStateName, EncodeRunState(state), kPrivateFileMode, Path());
  if (!saved) return Fail(fmt::format("не удалось сохранить состояние: {}", saved.error().Text()));
  if (::geteuid() == 0) {
    FileHandle file(::openat(folder_.Get(), kStateName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (file.Valid()) giveToFolderOwner(folder_, file.Get());
  }
  return {};
}

std::string StateFolder::Path() const { return StateFilePath(dir_); }

Result<StateSnapshot> ReadStateFolder(const std::string& dir) {
  StateSnapshot snapshot;
  snapshot.StateFile = StateFilePath(dir);
  auto folder = openExistingFolder(dir);
  if (!folder) return Fail(fmt::format("не удалось открыть папку состояния {}: {}", dir, folder.error().Text()));
  if (!folder->has_value()) return snapshot;
  snapshot.FolderExists = true;
  auto state = loadState(**folder, snapshot.StateFile);
  if (!state) return Fail(std::move(state.error()));
  snapshot.State = std::move(*state);

  const std::string lockPath = join(dir, kLockName);
  FileHandle lock(::openat((*folder)->Get(), kLockName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!lock.Valid()) {
    const int err = errno;
    if (err == ENOENT) return snapshot;  // no run ever locked it
    return Fail(fmt::format("не удалось узнать, идёт ли запуск: {}", PosixError("open", lockPath, err).Text()));
  }
  auto held = LockIsHeld(lock.Get(), lockPath);
  if (!held) return Fail(fmt::format("не удалось узнать, идёт ли запуск: {}", held.error().Text()));
  if (*held) snapshot.Holder = ReadLockHolder(lock.Get());
  return snapshot;
}

}  // namespace staffsync::tools
