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
#include "main/run_site.hpp"
#include "main/stop_signals.hpp"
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

// The line of a stop signal that came after the last step was sent.
std::string lateSignalLine(int signal) {
  return fmt::format("Запуск прерван сигналом {} после последнего шага: все шаги сделаны, но запуск не завершён "
                     "как положено",
                     StopSignalName(signal));
}

// One run from its start to its close; the phases live in run_*.cpp.
class Run {
 public:
  Run(const config::Cli& cli, RunServices& services)
      : cli_(cli),
        g_(cli.Global),
        services_(services),
        started_(std::chrono::steady_clock::now()),
        moment_(services.started.value_or(services.clock.Now())),
        book_(g_.DryRun ? nullptr : services.state, state_, report_,
              [&clock = services.clock] { return tools::EpochSeconds(clock.Now()); }) {
    report_.DryRun = g_.DryRun;
    report_.Started = tools::EpochSeconds(moment_);
    report_.LogFolder = services.logFolder;
  }

  RunResult Go() {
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

    const std::string today = tools::DayOf(moment_);
    Result<DueDays> days = DecideDueDays(state_.LastCompletedDay, today, g_);
    if (!days) {
      return refuse(fmt::format("{} ({})", days.error().Text(), services_.state ? services_.state->Path() : ""));
    }

    // Before the first change (and before the staff file): the site is Jira
    // and takes the token.
    if (!g_.DryRun) {
      auto site = ProveSiteForRun(services_.directory, g_, report_);
      if (!site) return refuse(site.error().Text());
      site_ = std::move(*site);
    } else {
      LogInfo(
          "Пробный запуск не обращается к Jira: кандидаты взяты из файла, а не из того, что увидела бы Jira. "
          "Точный план по данным Jira показывает staffsync plan");
    }


    // The staff list sorts its rows by the run's day, not by the moment it
    // ends reading a large file.
    const tools::FixedClock runDay(moment_);
    Result<tools::StaffLists> parsed =
        tools::ParseUsersList(g_, runDay, days->caughtUpFrom ? days->firstDue : std::string());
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
    ctx.now = tools::EpochSeconds(moment_);
    ctx.today = today_;
    ctx.site = site_;
    Work work;
    // The plan saves the state: the lock must still hold.
    if (ctx.Stopping("") || !PlanWork(ctx, work)) return closeRun(work);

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
    for (const std::string& warning : services_.state->LoadWarnings()) LogInfo(warning);
    stateRead_ = true;
    if (*loaded) state_ = std::move(**loaded);
    return true;
  }

  RunResult refuse(std::string_view why) {
    logRefusal(why);
    return close(RunOutcome::kRefused);
  }

  // The close of a run that reached its passes (or stopped on its way).
  RunResult closeRun(const Work&) {
    RunContext& ctx = *ctx_;
    if (std::string line = StopLine(ctx); !line.empty()) LogError(line);
    if (ctx.stop != StopReason::kNone) ReportNotTried(ctx, report_);
    LogClosing(ctx, CountLeftSteps(state_));
    report_.Created = ctx.counts.created;
    report_.Reactivated = ctx.counts.reactivated;
    report_.Deactivated = ctx.counts.deactivated;
    report_.SessionsEnded = ctx.counts.sessionsEnded;
    report_.Errors = static_cast<std::int64_t>(ctx.lists.StaffError.size());
    RunOutcome outcome = OutcomeOf(ctx);
    if (outcome != RunOutcome::kStopped) {
      // Every employee went through: the day is done, whatever the close
      // decides below.
      state_.LastCompletedDay = today_;
      state_.WorkingEmployees = static_cast<std::int64_t>(lists_->WorkingRows);
    }
    if (ctx.stop == StopReason::kLock) lockLost_ = true;
    return close(outcome, ctx.stop, ctx.stopSignal);
  }

