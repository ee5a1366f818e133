#include "tools/logger/run_log.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include <fmt/format.h>

#include "tools/logger/log_capture.hpp"
#include "tools/system_error.hpp"
#include "tools/text.hpp"

namespace staffsync::tools {

namespace {

constexpr std::string_view kInfoTag = "[Инфо]";
constexpr std::string_view kErrorTag = "[Ошибка]";

RunLog* g_override = nullptr;

// Writes the pieces in order with as few calls as the kernel allows: one
// writev, which on a file opened for appending is one append. Returns 0 when
// every byte went out, else the errno of the write that failed (a write that
// stops short and then writes nothing is a full disk).
int writeAll(int fd, std::initializer_list<std::string_view> pieces) {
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
    if (n < 0) return errno;
    if (n == 0) return ENOSPC;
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
  return 0;
}

}  // namespace

RunLog::RunLog(const Clock& clock, std::FILE* out, std::FILE* err)
    : clock_(clock), out_(out), err_(err) {
  LocalTime t = clock_.Now();
  folder_ = fmt::format("./logs/{:02}-{:02}-{:04}/{:02}-{:02}-{:02}", t.day, t.month, t.year,
                        t.hour, t.minute, t.second);
}

bool RunLog::initLogDir() {
  if (!logOnce_) {
    logOnce_ = true;
    // logs/, the date and the time folder may exist already (an earlier run,
    // or one started in the same second): another user's, or one open to
    // all, is refused.
    auto opened = OpenPrivateFolder(folder_, 3);
    if (opened) {
      folderHandle_ = std::move(*opened);
    } else {
      toConsole(fmt::format("Не удалось создать папку логов {}: {}\n", folder_, opened.error().Text()),
                false);
      folderError_ = std::move(opened.error());
    }
  }
  return folderHandle_.Valid();
}

void RunLog::fail(const Error& error) {
  failed_ = true;
  std::string line = LogStamp(clock_.Now()) + " " + error.Text() + "\n";
  if (!echoStopped_) std::fflush(out_);
  std::fwrite(line.data(), 1, line.size(), err_);
  std::fflush(err_);
}

FileHandle RunLog::openLogFile(std::string_view name) {
  const std::string path = folder_ + "/" + std::string(name);
  if (!folderHandle_.Valid()) {
    // The folder is not there to open the file in: the open fails for the
    // folder's reason.
    fail(Error::Wrap("open " + path + ": %w",
                     folderError_ ? *folderError_ : PosixError("open", folder_, ENOENT)));
    return {};
  }
  auto opened = OpenPrivateAppend(folderHandle_, name, path);
  if (!opened) {
    fail(opened.error());
    return {};
  }
  return std::move(*opened);
}

bool RunLog::appendLine(const FileHandle& file, std::string_view name, const std::string& prefix,
                        std::string_view text) {
  // The text goes out from where it lies: a closing list can be as large as
  // the staff file, and a copy of it would add to the run's peak memory.
  std::string head;
  head.reserve(prefix.size() + 20);
  head.append(prefix).append(LogStamp(clock_.Now())).append(" ");
  if (const int err = writeAll(file.Get(), {head, text, "\n"}); err != 0) {  // one append per line
    fail(PosixError("write", folder_ + "/" + std::string(name), err));
    return false;
  }
  return true;
}

bool RunLog::closeLogFile(FileHandle& file, std::string_view name) {
  // A file system that writes back late (NFS) reports a lost write here.
  if (::close(file.Release()) != 0 && errno != EINTR) {
    fail(PosixError("close", folder_ + "/" + std::string(name), errno));
    return false;
  }
  return true;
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

void RunLog::write(std::string_view text, std::string_view prefix, bool isError) {
  if (failed_) return;
  // The last line of defence: whatever reached the message unescaped, one
  // log line stays one line and the terminal is not steered. Line feeds and
  // tabs are the message's own.
  std::string escaped;
  if (FirstControl(text, LineBreaks::kKeep) != std::string_view::npos) {
    escaped = EscapeControls(text, LineBreaks::kKeep);
    text = escaped;
  }
  initLogDir();
  FileHandle output = openLogFile("output.log");
  if (!output.Valid()) return;
  std::string full(prefix);
  if (isError) {
    full.append(kErrorTag);
    FileHandle errors = openLogFile("error.log");
    if (!errors.Valid() || !appendLine(errors, "error.log", full, text)) return;
    ++errorLines_;
    echo(text);
    if (!closeLogFile(errors, "error.log")) return;
  } else {
    full.append(kInfoTag);
  }
  if (!appendLine(output, "output.log", full, text)) return;
  echo(text);
  if (!closeLogFile(output, "output.log")) return;
  wrote_ = true;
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

bool RunLogWrote() { return DefaultRunLog().Wrote(); }

std::size_t RunLogErrorLines() { return DefaultRunLog().ErrorLines(); }

void LogOutput(std::string_view text, std::string_view prefix) {
  if (LogCapture* capture = CurrentCapture()) return capture->Add(text, prefix, false);
  DefaultRunLog().Info(text, prefix);
}

void LogOutput(std::string_view text, std::string_view prefix, ErrorLine) {
  if (LogCapture* capture = CurrentCapture()) return capture->Add(text, prefix, true);
  DefaultRunLog().Failure(text, prefix);
}

void StandardLog(std::string_view text, const Clock& clock, std::FILE* err) {
  std::string line = LogStamp(clock.Now());
  line.append(" ").append(EscapeControls(text, LineBreaks::kKeep));
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), err);
  std::fflush(err);
}

}  // namespace staffsync::tools
