#include "tools/state/state_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tools/state/state_file.hpp"
#include "tools/state/state_lock.hpp"
#include "tools/state/state_time.hpp"
#include "tools/system_error.hpp"

namespace staffsync::tools {

namespace {

constexpr const char* kStateName = "state.json";
constexpr const char* kJournalName = "state.journal";
constexpr const char* kLockName = "lock";
// Far above any real state (a few hundred bytes a step), far below what
// could hurt: a larger file is not ours.
constexpr std::size_t kMaxStateBytes = 64 * 1024 * 1024;
// The journal is cut once it outgrows the snapshot (see WantsSnapshot).
constexpr std::size_t kMaxJournalBytes = 2 * kMaxStateBytes;
constexpr std::size_t kMinJournalBytes = 1024 * 1024;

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

// The whole file open at `fd`, refused past `limit`. Errors name the
// state file `statePath`, whose part `path` is.
Result<std::string> readAll(int fd, const std::string& path, const std::string& statePath, std::size_t limit) {
  std::string bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<std::size_t>(st.st_size) <= limit) {
    bytes.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(unreadable(statePath, PosixError("read", path, errno).Text()));
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > limit) {
      return Fail(damaged(statePath, fmt::format("{} больше {} МиБ: это не файл состояния", path, limit >> 20)));
    }
  }
}

// The snapshot and the journal as read from a folder.
struct Loaded {
  std::optional<RunState> State;
  std::int64_t Generation = 0;
  std::size_t SnapshotBytes = 0;
  std::size_t JournalBytes = 0;  // as found on disk
  JournalReplay Replay;
};

