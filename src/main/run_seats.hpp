// The licence check of the creation pass: every create and reactivation asks
// for the jira-software application, and a site over its licence blocks
// issue creation for everyone, so a run takes no more seats than remain.
#pragma once

#include "config/config.hpp"
#include "main/run_context.hpp"
#include "tools/state/run_state.hpp"

namespace staffsync::main {

// Reads the seats of the jira-software role into ctx.seats, before the
// creation pass. Unlimited seats: no check. A failed read holds back every
// create and reactivation of the run (logged once here): going over the
// licence would stop every user's work, a held-back create is retried by the
// next run.
void ReadSeats(RunContext& ctx);

// Takes one seat for `step` (a create or a reactivation) of `employee`. When
// none is left, or the seats could not be read, the step is held back:
// logged with the licence's figures, the employee in the error list, the
// step recorded as failed so that later runs retry it. False then.
[[nodiscard]] bool TakeSeat(RunContext& ctx, const config::StaffInfo& employee, tools::StepKind step);

}  // namespace staffsync::main
