/*
 * Reads and writes the lock file's text, and tells whether some process holds an flock on an open
 * lock file. LockFileText and ParseLockFileText are a round trip of "pid:" and "started:" lines,
 * and ReadLockHolder feeds ParseLockFileText what it reads from the start of the file. LockIsHeld
 * asks /proc/locks first, matching the file's device and inode. Only when that table cannot be
 * read does it probe with a non-blocking shared flock.
 */
#include "tools/state/state_lock.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "tools/files/files.hpp"
#include "tools/state/state_time.hpp"
#include "tools/system_error.hpp"

namespace staffsync::tools {

namespace {

template <typename T>
bool parseNumber(std::string_view text, T& out, int base = 10) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  // True only when every character was consumed and the value fits T: "12x" fails on the end
  // check, and "99999999999" into unsigned int fails with a range error.
  return ec == std::errc() && end == text.data() + text.size();
}

// Whether a line of /proc/locks ("1: FLOCK  ADVISORY  WRITE 4242 fe:00:1234 0 EOF")
// is a granted lock on the inode `st`. Waiting requests ("1: -> FLOCK ...") hold nothing.
bool locksInode(const std::string& line, const struct stat& st) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  // words[5] is the "major:minor:inode" field, e.g. "fe:00:1234". A waiting request has "->" at
  // words[1], which shifts its fields, so it is dropped first.
  if (words.size() < 6 || words[1] == "->") return false;
  const std::string& id = words[5];
  const std::size_t a = id.find(':');
  const std::size_t b = a == std::string::npos ? a : id.find(':', a + 1);
  if (b == std::string::npos) return false;
  unsigned int maj = 0;
  unsigned int min = 0;
  unsigned long long ino = 0;
  const std::string_view view(id);
  // Major and minor are hex and the inode is decimal: "fe:00:1234" gives major 254, minor 0, inode
  // 1234, compared with what fstat reported for the open file.
  return parseNumber(view.substr(0, a), maj, 16) && parseNumber(view.substr(a + 1, b - a - 1), min, 16) &&
         parseNumber(view.substr(b + 1), ino) && maj == major(st.st_dev) && min == minor(st.st_dev) &&
         ino == static_cast<unsigned long long>(st.st_ino);
}

}  // namespace

std::string LockFileText(const LockHolder& holder) {
  return fmt::format("pid: {}\nstarted: {}\n", holder.Pid, FormatStateTime(holder.Started));
}

LockHolder ParseLockFileText(std::string_view text) {
  LockHolder holder;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.starts_with("pid: ")) {
      std::int64_t pid = 0;
      // A pid of zero or below is left at 0, the same as a missing line.
      if (parseNumber(line.substr(5), pid) && pid > 0) holder.Pid = pid;
    } else if (line.starts_with("started: ")) {
      // An unreadable time leaves Started at 0.
      holder.Started = ParseStateTime(line.substr(9)).value_or(0);
    }
  }
  return holder;
}

LockHolder ReadLockHolder(int fd) {
  char buffer[4096];
  ssize_t n = 0;
  do {
    // pread at offset 0 ignores the descriptor's file position. An interrupted read is retried,
    // and an empty file or any other error yields a holder with both fields 0.
    n = ::pread(fd, buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? ParseLockFileText(std::string_view(buffer, static_cast<std::size_t>(n))) : LockHolder{};
}

Result<bool> LockIsHeld(int fd, const std::string& shownPath) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(PosixError("stat", shownPath, errno));
  // Once the table could be read, its answer is final, including false.
  if (auto table = ReadWholeFile("/proc/locks")) {
    std::istringstream lines(*table);
    for (std::string line; std::getline(lines, line);) {
      if (locksInode(line, st)) return true;
    }
    return false;
  }
  // A shared lock is granted only while no exclusive lock is held on the file; it is released at
  // once.
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
    return false;
  }
  // The only errno that means "held"; any other failure is reported as an error.
  if (errno == EWOULDBLOCK) return true;
  return Fail(PosixError("flock", shownPath, errno));
}

}  // namespace staffsync::tools
