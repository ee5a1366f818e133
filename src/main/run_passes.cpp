#include "main/run_passes.hpp"

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "main/run_seats.hpp"
#include "main/run_workers.hpp"
#include "tools/text.hpp"

namespace staffsync::main {

namespace {

using tools::StepKind;
using tools::StepOutcome;

bool remembered(const StepBook& book, const std::string& login, StepKind step) {
  return book.Find(login, step) != nullptr && !book.IsAbandoned(login, step);
}

// Whether a remembered create may have reached Jira: it was in flight when
// its run ended, or its last answer was lost. A create that Jira refused in
// so many words never made the account.
bool createMayHaveGone(const StepBook& book, const std::string& login) {
  const tools::PendingStep* create = book.Find(login, StepKind::kCreate);
  if (create == nullptr || book.IsAbandoned(login, StepKind::kCreate)) return false;
  return create->State == tools::StepState::kInFlight || (create->Last && create->Last->UnknownOutcome);
}

// Whether AddUserToGroup would send a request for `groups` given `known`:
// every comma splits, pieces are not trimmed, and an empty piece is sent
// (and refused by Jira), as the client does.
bool lacksGroup(const std::string& groups, const atlassian::Account& known) {
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = groups.find(',', start);
    const std::string piece = groups.substr(start, comma - start);
    if (piece.empty() || !known.HasGroup(piece)) return true;
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
}

// Runs one recorded step: in flight, sent, then forgotten (with `next`
// recorded in the same save) or pending. `send` gives a Status, or the
// step's outcome (kConfirmed when a read-back settled a lost answer).
template <typename Send>
bool runStep(RunContext& ctx, const config::StaffInfo& employee, StepKind step, Send send,
             const std::vector<StepKind>& next = {}) {
  const std::string& login = employee.AdLogin;
  if (ctx.Stopping(login)) return false;
  if (!ctx.Saved(login, ctx.book.Begin(login, step))) return false;
  auto sent = send();
  if (!sent) {
    ctx.StepFailed(employee, sent.error());
    ctx.Saved(login, ctx.book.Failed(login, step, sent.error()));
    return false;
  }
  StepOutcome outcome = StepOutcome::kDone;
  if constexpr (std::is_same_v<decltype(sent), Result<StepOutcome>>) outcome = *sent;
  return ctx.Saved(login, ctx.book.Done(login, step, outcome, next));
}

StepOutcome writeOutcome(const atlassian::Account& answer) {
  return answer.ConfirmedByReadBack ? StepOutcome::kConfirmed : StepOutcome::kDone;
}

// The steps that follow a create or a reactivation.
std::vector<StepKind> followingSteps(bool mail) {
  if (mail) return {StepKind::kWelcomeMail, StepKind::kOfficeGroups, StepKind::kDefaultGroups};
  return {StepKind::kOfficeGroups, StepKind::kDefaultGroups};
}

void addGroups(RunContext& ctx, const config::StaffInfo& employee, StepKind step, const std::string& groups,
               const atlassian::Account& known) {
  const std::string& login = employee.AdLogin;
  if (ctx.book.IsAbandoned(login, step) || ctx.Stopping(login)) return;
  auto add = [&] { return ctx.Directory().AddUserToGroup(login, groups, &known); };
  if (lacksGroup(groups, known)) {
    runStep(ctx, employee, step, add);
    return;
  }
  // Already in every group: the client sends nothing and says so.
  if (auto added = add(); !added) {
    ctx.StepFailed(employee, added.error());
    ctx.Saved(login, ctx.book.Failed(login, step, added.error()));
    return;
  }
  if (remembered(ctx.book, login, step)) {
    ctx.Saved(login, ctx.book.Done(login, step, StepOutcome::kConfirmed));
  } else {
    ctx.book.Report(login, step, StepOutcome::kNotNeeded);
  }
}

// A create or a reactivation found done: forgotten, the following steps
// recorded in the same save.
bool settle(RunContext& ctx, const std::string& login, StepKind step, bool mail) {
  return ctx.Saved(login, ctx.book.Done(login, step, StepOutcome::kConfirmed, followingSteps(mail)));
}

void createOne(RunContext& ctx, const config::StaffInfo& employee) {
  const config::GlobalConf& g = ctx.g;
  atlassian::Directory& directory = ctx.Directory();
  StepBook& book = ctx.book;
  const std::string& login = employee.AdLogin;
  if (ctx.Stopping(login)) return;

  // A failed lookup tells nothing of the account: it is remembered as a
  // lookup, never as a create that would be owed.
  auto found = directory.LookupUser(login);
  if (!found) {
    ctx.StepFailed(employee, found.error());
    ctx.Saved(login, book.Failed(login, StepKind::kLookup, found.error()));
    return;
  }
  if (remembered(book, login, StepKind::kLookup) &&
      !ctx.Saved(login, book.Done(login, StepKind::kLookup, StepOutcome::kDone))) {
    return;
  }

  atlassian::Account known;
  bool mail = false;
  if (!found->has_value()) {
    if (book.IsAbandoned(login, StepKind::kCreate)) return;
    if (!TakeSeat(ctx, employee, StepKind::kCreate)) return;
    mail = g.SendEmail.SendEmailToNew;
    std::optional<atlassian::Account> created;
    const bool done = runStep(
        ctx, employee, StepKind::kCreate,
        [&]() -> Result<StepOutcome> {
          auto made = directory.CreateUserWithNotification(employee);
          if (!made) return Fail(std::move(made.error()));
          created = std::move(*made);
          return writeOutcome(*created);
        },
        followingSteps(mail));
    if (created) ++ctx.counts.created;
    if (!done) return;
    known = std::move(*created);
    known.Groups.clear();  // a new account is in no group yet
  } else if (!(*found)->Active) {
    if (book.IsAbandoned(login, StepKind::kReactivate)) return;
    if (!TakeSeat(ctx, employee, StepKind::kReactivate)) return;
    config::StaffInfo active = employee;
    active.Active = true;
    mail = g.SendEmail.SendEmailToReactivated;
    bool reactivated = false;
    const bool done = runStep(
        ctx, employee, StepKind::kReactivate,
        [&]() -> Result<StepOutcome> {
          auto updated = directory.UpdateUser(active);
          if (!updated) return Fail(std::move(updated.error()));
          reactivated = true;
          return writeOutcome(*updated);
        },
        followingSteps(mail));
    if (reactivated) {
      LogInfo(fmt::format("Учётная запись {} была отключена: она снова включена", login));
      ++ctx.counts.reactivated;
    }
    if (!done) return;
    known = std::move(**found);
    known.Active = true;
  } else {
    known = std::move(**found);
    if (createMayHaveGone(book, login)) {
      // The create of an earlier run went through although its answer never
      // came (or the run ended before recording it).
      LogInfo(fmt::format("Пользователь {} уже создан прошлым запуском: добавляем группы и письмо", login));
      ++ctx.counts.created;
      mail = g.SendEmail.SendEmailToNew;
      if (!settle(ctx, login, StepKind::kCreate, mail)) return;
    } else if (remembered(book, login, StepKind::kCreate)) {
      // Jira refused every create of earlier runs: the account was made by
      // someone else since. It is not this tool's creation, nor its mail.
      LogInfo(fmt::format("Пользователь {} уже существует, пропускаем создание", login));
      if (!ctx.Saved(login, book.Done(login, StepKind::kCreate, StepOutcome::kNotNeeded, followingSteps(false)))) {
        return;
      }
    } else if (remembered(book, login, StepKind::kReactivate)) {
      LogInfo(fmt::format("Учётная запись {} уже снова включена прошлым запуском", login));
      ++ctx.counts.reactivated;
      mail = g.SendEmail.SendEmailToReactivated;
      if (!settle(ctx, login, StepKind::kReactivate, mail)) return;
    } else {
      LogInfo(fmt::format("Пользователь {} уже существует, пропускаем создание", login));
    }
  }

  // A welcome mail that an earlier run left is still owed.
  mail = (mail || book.Find(login, StepKind::kWelcomeMail) != nullptr) &&
         !book.IsAbandoned(login, StepKind::kWelcomeMail);
  if (mail) runStep(ctx, employee, StepKind::kWelcomeMail, [&] { return ctx.services.welcomeMail(g, employee); });
  if (ctx.stop != StopReason::kNone) return;
  addGroups(ctx, employee, StepKind::kOfficeGroups, employee.Department, known);
  if (ctx.stop != StopReason::kNone) return;
  addGroups(ctx, employee, StepKind::kDefaultGroups, g.ProcessUsers.DefaultGroups, known);
}

// Jira ends a user's sessions across the cluster from 9.11 on.
bool canEndSessions(const RunContext& ctx) { return ctx.site && ctx.site->AtLeast(9, 11); }

// The steps that follow a deactivation.
std::vector<StepKind> afterDeactivation(const RunContext& ctx) {
  if (canEndSessions(ctx)) return {StepKind::kEndSessions};
  return {};
}

// After a deactivation confirmed by the user record (or one of an earlier
// run, found inactive): ends the account's open sessions, which Jira keeps
// after a deactivation. Before 9.11 one information line per run says that
// this version cannot. With no account left there is nothing to end.
void endSessions(RunContext& ctx, const config::StaffInfo& employee, bool accountExists = true) {
  const std::string& login = employee.AdLogin;
  if (!canEndSessions(ctx)) {
    if (!ctx.sessionsLineTold.exchange(true)) {
      LogInfo(fmt::format("Jira {} не умеет завершать сеансы пользователя (это возможно с версии 9.11): "
                          "открытые сеансы отключённых учётных записей не завершаются",
                          ctx.site ? tools::EscapeControls(ctx.site->Version) : std::string("неизвестной версии")));
    }
    return;
  }
  if (!remembered(ctx.book, login, StepKind::kEndSessions)) return;
  if (!accountExists) {
    ctx.Saved(login, ctx.book.Done(login, StepKind::kEndSessions, StepOutcome::kNotNeeded));
    return;
  }
  runStep(ctx, employee, StepKind::kEndSessions, [&]() -> Result<StepOutcome> {
    auto ended = ctx.Directory().EndSessions(*ctx.site, login);
    if (!ended) {
      return Fail(Error::Wrap(fmt::format("не удалось завершить сеансы пользователя {}: %w", login),
                              std::move(ended.error())));
    }
    if (*ended) ++ctx.counts.sessionsEnded;
    return StepOutcome::kDone;
  });
}

}  // namespace

std::vector<LeaverAccount> ReadLeavers(RunContext& ctx, const std::vector<config::StaffInfo>& leavers) {
  std::vector<LeaverAccount> accounts(leavers.size());
  ForEachEmployee(ctx, leavers, [&](std::size_t i) {
    auto found = ctx.Directory().LookupUser(leavers[i].AdLogin);
    if (!found) {
      accounts[i] = {LeaverAccount::Kind::kFailed, std::move(found.error())};
    } else if (!found->has_value()) {
      accounts[i].kind = LeaverAccount::Kind::kAbsent;
    } else {
      accounts[i].kind = (*found)->Active ? LeaverAccount::Kind::kActive : LeaverAccount::Kind::kInactive;
    }
  });
  return accounts;
}

std::size_t ActiveLeavers(const RunContext& ctx, const std::vector<config::StaffInfo>& leavers,
                          const std::vector<LeaverAccount>& accounts) {
  std::size_t active = 0;
  for (std::size_t i = 0; i < leavers.size(); ++i) {
    if (accounts[i].kind == LeaverAccount::Kind::kActive &&
        !ctx.book.IsAbandoned(leavers[i].AdLogin, StepKind::kDeactivate)) {
      ++active;
    }
  }
  return active;
}

void CreationPass(RunContext& ctx, const std::vector<config::StaffInfo>& employees) {
  ForEachEmployee(ctx, employees, [&](std::size_t i) { createOne(ctx, employees[i]); });
}

void DeactivationPass(RunContext& ctx, const std::vector<config::StaffInfo>& leavers,
                      const std::vector<LeaverAccount>& accounts) {
  StepBook& book = ctx.book;
  // Abandoned deactivations are passed over before the run's stop is asked,
  // as the steps of other leavers cannot abandon them.
  std::vector<config::StaffInfo> due;
  std::vector<std::size_t> from;
  for (std::size_t i = 0; i < leavers.size(); ++i) {
    if (book.IsAbandoned(leavers[i].AdLogin, StepKind::kDeactivate)) continue;
    due.push_back(leavers[i]);
    from.push_back(i);
  }
  Count unchanged;
  // A failed save or a stop ends the pass: ForEachEmployee starts nobody
  // further once the run is stopping.
  ForEachEmployee(ctx, due, [&](std::size_t k) {
    const config::StaffInfo& employee = due[k];
    const std::string& login = employee.AdLogin;
    const LeaverAccount& account = accounts[from[k]];
    switch (account.kind) {
      case LeaverAccount::Kind::kNotRead:
        // Only left by a lookup pass that stopped: the run is stopping.
        return;
      case LeaverAccount::Kind::kFailed:
        ctx.StepFailed(employee, *account.error);
        ctx.Saved(login, book.Failed(login, StepKind::kDeactivate, *account.error));
        return;
      case LeaverAccount::Kind::kAbsent:
      case LeaverAccount::Kind::kInactive: {
        if (ctx.g.ProcessUsers.DisableAll) {
          ++unchanged;
        } else if (account.kind == LeaverAccount::Kind::kAbsent) {
          LogInfo(fmt::format("Учётной записи {} нет в Jira: отключать нечего", login));
        } else {
          LogInfo(fmt::format("Учётная запись {} уже отключена", login));
        }
        if (remembered(book, login, StepKind::kEndSessions)) {
          endSessions(ctx, employee, account.kind == LeaverAccount::Kind::kInactive);
        }
        if (book.Find(login, StepKind::kDeactivate) != nullptr) {
          ctx.Saved(login, book.Done(login, StepKind::kDeactivate, StepOutcome::kConfirmed));
        } else {
          book.Report(login, StepKind::kDeactivate, StepOutcome::kNotNeeded);
        }
        return;
      }
      case LeaverAccount::Kind::kActive:
        if (runStep(
                ctx, employee, StepKind::kDeactivate,
                [&]() -> Result<StepOutcome> {
                  auto updated = ctx.Directory().UpdateUser(employee);
                  if (!updated) return Fail(std::move(updated.error()));
                  ++ctx.counts.deactivated;
                  return writeOutcome(*updated);
                },
                afterDeactivation(ctx))) {
          endSessions(ctx, employee);
        }
        return;
    }
  });
  if (unchanged > 0) {
    LogInfo(fmt::format("Учётных записей, которые уже отключены или которых нет в Jira: {}; их не трогаем",
                        static_cast<std::int64_t>(unchanged)));
  }
}

}  // namespace staffsync::main
