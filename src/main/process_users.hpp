// The daily run of the process-users command.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "atlassian/directory.hpp"
#include "config/config.hpp"
#include "tools/clock.hpp"
#include "tools/error.hpp"
#include "tools/report/run_report.hpp"
#include "tools/state/run_state.hpp"

namespace staffsync::main {

// How a run ended.
enum class RunOutcome {
  kClean,    // went through every employee; the closing error list is empty
  kErrors,   // went through; the closing error list is not empty
  kRefused,  // refused before any change (the gate, the state, a guard, the staff file)
  kStopped,  // stopped early: a signal, a run log or a state that could no longer be written
};

// The exit status of a run that ended so: 0, 2, 1 and 4 in the order above.
int ExitStatusOf(RunOutcome outcome);

// A run's result as it was decided once, after the close, and written into
// the state's last run, run.json and the metrics; the process exits with
// `exitStatus`.
struct RunResult {
  RunOutcome outcome = RunOutcome::kRefused;
  int exitStatus = 1;
  std::string text;  // "завершён без ошибок", "прерван сигналом SIGTERM", ...
};

// Sends the welcome letter to one employee; succeeds once the mail server
// accepted it.
using WelcomeMail = std::function<Status(const config::GlobalConf&, const config::StaffInfo&)>;

// What a run works with; each piece is borrowed for the run.
struct RunServices {
  atlassian::Directory& directory;
  WelcomeMail welcomeMail;
  // Gives the failures' times and the close's time. The run's day is read
  // once, from `started`.
  const tools::Clock& clock;
  // What the runs remember; nullptr: nothing (the run behaves as on its first
  // day and keeps nothing). A dry run reads it and never saves.
  tools::StateStore* state = nullptr;
  // The signal that asked the run to stop, or 0 while none did.
  std::function<int()> stopSignal = [] { return 0; };
  // Writes the closing report (run.json, the metrics); empty: none.
  std::function<Status(const tools::RunReport&)> writeReport;
  // This run's log folder, for the report and the state.
  std::string logFolder;
  // The run's moment (the one that named the log folder): every decision of
  // the run (its day, the due lists, the catch-up, the retries, the state's
  // days) takes it from here. nullopt: `clock` is read once when the run
  // starts.
  std::optional<tools::LocalTime> started;
  // Makes one more directory over a connection of its own, for each further
  // worker of a run with --connections above 1; empty: the run keeps to one
  // connection.
  std::function<Result<std::unique_ptr<atlassian::Directory>>()> newDirectory;
};

// One run: the gate; the state (the last completed day, the steps left by
// earlier runs); the staff file read with the missed days caught up; the
// guards (a staff file that shrank, too many deactivations) before any
// change; then the creation pass (retries first: lookup, create or
// reactivate, welcome mail, office and default groups, only missing groups
// asked for) and the deactivation pass (only accounts that are still
// active); the closing counts and lists; the state and the report. Every
// step is recorded in the state before it is sent. A failed step is logged,
// the employee is recorded among the errors, the step is kept for later runs
// and the run goes on; a stop signal, or a run log or state that can no
// longer be written, ends the passes before the next step. A dry run makes
// no Jira call, sends no mail and saves no state, and is refused as the real
// run would be. Every line is a "[USERS]" run-log line. The result is decided
// once at the close (see DecideResult) and is what the state, the report and
// the exit status all say.
[[nodiscard]] RunResult processUsers(const config::Cli& cli, RunServices& services);

// A list of employees as the closing lines print it:
// "[{Department StaffFullName StaffName AdLogin Email true} {...}]", texts
// unquoted, "[]" for an empty list.
std::string printStaffList(const std::vector<config::StaffInfo>& list);

}  // namespace staffsync::main
