// The close of a run: the summary lines and lists, the state as the next
// run needs it, and the run report.
#pragma once

#include <cstddef>
#include <string>

#include "main/process_users.hpp"
#include "main/run_context.hpp"
#include "tools/report/run_report.hpp"
#include "tools/state/run_state.hpp"

namespace staffsync::main {

// Steps the state still holds: pending (in flight included) and abandoned.
struct LeftSteps {
  std::size_t pending = 0;
  std::size_t abandoned = 0;
};
LeftSteps CountLeftSteps(const tools::RunState& state);

// The line that says where and why the run stopped early (empty when it did not).
std::string StopLine(const RunContext& ctx);

// Reports as not tried the remembered steps this run did not reach before
// it stopped.
void ReportNotTried(RunContext& ctx, const tools::RunReport& report);

// Logs the closing counts (the reactivated, pending and abandoned counts
// only when not zero) and the four lists.
void LogClosing(const RunContext& ctx, const LeftSteps& left);

// How the passes ended, from the stop reason and the closing error list.
RunOutcome OutcomeOf(const RunContext& ctx);

// One line for the state's last run and the report: "завершён без ошибок", ...
std::string OutcomeText(RunOutcome outcome, StopReason stop, int signal);

// What the close knows when it decides the run's result.
struct RunEnd {
  RunOutcome outcome = RunOutcome::kRefused;  // as the run's phases left it
  StopReason stop = StopReason::kNone;
  int signal = 0;
  std::size_t errorLines = 0;  // lines this process wrote to error.log
  bool runLogFailed = false;
  bool runLogWrote = true;  // the run log wrote a whole message before it failed
};

// The one decision of a run's result. A run log that failed is a stop (4),
// unless it failed on the run's first message, before anything was done (a
// refusal, 1). A run that went through is clean (0) only when its closing
// error list is empty and nothing was written to error.log; otherwise it
// ended with errors (2). A refusal stays 1, a stop 4.
RunResult DecideResult(const RunEnd& end);

}  // namespace staffsync::main
