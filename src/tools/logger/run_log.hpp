// The run log: every message of a run goes to ./logs/DD-MM-YYYY/HH-MM-SS/output.log,
// error messages also to error.log in the same folder, and the bare text is
// echoed to standard output (an error text twice).
//
// The folder's name is fixed when the RunLog is made (program start); the folder
// is created by the first message, through private_files: folders 0750, files
// 0640 whatever the umask, and a symbolic link in place of "logs", a date or
// time folder, output.log or error.log is refused, never followed. So is an
// existing "logs", date or time folder open to writing by others or owned by
// another user (unless root runs): see CheckFolderAccess. The folder
// stays open for the rest of the run, so every message lands in the folder the
// first one made. Both files are opened, appended and closed for every
// message, so a message is in its files when LogOutput returns, and two runs
// started in the same second share the folder and the files.
//
// A message's control characters other than the line feed and the tab (ESC,
// CR, NUL, DEL, C1, the bidirectional controls) are written escaped
// (EscapeControls), in the files and on the console alike: a text from
// outside that slipped through unescaped cannot forge a line or steer the
// terminal.
//
// The run log fails when the folder cannot be made or a log file cannot be
// opened, and when a line cannot be written whole (a full disk, EIO, EFBIG, a
// short write) or a file's close reports a lost write. Then one fatal line goes
// to standard error (the log stamp, the operation, the file and the reason),
// nothing more is written by this run, and Failed() answers true. The run log
// never ends the process: the run asks Failed() before each change and stops,
// and main picks the exit status from Wrote().
// When standard output goes away (a closed pipe, a full disk), the echo stops
// for the rest of the run and the log files go on: the console is not the log.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "tools/clock.hpp"
#include "tools/error.hpp"
#include "tools/files/private_files.hpp"

namespace staffsync::tools {

class RunLog {
 public:
  // Reads `clock` once to name this run's folder. `out` receives the echo and
  // the folder failure message, `err` the fatal line.
  explicit RunLog(const Clock& clock, std::FILE* out = stdout, std::FILE* err = stderr);

  // "./logs/DD-MM-YYYY/HH-MM-SS", relative to the working directory.
  const std::string& Folder() const { return folder_; }

  // Writes one information line.
  void Info(std::string_view text, std::string_view prefix);
  // Writes one error line: error.log, echo, output.log, echo.
  void Failure(std::string_view text, std::string_view prefix);

  // True once the run log has failed; from then on nothing is written.
  bool Failed() const { return failed_; }
  // True once a message has been written whole to every file it goes to.
  // A run log that failed without having written (Failed() && !Wrote())
  // failed on the run's first message: the run had done nothing yet. One that
  // failed after writing stopped a run under way.
  bool Wrote() const { return wrote_; }
  // How many error lines this run log has written to error.log.
  std::size_t ErrorLines() const { return errorLines_; }

 private:
  // Opens the folder on the first call; false when it could not be made.
  bool initLogDir();
  void write(std::string_view text, std::string_view prefix, bool isError);
  // Opens one log file of the folder for appending; on failure fails the run
  // log and gives an invalid handle.
  FileHandle openLogFile(std::string_view name);
  // Appends one line in one write; on failure fails the run log, false.
  bool appendLine(const FileHandle& file, std::string_view name, const std::string& prefix,
                  std::string_view text);
  // Closes the file; a close that reports a lost write fails the run log.
  bool closeLogFile(FileHandle& file, std::string_view name);
  // Writes the fatal line on standard error and marks the run log failed.
  void fail(const Error& error);
  // The text and a line feed on standard output.
  void echo(std::string_view text);
  // Writes to standard output until a write fails, then never again.
  void toConsole(std::string_view text, bool newline);

  const Clock& clock_;
  std::FILE* out_;
  std::FILE* err_;
  std::string folder_;
  FileHandle folderHandle_;
  std::optional<Error> folderError_;  // why the folder could not be made
  bool logOnce_ = false;
  // Read by worker threads (RunLogFailed) while one thread writes.
  std::atomic<bool> failed_ = false;
  bool wrote_ = false;
  bool echoStopped_ = false;
  std::size_t errorLines_ = 0;
};

// The process's run log. The first call fixes LogFolder from the system clock:
// the entry calls it first thing at program start.
RunLog& DefaultRunLog();
// Points LogOutput at another run log (tests); nullptr restores the default.
void SetRunLogForTesting(RunLog* log);

// Whether the process's run log has failed (see RunLog::Failed). Cheap: a run
// asks it before each change and stops once it is true.
bool RunLogFailed();
// Whether the process's run log has written a whole message (RunLog::Wrote).
bool RunLogWrote();
// The error lines the process's run log has written (RunLog::ErrorLines): a
// run whose error.log is not empty did not end clean.
std::size_t RunLogErrorLines();

// Marks a LogOutput call as an error line. A tag rather than a flag, so that
// no value can be passed that reads as "information".
struct ErrorLine {
  explicit ErrorLine() = default;
};
inline constexpr ErrorLine kError{};

// The one call through which every subsystem reports: an information line,
// or with kError an error line. On a thread with a capture (log_capture.hpp)
// the line is held by the capture.
void LogOutput(std::string_view text, std::string_view prefix);
void LogOutput(std::string_view text, std::string_view prefix, ErrorLine);

// The standard log stream: one line "YYYY/MM/DD HH:MM:SS text" on standard
// error (a line feed added when the text lacks one). Not part of the run log.
void StandardLog(std::string_view text, const Clock& clock = SystemClock(),
                 std::FILE* err = stderr);

}  // namespace staffsync::tools
