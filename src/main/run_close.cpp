/*
 * Closing pieces of a run. They cover formatting staff lists for the log, counting the steps left
 * in the state, composing the stop line and marking untried steps in the report. They also log the
 * closing counts and lists, and turn a run's end into an outcome, exit status and text. OutcomeOf
 * reads the context's stop reason and error list. DecideResult then adjusts that outcome for the
 * run-log flags and error lines, using ExitStatusOf and OutcomeText for the number and the
 * wording.
 */
#include "main/run_close.hpp"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "tools/text.hpp"

#include "main/stop_signals.hpp"
#include "tools/text.hpp"

namespace staffsync::main {

namespace {

// An upper bound of the printed list's length, for one allocation.
std::size_t printedSize(const std::vector<config::StaffInfo>& list) {
  // The starting 2 counts the list's two brackets.
  std::size_t size = 2;
  // One record with fields of 3, 5, 4, 6 and 10 characters gives 28 + 13, so a one-record list
  // reserves 43. Escaped fields can grow past this, and append then simply reallocates.
  for (const auto& s : list) {
    // braces, five separators, a space between records and "false" at most
    size += s.Department.size() + s.StaffFullName.size() + s.StaffName.size() + s.AdLogin.size() +
            s.Email.size() + 13;
  }
  return size;
}

// The staff file's values are outside text: each is written with its control
// characters escaped, so that a record stays on its line.
void appendRecord(std::string& out, const config::StaffInfo& s) {
  auto field = [&out](const std::string& value) {
    // Only values that hold a control character are copied through the escaper; the rest are
    // appended directly.
    if (tools::FirstControl(value) == std::string_view::npos) {
      out.append(value);
    } else {
      out.append(tools::EscapeControls(value));
    }
    // Every field, Email included, is followed by a space, so a record reads "{... email true}".
    out.push_back(' ');
  };
  out.push_back('{');
  for (const std::string* value : {&s.Department, &s.StaffFullName, &s.StaffName, &s.AdLogin, &s.Email}) {
    field(*value);
  }
  out.append(s.Active ? "true" : "false").push_back('}');
}

void appendStaffList(std::string& out, const std::vector<config::StaffInfo>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Records are separated by single spaces with none after the last; an empty list prints as
    // "[]".
    if (i != 0) out.push_back(' ');
    appendRecord(out, list[i]);
  }
  out.push_back(']');
}

// Logs `heading` followed directly by the printed list, as one entry built
// in a single buffer (the lists may hold a whole staff file).
void logList(std::string_view heading, const std::vector<config::StaffInfo>& list) {
  std::string text;
  text.reserve(heading.size() + printedSize(list));
  text.append(heading);
  appendStaffList(text, list);
  LogInfo(text);
}

}  // namespace

std::string printStaffList(const std::vector<config::StaffInfo>& list) {
  std::string out;
  out.reserve(printedSize(list));
  appendStaffList(out, list);
  return out;
}

// Every step that is not abandoned counts as pending, whatever its other state. For example, three
// steps with one abandoned give pending 2 and abandoned 1.
LeftSteps CountLeftSteps(const tools::RunState& state) {
  LeftSteps left;
  for (const auto& s : state.Steps) {
    if (s.State == tools::StepState::kAbandoned) {
      ++left.abandoned;
    } else {
      ++left.pending;
    }
  }
  return left;
}

std::string StopLine(const RunContext& ctx) {
  // An empty stoppedAt means the stop came before any employee was reached.
  const std::string where =
      ctx.stoppedAt.empty() ? std::string("до первого изменения") : "на сотруднике " + ctx.stoppedAt;
  switch (ctx.stop) {
    case StopReason::kNone:
    // No stop, and a run-log stop, yield an empty line; closeRun logs only a non-empty one.
    case StopReason::kRunLog:
      return {};
    case StopReason::kSignal:
      return fmt::format("Запуск прерван сигналом {} {}: оставшиеся шаги будут сделаны следующим запуском",
                         StopSignalName(ctx.stopSignal), where);
    case StopReason::kState:
      return fmt::format("Запуск остановлен {}: {}. Оставшиеся шаги будут сделаны следующим запуском", where,
                         ctx.stateFailure ? ctx.stateFailure->Text() : std::string());
    case StopReason::kLock:
      return fmt::format(
          "Запуск остановлен {}: {}. Другой запуск мог взять свою блокировку, поэтому этот запуск больше "
          "ничего не меняет и не записывает состояние; оставшиеся шаги будут сделаны следующим запуском",
          where, ctx.lockFailure ? ctx.lockFailure->Text() : std::string("блокировка папки состояния потеряна"));
  }
  return {};
}