// Opens `name` in `folder` for reading: nullopt when missing; refuses a
// symbolic link and anything but a regular file.
Result<std::optional<FileHandle>> openToRead(const FileHandle& folder, const char* name, const std::string& path,
                                             const std::string& statePath, struct stat& st) {
  FileHandle file(::openat(folder.Get(), name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file.Valid()) {
    const int err = errno;
    if (err == ENOENT) return std::optional<FileHandle>();
    if (err == ELOOP) {
      return Fail(damaged(statePath, path == statePath
                                         ? std::string("это символическая ссылка, а staffsync не читает через неё")
                                         : fmt::format("{} - символическая ссылка, а staffsync не читает через неё",
                                                       path)));
    }
    return Fail(unreadable(statePath, PosixError("open", path, err).Text()));
  }
  if (::fstat(file.Get(), &st) != 0) return Fail(unreadable(statePath, PosixError("stat", path, errno).Text()));
  if (!S_ISREG(st.st_mode)) {
    return Fail(damaged(statePath, path == statePath ? std::string("это не обычный файл")
                                                     : fmt::format("{} - не обычный файл", path)));
  }
  return std::optional<FileHandle>(std::move(file));
}

// Reads the snapshot and the journal in `folder` and applies the journal.
// Never writes.
Result<Loaded> loadState(const FileHandle& folder, const std::string& dir) {
  const std::string path = join(dir, kStateName);
  const std::string journalPath = join(dir, kJournalName);
  Loaded loaded;
  struct stat st {};
  auto snapshot = openToRead(folder, kStateName, path, path, st);
  if (!snapshot) return Fail(std::move(snapshot.error()));
  if (snapshot->has_value()) {
    auto text = readAll((*snapshot)->Get(), path, path, kMaxStateBytes);
    if (!text) return Fail(std::move(text.error()));
    auto document = DecodeStateDocument(*text);
    if (!document) return Fail(damaged(path, document.error().Text()));
    loaded.State = std::move(document->State);
    loaded.Generation = document->Generation;
    loaded.SnapshotBytes = text->size();
  }
  auto journal = openToRead(folder, kJournalName, journalPath, path, st);
  if (!journal) return Fail(std::move(journal.error()));
  if (!journal->has_value()) return loaded;
  auto text = readAll((*journal)->Get(), journalPath, path, kMaxJournalBytes);
  if (!text) return Fail(std::move(text.error()));
  loaded.JournalBytes = text->size();
  // A journal follows a snapshot: without one (never written, or renamed
  // away to start afresh) it has nothing to apply to and is cut at the next
  // write.
  if (text->empty() || !loaded.State) return loaded;
  auto replay = ApplyJournal(*loaded.State, loaded.Generation, *text);
  if (!replay) return Fail(damaged(path, fmt::format("журнал {}: {}", journalPath, replay.error().Text())));
  loaded.Replay = std::move(*replay);
  return loaded;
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

// Whether the file open at `lock` is the one at `lock` in `folder` now
// (same device and inode; a symbolic link there is not it).
Result<bool> isLockAtPath(const FileHandle& folder, int lock, const std::string& path) {
  struct stat held {};
  if (::fstat(lock, &held) != 0) return Fail(PosixError("stat", path, errno));
  struct stat there {};
  if (::fstatat(folder.Get(), kLockName, &there, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return Fail(PosixError("stat", path, errno));
  }
  return held.st_dev == there.st_dev && held.st_ino == there.st_ino;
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
  // A lock file removed or replaced between our open and our flock is not
  // the one the next run will lock: take the one at the path again.
  constexpr int kAttempts = 8;
  for (int attempt = 1;; ++attempt) {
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
    auto same = isLockAtPath(*folder, lock->Get(), lockPath);
    if (!same) return Fail(fmt::format("не удалось занять папку состояния: {}", same.error().Text()));
    if (!*same) {
      if (attempt < kAttempts) continue;
      return Fail(Error(fmt::format("папка состояния {} не занята: файл блокировки {} заменяют или удаляют снова и "
                                    "снова; остановите то, что это делает",
                                    dir, lockPath),
                        ErrorKind::kLocked));
    }
    // Written over the last holder's text, then cut to length, so that the
    // file is never empty while a run holds it.
    const std::string text = LockFileText({static_cast<std::int64_t>(::getpid()), std::time(nullptr)});
    if (::pwrite(lock->Get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
        ::ftruncate(lock->Get(), static_cast<off_t>(text.size())) != 0) {
      return Fail(
          fmt::format("не удалось записать сведения о запуске: {}", PosixError("write", lockPath, errno).Text()));
    }
    return std::unique_ptr<StateFolder>(new StateFolder(dir, std::move(*folder), std::move(*lock)));
  }
}

StateFolder::StateFolder(std::string dir, FileHandle folder, FileHandle lock)
    : dir_(std::move(dir)), folder_(std::move(folder)), lock_(std::move(lock)) {}

// Closing the lock file releases the lock.
StateFolder::~StateFolder() = default;

Result<std::optional<RunState>> StateFolder::Load() {
  warnings_.clear();
  auto loaded = loadState(folder_, dir_);
  if (!loaded) return Fail(std::move(loaded.error()));
  known_ = true;
  snapshotOnDisk_ = loaded->State.has_value() && loaded->SnapshotBytes > 0;
  generation_ = loaded->Generation;
  snapshotBytes_ = loaded->SnapshotBytes;
  journalBytes_ = loaded->Replay.KeptBytes;
  cutTo_.reset();
  if (loaded->JournalBytes != journalBytes_) cutTo_ = journalBytes_;
  if (loaded->Replay.Torn) {
    warnings_.push_back(fmt::format("Файл состояния {}: {}", Path(), *loaded->Replay.Torn));
  }
  return std::move(loaded->State);
}

Status StateFolder::Save(const RunState& state) {
  if (!swept_) {
    removeLeftovers(folder_);
    swept_ = true;
  }
  if (!known_) {
    // Numbered after the snapshot there, whatever its journal holds.
    auto loaded = loadState(folder_, dir_);
    if (loaded) generation_ = loaded->Generation;
    known_ = true;
  }
  const std::int64_t generation = generation_ + 1;
  const std::string text = EncodeRunState(state, generation);
  auto saved = WriteFileAtomically(folder_, kStateName, text, kPrivateFileMode, Path(),
                                   [this](int fd) { giveToFolderOwner(folder_, fd); });
  if (!saved) return Fail(fmt::format("не удалось сохранить состояние: {}", saved.error().Text()));
  generation_ = generation;
  snapshotOnDisk_ = true;
  snapshotBytes_ = text.size();
  snapshotWanted_ = false;
  journalBytes_ = 0;
  // The journal's lines are now older than the snapshot: a reader skips
  // them, so emptying it may fail (or be cut short by a kill) safely.
  cutTo_ = 0;
  if (journal_.Valid()) {
    if (::ftruncate(journal_.Get(), 0) == 0) cutTo_.reset();
  } else {
    FileHandle old(::openat(folder_.Get(), kJournalName, O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!old.Valid() && errno == ENOENT) cutTo_.reset();
    if (old.Valid() && ::ftruncate(old.Get(), 0) == 0) cutTo_.reset();
  }
  return {};
}

Status StateFolder::openJournal() {
  if (journal_.Valid()) return {};
  const std::string path = join(dir_, kJournalName);
  const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int fd = ::openat(folder_.Get(), kJournalName, flags | O_CREAT | O_EXCL, kPrivateFileMode);
  if (fd >= 0) {
    ::fchmod(fd, kPrivateFileMode);
    giveToFolderOwner(folder_, fd);
  } else if (errno == EEXIST) {
    fd = ::openat(folder_.Get(), kJournalName, flags);
  }
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return Fail(fmt::format("open {}: is a symbolic link; staffsync does not write through it", path));
    return Fail(PosixError("open", path, err));
  }
  FileHandle file(fd);
  struct stat st {};
  if (::fstat(file.Get(), &st) != 0) return Fail(PosixError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("open {}: not a regular file", path));
  journal_ = std::move(file);
  return {};
}

Status StateFolder::Append(const std::vector<StepChange>& changes) {
  if (changes.empty()) return {};
  const std::string path = join(dir_, kJournalName);
  auto failed = [&](const Error& e) {
    snapshotWanted_ = true;
    return Fail(fmt::format("не удалось сохранить состояние: {}", e.Text()));
  };
  if (!snapshotOnDisk_) {
    return failed(Error(fmt::format("{}: the journal follows a snapshot, and none was read or written", path)));
  }
  if (auto opened = openJournal(); !opened) return failed(opened.error());
  if (cutTo_) {
    if (::ftruncate(journal_.Get(), static_cast<off_t>(*cutTo_)) != 0) {
      return failed(PosixError("truncate", path, errno));
    }
    journalBytes_ = *cutTo_;
    cutTo_.reset();
  }
  std::string lines;
  for (const StepChange& change : changes) lines += EncodeJournalLine(generation_, change);
  std::size_t done = 0;
  while (done < lines.size()) {
    const ssize_t n = ::write(journal_.Get(), lines.data() + done, lines.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : ENOSPC;
      // A line cut short would be damage once another followed it.
      if (done > 0 && ::ftruncate(journal_.Get(), static_cast<off_t>(journalBytes_)) != 0) cutTo_ = journalBytes_;
      return failed(PosixError("write", path, err));
    }
    done += static_cast<std::size_t>(n);
  }
  journalBytes_ += lines.size();
  return {};
}

Status StateFolder::Sync() {
  if (!journal_.Valid()) return {};
  if (::fdatasync(journal_.Get()) != 0) {
    return Fail(fmt::format("не удалось сохранить состояние: {}",
                            PosixError("fdatasync", join(dir_, kJournalName), errno).Text()));
  }
  return {};
}

bool StateFolder::WantsSnapshot() const {
  return snapshotWanted_ || journalBytes_ > std::max(kMinJournalBytes, snapshotBytes_);
}

Status StateFolder::CheckLock() {
  const std::string path = join(dir_, kLockName);
  auto same = isLockAtPath(folder_, lock_.Get(), path);
  if (same && *same) return {};
  return Fail(Error(fmt::format("блокировка папки состояния потеряна: файл {} {} после того, как этот запуск его "
                                "занял, и другой запуск мог занять папку; запуск остановлен, чтобы не менять Jira "
                                "дважды",
                                path, same ? "удалён или заменён" : "не проверить (" + same.error().Text() + ")"),
                    ErrorKind::kLocked));
}

std::string StateFolder::Path() const { return StateFilePath(dir_); }

Result<StateSnapshot> ReadStateFolder(const std::string& dir) {
  StateSnapshot snapshot;
  snapshot.StateFile = StateFilePath(dir);
  auto folder = openExistingFolder(dir);
  if (!folder) return Fail(fmt::format("не удалось открыть папку состояния {}: {}", dir, folder.error().Text()));
  if (!folder->has_value()) return snapshot;
  snapshot.FolderExists = true;
  // A running run may write a new snapshot and empty the journal between
  // the two reads; the snapshot is then no longer the one at the path.
  auto identity = [&] {
    struct stat st {};
    if (::fstatat((*folder)->Get(), kStateName, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::pair<dev_t, ino_t>{};
    return std::pair<dev_t, ino_t>{st.st_dev, st.st_ino};
  };
  Result<Loaded> loaded = Fail("");
  for (int attempt = 0; attempt < 20; ++attempt) {
    const auto before = identity();
    loaded = loadState(**folder, dir);
    if (identity() == before) break;
  }
  if (!loaded) return Fail(std::move(loaded.error()));
  snapshot.State = std::move(loaded->State);
  if (loaded->Replay.Torn) {
    snapshot.Warnings.push_back(fmt::format("Файл состояния {}: {}", snapshot.StateFile, *loaded->Replay.Torn));
  }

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
