// The daily run against a recording directory and mail: the person cases,
// failed steps, the guards; the printed form of employee lists in the closing
// lines, and the existence test that opens the run's gate.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/process_users.hpp"
#include "run_fakes.hpp"
#include "tools/files/files.hpp"

namespace staffsync {
namespace {

using config::StaffInfo;
using main::printStaffList;
using main::RunOutcome;
using testing::Person;
using testing::RunHarness;

// Each case seeds the settings and the directory, runs one harness over its people, then compares
// three things with the table: the outcome, the directory calls in order, and the "[USERS]" log
// lines. The heading and site-check lines at the front of the log and the four closing lists at
// its end are checked separately in the loop below.
TEST(ProcessUsers, Table) {
  // The start date equals the day the run saves as completed, so a daily run creates this person.
  // "old" below gives only a login and is reached only under create-all, where it is looked up and
  // given its groups.
  const Person hiredToday{"new", "Работает", "2025-06-15"};
  const Person hiredBefore{"old"};
  // The last day is the day before the run's day, so a daily run disables this account. "past"
  // left long ago and is reached only when disable-all is set.
  const Person leftYesterday{"gone", "Не работает", "2019-01-01", "2025-06-14"};
  const Person leftLongAgo{"past", "Не работает", "2019-01-01", "2020-01-01"};
  // The first and dry-run cases show what the extra value "x-9" does: "lost" gets no directory
  // call and still lands in the closing error list.
  const Person unmapped{"lost", "Работает", "2025-06-15", "", "x-9"};
  std::vector<Person> filledDown;  // a status column filled down by mistake
  // These five leavers have no last day. Only disable-all reaches them, and the last table case
  // shows they are still counted as errors after deactivation. Five active accounts against a
  // limit of 4 is what trips the guard.
  for (int i = 0; i < 5; ++i) filledDown.push_back({"w" + std::to_string(i), "Не работает", "2020-01-10"});
  // The login list is captured by value because the returned setup function runs after this lambda
  // has returned. Each login is added with Add's default arguments, which the first case shows
  // gives an active account.
  auto allActive = [](std::vector<std::string> logins) {
    return [logins](testing::FakeDirectory& d) {
      for (const auto& l : logins) d.Add(l);
    };
  };

  // One table row. `settings` and `directory` run on a fresh harness before the run starts.
  // `errors` holds the space-separated logins expected in the closing error list, and the loop
  // derives the report's error count from it.
  struct Case {
    const char* name;
    std::vector<Person> people;
    std::function<void(config::GlobalConf&)> settings;
    std::function<void(testing::FakeDirectory&)> directory;
    // When true, the loop swaps the harness's welcome-mail answer for one that fails with "mail
    // failed".
    bool mailFails = false;
    // Expected directory calls without the leading "site" call, which the loop checks and removes
    // for every run that is not a dry run.
    std::vector<std::string> calls;
    std::vector<std::string> lines;  // "[USERS]" lines up to the closing lists
    std::string errors;              // the closing error list, logins only
    // Rows that end with errors or a refusal override this default.
    RunOutcome outcome = RunOutcome::kClean;
  };
  // A generic lambda, so the same no-op fits both the settings slot and the directory slot of a
  // row.
  auto none = [](auto&) {};
  // Lines shared by many rows: the newcomer and leaver headings, the last line of a refused run,
  // and the notice that a dry run prints before anything else.
  const std::string created = "Обрабатываем выходящих на работу сегодня сотрудников";
  const std::string disabling = "Обрабатываем уволенных сегодня сотрудников";
  const std::string refused = "! Ничего не изменено: запуск завершён с ошибкой";
  const std::string dryRun =
      "Пробный запуск не обращается к Jira: кандидаты взяты из файла, а не из того, что увидела бы Jira. "
      "Точный план по данным Jira показывает staffsync plan";
  // The call lists show the order of a daily run. Leavers are looked up first, before any newcomer
  // is touched, so the guard can count them. Newcomers are then processed, and leavers are updated
  // last, with their sessions ended after each deactivation.
  const std::vector<Case> cases = {
      {"a newcomer, a leaver, an unmapped office",
       {hiredToday, hiredBefore, leftYesterday, leftLongAgo, unmapped},
       [](auto& g) { g.SendEmail.SendEmailToNew = true; },
       allActive({"gone", "past"}), false,
       {"lookup gone", "lookup new", "create new", "mail new", "group new grp-a,grp-b", "group new all-staff",
        "update gone inactive", "sessions gone"},
       {created, "Все сотрудники (выходящих на работу сегодня, 1) - обработаны", disabling,
        "Все уволенные сотрудники (1) - обработаны", "Количество отключенных сотрудников - 1",
        "Количество отключённых сотрудников с завершёнными сеансами - 1",
        "Количество сотрудников c ошибками - 1"},
       "lost", RunOutcome::kErrors},
      {"an existing account gets its groups and no mail", {hiredToday},
       [](auto& g) { g.SendEmail.SendEmailToNew = true; },
       allActive({"new"}), false,
       {"lookup new", "group new grp-a,grp-b", "group new all-staff"},
       {created, "Пользователь new уже существует, пропускаем создание",
        "Все сотрудники (выходящих на работу сегодня, 1) - обработаны", disabling,
        "Все уволенные сотрудники (0) - обработаны", "Количество отключенных сотрудников - 0",
        "Количество сотрудников c ошибками - 0"},
       ""},
      {"a rehire: the inactive account is made active again, groups follow, no mail by default",
       {hiredToday}, [](auto& g) { g.SendEmail.SendEmailToNew = true; },
       [](auto& d) { d.Add("new", false, {"grp-a"}); }, false,
       {"lookup new", "update new active", "group new grp-a,grp-b", "group new all-staff"},
       {created, "Учётная запись new была отключена: она снова включена",
        "Все сотрудники (выходящих на работу сегодня, 1) - обработаны", disabling,
        "Все уволенные сотрудники (0) - обработаны", "Количество отключенных сотрудников - 0",
        "Количество снова включённых сотрудников - 1", "Количество сотрудников c ошибками - 0"},
       ""},
      {"a rehire with the welcome mail for reactivated accounts", {hiredToday},
       [](auto& g) { g.SendEmail.SendEmailToReactivated = true; },
       [](auto& d) { d.Add("new", false); }, false,
       {"lookup new", "update new active", "mail new", "group new grp-a,grp-b", "group new all-staff"},
       {created, "Учётная запись new была отключена: она снова включена",
        "Все сотрудники (выходящих на работу сегодня, 1) - обработаны", disabling,
        "Все уволенные сотрудники (0) - обработаны", "Количество отключенных сотрудников - 0",
        "Количество снова включённых сотрудников - 1", "Количество сотрудников c ошибками - 0"},
       ""},
      {"a failed reactivation: no groups, kept for later",
       {hiredToday}, none,
       [](auto& d) {
         // The account exists but is inactive, so the run must reactivate it. Failing that update
         // stops the groups, and the step is left pending for the next run.
         d.Add("new", false);
         // Failures are keyed by the exact call text recorded in `calls`, so only that one call
         // fails.
         d.failures.emplace("update new active", Error("reactivation failed"));
       },
       false, {"lookup new", "update new active"},
       {created, "! reactivation failed", "Все сотрудники (выходящих на работу сегодня, 1) - обработаны",
        disabling, "Все уволенные сотрудники (0) - обработаны", "Количество отключенных сотрудников - 0",
        "Количество сотрудников c ошибками - 1", "Количество шагов, отложенных до следующего запуска - 1"},
       "new", RunOutcome::kErrors},
      {"leavers already inactive or absent: read, not written",
       {hiredBefore, leftYesterday, {"away", "Не работает", "2019-01-01", "2025-06-14"}}, none,
       [](auto& d) { d.Add("gone", false); }, false,
       {"lookup gone", "lookup away"},
       {created, "Все сотрудники (выходящих на работу сегодня, 0) - обработаны", disabling,
        "Учётная запись gone уже отключена", "Учётной записи away нет в Jira: отключать нечего",
        "Все уволенные сотрудники (2) - обработаны", "Количество отключенных сотрудников - 0",
        "Количество сотрудников c ошибками - 0"},
       ""},
      {"a failed lookup and a failed create stop that employee only",
       {hiredToday, {"second", "Работает", "2025-06-15"}, {"third", "Работает", "2025-06-15"}},
       none,
       [](auto& d) {
         // A failed lookup stops "new" before its create. A failed create stops "second" before
         // its groups. "third" still runs in full, which gives two errors and two pending steps.
         d.failures.emplace("lookup new", Error("lookup failed"));
         d.failures.emplace("create second", Error("create failed"));
       },
       false,
       {"lookup new", "lookup second", "create second", "lookup third", "create third",
        "group third grp-a,grp-b", "group third all-staff"},
       {created, "! lookup failed", "! create failed",
        "Все сотрудники (выходящих на работу сегодня, 3) - обработаны", disabling,
        "Все уволенные сотрудники (0) - обработаны", "Количество отключенных сотрудников - 0",
        "Количество сотрудников c ошибками - 2", "Количество шагов, отложенных до следующего запуска - 2"},
       "new second", RunOutcome::kErrors},
      {"both group steps fail: recorded twice", {hiredToday}, none,
       [](auto& d) {
         // Each failed group step counts on its own. The error list therefore names "new" twice,
         // and the report's error count is 2.
         d.failures.emplace("group new grp-a,grp-b", Error("office group failed"));
         d.failures.emplace("group new all-staff", Error("default group failed"));
       },
       false,
       {"lookup new", "create new", "group new grp-a,grp-b", "group new all-staff"},
       {created, "! office group failed", "! default group failed",
        "Все сотрудники (выходящих на работу сегодня, 1) - обработаны", disabling,
        "Все уволенные сотрудники (0) - обработаны", "Количество отключенных сотрудников - 0",
        "Количество сотрудников c ошибками - 2", "Количество шагов, отложенных до следующего запуска - 2"},
       "new new", RunOutcome::kErrors},
      {"a failed mail is recorded and the groups follow", {hiredToday},
       [](auto& g) { g.SendEmail.SendEmailToNew = true; }, none, true,
       {"lookup new", "create new", "mail new", "group new grp-a,grp-b", "group new all-staff"},
       {created, "! mail failed", "Все сотрудники (выходящих на работу сегодня, 1) - обработаны", disabling,
        "Все уволенные сотрудники (0) - обработаны", "Количество отключенных сотрудников - 0",
        "Количество сотрудников c ошибками - 1", "Количество шагов, отложенных до следующего запуска - 1"},
       "new", RunOutcome::kErrors},
      {"a failed deactivation is not counted", {hiredBefore, leftYesterday}, none,
       [](auto& d) {
         // The account is active and its update fails. The sessions call is skipped, and the
         // deactivated count stays at 0 while the error count rises.
         d.Add("gone");
         d.failures.emplace("update gone inactive", Error("update failed"));
       },
       false, {"lookup gone", "update gone inactive"},
       {created, "Все сотрудники (выходящих на работу сегодня, 0) - обработаны", disabling,
        "! update failed", "Все уволенные сотрудники (1) - обработаны",
        "Количество отключенных сотрудников - 0", "Количество сотрудников c ошибками - 1",
        "Количество шагов, отложенных до следующего запуска - 1"},
       "gone", RunOutcome::kErrors},
      {"create-all and disable-all", {hiredToday, hiredBefore, leftYesterday, leftLongAgo},
       [](auto& g) {
         // Create-all changes the newcomer heading and also covers "old". Its account exists, so
         // it is looked up and given groups but not created, and the heading count is 2: "new"
         // plus "old". Disable-all takes both "gone" and "past".
         g.ProcessUsers.CreateAll = true;
         g.ProcessUsers.DisableAll = true;
       },
       allActive({"old", "gone", "past"}), false,
       {"lookup gone", "lookup past", "lookup new", "create new", "group new grp-a,grp-b",
        "group new all-staff", "lookup old", "group old grp-a,grp-b", "group old all-staff",
        "update gone inactive", "sessions gone", "update past inactive", "sessions past"},
       {"Обрабатываем всех сотрудников", "Пользователь old уже существует, пропускаем создание",
        "Все сотрудники (всех, 2) - обработаны", "Обрабатываем всех уволенных сотрудников",
        "Все уволенные сотрудники (2) - обработаны", "Количество отключенных сотрудников - 2",
        "Количество отключённых сотрудников с завершёнными сеансами - 2",
        "Количество сотрудников c ошибками - 0"},
       ""},
      {"disable-all over leavers already gone: one count line, no write",
       {hiredBefore, leftYesterday, leftLongAgo, {"away", "Не работает", "2019-01-01", "2021-01-01"}},
       [](auto& g) { g.ProcessUsers.DisableAll = true; },
       [](auto& d) {
         // Only "gone" is active, so only it is written. Under disable-all, the inactive "past"
         // and the absent "away" are summed in one line instead of one line each.
         d.Add("gone");
         d.Add("past", false);
       },
       false, {"lookup gone", "lookup past", "lookup away", "update gone inactive", "sessions gone"},
       {created, "Все сотрудники (выходящих на работу сегодня, 0) - обработаны",
        "Обрабатываем всех уволенных сотрудников",
        "Учётных записей, которые уже отключены или которых нет в Jira: 2; их не трогаем",
        "Все уволенные сотрудники (3) - обработаны", "Количество отключенных сотрудников - 1",
        "Количество отключённых сотрудников с завершёнными сеансами - 1",
        "Количество сотрудников c ошибками - 0"},
       ""},
      {"a dry run makes no call", {hiredToday, leftYesterday, unmapped},
       [](auto& g) {
         // A dry run makes no directory call at all. The passes still log their headings and
         // counts, "lost" is still an error, and nothing is counted as deactivated.
         g.DryRun = true;
         g.SendEmail.SendEmailToNew = true;
       },
       none, false, {},
       {dryRun, created, "Все сотрудники (выходящих на работу сегодня, 1) - обработаны", disabling,
        "Все уволенные сотрудники (1) - обработаны", "Количество отключенных сотрудников - 0",
        "Количество сотрудников c ошибками - 1"},
       "lost", RunOutcome::kErrors},
      {"the guard: old-dated leavers whose accounts are still active count under disable-all",
       [&] {
         // An immediately invoked lambda builds the people list. All six leavers are looked up,
         // and five of them are active against a limit of 4, so the run is refused. The refusal
         // comes before the newcomer pass, which is why "new" gets no lookup.
         std::vector<Person> p = filledDown;
         p.push_back(hiredToday);
         p.push_back(leftLongAgo);
         return p;
       }(),
       [](auto& g) {
         // The shown text suggests the figure to pass next time is exactly the number of accounts
         // that would change.
         g.ProcessUsers.DisableAll = true;
         g.ProcessUsers.MaxDeactivations = 4;
       },
       allActive({"w0", "w1", "w2", "w3", "w4"}), false,
       {"lookup w0", "lookup w1", "lookup w2", "lookup w3", "lookup w4", "lookup past"},
       {"! Запуск остановлен: он отключил бы учётных записей: 5, а предел --max-deactivations "
        "(maxDeactivations) - 4. Если так и должно быть, запустите ещё раз с --max-deactivations=5 "
        "(0 снимает предел)",
        refused},
       "", RunOutcome::kRefused},
      {"the guard: a daily run with one leaver more than the limit",
       {hiredBefore, leftYesterday, {"gone2", "Не работает", "2019-01-01", "2025-06-14"},
        {"gone3", "Не работает", "2019-01-01", "2025-06-14"}},
       [](auto& g) { g.ProcessUsers.MaxDeactivations = 2; },
       allActive({"gone", "gone2", "gone3"}), false,
       {"lookup gone", "lookup gone2", "lookup gone3"},
       {"! Запуск остановлен: он отключил бы учётных записей: 3, а предел --max-deactivations "
        "(maxDeactivations) - 2. Если так и должно быть, запустите ещё раз с --max-deactivations=3 "
        "(0 снимает предел)",
        refused},
       "", RunOutcome::kRefused},
      {"the guard, dry run: refused alike", filledDown,
       [](auto& g) {
         // A dry run makes no lookup, so it cannot count accounts. The refusal here rests on the
         // file alone: no one in it is marked as working.
         g.DryRun = true;
         g.ProcessUsers.DisableAll = true;
         g.ProcessUsers.MaxDeactivations = 4;
       },
       none, false, {},
       {dryRun, "! Запуск остановлен: в файле staff.csv нет ни одного сотрудника со статусом \"Работает\": такой "
        "файл похож на ошибку выгрузки. Если он верен, запустите ещё раз с --max-deactivations=0",
        refused},
       "", RunOutcome::kRefused},
      {"the guard counts only accounts that would change; the limit itself passes",
       {hiredBefore, leftYesterday, leftLongAgo, {"away", "Не работает", "2019-01-01", "2021-01-01"}},
       [](auto& g) {
         // Only "gone" would change: one account against a limit of 1. The rest of the case shows
         // that a count equal to the limit is let through.
         g.ProcessUsers.DisableAll = true;
         g.ProcessUsers.MaxDeactivations = 1;
       },
       [](auto& d) {
         d.Add("gone");
         d.Add("past", false);
       },
       false, {"lookup gone", "lookup past", "lookup away", "update gone inactive", "sessions gone"},
       {created, "Все сотрудники (выходящих на работу сегодня, 0) - обработаны",
        "Обрабатываем всех уволенных сотрудников",
        "Учётных записей, которые уже отключены или которых нет в Jira: 2; их не трогаем",
        "Все уволенные сотрудники (3) - обработаны", "Количество отключенных сотрудников - 1",
        "Количество отключённых сотрудников с завершёнными сеансами - 1",
        "Количество сотрудников c ошибками - 0"},
       ""},
      {"the guard off: 0 lets the filled-down file through", filledDown,
       [](auto& g) {
         // A limit of 0 turns the guard off, so all five filled-down accounts are deactivated and
         // their sessions ended.
         g.ProcessUsers.DisableAll = true;
         g.ProcessUsers.MaxDeactivations = 0;
       },
       allActive({"w0", "w1", "w2", "w3", "w4"}), false,
       {"lookup w0", "lookup w1", "lookup w2", "lookup w3", "lookup w4", "update w0 inactive", "sessions w0",
        "update w1 inactive", "sessions w1", "update w2 inactive", "sessions w2", "update w3 inactive", "sessions w3", "update w4 inactive", "sessions w4"},
       {created, "Все сотрудники (выходящих на работу сегодня, 0) - обработаны",
        "Обрабатываем всех уволенных сотрудников", "Все уволенные сотрудники (5) - обработаны",
        "Количество отключенных сотрудников - 5",
        "Количество отключённых сотрудников с завершёнными сеансами - 5", "Количество сотрудников c ошибками - 5"},
       // Their last days cannot be read: deactivated as asked, and still
       // errors of the file.
       "w0 w1 w2 w3 w4", RunOutcome::kErrors},
      {"an unusable staff file: no call", {}, none, none, false, {},
       {"! Ничего не изменено: запуск завершён с ошибкой"}, "", RunOutcome::kRefused},
  };

  // A new harness per row keeps calls, log lines and saved state from leaking between rows.
  for (const Case& c : cases) {
    RunHarness run;
    c.settings(run.cli.Global);
    c.directory(run.directory);
    // Replaces the harness's mail answer so that every welcome mail in this run fails.
    if (c.mailFails) run.mailAnswer = [](const StaffInfo&) -> Status { return Fail("mail failed"); };
    auto ran = run.Go(c.people);
    EXPECT_EQ(ran.outcome, c.outcome) << c.name;
    // A copy, so the erase below leaves the harness's own record alone. `lines` is a reference and
    // is trimmed in place.
    std::vector<std::string> calls = run.directory.calls;
    std::vector<std::string>& lines = ran.lines;
    ASSERT_FALSE(lines.empty()) << c.name;
    // The first log line always names the default group that the run adds.
    EXPECT_EQ(lines.front(), "Парсим файл staff.csv и создаём пользователей с дополнительной общей группой "
                             "all-staff")
        << c.name;
    lines.erase(lines.begin());
    // A dry run never asks for the site, so there is neither a site call nor a site line to strip.
    if (!run.cli.Global.DryRun) {
      // A run that may change Jira proves the site before anything else: one
      // call and one line, here taken off before the table's.
      ASSERT_FALSE(calls.empty() || lines.empty()) << c.name;
      EXPECT_EQ(calls.front(), "site") << c.name;
      calls.erase(calls.begin());
      EXPECT_EQ(lines.front(), "Jira 9.12.2 (DataCenter) по адресу " + run.cli.Global.Host +
                                   ", токен учётной записи svc-staffsync")
          << c.name;
      lines.erase(lines.begin());
    }
    EXPECT_EQ(calls, c.calls) << c.name;
    // A report is written even for refused runs, and its exit status must match the outcome.
    ASSERT_TRUE(run.report) << c.name;
    EXPECT_EQ(run.report->ExitStatus, main::ExitStatusOf(c.outcome)) << c.name;
    // A refused run prints no closing lists, so its remaining lines are compared whole.
    if (c.outcome == RunOutcome::kRefused) {
      EXPECT_EQ(lines, c.lines) << c.name;
      // Refused before any change: the state keeps its days and steps.
      EXPECT_FALSE(run.state.saved && run.state.saved->LastCompletedDay) << c.name;
      continue;
    }
    // Four closing lines follow the counts. The last of them is the error list.
    ASSERT_EQ(lines.size(), c.lines.size() + 4) << c.name << ": the closing lists follow the counts";
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 4), c.lines) << c.name;
    EXPECT_EQ(testing::ErrorLogins(lines.back()), c.errors) << c.name << ": " << lines.back();
    // The report's counts are the log's.
    EXPECT_EQ(run.report->Errors, static_cast<std::int64_t>(std::count(c.errors.begin(), c.errors.end(), ' ') +
                                                            (c.errors.empty() ? 0 : 1)))
        << c.name;
    // A real run that went through moves the last completed day; a dry run saves nothing.
    if (run.cli.Global.DryRun) {
      EXPECT_TRUE(run.state.saves.empty()) << c.name;
    } else {
      ASSERT_TRUE(run.state.saved) << c.name;
      EXPECT_EQ(run.state.saved->LastCompletedDay, "2025-06-15") << c.name;
    }
  }
}