// A step already reported this run, matched by case-folded login and step kind, is skipped, as is
// an abandoned one. Every other step in the book is reported as not tried. For example, a pending
// step for "Ivanov" is skipped when the report holds "ivanov" with the same kind.
void ReportNotTried(RunContext& ctx, const tools::RunReport& report) {
  std::set<std::pair<std::string, tools::StepKind>> reported;
  for (const tools::StepEntry& r : report.Steps) reported.insert({tools::FoldCase(r.Login), r.Step});
  for (const tools::PendingStep& s : ctx.book.State().Steps) {
    if (s.State == tools::StepState::kAbandoned) continue;
    if (reported.contains({tools::FoldCase(s.Login), s.Step})) continue;
    ctx.book.Report(s.Login, s.Step, tools::StepOutcome::kNotTried);
  }
}

// The deactivated and error counts are always logged. The reactivated, session and step counts
// appear only when nonzero. All four lists are always logged, an empty one as "[]".
void LogClosing(const RunContext& ctx, const LeftSteps& left) {
  LogInfo(fmt::format("Количество отключенных сотрудников - {}", ctx.counts.deactivated));
  if (ctx.counts.reactivated != 0) {
    LogInfo(fmt::format("Количество снова включённых сотрудников - {}", ctx.counts.reactivated));
  }
  if (ctx.counts.sessionsEnded != 0) {
    LogInfo(fmt::format("Количество отключённых сотрудников с завершёнными сеансами - {}",
                        ctx.counts.sessionsEnded));
  }
  // The "c" before "ошибками" is the Latin letter.
  LogInfo(fmt::format("Количество сотрудников c ошибками - {}", ctx.lists.StaffError.size()));
  if (left.pending != 0) {
    LogInfo(fmt::format("Количество шагов, отложенных до следующего запуска - {}", left.pending));
  }
  if (left.abandoned != 0) LogInfo(fmt::format("Количество брошенных шагов - {}", left.abandoned));
  // Each heading ends in a newline, so the list starts on the next line of the same entry.
  logList("Список сотрудников, выходящих на работу сегодня:\n", ctx.lists.StaffGoWorkToday);
  logList("Список сотрудников, уволенных сегодня:\n", ctx.lists.StaffNotWorkingToday);
  logList("Список сотрудников, которых нужно отключить:\n", ctx.lists.StaffNotWorking);
  logList("Список сотрудников с ошибками:\n", ctx.lists.StaffError);
}

RunOutcome OutcomeOf(const RunContext& ctx) {
  // Any stop outranks errors, so a stopped run with failed employees is still kStopped.
  if (ctx.stop != StopReason::kNone) return RunOutcome::kStopped;
  return ctx.lists.StaffError.empty() ? RunOutcome::kClean : RunOutcome::kErrors;
}

std::string OutcomeText(RunOutcome outcome, StopReason stop, int signal) {
  switch (outcome) {
    case RunOutcome::kClean:
      return "завершён без ошибок";
    case RunOutcome::kErrors:
      return "завершён, есть ошибки";
    case RunOutcome::kRefused:
      return "отказ до изменений";
    case RunOutcome::kStopped:
      if (stop == StopReason::kSignal) return fmt::format("прерван сигналом {}", StopSignalName(signal));
      if (stop == StopReason::kState) return "остановлен: состояние не записывается";
      if (stop == StopReason::kLock) return "остановлен: блокировка папки состояния потеряна";
      // kStopped with kRunLog, or with no reason, ends here.
      return "остановлен: журнал запуска не записывается";
  }
  return {};
}

// A run-log failure with nothing written becomes a refusal (exit 1), whatever the outcome. If
// something was written, it becomes a stop (exit 4) and keeps an earlier stop reason when the run
// had already stopped.
RunResult DecideResult(const RunEnd& end) {
  RunOutcome outcome = end.outcome;
  StopReason stop = end.stop;
  if (end.runLogFailed) {
    if (!end.runLogWrote) return {RunOutcome::kRefused, 1, "отказ до изменений: журнал запуска не записывается"};
    if (outcome != RunOutcome::kStopped) stop = StopReason::kRunLog;
    outcome = RunOutcome::kStopped;
  }
  // Logged error lines lower a clean outcome: a clean run with one error line exits 2.
  if (outcome == RunOutcome::kClean && end.errorLines > 0) outcome = RunOutcome::kErrors;
  return {outcome, ExitStatusOf(outcome), OutcomeText(outcome, stop, end.signal)};
}

}  // namespace staffsync::main
