/*
 * Holds back creates and reactivations once the run has taken as many jira-software seats as the
 * licence had free. The seat figures are read once per run into ctx.seats, guarded by call_once,
 * and every later TakeSeat call shares one atomic counter of taken seats, so parallel workers
 * cannot hand out the same free seat twice. A held-back step is reported as the employee's error
 * and recorded as failed in the step book.
 */
#include "main/run_seats.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

namespace staffsync::main {

namespace {

void readSeats(RunContext& ctx) {
  auto seats = ctx.Directory().SoftwareSeats();
  if (!seats) {
    ctx.seats.unread = Error::Wrap("лицензия Jira Software не прочитана: %w", std::move(seats.error()));
    return;
  }
  // With an unlimited licence ctx.seats.seats stays empty, so TakeSeat never holds a step back.
  if (seats->Unlimited) return;
  LogInfo(fmt::format("Лицензия Jira Software: мест {}, занято {}, свободно {}", seats->Seats, seats->Used,
                      seats->Remaining));
  ctx.seats.seats = *seats;
}

}  // namespace

bool TakeSeat(RunContext& ctx, const config::StaffInfo& employee, tools::StepKind step) {
  const std::string_view what = step == tools::StepKind::kCreate ? "не создана" : "не включена";
  std::call_once(ctx.seats.read, [&] { readSeats(ctx); });
  std::optional<Error> held;
  if (ctx.seats.unread) {
    held = Error(fmt::format("Учётная запись {} {}: {}; шаг отложен до следующего запуска", employee.AdLogin,
                             what, ctx.seats.unread->Text()));
  } else if (const auto& seats = ctx.seats.seats) {
    // fetch_add returns the count before this call. With Remaining 2, the calls that see 0 and 1
    // pass and the call that sees 2 is held back. Held-back calls still raise the counter.
    const std::int64_t before = ctx.seats.taken.fetch_add(1);
    if (before >= seats->Remaining) {
      // The seats this run has taken are in use now, as far as the licence goes.
      const std::int64_t used = seats->Used + std::clamp<std::int64_t>(seats->Remaining, 0, before);
      held = Error(fmt::format(
          "Учётная запись {} {}: лицензия: мест {}, занято {}. Шаг отложен до следующего запуска; места "
          "освобождают отключённые учётные записи или расширение лицензии",
          employee.AdLogin, what, seats->Seats, used));
    }
  }
  if (!held) return true;
  ctx.StepFailed(employee, *held);
  ctx.Saved(employee.AdLogin, ctx.book.Failed(employee.AdLogin, step, *held));
  return false;
}

}  // namespace staffsync::main
