#include "tools/logger/run_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include <fmt/format.h>

#include "tools/system_error.hpp"

namespace staffsync::tools {

namespace {

constexpr std::string_view kInfoTag = "[Инфо]";
constexpr std::string_view kErrorTag = "[Ошибка]";

RunLog* g_override = nullptr;

// Creates `path` and its missing parents with mode 0777 (less umask).
// Returns the error of the first mkdir that failed for another reason than
// the folder being there already.
[[nodiscard]] Status makeFolders(const std::string& path) {
  std::string::size_type pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    if (part == "." || part.empty()) continue;
    if (::mkdir(part.c_str(), 0777) != 0) {
      int err = errno;
      struct stat st {};
      if (err == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      if (err == EEXIST) err = ENOTDIR;
      return Fail(PosixError("mkdir", part, err));
    }
  }
  return {};
}

// Writes the pieces in order with as few calls as the kernel allows: one
// writev, which on a file opened for appending is one append.
void writeAll(int fd, std::initializer_list<std::string_view> pieces) {
  constexpr size_t kMaxPieces = 4;
  struct iovec iov[kMaxPieces];
  size_t count = 0;
  for (std::string_view p : pieces) {
    if (p.empty() || count == kMaxPieces) continue;
    iov[count++] = {const_cast<char*>(p.data()), p.size()};
  }
  struct iovec* next = iov;
  while (count > 0) {
    ssize_t n = ::writev(fd, next, static_cast<int>(count));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed append is ignored
    auto done = static_cast<size_t>(n);
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
}

}  // namespace

RunLog::RunLog(const Clock& clock, std::FILE* out, std::FILE* err)
    : clock_(clock), out_(out), err_(err) {
  LocalTime t = clock_.Now();
  folder_ = fmt::format("./logs/{:02}-{:02}-{:04}/{:02}-{:02}-{:02}", t.day, t.month, t.year,
                        t.hour, t.minute, t.second);
}

void RunLog::initLogDir() {
  if (logOnce_) return;
  logOnce_ = true;
  if (auto made = makeFolders(folder_); !made) {
    toConsole(fmt::format("Не удалось создать папку логов {}: {}\n", folder_, made.error().Text()),
              false);
  }
}

int RunLog::openLogFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    int err = errno;
    std::string line =
        LogStamp(clock_.Now()) + " " + PosixError("open", path, err).Text() + "\n";
    if (!echoStopped_) std::fflush(out_);
    std::fwrite(line.data(), 1, line.size(), err_);
    std::fflush(err_);
    failed_ = true;
  }
  return fd;
}

void RunLog::appendLine(int fd, const std::string& prefix, std::string_view text) {
  // The text goes out from where it lies: a closing list can be as large as
  // the staff file, and a copy of it would add to the run's peak memory.
  std::string head;
  head.reserve(prefix.size() + 20);
  head.append(prefix).append(LogStamp(clock_.Now())).append(" ");
  writeAll(fd, {head, text, "\n"});  // one append per line
}

void RunLog::toConsole(std::string_view text, bool newline) {
  if (echoStopped_) return;
  std::fwrite(text.data(), 1, text.size(), out_);
  if (newline) std::fputc('\n', out_);
  // A closed pipe (EPIPE) or a full disk: the console is gone for this run,
  // the log files are not.
  if (std::fflush(out_) != 0 || std::ferror(out_)) echoStopped_ = true;
}

void RunLog::echo(std::string_view text) { toConsole(text, true); }

bool RunLog::logErrorToFile(std::string_view text, const std::string& prefix) {
  int fd = openLogFile(folder_ + "/error.log");
  if (fd < 0) return false;
  appendLine(fd, prefix, text);
  echo(text);
  ::close(fd);
  return true;
}

void RunLog::write(std::string_view text, std::string_view prefix, bool isError) {
  if (failed_) return;
  initLogDir();
  int fd = openLogFile(folder_ + "/output.log");
  if (fd < 0) return;
  std::string full(prefix);
  if (isError) {
    full.append(kErrorTag);
    if (!logErrorToFile(text, full)) {
      ::close(fd);
      return;
    }
  } else {
    full.append(kInfoTag);
  }
  appendLine(fd, full, text);
  echo(text);
  ::close(fd);
}

void RunLog::Info(std::string_view text, std::string_view prefix) { write(text, prefix, false); }

void RunLog::Failure(std::string_view text, std::string_view prefix) {
  write(text, prefix, true);
}

RunLog& DefaultRunLog() {
  static RunLog log(SystemClock());
  return g_override ? *g_override : log;
}

void SetRunLogForTesting(RunLog* log) { g_override = log; }

bool RunLogFailed() { return DefaultRunLog().Failed(); }

void LogOutput(std::string_view text, std::string_view prefix) {
  DefaultRunLog().Info(text, prefix);
}

void LogOutput(std::string_view text, std::string_view prefix, ErrorLine) {
  DefaultRunLog().Failure(text, prefix);
}

void StandardLog(std::string_view text, const Clock& clock, std::FILE* err) {
  std::string line = LogStamp(clock.Now());
  line.append(" ").append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), err);
  std::fflush(err);
}

}  // namespace staffsync::tools