// Before its first change, and before the staff file, a run that may change
// Jira proves the site; one that fails refuses the run and sends nothing
// else. The version goes to the report.
TEST(ProcessUsers, TheSiteIsProvenBeforeTheFirstChange) {
  // One newcomer and one leaver, so a run that gets past the site check would both create and
  // deactivate.
  const std::vector<Person> day = {{"new", "Работает", "2025-06-15"},
                                   {"gone", "Не работает", "2019-01-01", "2025-06-14"}};
  {
    RunHarness run;
    run.directory.Add("gone");
    // The site call fails, so nothing else may be asked. The recorded calls hold "site" alone.
    run.directory.failures.emplace("site",
                                   Error("GET https://jira.example.com/rest/api/2/serverInfo: the site answered 404"));
    auto ran = run.Go(day);
    EXPECT_EQ(ran.outcome, RunOutcome::kRefused);
    EXPECT_EQ(run.directory.calls, std::vector<std::string>{"site"});
    ASSERT_GE(ran.lines.size(), 2u);
    EXPECT_EQ(ran.lines[1], "! Запуск остановлен: сайт Jira по адресу " + run.cli.Global.Host +
                                " не подтвердил, что это Jira: GET https://jira.example.com/rest/api/2/serverInfo: "
                                "the site answered 404");
    // No parser line in the log shows that the staff file was never opened.
    EXPECT_EQ(ran.log.find("[CSV_parser]"), std::string::npos) << "the staff file is not read";
    ASSERT_TRUE(run.state.saved && run.report);
    EXPECT_FALSE(run.state.saved->LastCompletedDay) << "the day is not completed";
    EXPECT_EQ(run.report->ExitStatus, 1);
    // The failed check leaves no site details in the report.
    EXPECT_FALSE(run.report->Site);
  }
  {
    RunHarness run;
    run.directory.Add("gone");
    // The version set on the test site flows through the run into the report, together with the
    // account that called.
    run.directory.site.Version = "10.3.1";
    EXPECT_EQ(run.Go(day).outcome, RunOutcome::kClean);
    EXPECT_EQ(run.directory.calls.front(), "site");
    ASSERT_TRUE(run.report && run.report->Site);
    EXPECT_EQ(run.report->Site->Version, "10.3.1");
    EXPECT_EQ(run.report->Site->Caller, "svc-staffsync");
  }
  {
    RunHarness run;
    run.cli.Global.DryRun = true;
    // A failure is registered for "site", so any ask would surface. The empty call list is what
    // proves the dry run made none.
    run.directory.failures.emplace("site", Error("never asked"));
    run.Go(day);
    EXPECT_TRUE(run.directory.calls.empty()) << "a dry run asks Jira nothing";
  }
}

