// The run log: every message of a run goes to ./logs/DD-MM-YYYY/HH-MM-SS/output.log,
// error messages also to error.log in the same folder, and the bare text is
// echoed to standard output (an error text twice).
//
// The folder's name is fixed when the RunLog is made (program start); the folder
// is created by the first message. Both files are opened, appended and closed
// for every message, so a message is on disk when LogOutput returns.
//
// A log file that cannot be opened fails the run log: the fatal line goes to
// standard error, that message and every later one are dropped, and Failed()
// answers true. The run log never ends the process: main asks and exits 1.
// When standard output goes away (a closed pipe, a full disk), the echo stops
// for the rest of the run and the log files go on.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "tools/clock.hpp"

namespace staffsync::tools {

class RunLog {
 public:
  // Reads `clock` once to name this run's folder. `out` receives the echo and
  // the folder failure message, `err` the fatal open failure line.
  explicit RunLog(const Clock& clock, std::FILE* out = stdout, std::FILE* err = stderr);

  // "./logs/DD-MM-YYYY/HH-MM-SS", relative to the working directory.
  const std::string& Folder() const { return folder_; }

  // Writes one information line.
  void Info(std::string_view text, std::string_view prefix);
  // Writes one error line: error.log, echo, output.log, echo.
  void Failure(std::string_view text, std::string_view prefix);

  // True once a log file could not be opened; from then on nothing is written.
  bool Failed() const { return failed_; }

 private:
  void initLogDir();
  void write(std::string_view text, std::string_view prefix, bool isError);
  // Opens one log file for appending (0644 less umask). On failure writes the
  // fatal line, marks the run log failed and gives -1.
  int openLogFile(const std::string& path);
  // Writes the error line and echoes it; false when the error log did not open.
  bool logErrorToFile(std::string_view text, const std::string& prefix);
  void appendLine(int fd, const std::string& prefix, std::string_view text);
  // The text and a line feed on standard output.
  void echo(std::string_view text);
  // Writes to standard output until a write fails, then never again.
  void toConsole(std::string_view text, bool newline);

  const Clock& clock_;
  std::FILE* out_;
  std::FILE* err_;
  std::string folder_;
  bool logOnce_ = false;
  bool failed_ = false;
  bool echoStopped_ = false;
};

// The process's run log. The first call fixes LogFolder from the system clock:
// the entry calls it first thing at program start.
RunLog& DefaultRunLog();
// Points LogOutput at another run log (tests); nullptr restores the default.
void SetRunLogForTesting(RunLog* log);

// Whether the process's run log has failed (a log file could not be opened).
// Cheap: a run asks it between employees and stops once it is true.
bool RunLogFailed();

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
