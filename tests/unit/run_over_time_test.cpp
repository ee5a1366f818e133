// The run over several days: the catch-up of missed days, the steps that
// earlier runs left (retried, dropped, abandoned), the state recorded before
// each step so that a run killed at any save loses nothing, stop signals, the
// guards that read the state, and how each ending is remembered.
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/process_users.hpp"
#include "main/stop_signals.hpp"
#include "run_fakes.hpp"

namespace staffsync {
namespace {

using main::RunOutcome;
using testing::Person;
using testing::RunHarness;
using tools::PendingStep;
using tools::StepKind;
using tools::StepState;

// 2025-06-15 09:00 UTC, the harness's clock.
constexpr std::int64_t kNow = 1749978000;
// Seconds in a day; tests place a failure `age` days before the harness clock as kNow - age *
// kDay.
constexpr std::int64_t kDay = 86400;

// Builds the saved state an earlier run would have left. A nullopt last day means no day has
// completed yet. Steps are the remembered steps, in order. The working headcount stays unset
// unless a test passes one, as the shrink-guard cases do with 10.
tools::RunState State(std::optional<std::string> lastCompleted, std::vector<PendingStep> steps = {},
                      std::optional<std::int64_t> working = std::nullopt) {
  tools::RunState state;
  state.LastCompletedDay = std::move(lastCompleted);
  state.Steps = std::move(steps);
  state.WorkingEmployees = working;
  return state;
}

// Whole-line equality, not substring search, so every expected line must be written out in full.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The calls that change Jira: neither the site check nor a lookup.
std::vector<std::string> Writes(const std::vector<std::string>& calls) {
  // Only the site check and calls starting with "lookup " are dropped. Create, group, update and
  // sessions calls stay in their original order, so a test can compare just the changes a run
  // made.
  std::vector<std::string> out;
  for (const auto& c : calls) {
    if (!c.starts_with("lookup ") && c != "site") out.push_back(c);
  }
  return out;
}

// Catch-up windows, traced with the harness's day as today. Hires whose start day falls after the
// last completed day, up to and including today, are created. Leavers whose end day falls from the
// last completed day through yesterday are deactivated. With the last day three days back, that
// gives h13 and h15, and l12 and l14.
TEST(RunOverTime, CatchUpSpans) {
  const std::vector<Person> people = {
      {"h10", "Работает", "2025-06-10"}, {"h13", "Работает", "2025-06-13"}, {"h15", "Работает", "2025-06-15"},
      {"l10", "Не работает", "2019-01-01", "2025-06-10"}, {"l12", "Не работает", "2019-01-01", "2025-06-12"},
      {"l14", "Не работает", "2019-01-01", "2025-06-14"}};
  // One scenario: the saved last day, the reconcile flags, the expected outcome, the logins
  // created and deactivated, and the expected catch-up or refusal line.
  struct Case {
    const char* name;
    std::optional<std::string> last;
    int reconcile;  // 1: --create-all, 2: --disable-all, 3: both
    RunOutcome outcome;
    std::vector<std::string> creates;  // accounts created, in order
    std::vector<std::string> deactivated;
    std::string line;  // the catch-up line, or the refusal
    // Defaults to the bound of 31 that the shared refusal quotes. The "exactly" and "one day more"
    // cases lower it to 3, to probe the edge.
    std::int64_t catchUpDays = 31;
  };
  // Shared refusal for a last completed day 45 days back. 45 exceeds the bound of 31, so three
  // cases expect this same line.
  const std::string beyond =
      "! Запуск остановлен: последний завершённый день - 2025-05-01, с него прошло дней: 45, а наверстать "
      "можно не больше 31 (--catch-up-days). Запустите ещё раз с --catch-up-days=45, или сверьте всех "
      "сотрудников с файлом: --create-all --disable-all (state/state.json)";
  // Refusal happens only when the gap is strictly larger than the bound. A gap of 3 against a
  // bound of 3 is caught up, while 4 against 3 is refused. A same-day rerun, or a missing state,
  // is treated like "last completed yesterday". A last day after today is refused on its own
  // grounds.
  const Case cases[] = {
      {"no state yet: today only", std::nullopt, 0, RunOutcome::kClean, {"h15"}, {"l14"}, ""},
      {"last completed yesterday: today only", "2025-06-14", 0, RunOutcome::kClean, {"h15"}, {"l14"}, ""},
      {"a second run the same day: today only", "2025-06-15", 0, RunOutcome::kClean, {"h15"}, {"l14"}, ""},
      {"two days missed: hires from the 13th, leavers from the 12th", "2025-06-12", 0, RunOutcome::kClean,
       {"h13", "h15"}, {"l12", "l14"},
       "Наверстываем пропущенные дни: последний завершённый день - 2025-06-12; выходящих на работу с "
       "2025-06-13 по 2025-06-15 - 2, уволенных с 2025-06-12 по 2025-06-14 - 2"},
      {"beyond --catch-up-days: refused", "2025-05-01", 0, RunOutcome::kRefused, {}, {}, beyond},
      {"exactly --catch-up-days missed: caught up", "2025-06-12", 0, RunOutcome::kClean, {"h13", "h15"},
       {"l12", "l14"},
       "Наверстываем пропущенные дни: последний завершённый день - 2025-06-12; выходящих на работу с "
       "2025-06-13 по 2025-06-15 - 2, уволенных с 2025-06-12 по 2025-06-14 - 2",
       3},
      {"one day more than --catch-up-days: refused", "2025-06-11", 0, RunOutcome::kRefused, {}, {},
       "! Запуск остановлен: последний завершённый день - 2025-06-11, с него прошло дней: 4, а наверстать "
       "можно не больше 3 (--catch-up-days). Запустите ещё раз с --catch-up-days=4, или сверьте всех "
       "сотрудников с файлом: --create-all --disable-all (state/state.json)",
       3},
      {"beyond the bound, reconciling everything: allowed", "2025-05-01", 3, RunOutcome::kClean,
       {"h10", "h13", "h15"}, {"l10", "l12", "l14"}, ""},
      {"beyond the bound, --create-all alone: refused", "2025-05-01", 1, RunOutcome::kRefused, {}, {}, beyond},
      {"beyond the bound, --disable-all alone: refused", "2025-05-01", 2, RunOutcome::kRefused, {}, {}, beyond},
      {"a last completed day in the future: refused", "2025-06-20", 0, RunOutcome::kRefused, {}, {},
       "! Запуск остановлен: последний завершённый день в состоянии - 2025-06-20, он позже сегодняшнего "
       "(2025-06-15): часы системы переведены назад или файл состояния взят с другой машины. Проверьте дату "
       "и файл состояния (state/state.json)"},
  };
  for (const Case& c : cases) {
    RunHarness run;
    // Only the leavers have accounts, so hires must be created and leavers have something to
    // deactivate.
    for (const char* l : {"l10", "l12", "l14"}) run.directory.Add(l);
    // Cases without a last day leave the saved state empty, as on a first run.
    if (c.last) run.state.saved = State(c.last);
    // Bit 1 sets --create-all and bit 2 sets --disable-all. Only the value 3, both together, lets
    // a run past the catch-up bound; either flag alone is refused with the same line.
    run.cli.Global.ProcessUsers.CreateAll = (c.reconcile & 1) != 0;
    run.cli.Global.ProcessUsers.DisableAll = (c.reconcile & 2) != 0;
    run.cli.Global.ProcessUsers.CatchUpDays = c.catchUpDays;
    auto ran = run.Go(people);
    EXPECT_EQ(ran.outcome, c.outcome) << c.name;
    std::vector<std::string> creates, deactivated;
    for (const auto& call : run.directory.calls) {
      // Skips the seven characters of "create " to leave the login.
      if (call.starts_with("create ")) creates.push_back(call.substr(7));
      // Strips "update " in front (7 characters) and " inactive" behind (9 more, 16 in all). For
      // example, "update l14 inactive", 19 characters, yields substr(7, 3) = "l14".
      if (call.ends_with(" inactive")) deactivated.push_back(call.substr(7, call.size() - 16));
    }
    EXPECT_EQ(creates, c.creates) << c.name;
    EXPECT_EQ(deactivated, c.deactivated) << c.name;
    if (c.outcome == RunOutcome::kRefused) {
      // A refusal comes before any directory call, not even the site check.
      EXPECT_TRUE(run.directory.calls.empty()) << c.name;
      ASSERT_GE(ran.lines.size(), 2u) << c.name;
      EXPECT_EQ(ran.lines[1], c.line) << c.name;
      // The days stay as they were.
      EXPECT_EQ(run.state.saved->LastCompletedDay, c.last) << c.name;
      continue;
    }
    // An empty expected line means the catch-up line must be absent. It is logged only when days
    // were actually missed.
    EXPECT_EQ(Contains(ran.lines, c.line), !c.line.empty()) << c.name;
    // Every clean run moves the last completed day to today, including a second run on the same
    // day.
    EXPECT_EQ(run.state.saved->LastCompletedDay, "2025-06-15") << c.name;
  }
}

TEST(RunOverTime, RememberedStepsAreRetriedFirstOrDropped) {
  RunHarness run;
  // "old" already exists and is active with two groups, so its remembered group step has an
  // account to work on.
  run.directory.Add("old", true, {"grp-a", "all-staff"});  // lacks grp-b
  run.directory.Add("back");
  // Three remembered steps, each pending after one attempt that failed yesterday, with that
  // failure as both first and last. Today's rows decide each one: "gone" has left, so its create
  // is dropped. "back" works again, so its deactivation is dropped. "old" is still working, so its
  // group step is retried.
  run.state.saved = State(
      "2025-06-14",
      {{"old", StepKind::kOfficeGroups, StepState::kPending, 1, tools::StepFailure{kNow - kDay, "busy"},
                 tools::StepFailure{kNow - kDay, "busy"}},
                {"gone", StepKind::kCreate, StepState::kPending, 1, tools::StepFailure{kNow - kDay, "down"},
                 tools::StepFailure{kNow - kDay, "down"}},
                {"back", StepKind::kDeactivate, StepState::kPending, 1, tools::StepFailure{kNow - kDay, "down"},
                 tools::StepFailure{kNow - kDay, "down"}}});
  // A person given only a login is a working row; "new" starts today.
  auto ran = run.Go({{"new", "Работает", "2025-06-15"},
                     {"old"},
                     {"gone", "Не работает", "2025-06-01", "2025-06-10"},
                     {"back"}});
  EXPECT_EQ(ran.outcome, RunOutcome::kClean);
  EXPECT_TRUE(Contains(ran.lines, "Сотрудник gone больше не числится среди работающих: отложенный шаг create "
                                  "отменён"));
  EXPECT_TRUE(Contains(ran.lines, "Сотрудник back снова числится среди работающих: отложенный шаг deactivate "
                                  "отменён"));
  // Retries first; Jira is read first, so only the missing group is asked for.
  EXPECT_EQ(run.directory.calls,
            (std::vector<std::string>{"site", "lookup old", "group old grp-a,grp-b", "group old all-staff",
                                      "lookup new", "create new", "group new grp-a,grp-b", "group new all-staff"}));
  // Every remembered step was resolved, retried or dropped, so none is carried forward.
  EXPECT_TRUE(run.state.saved->Steps.empty());
  // Dropping the deactivation leaves "back" active.
  EXPECT_EQ(run.directory.accounts.at("back").Active, true);
}

// A step an earlier run left, failed `age` days before the run.
PendingStep Left(const std::string& login, StepKind step, std::int64_t age = 1,
                 StepState state = StepState::kPending, bool unknown = false) {
  // One failure serves as both the first and the last. The retry span is measured from `age` days
  // back, and `unknown` marks a failure whose outcome was not known.
  const tools::StepFailure failure{kNow - age * kDay, "down", unknown};
  return {login, step, state, 1, failure, failure};
}

// What a remembered step means when today's row changed: a deactivation is
// owed until the person works again; a creation step waits while the row
// starts later; a create that may have reached Jira for someone who does not
// work stays an error until cleared.
TEST(RunOverTime, RememberedStepsKeepTheirMeaning) {
  // Both the in-flight create and the create with an unknown outcome end in this same line. Either
  // may have reached Jira, so the step is kept as abandoned rather than dropped.
  const std::string withdrawn =
      "! Шаг create сотрудника h1 брошен: создана учётная запись h1 (или её создание дошло до Jira без ответа), "
      "но у сотрудника нет строки «Работает»: отключите её или уберите шаг командой staffsync status "
      "--clear=h1";
  struct Case {
    const char* name;
    std::vector<PendingStep> left;
    std::vector<Person> people;
    // Prepares the fake directory for the case before the run: accounts, active flags and forced
    // failures.
    std::function<void(testing::FakeDirectory&)> jira;
    std::vector<std::string> calls;
    std::string line;  // a line the run logs, or empty
    RunOutcome outcome;
    std::vector<std::pair<StepKind, StepState>> kept;  // the steps left for h1/l1 after the run
  };
  // Every case includes a working "w". Its lookup is filtered out of both sides below, so each
  // case lists only the calls for h1 or l1.
  const Case cases[] = {
      {"the leaver's row vanished: the account is read, then deactivated",
       {Left("l1", StepKind::kDeactivate)}, {{"w"}}, [](auto& d) { d.Add("l1"); },
       {"lookup l1", "update l1 inactive", "sessions l1"}, "", RunOutcome::kClean, {}},
      {"the leaver's row vanished and the account is already inactive: confirmed, no write",
       {Left("l1", StepKind::kDeactivate)}, {{"w"}}, [](auto& d) { d.Add("l1", false); }, {"lookup l1"},
       "Учётная запись l1 уже отключена", RunOutcome::kClean, {}},
      {"the leaver's row vanished and the lookup fails: still owed",
       {Left("l1", StepKind::kDeactivate)}, {{"w"}},
       [](auto& d) { d.failures.emplace("lookup l1", Error("503")); }, {"lookup l1"}, "! 503",
       RunOutcome::kErrors, {{StepKind::kDeactivate, StepState::kPending}}},
      {"the leaver works again: the deactivation is dropped", {Left("l1", StepKind::kDeactivate)},
       {{"w"}, {"l1"}}, [](auto& d) { d.Add("l1"); },
       {}, "Сотрудник l1 снова числится среди работающих: отложенный шаг deactivate отменён", RunOutcome::kClean,
       {}},
      {"a start date moved later: the create waits, unsent, however old its failure",
       {Left("h1", StepKind::kCreate, 30)}, {{"w"}, {"h1", "Работает", "2025-06-25"}}, [](auto&) {}, {},
       "Шаг create сотрудника h1 ждёт дня выхода на работу", RunOutcome::kClean,
       {{StepKind::kCreate, StepState::kPending}}},
      {"a create that went out unanswered, then the row removed: an error until cleared",
       {Left("h1", StepKind::kCreate, 1, StepState::kInFlight)}, {{"w"}}, [](auto&) {}, {}, withdrawn,
       RunOutcome::kErrors, {{StepKind::kCreate, StepState::kAbandoned}}},
      {"the same when the row says the person does not work",
       {Left("h1", StepKind::kCreate, 1, StepState::kPending, true)},
       {{"w"}, {"h1", "Не работает", "2025-06-10", "2025-06-01"}}, [](auto&) {}, {}, withdrawn,
       RunOutcome::kErrors, {{StepKind::kCreate, StepState::kAbandoned}}},
      {"a refused create, then the row removed: nothing reached Jira, the step is dropped",
       {Left("h1", StepKind::kCreate)}, {{"w"}}, [](auto&) {}, {},
       "Сотрудник h1 больше не числится среди работающих: отложенный шаг create отменён", RunOutcome::kClean,
       {}},
      {"a failed lookup remembered, then the account exists: not taken for an earlier create",
       {Left("h1", StepKind::kLookup)}, {{"w"}, {"h1", "Работает", "2025-06-14"}}, [](auto& d) { d.Add("h1"); },
       {"lookup h1", "group h1 grp-a,grp-b", "group h1 all-staff"},
       "Пользователь h1 уже существует, пропускаем создание", RunOutcome::kClean, {}},
      {"a refused create, then the account made by hand: not this tool's creation, not counted, not mailed",
       {Left("h1", StepKind::kCreate)}, {{"w"}, {"h1", "Работает", "2025-06-14"}}, [](auto& d) { d.Add("h1"); },
       {"lookup h1", "group h1 grp-a,grp-b", "group h1 all-staff"},
       "Пользователь h1 уже существует, пропускаем создание", RunOutcome::kClean, {}},
  };
  for (const Case& c : cases) {
    RunHarness run;
    // Welcome mail is on, so the empty-mail check proves that no mail goes out for an account this
    // run did not create itself.
    run.cli.Global.SendEmail.SendEmailToNew = true;
    // A 7-day retry span. The waiting create failed 30 days back and still is not abandoned, so
    // waiting for a later start day is not counted against the span.
    run.cli.Global.ProcessUsers.RetryDays = 7;
    run.state.saved = State("2025-06-14", c.left);
    c.jira(run.directory);
    auto ran = run.Go(c.people);
    EXPECT_EQ(ran.outcome, c.outcome) << c.name;
    std::vector<std::string> calls;
    // The site check and w's lookup are removed from the actual calls, to match the expected calls
    // with w's lookup removed below.
    for (const auto& call : run.directory.calls) {
      if (call != "lookup w" && call != "site") calls.push_back(call);
    }
    std::vector<std::string> expected;
    for (const auto& call : c.calls) {
      if (call != "lookup w") expected.push_back(call);
    }
    EXPECT_EQ(calls, expected) << c.name;
    if (!c.line.empty()) {
      // On a miss the whole log is printed, so the case can be diagnosed.
      EXPECT_TRUE(Contains(ran.lines, c.line)) << c.name << ": " << ran.log;
    }
    std::vector<std::pair<StepKind, StepState>> kept;
    // Kinds and states are kept in saved order. Resolved steps must be gone entirely, not merely
    // marked.
    for (const PendingStep& step : run.state.saved->Steps) kept.emplace_back(step.Step, step.State);
    EXPECT_EQ(kept, c.kept) << c.name;
    EXPECT_TRUE(run.mails.empty()) << c.name;
    // None of these cases creates an account. A pre-existing account found after a failed create
    // or lookup is not counted as created.
    EXPECT_EQ(run.report->Created, 0) << c.name;
    // The day went through, whatever was left.
    EXPECT_EQ(run.state.saved->LastCompletedDay, "2025-06-15") << c.name;
  }
}

// The withdrawn create is an error of every run until `status --clear`
// removes it; a waiting create runs on its start day with a fresh retry span.
TEST(RunOverTime, WithdrawnAndWaitingStepsOverDays) {
  {
    RunHarness run;
    // A create left in flight yesterday, with h1 absent from today's rows, becomes abandoned and
    // fails the run.
    run.state.saved = State("2025-06-14", {Left("h1", StepKind::kCreate, 1, StepState::kInFlight)});
    EXPECT_EQ(run.Go({{"w"}}).outcome, RunOutcome::kErrors);
    // Moves the harness clock one day on; the same saved state carries over to this run.
    run.now.day = 16;
    auto again = run.Go({{"w"}});
    EXPECT_EQ(again.outcome, RunOutcome::kErrors);
    // The last line lists the logins with errors. h1 still appears, surrounded by spaces, a day
    // later.
    EXPECT_NE(again.lines.back().find(" h1 "), std::string::npos) << again.lines.back();
    ASSERT_TRUE(run.report);
    ASSERT_FALSE(run.report->Steps.empty());
    EXPECT_EQ(run.report->Steps.front().Outcome, tools::StepOutcome::kAbandoned);
    run.state.saved->Steps.clear();  // what status --clear=h1 leaves
    run.now.day = 17;
    // With the step removed, the next day's run is clean again.
    EXPECT_EQ(run.Go({{"w"}}).outcome, RunOutcome::kClean);
  }
  {
    RunHarness run;
    // A 2-day retry span against a failure 20 days old. The create still runs on the start day,
    // because the span starts afresh there.
    run.cli.Global.ProcessUsers.RetryDays = 2;
    run.state.saved = State("2025-06-14", {Left("h1", StepKind::kCreate, 20)});
    const std::vector<Person> people = {{"w"}, {"h1", "Работает", "2025-06-16"}};
    EXPECT_EQ(run.Go(people).outcome, RunOutcome::kClean);
    // Tomorrow's hire gets no write today. Lookups are allowed, since Writes drops them.
    EXPECT_TRUE(Writes(run.directory.calls).empty());
    run.now.day = 16;
    EXPECT_EQ(run.Go(people).outcome, RunOutcome::kClean);
    // The calls accumulate across both runs. Because the first run wrote nothing, these writes are
    // all from the start-day run.
    EXPECT_EQ(Writes(run.directory.calls),
              (std::vector<std::string>{"create h1", "group h1 grp-a,grp-b", "group h1 all-staff"}));
    EXPECT_TRUE(run.state.saved->Steps.empty());
  }
}

// Steps the review found unguarded: a failed leaver lookup is remembered, and
// a remembered deactivation that is also due today is sent once.
TEST(RunOverTime, LeaverStepsAreRememberedOnceEach) {
  RunHarness run;
  run.directory.Add("l1");
  // The leaver's lookup fails with 503, so the deactivation due today cannot proceed.
  run.directory.failures.emplace("lookup l1", Error("503"));
  const std::vector<Person> day = {{"w"}, {"l1", "Не работает", "2019-01-01", "2025-06-14"}};
  EXPECT_EQ(run.Go(day).outcome, RunOutcome::kErrors);
  // The failed lookup is remembered as a pending deactivation step rather than being lost.
  ASSERT_TRUE(run.state.saved->Find("l1", StepKind::kDeactivate));
  EXPECT_EQ(run.state.saved->Find("l1", StepKind::kDeactivate)->State, StepState::kPending);

  // The same day again: remembered and due, read and deactivated once.
  run.directory.failures.clear();
  // Only the second run's calls are compared.
  run.directory.calls.clear();
  EXPECT_EQ(run.Go(day).outcome, RunOutcome::kClean);
  // The remembered step and the same deactivation due again today produce a single lookup, update
  // and sessions sequence, not two.
  EXPECT_EQ(run.directory.calls,
            (std::vector<std::string>{"site", "lookup l1", "update l1 inactive", "sessions l1"}));
  EXPECT_TRUE(run.state.saved->Steps.empty());
}

// The first stop signal asks the run to stop; a second one ends the process
// at once, by the signal's default action.
TEST(RunOverTimeDeathTest, ASecondSignalEndsTheProcess) {
  // The block runs in a child process. If the first SIGTERM were not caught and recorded, the
  // child would exit 3 or die by SIGTERM. _Exit(0) is reached only if the SIGINT failed to end the
  // process. Both outcomes fail the KilledBySignal(SIGINT) match.
  EXPECT_EXIT(
      {
        main::InstallStopHandlers();
        std::raise(SIGTERM);
        if (main::StopSignal() != SIGTERM) std::_Exit(3);
        std::raise(SIGINT);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

// The span is judged from the first failure, not the last: both cases failed last just yesterday.
// Under the harness's default retry span, six days from the first failure is retried and eight is
// abandoned.
TEST(RunOverTime, AStepFailingLongerThanTheRetrySpanIsAbandoned) {
  struct Case {
    const char* name;
    std::int64_t firstFailure;  // seconds before now
    bool abandoned;
  };
  const Case cases[] = {{"six days: retried", 6 * kDay, false}, {"eight days: abandoned", 8 * kDay, true}};
  for (const Case& c : cases) {
    RunHarness run;
    // "x" exists with one of its groups, so a retry sends the group calls seen below.
    run.directory.Add("x", true, {"all-staff"});
    // Three attempts so far: the first failure at the case's age, the latest yesterday.
    run.state.saved = State("2025-06-14", {{"x", StepKind::kOfficeGroups, StepState::kPending, 3,
                                            tools::StepFailure{kNow - c.firstFailure, "first"},
                                            tools::StepFailure{kNow - kDay, "boom"}}});
    auto ran = run.Go({{"x"}});
    if (!c.abandoned) {
      EXPECT_EQ(ran.outcome, RunOutcome::kClean) << c.name;
      // A retried group step sends both group calls for the account. No abandonment line is
      // expected.
      EXPECT_EQ(Writes(run.directory.calls), (std::vector<std::string>{"group x grp-a,grp-b", "group x all-staff"}))
          << c.name;
      continue;
    }
    const std::string line =
        "! Шаг office-groups сотрудника x брошен: он не удаётся с 2025-06-07 (попыток: 3), последняя ошибка: "
        "boom. Он больше не повторяется; когда всё будет исправлено, уберите его командой staffsync status "
        "--clear=x";
    // Every later run reports it, and none tries it, until it is cleared.
    for (int day = 0; day < 2; ++day) {
      EXPECT_EQ(ran.outcome, RunOutcome::kErrors) << c.name << day;
      EXPECT_TRUE(Writes(run.directory.calls).empty()) << c.name << day;
      EXPECT_EQ(std::count(run.directory.calls.begin(), run.directory.calls.end(), "lookup x"), 0) << c.name << day;
      EXPECT_TRUE(Contains(ran.lines, line)) << c.name << day;
      EXPECT_TRUE(Contains(ran.lines, "Количество брошенных шагов - 1")) << c.name << day;
      // The final line names x as the only login with errors.
      EXPECT_EQ(testing::ErrorLogins(ran.lines.back()), "x") << c.name << day;
      ASSERT_EQ(run.state.saved->Steps.size(), 1u) << c.name;
      EXPECT_EQ(run.state.saved->Steps[0].State, StepState::kAbandoned) << c.name;
      // The report counts the abandoned step on every run that reports it, not just the run that
      // abandoned it.
      EXPECT_EQ(run.report->Abandoned, 1) << c.name;
      ran = run.Go({{"x"}});
    }
  }
}

// A kill at any save: the next run finishes the work with one account, all
// its groups, one deactivation and exactly one welcome mail (two only when
// the kill fell after the mail server accepted the mail and before that was
// recorded, which the next run cannot tell from a lost mail).
TEST(RunOverTime, TheStateRecordedBeforeEachStepSurvivesAKillAtAnySave) {
  const std::vector<Person> day = {{"new", "Работает", "2025-06-15"},
                                   {"gone", "Не работает", "2019-01-01", "2025-06-14"}};
  // A complete run first counts how many saves the day takes. Each kill point below fails one of
  // those saves.
  int totalSaves = 0;
  {
    RunHarness whole;
    whole.cli.Global.SendEmail.SendEmailToNew = true;
    whole.directory.Add("gone");
    ASSERT_EQ(whole.Go(day).outcome, RunOutcome::kClean);
    totalSaves = static_cast<int>(whole.state.saves.size());
  }
  // At least seven saves, so the loop covers kills across every phase of the day's work.
  ASSERT_GE(totalSaves, 7);
  int resends = 0;
  for (int kill = 1; kill <= totalSaves; ++kill) {
    RunHarness run;
    run.cli.Global.SendEmail.SendEmailToNew = true;
    run.directory.Add("gone");
    // failFrom = k makes the k-th save and those after it fail, ending the run as stopped. With k
    // = 1, nothing is recorded beyond the starting state.
    run.state.failFrom = kill;
    auto first = run.Go(day);
    ASSERT_EQ(first.outcome, RunOutcome::kStopped) << kill;
    // Whatever was saved before the failing save is exactly what the next run sees.
    const std::optional<tools::RunState> left = run.state.saved;
    const PendingStep* mailInFlight = left ? left->Find("new", StepKind::kWelcomeMail) : nullptr;
    // A welcome mail still marked in flight means the server may already have accepted it, and the
    // next run sends it again.
    const bool resent = mailInFlight != nullptr && mailInFlight->State == StepState::kInFlight;
    resends += resent ? 1 : 0;

    // A fresh fake store keeps only the saved state, dropping the save history and the kill point.
    // The directory and mails persist, as they would across a real restart.
    run.state = testing::FakeState{};
    run.state.saved = left;
    auto second = run.Go(day);
    EXPECT_EQ(second.outcome, RunOutcome::kClean) << kill;
    const auto& account = run.directory.accounts.at("new");
    EXPECT_TRUE(account.Active) << kill;
    EXPECT_EQ(account.Groups, (std::vector<std::string>{"grp-a", "grp-b", "all-staff"})) << kill;
    EXPECT_FALSE(run.directory.accounts.at("gone").Active) << kill;
    // Calls accumulate over both runs, so this proves exactly one create and one deactivation in
    // total, whatever the kill point.
    EXPECT_EQ(std::count(run.directory.calls.begin(), run.directory.calls.end(), "create new"), 1) << kill;
    EXPECT_EQ(std::count(run.directory.calls.begin(), run.directory.calls.end(), "update gone inactive"), 1)
        << kill;
    EXPECT_EQ(run.mails.size(), resent ? 2u : 1u) << kill;
    EXPECT_TRUE(run.state.saved->Steps.empty()) << kill;
    EXPECT_EQ(run.state.saved->LastCompletedDay, "2025-06-15") << kill;
  }
  EXPECT_EQ(resends, 1) << "exactly one kill point falls between the mail's acceptance and its record";
}

// The plan is on disk before its first step is sent: the save that puts the
// welcome mail in flight, right after the create, holds both group steps as
// pending, never failed.
TEST(RunOverTime, TheRemainingStepsAreRecordedRightAfterTheCreate) {
  RunHarness run;
  run.cli.Global.SendEmail.SendEmailToNew = true;
  ASSERT_EQ(run.Go({{"new", "Работает", "2025-06-15"}}).outcome, RunOutcome::kClean);
  ASSERT_GE(run.state.saves.size(), 2u);
  // The first save holds only the create, in flight, before the create is sent.
  const auto& inFlight = run.state.saves[0].Steps;
  ASSERT_EQ(inFlight.size(), 1u);
  EXPECT_EQ(inFlight[0], (PendingStep{"new", StepKind::kCreate, StepState::kInFlight, 1, {}, {}}));
  // The second save replaces the create with the mail in flight and records both group steps as
  // pending. First being empty shows they have never failed.
  const auto& planned = run.state.saves[1].Steps;
  ASSERT_EQ(planned.size(), 3u);
  EXPECT_EQ(planned[0], (PendingStep{"new", StepKind::kWelcomeMail, StepState::kInFlight, 1, {}, {}}));
  for (std::size_t i = 1; i < planned.size(); ++i) {
    EXPECT_EQ(planned[i].State, StepState::kPending);
    EXPECT_FALSE(planned[i].First);
  }
  EXPECT_EQ(planned[1].Step, StepKind::kOfficeGroups);
  EXPECT_EQ(planned[2].Step, StepKind::kDefaultGroups);
}

// A welcome mail whose outcome stayed unknown (the run ended while it was
// being sent) is sent once more; unknown a second time, it is reported and
// not sent a third time.
TEST(RunOverTime, AMailInFlightIsSentAgainOnceOnly) {
  RunHarness run;
  run.cli.Global.SendEmail.SendEmailToNew = true;
  // The mail server accepts, and the run dies before it records that.
  run.mailAnswer = [&](const config::StaffInfo&) -> Status {
    run.state.failFrom = static_cast<int>(run.state.saves.size()) + 1;
    return {};
  };
  const std::vector<Person> day = {{"new", "Работает", "2025-06-15"}};
  for (int attempt = 1; attempt <= 2; ++attempt) {
    EXPECT_EQ(run.Go(day).outcome, RunOutcome::kStopped) << attempt;
    EXPECT_EQ(run.mails.size(), static_cast<std::size_t>(attempt));
    // Cleared so that the next run's early saves succeed. The mail answer sets the kill point
    // again when that run sends.
    run.state.failFrom = 0;
    ASSERT_TRUE(run.state.saved->Find("new", StepKind::kWelcomeMail));
    EXPECT_EQ(run.state.saved->Find("new", StepKind::kWelcomeMail)->State, StepState::kInFlight);
  }
  // After two unknown outcomes no third mail is sent. The step is abandoned and the run ends with
  // errors.
  auto third = run.Go(day);
  EXPECT_EQ(third.outcome, RunOutcome::kErrors);
  EXPECT_EQ(run.mails.size(), 2u);
  EXPECT_TRUE(Contains(third.lines,
                       "! Шаг welcome-mail сотрудника new брошен: исход его отправки дважды остался неизвестен: "
                       "письмо, возможно, уже дошло, и третий раз оно не отправляется. Он больше не "
                       "повторяется; когда всё будет исправлено, уберите его командой staffsync status "
                       "--clear=new"));
}

TEST(RunOverTime, AStopSignalEndsThePassesAndKeepsTheRest) {
  RunHarness run;
  run.directory.Add("gone");
  // SIGTERM arrives while the create is in flight.
  run.signal = [&] { return run.directory.calls.size() >= 4 ? SIGTERM : 0; };
  const std::vector<Person> day = {{"new", "Работает", "2025-06-15"},
                                   {"next", "Работает", "2025-06-15"},
                                   {"gone", "Не работает", "2019-01-01", "2025-06-14"}};
  auto ran = run.Go(day);
  EXPECT_EQ(ran.outcome, RunOutcome::kStopped);
  // The leaver's lookup runs before the hires', yet its deactivation had not been sent when the
  // stop arrived.
  EXPECT_EQ(run.directory.calls, (std::vector<std::string>{"site", "lookup gone", "lookup new", "create new"}));
  EXPECT_TRUE(Contains(ran.lines, "! Запуск прерван сигналом SIGTERM на сотруднике new: оставшиеся шаги будут "
                                  "сделаны следующим запуском"));
  // The closing lines are all there.
  EXPECT_TRUE(Contains(ran.lines, "Количество шагов, отложенных до следующего запуска - 2"));
  // Even a stopped run writes its closing lines, ending with the list of logins with errors.
  EXPECT_TRUE(ran.lines.back().starts_with("Список сотрудников с ошибками:\n"));
  const tools::RunState& saved = *run.state.saved;
  // A stopped run does not mark the day completed, so the next run covers the same day.
  EXPECT_FALSE(saved.LastCompletedDay);
  ASSERT_TRUE(saved.Last);
  // The remembered last outcome carries exit status 4, the status for a stopped run.
  EXPECT_EQ(saved.Last->ExitStatus, 4);
  EXPECT_EQ(saved.Last->Outcome, "прерван сигналом SIGTERM");
  EXPECT_EQ(run.report->ExitStatus, 4);

  run.signal = [] { return 0; };
  run.directory.calls.clear();
  EXPECT_EQ(run.Go(day).outcome, RunOutcome::kClean);
  // The next run sends only new's group steps, with no second create, then finishes next and the
  // leaver.
  EXPECT_EQ(Writes(run.directory.calls),
            (std::vector<std::string>{"group new grp-a,grp-b", "group new all-staff", "create next",
                                      "group next grp-a,grp-b", "group next all-staff", "update gone inactive",
                                      "sessions gone"}));
}

TEST(RunOverTime, StateFailures) {
  const std::vector<Person> day = {{"new", "Работает", "2025-06-15"}};
  {
    RunHarness run;
    // An unreadable state refuses the run before any directory call. It is never saved over, so
    // the broken file stays for inspection.
    run.state.loadError = "файл состояния state/state.json повреждён: строка 3. Исправьте или удалите его";
    auto ran = run.Go(day);
    EXPECT_EQ(ran.outcome, RunOutcome::kRefused);
    EXPECT_TRUE(run.directory.calls.empty());
    EXPECT_TRUE(run.state.saves.empty()) << "a state that cannot be read is never overwritten";
    // Exactly three lines: the heading, the load error and the closing refusal.
    EXPECT_EQ(ran.lines, (std::vector<std::string>{
                             "Парсим файл staff.csv и создаём пользователей с дополнительной общей группой all-staff",
                             "! файл состояния state/state.json повреждён: строка 3. Исправьте или удалите его",
                             "! Ничего не изменено: запуск завершён с ошибкой"}));
  }
  {
    RunHarness run;
    // The very first save fails. That save records the create before it is sent, so the create is
    // never sent.
    run.state.failFrom = 1;
    auto ran = run.Go(day);
    EXPECT_EQ(ran.outcome, RunOutcome::kStopped);
    EXPECT_EQ(run.directory.calls, (std::vector<std::string>{"site", "lookup new"})) << "nothing is sent unrecorded";
    EXPECT_TRUE(Contains(ran.lines, "! Запуск остановлен на сотруднике new: не удалось сохранить состояние "
                                    "запуска: disk full. Оставшиеся шаги будут сделаны следующим запуском"));
  }
}

TEST(RunOverTime, TheShrinkGuard) {
  struct Case {
    const char* name;
    int working;
    std::int64_t maxDrop;
    bool refused;
  };
  // Drops are measured against the saved 10. 7 is a 30% drop, over a 20% limit, and refused. 8 is
  // exactly 20% and allowed, because only a larger drop is refused. A limit of 0 turns the guard
  // off.
  const Case cases[] = {
      {"30% fewer than 10: refused", 7, 20, true},
      {"20% fewer: allowed (strictly more is refused)", 8, 20, false},
      {"the guard off", 1, 0, false},
      {"the limit raised", 7, 30, false},
  };
  for (const Case& c : cases) {
    RunHarness run;
    run.cli.Global.ProcessUsers.MaxStaffDrop = c.maxDrop;
    run.state.saved = State("2025-06-14", {}, 10);
    std::vector<Person> people;
    // Builds c.working - 1 mapped working rows after the erase below, plus the unmapped one, for
    // c.working rows counted in all.
    for (int i = 0; i < c.working; ++i) people.push_back({"w" + std::to_string(i)});
    people.push_back({"lost", "Работает", "2020-01-01", "", "x-9"});  // unmapped: still counted
    people.back().login = "w-unmapped";
    // Removing the first "w" keeps the working count equal to c.working once the unmapped row is
    // added.
    people.erase(people.begin());
    auto ran = run.Go(people);
    // Runs that pass the guard end with errors rather than clean, an outcome every such case
    // shares with the unmapped row.
    EXPECT_EQ(ran.outcome, c.refused ? RunOutcome::kRefused : RunOutcome::kErrors) << c.name;
    if (c.refused) {
      ASSERT_GE(ran.lines.size(), 3u) << c.name;
      // Here the refusal is the third line, after the heading and one more line.
      EXPECT_EQ(ran.lines[2],
                "! Запуск остановлен: в файле staff.csv работающих сотрудников 7, а в последнем завершённом "
                "запуске было 10: меньше на 30%, больше предела --max-staff-drop (maxStaffDrop) - 20%. Такой "
                "файл похож на выгрузку, оборванную на середине, или на отфильтрованную. Если он верен, "
                "запустите ещё раз с --max-staff-drop=30 (0 снимает проверку)")
          << c.name;
      // The guard stops the run after the site check and before any lookup or write.
      EXPECT_EQ(run.directory.calls, std::vector<std::string>{"site"}) << c.name << ": no change";
      // A refused run keeps the old headcount, so the next run compares against 10 again.
      EXPECT_EQ(run.state.saved->WorkingEmployees, 10) << c.name;
    } else {
      // A run that passes records the new count even though it ended with errors.
      EXPECT_EQ(run.state.saved->WorkingEmployees, c.working) << c.name;
    }
  }
}

TEST(RunOverTime, ClosingStateAndNegativeSettings) {
  {
    RunHarness run;
    ASSERT_EQ(run.Go({{"w"}}).outcome, RunOutcome::kClean);
    const tools::RunState& s = *run.state.saved;
    EXPECT_EQ(s.LastCompletedDay, "2025-06-15");
    EXPECT_EQ(s.WorkingEmployees, 1);
    // A clean run stamps its last success with the harness clock, both in the state and in the
    // report.
    EXPECT_EQ(s.LastSuccess, kNow);
    ASSERT_TRUE(s.Last);
    EXPECT_EQ(s.Last->ExitStatus, 0);
    EXPECT_EQ(s.Last->Outcome, "завершён без ошибок");
    EXPECT_EQ(run.report->LastSuccess, kNow);
  }
  // Each negative setting is refused on its own. The refusal text quotes the value -1.
  for (auto set : std::vector<std::function<void(config::ProcessUsers&)>>{
           [](auto& p) { p.CatchUpDays = -1; }, [](auto& p) { p.RetryDays = -1; },
           [](auto& p) { p.MaxStaffDrop = -1; }, [](auto& p) { p.MaxDeactivations = -1; }}) {
    RunHarness run;
    set(run.cli.Global.ProcessUsers);
    auto ran = run.Go({{"w"}});
    EXPECT_EQ(ran.outcome, RunOutcome::kRefused);
    EXPECT_TRUE(ran.lines[1].find("не может быть отрицательным: -1") != std::string::npos) << ran.lines[1];
  }
  // Exit statuses: 0 clean, 1 refused, 2 errors, 4 stopped. The stopped-run test checks 4 in the
  // state and the report.
  EXPECT_EQ(main::ExitStatusOf(RunOutcome::kClean), 0);
  EXPECT_EQ(main::ExitStatusOf(RunOutcome::kRefused), 1);
  EXPECT_EQ(main::ExitStatusOf(RunOutcome::kErrors), 2);
  EXPECT_EQ(main::ExitStatusOf(RunOutcome::kStopped), 4);
}

}  // namespace
}  // namespace staffsync