// A run whose log folder cannot be made writes nothing and changes nothing:
// no account is looked up, created or deactivated without a trace.
TEST(ProcessUsers, StopsWhenTheRunLogFails) {
  testing::ScratchRunLog log({2025, 6, 15, 9, 0, 0});
  // A regular file named "logs" in the scratch folder occupies the place where the run would make
  // its log folder.
  std::ofstream(log.Dir() / "logs") << "a file where the log folder should be";
  std::ofstream(log.Dir() / "staff.csv")
      << testing::StaffFile({{"new", "Работает", "2025-06-15"}, {"gone", "Не работает", "2019-01-01", "2025-06-14"}});
  config::Cli cli;
  cli.Global.DataFile = "staff.csv";
  cli.Global.Token = "token";
  cli.Global.ProcessUsers.DefaultGroups = "all-staff";
  cli.Global.DepartmentsJira = {{"g-1", "grp-a"}};
  testing::FakeDirectory directory;
  testing::FakeState state;
  tools::FixedClock clock({2025, 6, 15, 9, 0, 0});
  // The services are built by hand instead of through the harness. The welcome mail always
  // succeeds, and the report writer, log folder and directory factory are left empty.
  main::RunServices services{.directory = directory,
                             .welcomeMail = [](const config::GlobalConf&, const StaffInfo&) -> Status { return {}; },
                             .clock = clock,
                             .state = &state,
                             .writeReport = {},
                             .logFolder = {},
                             .started = std::nullopt,
                             .newDirectory = {}};

  // It failed on its first message, before anything was done: a refusal.
  const main::RunResult result = main::processUsers(cli, services);
  EXPECT_EQ(result.outcome, RunOutcome::kRefused);
  EXPECT_EQ(result.exitStatus, 1);
  // The run-log failure is recorded in a flag that tools code keeps and this check reads after the
  // run.
  EXPECT_TRUE(tools::RunLogFailed());
  EXPECT_EQ(directory.calls, std::vector<std::string>{});
  // Nothing was read, so nothing is saved over the state.
  EXPECT_TRUE(state.saves.empty());
}

