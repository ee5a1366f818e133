#include "main/process_users.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "main/run_close.hpp"
#include "main/run_context.hpp"
#include "tools/calendar.hpp"
#include "main/run_passes.hpp"
#include "main/run_plan.hpp"
#include "main/run_workers.hpp"
#include "tools/csv/staff_list.hpp"
#include "tools/files/files.hpp"
#include "tools/logger/run_log.hpp"

namespace staffsync::main {

namespace {

constexpr std::string_view kRefusedLine = "Ничего не изменено: запуск завершён с ошибкой";

// The run needs the default groups, the staff file and the token, unless a
// configuration file supplies the settings.
bool gateOpen(const config::Cli& cli) {
  const config::GlobalConf& g = cli.Global;
  if (!g.ProcessUsers.DefaultGroups.empty() && !g.DataFile.empty() && !g.Token.empty()) return true;
  return tools::PathExist(cli.ConfigFile).exists;
}

void logRefusal(std::string_view why) {
  LogError(fmt::format("Запуск остановлен: {}", why));
  LogError(kRefusedLine);
}

// One run from its start to its close; the phases live in run_*.cpp.
class Run {
 public:
  Run(const config::Cli& cli, RunServices& services)
      : cli_(cli),
        g_(cli.Global),
        services_(services),
        started_(std::chrono::steady_clock::now()),
        book_(g_.DryRun ? nullptr : services.state, state_, report_,
              [&clock = services.clock] { return tools::EpochSeconds(clock.Now()); }) {
    report_.DryRun = g_.DryRun;
    report_.Started = book_.Now();
    report_.LogFolder = services.logFolder;
  }

  RunOutcome Go() {
    if (!gateOpen(cli_)) {
      LogError(
          "Для создания пользователей, должны быть заполнены параметры --default-groups, --data-file, "
          "--token, либо существовать файл настроек");
      return close(RunOutcome::kRefused);
    }
    LogInfo(fmt::format("Парсим файл {} и создаём пользователей с дополнительной общей группой {}", g_.DataFile,
                        g_.ProcessUsers.DefaultGroups));
    if (tools::RunLogFailed()) return close(RunOutcome::kStopped);
    if (auto negative = NegativeSetting(g_.ProcessUsers)) return refuse(*negative);
    if (!loadState()) return close(RunOutcome::kRefused);

    const std::string today = tools::DayOf(services_.clock.Now());
    Result<DueDays> days = DecideDueDays(state_.LastCompletedDay, today, g_);
    if (!days) {
      return refuse(fmt::format("{} ({})", days.error().Text(), services_.state ? services_.state->Path() : ""));
    }

    Result<tools::StaffLists> parsed =
        tools::ParseUsersList(g_, services_.clock, days->caughtUpFrom ? days->firstDue : std::string());
    if (!parsed) {
      // The staff list has logged why.
      LogError(kRefusedLine);
      return close(RunOutcome::kRefused);
    }
    lists_ = std::move(*parsed);
    today_ = days->today;
    if (days->caughtUpFrom) LogInfo(CatchUpLine(*days, *lists_));
    if (auto drop = StaffDropRefusal(state_.WorkingEmployees, lists_->WorkingRows, g_)) return refuse(*drop);

    ctx_.emplace(g_, services_, book_, *lists_);
    RunContext& ctx = *ctx_;
    Work work;
    if (!PlanWork(ctx, work)) return closeRun(work);

    // Before any change: the accounts the deactivation pass would change.
    if (auto refusal = DeactivationRefusal(0, *lists_, g_)) return refuse(*refusal);
    std::vector<LeaverAccount> leavers;
    std::size_t deactivations = 0;
    if (g_.DryRun) {
      // No Jira call: every candidate counts.
      deactivations = g_.ProcessUsers.DisableAll ? lists_->RecentLeavers : work.deactivation.size();
    } else {
      leavers = ReadLeavers(ctx, work.deactivation);
      deactivations = ActiveLeavers(ctx, work.deactivation, leavers);
    }
    if (ctx.stop == StopReason::kNone) {
      if (auto refusal = DeactivationRefusal(deactivations, *lists_, g_)) return refuse(*refusal);
    }

    const bool createAll = g_.ProcessUsers.CreateAll;
    const std::string_view creationLabel = createAll ? "всех" : "выходящих на работу сегодня";
    LogInfo(fmt::format("Обрабатываем {} сотрудников", creationLabel));
    if (!g_.DryRun && ctx.stop == StopReason::kNone) CreationPass(ctx, work.creation);
    LogInfo(fmt::format("Все сотрудники ({}, {}) - обработаны", creationLabel, work.creationDue));

    const std::string_view disableLabel = g_.ProcessUsers.DisableAll ? "всех уволенных" : "уволенных сегодня";
    LogInfo(fmt::format("Обрабатываем {} сотрудников", disableLabel));
    if (!g_.DryRun && ctx.stop == StopReason::kNone) DeactivationPass(ctx, work.deactivation, leavers);
    LogInfo(fmt::format("Все уволенные сотрудники ({}) - обработаны", work.deactivationDue));
    return closeRun(work);
  }

