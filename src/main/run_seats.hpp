// The licence check of the creation pass: every create and reactivation asks
// for the jira-software application, and a site over its licence blocks
// issue creation for everyone, so a run takes no more seats than remain.
#pragma once

#include "config/config.hpp"
#include "main/run_context.hpp"
#include "tools/state/run_state.hpp"

namespace staffsync::main {

// Takes one seat for `step` (a create or a reactivation) of `employee`. The
// first call of a run reads the seats of the jira-software role (a run with
// nothing to create reads nothing); the deactivation pass comes after the
// creation pass, so the seats it frees serve the next run. Unlimited seats:
// no check. A failed read holds back every create and reactivation of the
// run: going over the licence would stop every user's work, a held-back
// create is retried by the next run. When no seat is left, or the seats
// could not be read, the step is held back:
// logged with the licence's figures, the employee in the error list, the
// step recorded as failed so that later runs retry it. False then.
[[nodiscard]] bool TakeSeat(RunContext& ctx, const config::StaffInfo& employee, tools::StepKind step);

}  // namespace staffsync::main
