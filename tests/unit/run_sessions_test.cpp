// A leaver's cut-off: after a confirmed deactivation the run ends the
// account's sessions where Jira can (9.11 on), as a recorded step.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/process_users.hpp"
#include "run_fakes.hpp"

namespace staffsync {
namespace {

using main::RunOutcome;
using testing::Person;
using testing::RunHarness;
using tools::StepKind;

// Matches by substring, not by whole line, so the tests can count one message inside longer log
// lines. The result of count_if is signed, so it is cast to size_t to compare with the size_t
// expectations and with 1u or 0u.
std::size_t count(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; }));
}

// "w" carries only a login. The other two have an end date of 2025-06-14, the day before the
// harness's day, so both are due for deactivation in a first run.
const std::vector<Person> kLeavers = {{"w"},
                                      {"gone", "Не работает", "2019-01-01", "2025-06-14"},
                                      {"left", "Не работает", "2019-01-01", "2025-06-14"}};

// Each site version fixes the exact writes, the number of "cannot end sessions" lines and the
// report's SessionsEnded. Two leavers under 9.10.4 still give a single notice line, so the notice
// is told once per run, not once per account.
TEST(RunSessions, EndedFromNineElevenAndToldOnceBefore) {
  struct Case {
    const char* version;
    std::vector<int> numbers;
    std::vector<std::string> writes;
    std::size_t versionLines;  // "cannot end sessions" lines
    std::int64_t ended;
  };
  const Case cases[] = {
      {"9.11.0", {9, 11, 0}, {"update gone inactive", "sessions gone", "update left inactive", "sessions left"}, 0, 2},
      {"10.3.1", {10, 3, 1}, {"update gone inactive", "sessions gone", "update left inactive", "sessions left"}, 0, 2},
      {"9.10.4", {9, 10, 4}, {"update gone inactive", "update left inactive"}, 1, 0},
  };
  for (const Case& c : cases) {
    RunHarness run;
    // The version is set both as text and as its numbers, and the two agree in every case.
    run.directory.site.Version = c.version;
    run.directory.site.VersionNumbers = c.numbers;
    // "w" is never added, so only the two leavers exist in the fake directory.
    run.directory.Add("gone");
    run.directory.Add("left");
    const auto ran = run.Go(kLeavers);
    EXPECT_EQ(ran.outcome, RunOutcome::kClean) << c.version << ran.log;
    std::vector<std::string> writes;
    // Drops the reads ("site" and every "lookup …"), leaving writes and session endings in call
    // order. This shows each "sessions" call follows its own account's "update … inactive".
    for (const auto& call : run.directory.calls) {
      if (!call.starts_with("lookup") && call != "site") writes.push_back(call);
    }
    EXPECT_EQ(writes, c.writes) << c.version;
    EXPECT_EQ(count(ran.lines, "не умеет завершать сеансы пользователя"), c.versionLines) << c.version;
    // The summary line with the count 2 appears once, and only when both leavers' sessions ended.
    // Under 9.10.4 it is absent.
    EXPECT_EQ(count(ran.lines, "Количество отключённых сотрудников с завершёнными сеансами - 2"),
              c.ended == 2 ? 1u : 0u)
        << c.version;
    ASSERT_TRUE(run.report) << c.version;
    EXPECT_EQ(run.report->SessionsEnded, c.ended) << c.version;
    // No step is left pending even when the version cannot end sessions, so an unsupported version
    // creates nothing for later runs to retry.
    EXPECT_TRUE(run.state.saved->Steps.empty()) << c.version;
  }
}

TEST(RunSessions, AFailureIsAFailedStepRetriedByTheNextRun) {
  RunHarness run;
  run.directory.Add("gone");
  run.directory.Add("left");
  // Only the session ending of gone fails. Its deactivation still counts (Deactivated 2),
  // SessionsEnded drops to 1, and the failure becomes the single pending kEndSessions step.
  run.directory.failures.emplace("sessions gone", Error("Jira answered 500"));
  auto ran = run.Go(kLeavers);
  EXPECT_EQ(ran.outcome, RunOutcome::kErrors) << ran.log;
  // The last line is the closing error list, from which ErrorLogins extracts the logins.
  EXPECT_EQ(testing::ErrorLogins(ran.lines.back()), "gone");
  EXPECT_EQ(count(ran.lines, "не удалось завершить сеансы пользователя gone"), 1u) << ran.log;
  EXPECT_EQ(run.report->Deactivated, 2);
  EXPECT_EQ(run.report->SessionsEnded, 1);
  ASSERT_EQ(run.state.saved->Steps.size(), 1u);
  EXPECT_EQ(run.state.saved->Steps[0].Login, "gone");
  EXPECT_EQ(run.state.saved->Steps[0].Step, StepKind::kEndSessions);

  // The next day the account is inactive: only its sessions are asked for again.
  run.directory.failures.clear();
  run.directory.calls.clear();
  run.now.day = 16;
  ran = run.Go(kLeavers);
  EXPECT_EQ(ran.outcome, RunOutcome::kClean) << ran.log;
  // Day 16: gone is already inactive, so no update is sent, and its pending step alone brings the
  // lookup and the repeated sessions call. left is not touched again.
  EXPECT_EQ(run.directory.calls, (std::vector<std::string>{"site", "lookup gone", "sessions gone"}));
  EXPECT_TRUE(run.state.saved->Steps.empty());
}

TEST(RunSessions, APendingStepOfAnAccountThatIsGoneIsSettled) {
  RunHarness run;
  run.directory.Add("gone");
  run.directory.failures.emplace("sessions gone", Error("Jira answered 500"));
  run.Go(kLeavers);
  run.directory.failures.clear();
  // With the accounts cleared, the lookup of gone finds nothing, and the pending step is dropped
  // without any sessions call while the run still ends clean.
  run.directory.accounts.clear();
  run.directory.calls.clear();
  run.now.day = 16;
  const auto ran = run.Go(kLeavers);
  EXPECT_EQ(ran.outcome, RunOutcome::kClean) << ran.log;
  EXPECT_EQ(run.directory.calls, (std::vector<std::string>{"site", "lookup gone"}));
  EXPECT_TRUE(run.state.saved->Steps.empty());
}

}  // namespace
}  // namespace staffsync