 private:
  // Reads the state; false (the refusal logged) when it cannot be used.
  bool loadState() {
    if (services_.state == nullptr) return true;
    auto loaded = services_.state->Load();
    if (!loaded) {
      LogError(loaded.error().Text());
      LogError(kRefusedLine);
      return false;
    }
    stateRead_ = true;
    if (*loaded) state_ = std::move(**loaded);
    return true;
  }

  RunOutcome refuse(std::string_view why) {
    logRefusal(why);
    return close(RunOutcome::kRefused);
  }

  // The close of a run that reached its passes (or stopped on its way).
  RunOutcome closeRun(const Work&) {
    RunContext& ctx = *ctx_;
    if (std::string line = StopLine(ctx); !line.empty()) LogError(line);
    LogClosing(ctx, CountLeftSteps(state_));
    report_.Created = ctx.counts.created;
    report_.Reactivated = ctx.counts.reactivated;
    report_.Deactivated = ctx.counts.deactivated;
    report_.Errors = static_cast<std::int64_t>(ctx.lists.StaffError.size());
    RunOutcome outcome = OutcomeOf(ctx);
    if (outcome != RunOutcome::kStopped) {
      state_.LastCompletedDay = today_;
      state_.WorkingEmployees = static_cast<std::int64_t>(lists_->WorkingRows);
    }
    return close(outcome, ctx.stop, ctx.stopSignal);
  }

  // Saves the state (never in a dry run, never over a state that could not
  // be read) and writes the report.
  RunOutcome close(RunOutcome outcome, StopReason stop = StopReason::kNone, int signal = 0) {
    if (outcome == RunOutcome::kStopped && stop == StopReason::kNone && tools::RunLogFailed()) {
      stop = StopReason::kRunLog;
    }
    const std::int64_t finished = book_.Now();
    if (!g_.DryRun && stateRead_) {
      const int status = ExitStatusOf(outcome);
      state_.Last = tools::LastRun{report_.Started, finished, status, OutcomeText(outcome, stop, signal),
                                   services_.logFolder};
      if (status == 0) state_.LastSuccess = finished;
      if (auto saved = book_.Save(); !saved) {
        if (!tools::RunLogFailed()) LogError(saved.error().Text());
        if (outcome != RunOutcome::kRefused) {
          outcome = RunOutcome::kStopped;
          stop = StopReason::kState;
        }
      }
    }
    const LeftSteps left = CountLeftSteps(state_);
    report_.Pending = static_cast<std::int64_t>(left.pending);
    report_.Abandoned = static_cast<std::int64_t>(left.abandoned);
    report_.Finished = finished;
    report_.DurationSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    report_.ExitStatus = ExitStatusOf(outcome);
    report_.Outcome = OutcomeText(outcome, stop, signal);
    report_.LastSuccess = state_.LastSuccess.value_or(0);
    if (services_.writeReport) {
      if (auto written = services_.writeReport(report_); !written && !tools::RunLogFailed()) {
        LogError(written.error().Text());
      }
    }
    return outcome;
  }

  const config::Cli& cli_;
  const config::GlobalConf& g_;
  RunServices& services_;
  std::chrono::steady_clock::time_point started_;
  tools::RunState state_;
  tools::RunReport report_;
  StepBook book_;
  bool stateRead_ = false;
  std::optional<tools::StaffLists> lists_;
  std::string today_;
  std::optional<RunContext> ctx_;
};

}  // namespace

void LogInfo(std::string_view text) { tools::LogOutput(text, kUsersPrefix); }
void LogError(std::string_view text) { tools::LogOutput(text, kUsersPrefix, tools::kError); }

bool RunContext::Stopping(std::string_view login) {
  if (stop != StopReason::kNone) return true;
  const int signal = services.stopSignal ? services.stopSignal() : 0;
  if (signal == 0 && !tools::RunLogFailed()) return false;
  std::lock_guard lock(stopping);
  if (stop != StopReason::kNone) return true;
  stopSignal = signal;
  stoppedAt = std::string(login);
  stop = signal != 0 ? StopReason::kSignal : StopReason::kRunLog;
  return true;
}

void RunContext::StateFailed(std::string_view login, Error error) {
  std::lock_guard lock(stopping);
  if (stop != StopReason::kNone) return;
  stop = StopReason::kState;
  stoppedAt = std::string(login);
  stateFailure = std::move(error);
}

void RunContext::StepFailed(const config::StaffInfo& employee, const Error& error) {
  LogError(error.Text());
  if (!NoteWorkerError(employee)) lists.StaffError.push_back(employee);
}

bool RunContext::Saved(std::string_view login, Status saved) {
  if (saved) return true;
  StateFailed(login, std::move(saved.error()));
  return false;
}

int ExitStatusOf(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::kClean:
      return 0;
    case RunOutcome::kErrors:
      return 2;
    case RunOutcome::kRefused:
      return 1;
    case RunOutcome::kStopped:
      return 4;
  }
  return 1;
}

RunOutcome processUsers(const config::Cli& cli, RunServices& services) { return Run(cli, services).Go(); }

}  // namespace staffsync::main