  // Decides the run's result once and writes it everywhere: the state's last
  // run and last success (never in a dry run, never over a state that could
  // not be read or whose lock was lost), run.json and the metrics. A write
  // that fails is logged, which may raise the result (an error line makes a
  // clean run one with errors, a state that cannot be saved stops it); then
  // everything is written again, so that no file says less than the exit
  // status.
  RunResult close(RunOutcome outcome, StopReason stop = StopReason::kNone, int signal = 0) {
    if (outcome == RunOutcome::kClean || outcome == RunOutcome::kErrors) {
      // A signal during the last step, or during the closing lists.
      if (const int late = services_.stopSignal ? services_.stopSignal() : 0; late != 0) {
        LogError(lateSignalLine(late));
        outcome = RunOutcome::kStopped;
        stop = StopReason::kSignal;
        signal = late;
      }
    }
    const std::int64_t finished = book_.Now();
    const std::optional<std::int64_t> lastSuccess = state_.LastSuccess;
    bool saveState = !g_.DryRun && stateRead_ && !lockLost_;
    RunResult result;
    int written = -1;
    for (int round = 0; round < 4; ++round) {
      result = DecideResult({outcome, stop, signal, tools::RunLogErrorLines(), tools::RunLogFailed(),
                             tools::RunLogWrote()});
      if (result.exitStatus == written) break;
      if (saveState) {
        if (const std::optional<StopReason> failed = saveLast(result, finished, lastSuccess)) {
          saveState = false;
          if (outcome != RunOutcome::kRefused) {
            outcome = RunOutcome::kStopped;
            stop = *failed;
          }
          result = DecideResult({outcome, stop, signal, tools::RunLogErrorLines(), tools::RunLogFailed(),
                                 tools::RunLogWrote()});
        }
      }
      writeReport(result, finished);
      written = result.exitStatus;
    }
    return result;
  }

  // Saves the state with the run's result; why it could not (logged), or
  // nullopt once saved. A state whose lock was lost is not written over.
  std::optional<StopReason> saveLast(const RunResult& result, std::int64_t finished,
                                     std::optional<std::int64_t> lastSuccess) {
    if (Status held = services_.state->CheckLock(); !held) {
      if (!tools::RunLogFailed()) {
        LogError(fmt::format("{}: состояние не записано, его файл мог уже записать другой запуск",
                             held.error().Text()));
      }
      return StopReason::kLock;
    }
    state_.Last =
        tools::LastRun{report_.Started, finished, result.exitStatus, result.text, services_.logFolder};
    state_.LastSuccess = result.exitStatus == 0 ? std::optional<std::int64_t>(finished) : lastSuccess;
    if (Status saved = book_.Save(); !saved) {
      state_.LastSuccess = lastSuccess;  // the report says what the file still says
      if (!tools::RunLogFailed()) LogError(saved.error().Text());
      return StopReason::kState;
    }
    return std::nullopt;
  }

  void writeReport(const RunResult& result, std::int64_t finished) {
    const LeftSteps left = CountLeftSteps(state_);
    report_.Pending = static_cast<std::int64_t>(left.pending);
    report_.Abandoned = static_cast<std::int64_t>(left.abandoned);
    report_.Finished = finished;
    report_.DurationSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    report_.ExitStatus = result.exitStatus;
    report_.Outcome = result.text;
    report_.LastSuccess = state_.LastSuccess.value_or(0);
    if (services_.writeReport) {
      if (auto written = services_.writeReport(report_); !written && !tools::RunLogFailed()) {
        LogError(written.error().Text());
      }
    }
  }

  const config::Cli& cli_;
  const config::GlobalConf& g_;
  RunServices& services_;
  std::chrono::steady_clock::time_point started_;
  tools::LocalTime moment_;
  tools::RunState state_;
  tools::RunReport report_;
  StepBook book_;
  bool stateRead_ = false;
  bool lockLost_ = false;
  std::optional<tools::StaffLists> lists_;
  std::string today_;
  std::optional<atlassian::SiteInfo> site_;  // as the check before the first change found it
  std::optional<RunContext> ctx_;
};

}  // namespace

void LogInfo(std::string_view text) { tools::LogOutput(text, kUsersPrefix); }
void LogError(std::string_view text) { tools::LogOutput(text, kUsersPrefix, tools::kError); }

bool RunContext::Stopping(std::string_view login) {
  if (stop != StopReason::kNone) return true;
  const int signal = services.stopSignal ? services.stopSignal() : 0;
  StopReason why = StopReason::kNone;
  Status held;
  if (signal != 0) {
    why = StopReason::kSignal;
  } else if (tools::RunLogFailed()) {
    why = StopReason::kRunLog;
  } else if (!g.DryRun && services.state != nullptr && !(held = services.state->CheckLock())) {
    why = StopReason::kLock;
  } else {
    return false;
  }
  std::lock_guard lock(stopping);
  if (stop != StopReason::kNone) return true;
  stopSignal = signal;
  if (why == StopReason::kLock) lockFailure = std::move(held.error());
  stoppedAt = std::string(login);
  stop = why;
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

RunResult processUsers(const config::Cli& cli, RunServices& services) { return Run(cli, services).Go(); }

}  // namespace staffsync::main
