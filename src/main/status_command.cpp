/*
 * Runs the status command: it reads the state folder without taking its lock, prints the last run,
 * the last completed day and the open and abandoned steps, and sets the exit status by whether any
 * step remains. With --clear, clearAbandoned first takes the folder's lock, drops the matching
 * abandoned steps and saves, and the folder is then read again so the printed report shows the
 * result. Every text taken from the state goes through oneLine or EscapeControls, so each item
 * stays on one printable line.
 */
#include "main/status_command.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tools/logger/run_log.hpp"
#include "tools/state/state_folder.hpp"
#include "tools/state/state_time.hpp"
#include "tools/text.hpp"

namespace staffsync::main {

namespace {

using tools::PendingStep;
using tools::RunState;
using tools::StepState;

// Exit statuses of `status`.
constexpr int kNothingPending = 0;
// Returned when the state folder cannot be read, loaded or saved.
constexpr int kUnreadable = 1;
// Any step left in the state gives this status, whatever state the step is in, abandoned ones
// included.
constexpr int kSomethingPending = 2;
// Only clearing takes the lock, so only --clear can end with this status.
constexpr int kLocked = 3;

// Writes the bytes as they are and flushes each time, so nothing waits in the buffer.
void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// An error text on one line, so that each step stays one greppable line:
// the line breaks of our own messages become blanks, and any other control
// character (from a login, from Jira's words) is written escaped.
std::string oneLine(std::string_view text) {
  // Example: "timeout\nretry" becomes "timeout retry"; any other byte below 0x20 is left for
  // EscapeControls.
  std::string out(text);
  for (char& c : out) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return tools::EscapeControls(out);
}

std::string_view stateWords(StepState state) {
  switch (state) {
    case StepState::kPending: return "ожидает повтора";
    case StepState::kInFlight: return "в работе, исход неизвестен (запуск проверит его в Jira)";
    case StepState::kAbandoned: return "брошен";
  }
  return "";
}

// The two leading spaces indent the step under its heading. The first-failure and last-error parts
// appear only when they are recorded, and the no-failures note only when neither is.
std::string stepLine(const PendingStep& s) {
  std::string line = fmt::format("  {} {}: {}; попыток {}", tools::EscapeControls(s.Login), tools::StepName(s.Step), stateWords(s.State),
                                 s.Attempts);
  if (s.First) line += fmt::format("; первая неудача {}", tools::ShowTime(s.First->At));
  if (s.Last) {
    line += fmt::format("; последняя ошибка {}: {}", tools::ShowTime(s.Last->At), oneLine(s.Last->Error));
  } else if (!s.First) {
    line += "; неудач не было";
  }
  return line + "\n";
}

std::string describeState(const RunState& state) {
  std::string out;
  if (state.Last) {
    const tools::LastRun& r = *state.Last;
    out += fmt::format("Последний запуск: начат {}, закончен {}, код выхода {}, итог: {}\n", tools::ShowTime(r.Started),
                       tools::ShowTime(r.Finished), r.ExitStatus, oneLine(r.Outcome));
    out += fmt::format("Журнал последнего запуска: {}\n", oneLine(r.LogFolder));
  } else {
    out += "Последний запуск: не записан\n";
  }
  out += fmt::format("Последний запуск с кодом выхода 0: {}\n",
                     state.LastSuccess ? tools::ShowTime(*state.LastSuccess) : "не было");
  out += fmt::format("Последний завершённый день: {}\n", state.LastCompletedDay.value_or("не было"));
  out += fmt::format("Работающих сотрудников в файле последнего завершённого дня: {}\n",
                     state.WorkingEmployees ? std::to_string(*state.WorkingEmployees) : "неизвестно");

  std::vector<const PendingStep*> open;
  std::vector<const PendingStep*> abandoned;
  // Pending and in-flight steps go to the open list and abandoned ones to the other, each keeping
  // its stored order; the pointers stay valid because state does not change while they are used.
  for (const PendingStep& s : state.Steps) (s.State == StepState::kAbandoned ? abandoned : open).push_back(&s);
  out += fmt::format("Незавершённых шагов: {}\n", open.size());
  for (const PendingStep* s : open) out += stepLine(*s);
  out += fmt::format("Брошенных шагов: {}\n", abandoned.size());
  for (const PendingStep* s : abandoned) out += stepLine(*s);
  if (!abandoned.empty()) {
    out += "Брошенные шаги больше не повторяются: сделайте их вручную, затем забудьте: staffsync status "
           "--clear=ЛОГИН (--clear='*' - все брошенные шаги)\n";
  }
  return out;
}

std::string describe(const std::string& dir, const tools::StateSnapshot& snapshot) {
  std::string out = fmt::format("Папка состояния: {}\n", oneLine(dir));
  out += snapshot.Holder
             ? fmt::format("Запуск сейчас: идёт ({})\n", tools::DescribeLockHolder(*snapshot.Holder))
             : std::string("Запуск сейчас: не идёт\n");
  // Without a state file, the report stops after the folder and lock lines.
  if (!snapshot.State) {
    out += fmt::format("Состояния ещё нет: ни один запуск не сохранил {}\n", snapshot.StateFile);
    return out;
  }
  return out + describeState(*snapshot.State);
}

// Forgets the abandoned steps of `login` ("*": of everyone) under the lock.
// Returns the exit status when it cannot, nullopt when done.
std::optional<int> clearAbandoned(const std::string& dir, const std::string& login) {
  auto folder = tools::LockStateFolder(dir);
  if (!folder) {
    tools::StandardLog(folder.error().Text() + "; ничего не изменено\n");
    // A lock held by another process gives kLocked; any other failure to lock gives kUnreadable.
    return folder.error().Is(ErrorKind::kLocked) ? kLocked : kUnreadable;
  }
  auto loaded = (*folder)->Load();
  if (!loaded) {
    tools::StandardLog(loaded.error().Text() + "\n");
    return kUnreadable;
  }
  // A folder with no stored state becomes an empty RunState, so nothing matches and nothing is
  // saved.
  RunState state = loaded->value_or(RunState{});
  std::vector<PendingStep> kept;
  std::vector<PendingStep> cleared;
  for (PendingStep& s : state.Steps) {
    // Only abandoned steps can be forgotten, so pending and in-flight steps stay even when their
    // login matches; the login is compared with tools::EqualFold.
    const bool match = s.State == StepState::kAbandoned && (login == "*" || tools::EqualFold(login, s.Login));
    (match ? cleared : kept).push_back(std::move(s));
  }
  // When nothing matched, the state is not written at all.
  if (cleared.empty()) {
    print(login == "*" ? std::string("Брошенных шагов нет: ничего не изменено\n")
                       : fmt::format("Брошенных шагов у {} нет: ничего не изменено\n", oneLine(login)));
    return std::nullopt;
  }
  state.Steps = std::move(kept);
  if (auto saved = (*folder)->Save(state); !saved) {
    tools::StandardLog(saved.error().Text() + "; ничего не изменено\n");
    return kUnreadable;
  }
  // stepLine starts with two spaces and substr(1) keeps one of them, so "  LOGIN ..." prints as
  // "Забыт брошенный шаг: LOGIN ...".
  for (const PendingStep& s : cleared) print(fmt::format("Забыт брошенный шаг:{}", stepLine(s).substr(1)));
  return std::nullopt;
}

}  // namespace

int RunStatusCommand(const config::Cli& cli) {
  const std::string& dir = cli.Global.StateDir;
  const std::string& login = cli.Global.StatusCommand.Clear;
  auto snapshot = tools::ReadStateFolder(dir);
  if (!snapshot) {
    tools::StandardLog(snapshot.error().Text() + "\n");
    return kUnreadable;
  }
  for (const std::string& warning : snapshot->Warnings) tools::StandardLog(warning + "\n");
  if (!login.empty()) {
    if (!snapshot->State) {
      // Nothing to forget, and nothing is created for it.
      print("Состояния ещё нет: забывать нечего\n");
    } else {
      if (const std::optional<int> failed = clearAbandoned(dir, login)) return *failed;
      // Read again after clearing, so that the report and the exit status match the saved state;
      // the warnings from the first read are not repeated.
      snapshot = tools::ReadStateFolder(dir);
      if (!snapshot) {
        tools::StandardLog(snapshot.error().Text() + "\n");
        return kUnreadable;
      }
    }
  }
  print(describe(dir, *snapshot));
  // Example: when one abandoned step is cleared and no step is left, the status is 0; a single
  // in-flight step still gives 2.
  const bool pending = snapshot->State && !snapshot->State->Steps.empty();
  return pending ? kSomethingPending : kNothingPending;
}

}  // namespace staffsync::main
