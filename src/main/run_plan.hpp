// Planning a run: which days are due (the catch-up of missed days), the
// checks that refuse a run before any change, and who gets which steps
// (the steps left by earlier runs first).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "main/run_context.hpp"
#include "tools/csv/staff_list.hpp"
#include "tools/error.hpp"

namespace staffsync::main {

struct DueDays {
  std::string today;      // YYYY-MM-DD
  std::string yesterday;  // YYYY-MM-DD
  // The first day whose hires are due; today when nothing was missed.
  std::string firstDue;
  // The last completed day, when days were missed.
  std::optional<std::string> caughtUpFrom;
};

// The days this run handles, from the last completed day `last` (nullopt:
// none yet). Fails with the refusal's text when `last` is after today, is not
// a day, or lies more than CatchUpDays before today (unless CreateAll and
// DisableAll together reconcile everything).
[[nodiscard]] Result<DueDays> DecideDueDays(const std::optional<std::string>& last, const std::string& today,
                                            const config::GlobalConf& g);

// The information line that names the caught-up days and their counts.
std::string CatchUpLine(const DueDays& days, const tools::StaffLists& lists);

// A refusal's text when a count setting is negative, else nullopt.
std::optional<std::string> NegativeSetting(const config::ProcessUsers& p);

// A refusal's text when the file's working rows `working` are fewer than the
// last completed run's `last` by more than MaxStaffDrop per cent.
std::optional<std::string> StaffDropRefusal(std::optional<std::int64_t> last, std::size_t working,
                                            const config::GlobalConf& g);

// A refusal's text when nobody in the file works, or when `deactivations`
// exceed MaxDeactivations (0: no limit).
std::optional<std::string> DeactivationRefusal(std::size_t deactivations, const tools::StaffLists& lists,
                                               const config::GlobalConf& g);

// The employees of each pass, one entry per login, those with steps left by
// earlier runs first.
struct Work {
  std::vector<config::StaffInfo> creation;
  std::vector<config::StaffInfo> deactivation;
  std::size_t creationDue = 0;      // of them, the day's work (the "обработаны" counts)
  std::size_t deactivationDue = 0;
};

// Settles the remembered steps against today's staff file, then lists the
// work. A step whose employee's row no longer asks for it is dropped (one
// information line); one that has failed for more than RetryDays, or a
// welcome mail whose outcome stayed unknown twice, is abandoned; abandoned
// steps (this run's and earlier ones) are logged as errors and added to the
// closing error list. A step in flight when an earlier run ended is recorded
// as failed with an unknown outcome and retried. False when the state could
// not be saved (ctx.stop tells).
bool PlanWork(RunContext& ctx, Work& work);

}  // namespace staffsync::main
