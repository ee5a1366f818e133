// The run log: every message of a run goes to ./logs/DD-MM-YYYY/HH-MM-SS/output.log,
// error messages also to error.log in the same folder, and the bare text is
// echoed to standard output (an error text twice).
//
// The folder's name is fixed when the RunLog is made (program start); the folder
// is created by the first message. Both files are opened, appended and closed
// for every message, so a message is on disk when LogOutput returns.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "tools/clock.hpp"

namespace staffsync::tools {

class RunLog {
 public:
  // Reads `clock` once to name this run's folder. `out` receives the echo and
  // the folder failure message, `err` the fatal open failure line. `fatal` is
  // called after that line and must not return to the message (the default
  // ends the process with status 1).
  explicit RunLog(const Clock& clock, std::FILE* out = stdout, std::FILE* err = stderr,
                  std::function<void()> fatal = {});

  // "./logs/DD-MM-YYYY/HH-MM-SS", relative to the working directory.
  const std::string& Folder() const { return folder_; }

  // Writes one information line.
  void Info(std::string_view text, std::string_view prefix);
  // Writes one error line: error.log, echo, output.log, echo.
  void Failure(std::string_view text, std::string_view prefix);

 private:
  void initLogDir();
  void write(std::string_view text, std::string_view prefix, bool isError);
  // Opens one log file for appending (0644 less umask). On failure writes the
  // fatal line, calls the fatal handler and, if it returns, gives -1.
  int openLogFile(const std::string& path);
  // Writes the error line and echoes it; false when the error log did not open.
  bool logErrorToFile(std::string_view text, const std::string& prefix);
  void appendLine(int fd, const std::string& prefix, std::string_view text);
  void echo(std::string_view text);

  const Clock& clock_;
  std::FILE* out_;
  std::FILE* err_;
  std::function<void()> fatal_;
  std::string folder_;
  bool logOnce_ = false;
};

// The process's run log. The first call fixes LogFolder from the system clock:
// the entry calls it first thing at program start.
RunLog& DefaultRunLog();
// Points LogOutput at another run log (tests); nullptr restores the default.
void SetRunLogForTesting(RunLog* log);

// Marks a LogOutput call as an error line. A tag rather than a flag, so that
// no value can be passed that reads as "information".
struct ErrorLine {
  explicit ErrorLine() = default;
};
inline constexpr ErrorLine kError{};

// The one call through which every subsystem reports: an information line,
// or with kError an error line.
void LogOutput(std::string_view text, std::string_view prefix);
void LogOutput(std::string_view text, std::string_view prefix, ErrorLine);

// The standard log stream: one line "YYYY/MM/DD HH:MM:SS text" on standard
// error (a line feed added when the text lacks one). Not part of the run log.
void StandardLog(std::string_view text, const Clock& clock = SystemClock(),
                 std::FILE* err = stderr);

}  // namespace staffsync::tools
