#include "main/run_plan.hpp"

#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "tools/calendar.hpp"
#include "tools/text.hpp"

namespace staffsync::main {

namespace {

using tools::PendingStep;
using tools::StepKind;
using tools::StepState;

constexpr std::int64_t kDay = 24 * 60 * 60;

// The text a step in flight when its run ended is recorded with.
constexpr std::string_view kInterrupted = "запуск прервался, пока шаг выполнялся: его исход неизвестен";

std::string localDay(std::int64_t epochSeconds) { return tools::DayOf(tools::ToLocalTime(epochSeconds)); }

// A welcome mail found in flight again after its last attempt's outcome
// stayed unknown: it may have arrived twice already, and is not sent a third
// time.
bool twiceUnknownMail(const PendingStep& s) {
  return s.Step == StepKind::kWelcomeMail && s.Last && s.Last->UnknownOutcome;
}

// The deactivation pass owns a deactivation and the ending of sessions that
// follows it; the creation pass every other step.
bool deactivationSide(StepKind step) { return step == StepKind::kDeactivate || step == StepKind::kEndSessions; }
bool creationSide(StepKind step) { return !deactivationSide(step); }

// Whether the step stands for an account that an earlier run may have made
// active: a create or reactivation whose outcome is unknown, or a step that
// only follows a create or reactivation that went through.
bool reachedJira(const PendingStep& s) {
  switch (s.Step) {
    case StepKind::kCreate:
    case StepKind::kReactivate:
      return s.State == StepState::kInFlight || (s.Last && s.Last->UnknownOutcome);
    case StepKind::kWelcomeMail:
    case StepKind::kOfficeGroups:
    case StepKind::kDefaultGroups:
      return true;
    case StepKind::kDeactivate:
    case StepKind::kLookup:
    case StepKind::kEndSessions:
      return false;
  }
  return false;
}

std::string withdrawnReason(const PendingStep& s) {
  std::string made;
  if (s.Step == StepKind::kCreate) {
    made = fmt::format("создана учётная запись {} (или её создание дошло до Jira без ответа)", s.Login);
  } else if (s.Step == StepKind::kReactivate) {
    made = fmt::format("снова включена учётная запись {} (или её включение дошло до Jira без ответа)", s.Login);
  } else {
    made = fmt::format("учётная запись {} создана или снова включена прошлым запуском", s.Login);
  }
  return fmt::format(
      "{}, но у сотрудника нет строки «Работает»: отключите её или уберите шаг командой staffsync status "
      "--clear={}",
      made, s.Login);
}

std::string withdrawnLine(const PendingStep& s) {
  return fmt::format("Шаг {} сотрудника {} брошен: {}", tools::StepName(s.Step), s.Login, withdrawnReason(s));
}

// Why an abandoned step was given up, from its record.
std::string abandonedReason(const PendingStep& s) {
  if (twiceUnknownMail(s) && s.Attempts >= 2) {
    return "исход его отправки дважды остался неизвестен: письмо, возможно, уже дошло, и третий раз оно не "
           "отправляется";
  }
  return fmt::format("он не удаётся с {} (попыток: {}), последняя ошибка: {}",
                     s.First ? localDay(s.First->At) : std::string("неизвестного дня"), s.Attempts,
                     s.Last ? s.Last->Error : std::string());
}

std::string abandonedLine(const PendingStep& s) {
  return fmt::format(
      "Шаг {} сотрудника {} брошен: {}. Он больше не повторяется; когда всё будет исправлено, уберите его "
      "командой staffsync status --clear={}",
      tools::StepName(s.Step), s.Login, abandonedReason(s), s.Login);
}

std::string droppedLine(const PendingStep& s) {
  if (deactivationSide(s.Step)) {
    return fmt::format("Сотрудник {} снова числится среди работающих: отложенный шаг {} отменён", s.Login,
                       tools::StepName(s.Step));
  }
  return fmt::format("Сотрудник {} больше не числится среди работающих: отложенный шаг {} отменён", s.Login,
                     tools::StepName(s.Step));
}

using Index = std::unordered_map<std::string, const config::StaffInfo*>;

Index indexByLogin(const std::vector<config::StaffInfo>& list) {
  Index index;
  for (const auto& s : list) index.emplace(tools::FoldCase(s.AdLogin), &s);
  return index;
}

const config::StaffInfo* find(const Index& index, std::string_view login) {
  auto it = index.find(tools::FoldCase(login));
  return it == index.end() ? nullptr : it->second;
}

// The record an abandoned step stands for in the error list: the employee's
// row when the file still has one.
config::StaffInfo errorRecord(const tools::StaffLists& lists, std::string_view login) {
  for (const auto* list : {&lists.StaffWorking, &lists.StaffNotWorking, &lists.StaffError}) {
    for (const auto& s : *list) {
      if (tools::EqualFold(s.AdLogin, login)) return s;
    }
  }
  config::StaffInfo unknown;
  unknown.AdLogin = std::string(login);
  return unknown;
}

void addWork(std::vector<config::StaffInfo>& out, std::set<std::string>& seen, const config::StaffInfo& s) {
  if (seen.insert(tools::FoldCase(s.AdLogin)).second) out.push_back(s);
}

}  // namespace

Result<DueDays> DecideDueDays(const std::optional<std::string>& last, const std::string& today,
                              const config::GlobalConf& g) {
  DueDays days{today, tools::DayBefore(today), today, std::nullopt};
  if (!last || *last == today || *last == days.yesterday) return days;
  const auto lastDay = tools::DayNumber(*last);
  const auto todayDay = tools::DayNumber(today);
  if (!lastDay || !todayDay) {
    return Fail(fmt::format("последний завершённый день в состоянии записан как \"{}\": это не дата", *last));
  }
  if (*lastDay > *todayDay) {
    return Fail(fmt::format(
        "последний завершённый день в состоянии - {}, он позже сегодняшнего ({}): часы системы переведены "
        "назад или файл состояния взят с другой машины. Проверьте дату и файл состояния",
        *last, today));
  }
  // Everything is reconciled with the whole file: no day needs catching up.
  if (g.ProcessUsers.CreateAll && g.ProcessUsers.DisableAll) return days;
  const std::int64_t gap = *todayDay - *lastDay;
  if (gap > g.ProcessUsers.CatchUpDays) {
    return Fail(fmt::format(
        "последний завершённый день - {}, с него прошло дней: {}, а наверстать можно не больше {} "
        "(--catch-up-days). Запустите ещё раз с --catch-up-days={}, или сверьте всех сотрудников с "
        "файлом: --create-all --disable-all",
        *last, gap, g.ProcessUsers.CatchUpDays, gap));
  }
  days.firstDue = tools::DayText(*lastDay + 1);
  days.caughtUpFrom = *last;
  return days;
}

std::string CatchUpLine(const DueDays& days, const tools::StaffLists& lists) {
  return fmt::format(
      "Наверстываем пропущенные дни: последний завершённый день - {}; выходящих на работу с {} по {} - {}, "
      "уволенных с {} по {} - {}",
      *days.caughtUpFrom, days.firstDue, days.today, lists.HiresDue.size(), *days.caughtUpFrom,
      days.yesterday, lists.LeaversDue.size());
}

std::optional<std::string> NegativeSetting(const config::ProcessUsers& p) {
  const std::pair<const char*, std::int64_t> settings[] = {
      {"--max-deactivations (maxDeactivations)", p.MaxDeactivations},
      {"--catch-up-days (catchUpDays)", p.CatchUpDays},
      {"--retry-days (retryDays)", p.RetryDays},
      {"--max-staff-drop (maxStaffDrop)", p.MaxStaffDrop},
  };
  for (const auto& [name, value] : settings) {
    if (value < 0) return fmt::format("{} не может быть отрицательным: {}", name, value);
  }
  return std::nullopt;
}

std::optional<std::string> StaffDropRefusal(std::optional<std::int64_t> last, std::size_t working,
                                            const config::GlobalConf& g) {
  const std::int64_t limit = g.ProcessUsers.MaxStaffDrop;
  if (!last || limit == 0 || *last <= 0) return std::nullopt;
  const std::int64_t was = *last;
  const auto now = static_cast<std::int64_t>(working);
  if (now >= was || (was - now) * 100 <= was * limit) return std::nullopt;
  const std::int64_t needed = ((was - now) * 100 + was - 1) / was;
  return fmt::format(
      "в файле {} работающих сотрудников {}, а в последнем завершённом запуске было {}: меньше на {}%, "
      "больше предела --max-staff-drop (maxStaffDrop) - {}%. Такой файл похож на выгрузку, оборванную на "
      "середине, или на отфильтрованную. Если он верен, запустите ещё раз с --max-staff-drop={} (0 снимает "
      "проверку)",
      g.DataFile, now, was, needed, limit, needed);
}

std::optional<std::string> DeactivationRefusal(std::size_t deactivations, const tools::StaffLists& lists,
                                               const config::GlobalConf& g) {
  const std::int64_t limit = g.ProcessUsers.MaxDeactivations;
  if (limit == 0) return std::nullopt;
  if (lists.WorkingRows == 0) {
    return fmt::format(
        "в файле {} нет ни одного сотрудника со статусом \"Работает\": такой файл похож на ошибку "
        "выгрузки. Если он верен, запустите ещё раз с --max-deactivations=0",
        g.DataFile);
  }
  if (deactivations > static_cast<std::uint64_t>(limit)) {
    return fmt::format(
        "он отключил бы учётных записей: {}, а предел --max-deactivations (maxDeactivations) - {}. "
        "Если так и должно быть, запустите ещё раз с --max-deactivations={} (0 снимает предел)",
        deactivations, limit, deactivations);
  }
  return std::nullopt;
}

bool PlanWork(RunContext& ctx, Work& work) {
  StepBook& book = ctx.book;
  tools::RunState& state = book.State();
  const Index working = indexByLogin(ctx.lists.StaffWorking);
  const Index leavers = indexByLogin(ctx.lists.StaffNotWorking);
  const Index unusable = indexByLogin(ctx.lists.StaffError);
  std::set<std::string> later;
  for (const std::string& login : ctx.lists.StartsLater) later.insert(tools::FoldCase(login));
  const std::int64_t retrySpan = ctx.g.ProcessUsers.RetryDays * kDay;

  using Key = std::pair<std::string, StepKind>;
  std::set<Key> abandonedNow, withdrawn, waiting;
  const std::vector<PendingStep> remembered = state.Steps;
  for (const PendingStep& s : remembered) {
    if (s.State == StepState::kAbandoned) continue;
    const Key key{tools::FoldCase(s.Login), s.Step};
    const bool works = find(working, s.Login) != nullptr;
    // A deactivation is owed until the person works again, whether the
    // leaver's row is still in the file or not.
    if (deactivationSide(s.Step) && works) {
      LogInfo(droppedLine(s));
      if (!ctx.Saved(s.Login, book.Drop(s.Login, s.Step))) return false;
      continue;
    }
    if (creationSide(s.Step) && !works && find(unusable, s.Login) == nullptr) {
      if (reachedJira(s)) {
        // An active account for someone who does not work: reported until an
        // administrator deactivates it or clears the step.
        if (s.State == StepState::kInFlight) book.Interrupted(s.Login, s.Step, kInterrupted);
        withdrawn.insert(key);
        abandonedNow.insert(key);
        (void)book.Abandon(s.Login, s.Step, withdrawnReason(s));
        continue;
      }
      LogInfo(droppedLine(s));
      if (!ctx.Saved(s.Login, book.Drop(s.Login, s.Step))) return false;
      continue;
    }
    if (s.State == StepState::kInFlight) {
      if (twiceUnknownMail(s)) {
        abandonedNow.insert(key);
        (void)book.Abandon(s.Login, s.Step, abandonedReason(s));
        continue;
      }
      book.Interrupted(s.Login, s.Step, kInterrupted);
    }
    // A row that asks for the step on a later day (a moved start date), or a
    // row the file holds among its errors: the step waits, and the time it
    // waits does not count towards the retry span.
    const bool startsLater = creationSide(s.Step) && later.contains(key.first);
    if (startsLater || find(unusable, s.Login) != nullptr) {
      LogInfo(startsLater ? fmt::format("Шаг {} сотрудника {} ждёт дня выхода на работу", tools::StepName(s.Step),
                                        s.Login)
                          : fmt::format("Шаг {} сотрудника {} ждёт, пока строка сотрудника в списке ошибок",
                                        tools::StepName(s.Step), s.Login));
      book.Wait(s.Login, s.Step);
      waiting.insert(key);
      continue;
    }
    const PendingStep& e = *book.Find(s.Login, s.Step);
    if (e.First && ctx.now - e.First->At > retrySpan) {
      abandonedNow.insert(key);
      (void)book.Abandon(e.Login, e.Step, abandonedReason(e));
    }
  }
  if (!ctx.Saved("", book.SaveChanges())) return false;

  // Every abandoned step is an error of every run until it is cleared; the
  // employee is in the error list once.
  std::set<std::string> inErrorList;
  std::set<std::string> withdrawnTold;
  for (const PendingStep& s : state.Steps) {
    if (s.State != StepState::kAbandoned) continue;
    const std::string login = tools::FoldCase(s.Login);
    const bool isWithdrawn = withdrawn.contains({login, s.Step}) ||
                             (reachedJira(s) && find(working, s.Login) == nullptr &&
                              find(unusable, s.Login) == nullptr);
    if (isWithdrawn) {
      if (withdrawnTold.insert(login).second) LogError(withdrawnLine(s));
    } else {
      LogError(abandonedLine(s));
    }
    if (inErrorList.insert(login).second) ctx.lists.StaffError.push_back(errorRecord(ctx.lists, s.Login));
    if (!abandonedNow.contains({login, s.Step})) {
      book.Report(s.Login, s.Step, tools::StepOutcome::kAbandoned,
                  isWithdrawn ? withdrawnReason(s) : abandonedReason(s));
    }
  }

  const config::ProcessUsers& p = ctx.g.ProcessUsers;
  std::set<std::string> seenCreation, seenDeactivation;
  for (const PendingStep& s : state.Steps) {
    if (s.State == StepState::kAbandoned || waiting.contains({tools::FoldCase(s.Login), s.Step})) continue;
    if (deactivationSide(s.Step)) {
      if (const config::StaffInfo* row = find(leavers, s.Login)) {
        addWork(work.deactivation, seenDeactivation, *row);
      } else {
        // The leaver's row has left the file: the account is still owed its
        // deactivation, named by the remembered login alone.
        config::StaffInfo gone;
        gone.AdLogin = s.Login;
        addWork(work.deactivation, seenDeactivation, gone);
      }
    } else {
      addWork(work.creation, seenCreation, *find(working, s.Login));
    }
  }
  const auto& creationDue = p.CreateAll ? ctx.lists.StaffWorking : ctx.lists.HiresDue;
  const auto& deactivationDue = p.DisableAll ? ctx.lists.StaffNotWorking : ctx.lists.LeaversDue;
  for (const auto& s : creationDue) addWork(work.creation, seenCreation, s);
  for (const auto& s : deactivationDue) addWork(work.deactivation, seenDeactivation, s);
  work.creationDue = creationDue.size();
  work.deactivationDue = deactivationDue.size();
  return true;
}

}  // namespace staffsync::main
