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

// Logs the closing counts (the reactivated, pending and abandoned counts
// only when not zero) and the four lists.
void LogClosing(const RunContext& ctx, const LeftSteps& left);

// How the run ended, from the stop reason and the closing error list.
RunOutcome OutcomeOf(const RunContext& ctx);

// One line for the state's last run and the report: "завершён без ошибок", ...
std::string OutcomeText(RunOutcome outcome, StopReason stop, int signal);

}  // namespace staffsync::main
