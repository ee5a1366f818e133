// The employees of a pass handled by the run's workers: with --connections
// N, N threads each with its own connection to Jira (services.directory for
// the first, services.newDirectory for the others), taking the employees in
// the staff file's order. What a worker makes for an employee reaches the run
// as it would with one connection: the employee's log lines together (held
// until every earlier employee is done; those of the earliest employee under
// way go out as they come), its entries of the closing error list in the
// file's order. With N = 1 everything runs on the run's own thread, as it
// always did.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "main/run_context.hpp"

namespace staffsync::main {

// Calls `handle(i)` for each of `employees` in order, asking ctx.Stopping
// before each: once the run is stopping no further employee is started, and
// those under way end their step (each step asks ctx.Stopping itself).
// Returns when every employee started is done and its lines are written.
void ForEachEmployee(RunContext& ctx, const std::vector<config::StaffInfo>& employees,
                     const std::function<void(std::size_t)>& handle);

// On a worker's thread: keeps `employee` for the closing error list, which it
// joins in the staff file's order once the employee is done; true. On any
// other thread: false (the caller adds it to the list itself).
bool NoteWorkerError(const config::StaffInfo& employee);

// The text of a --connections (processUsers.connections) value outside 1 to
// 16, which is a configuration error; nullopt for a good one.
std::optional<std::string> ConnectionsOutOfRange(const config::ProcessUsers& settings);

}  // namespace staffsync::main
