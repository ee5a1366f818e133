// The two passes of a run that change Jira: the creation pass (accounts,
// welcome mail, groups) and the deactivation pass, with the read of the
// leavers' accounts that comes before any change.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "config/config.hpp"
#include "main/run_context.hpp"
#include "tools/error.hpp"

namespace staffsync::main {

// A leaver's account as the read before any change found it.
struct LeaverAccount {
  enum class Kind { kActive, kInactive, kAbsent, kFailed, kNotRead };
  Kind kind = Kind::kNotRead;
  std::optional<Error> error;  // for kFailed
};

// Looks up the account of each of `leavers` (no write). Stops early, leaving
// the rest kNotRead, when the run must stop.
std::vector<LeaverAccount> ReadLeavers(RunContext& ctx, const std::vector<config::StaffInfo>& leavers);

// The accounts a deactivation pass over `accounts` would really change: the
// active ones whose deactivation is not abandoned.
std::size_t ActiveLeavers(const RunContext& ctx, const std::vector<config::StaffInfo>& leavers,
                          const std::vector<LeaverAccount>& accounts);

// For each employee in order: lookup; absent: create (then the welcome mail
// when SendEmailToNew); inactive: reactivate (the welcome mail only with
// SendEmailToReactivated); active: a create or reactivation left pending by
// an earlier run counts as done; then the office groups and the default
// groups, asking only for groups the account lacks. A welcome mail left by
// an earlier run is sent. Every step is recorded in the state before it is
// sent; a failure is logged and recorded, and the employee's later steps go
// on as a daily run's always did.
void CreationPass(RunContext& ctx, const std::vector<config::StaffInfo>& employees);

// Deactivates the leavers whose account the read found active; the others
// get one information line each (one count line with DisableAll).
void DeactivationPass(RunContext& ctx, const std::vector<config::StaffInfo>& leavers,
                      const std::vector<LeaverAccount>& accounts);

}  // namespace staffsync::main