// Each record prints in braces with its fields joined by single spaces and its flag as true or
// false. Records are joined by one space and wrapped in square brackets.
TEST(PrintStaffList, Forms) {
  const StaffInfo hired{"grp-a,grp-b", "Иванов Иван", "Иван", "i.ivanov", "i@example.com", true};
  const StaffInfo dismissed{"3f2a-guid", "Петров Пётр", "Пётр", "p.petrov", "p@example.com", false};
  // Empty fields still take their separators. Tracing it: "{" + "" + " " + " Анна" + " " + "Анна"
  // + " " + "" + " " + "" + " " + "false" + "}" gives "{  Анна Анна   false}".
  const StaffInfo blanks{"", " Анна", "Анна", "", "", false};
  struct Case {
    const char* label;
    std::vector<StaffInfo> list;
    std::string printed;
  };
  const Case cases[] = {
      {"empty list", {}, "[]"},
      {"one active record", {hired}, "[{grp-a,grp-b Иванов Иван Иван i.ivanov i@example.com true}]"},
      {"two records, one space between brace groups, false last",
       {hired, dismissed},
       "[{grp-a,grp-b Иванов Иван Иван i.ivanov i@example.com true} "
       "{3f2a-guid Петров Пётр Пётр p.petrov p@example.com false}]"},
      {"empty texts print as nothing, spaces side by side", {blanks}, "[{  Анна Анна   false}]"},
      {"the same employee twice stays twice",
       {dismissed, dismissed},
       "[{3f2a-guid Петров Пётр Пётр p.petrov p@example.com false} "
       "{3f2a-guid Петров Пётр Пётр p.petrov p@example.com false}]"},
  };
  for (const auto& c : cases) EXPECT_EQ(printStaffList(c.list), c.printed) << c.label;
}

// Each test gets a fresh temporary folder holding one empty file. TearDown removes the file first,
// because rmdir only removes an empty folder.
class PathExistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X's in place, so the template must be a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/staffsync-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/settings.yaml";
    std::FILE* f = std::fopen(file_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  void TearDown() override {
    std::remove(file_.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string dir_;
  std::string file_;
};

TEST_F(PathExistTest, Table) {
  struct Case {
    std::string label;
    std::string path;
    bool exists;
    bool error;
  };
  // Leading and trailing white space is trimmed, including no-break and ideographic spaces, while
  // inner spaces are kept. An empty or all-blank path gives no existence and an error.
  const Case cases[] = {
      {"a file", file_, true, false},
      {"a directory", dir_, true, false},
      {"a file with spaces and tabs around", " \t" + file_ + " \n", true, false},
      {"a file with no-break spaces around", "\u00a0" + file_ + "\u3000", true, false},
      {"nothing there", dir_ + "/missing.yaml", false, true},
      {"nothing there, spaces inside are kept", file_ + " x", false, true},
      {"empty path", "", false, true},
      {"only white space", "  \t ", false, true},
      // A path through a regular file is not "nothing there" but another failure.
      {"a path through a file", file_ + "/inner", true, false},
  };
  for (const auto& c : cases) {
    const tools::PathCheck got = tools::PathExist(c.path);
    EXPECT_EQ(got.exists, c.exists) << c.label;
    EXPECT_EQ(got.error.has_value(), c.error) << c.label;
  }
  // The error text takes the form "stat <path>: <reason>".
  EXPECT_EQ(tools::PathExist(dir_ + "/missing.yaml").error->Text(),
            "stat " + dir_ + "/missing.yaml: no such file or directory");
}

}  // namespace
}  // namespace staffsync
