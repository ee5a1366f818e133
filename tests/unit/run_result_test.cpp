// How a run's result is decided once and written everywhere: the exit
// status, the state's last run and last success, and the report agree,
// whatever raised the result (an error line, a failed write, a signal after
// the last step, a run log failing at the close, a lost lock). And the run's
// one moment: its day is read once, however long the run takes.
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/process_users.hpp"
#include "main/run_close.hpp"
#include "main/run_moment.hpp"
#include "run_fakes.hpp"

namespace staffsync {
namespace {

using main::RunOutcome;
using testing::Person;
using testing::RunHarness;
using tools::StepKind;

// 2025-06-15 09:00 UTC, the harness's clock.
constexpr std::int64_t kNow = 1749978000;

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(RunResult, DecidedFromTheRunAndItsLog) {
  struct Case {
    const char* name;
    main::RunEnd end;
    RunOutcome outcome;
    int exitStatus;
    const char* text;
  };
  using main::StopReason;
  const Case cases[] = {
      {"clean", {RunOutcome::kClean, StopReason::kNone, 0, 0, false, true}, RunOutcome::kClean, 0,
       "завершён без ошибок"},
      {"a line in error.log", {RunOutcome::kClean, StopReason::kNone, 0, 1, false, true}, RunOutcome::kErrors, 2,
       "завершён, есть ошибки"},
      {"errors", {RunOutcome::kErrors, StopReason::kNone, 0, 3, false, true}, RunOutcome::kErrors, 2,
       "завершён, есть ошибки"},
      {"refused, with its error lines", {RunOutcome::kRefused, StopReason::kNone, 0, 2, false, true},
       RunOutcome::kRefused, 1, "отказ до изменений"},
      {"the run log failed after writing", {RunOutcome::kClean, StopReason::kNone, 0, 0, true, true},
       RunOutcome::kStopped, 4, "остановлен: журнал запуска не записывается"},
      {"the run log failed on its first message", {RunOutcome::kStopped, StopReason::kNone, 0, 0, true, false},
       RunOutcome::kRefused, 1, "отказ до изменений: журнал запуска не записывается"},
      {"a signal", {RunOutcome::kStopped, StopReason::kSignal, SIGTERM, 0, false, true}, RunOutcome::kStopped, 4,
       "прерван сигналом SIGTERM"},
      {"a lost lock", {RunOutcome::kStopped, StopReason::kLock, 0, 1, false, true}, RunOutcome::kStopped, 4,
       "остановлен: блокировка папки состояния потеряна"},
  };
  for (const Case& c : cases) {
    const main::RunResult r = main::DecideResult(c.end);
    EXPECT_EQ(r.outcome, c.outcome) << c.name;
    EXPECT_EQ(r.exitStatus, c.exitStatus) << c.name;
    EXPECT_EQ(r.text, c.text) << c.name;
  }
}

// Every ending: the result returned (the process's exit status), the state's
// last run and last success and the report say the same.
TEST(RunResult, WrittenEverywhereAlike) {
  const std::vector<Person> day = {{"new", "Работает", "2025-06-15"}, {"gone", "Не работает", "2019-01-01",
                                                                       "2025-06-14"}};
  struct Case {
    const char* name;
    std::function<void(RunHarness&)> arrange;
    int exitStatus;
    std::string line;  // a line the run logs, or empty
    bool dayDone;      // the state's last completed day moved
    bool stateWritten = true;
  };
  const Case cases[] = {
      {"clean", [](RunHarness&) {}, 0, "", true},
      {"an error line from another part of the program", [](RunHarness& r) {
         r.cli.Global.SendEmail.SendEmailToNew = true;
         r.mailAnswer = [](const config::StaffInfo&) -> Status {
           tools::LogOutput("письмо ушло, но сервер предупредил", "[MAIL]", tools::kError);
           return {};
         };
       },
       2, "", true},
      {"the report cannot be written", [](RunHarness& r) {
         r.reportAnswer = [calls = 0](const tools::RunReport&) mutable -> Status {
           if (++calls == 1) return Fail("metrics folder missing");
           return {};
         };
       },
       2, "! metrics folder missing", true},
      {"a signal during the last step", [](RunHarness& r) {
         r.signal = [&r] {
           return !r.directory.calls.empty() && r.directory.calls.back() == "sessions gone" ? SIGTERM : 0;
         };
       },
       4, "! Запуск прерван сигналом SIGTERM после последнего шага: все шаги сделаны, но запуск не завершён как "
          "положено",
       true},
      {"the run log failing at the close", [](RunHarness& r) {
         r.signal = [&r] {
           if (!r.directory.calls.empty() && r.directory.calls.back() == "group new all-staff") {
             // Before the last step: the first message after it cannot be written.
             const std::string log = std::string(tools::DefaultRunLog().Folder()) + "/output.log";
             std::filesystem::remove(log);
             std::filesystem::create_symlink("nowhere", log);  // refused, never followed
           }
           return 0;
         };
       },
       4, "", true},
      {"the state cannot be saved at the close", [](RunHarness& r) {
         r.mailAnswer = [&r](const config::StaffInfo&) -> Status { return {}; };
         r.signal = [&r] {
           if (!r.directory.calls.empty() && r.directory.calls.back() == "sessions gone") {
             r.state.failFrom = static_cast<int>(r.state.saves.size()) + 1;
           }
           return 0;
         };
       },
       4, "", true, false},
  };
  for (const Case& c : cases) {
    RunHarness run;
    run.directory.Add("gone");
    c.arrange(run);
    auto ran = run.Go(day);
    EXPECT_EQ(ran.result.exitStatus, c.exitStatus) << c.name << "\n" << ran.log;
    ASSERT_TRUE(run.report) << c.name;
    EXPECT_EQ(run.report->ExitStatus, c.exitStatus) << c.name;
    EXPECT_EQ(run.report->Outcome, ran.result.text) << c.name;
    EXPECT_EQ(run.report->LastSuccess, c.exitStatus == 0 ? kNow : 0) << c.name;
    if (!c.line.empty()) {
      EXPECT_TRUE(Contains(ran.lines, c.line)) << c.name << "\n" << ran.log;
    }
    ASSERT_TRUE(run.state.saved) << c.name;
    const tools::RunState& saved = *run.state.saved;
    EXPECT_EQ(saved.LastCompletedDay.has_value(), c.dayDone && c.stateWritten) << c.name;
    if (!c.stateWritten) {
      // The last save that went through was before the close.
      EXPECT_FALSE(saved.Last) << c.name;
      continue;
    }
    ASSERT_TRUE(saved.Last) << c.name;
    EXPECT_EQ(saved.Last->ExitStatus, c.exitStatus) << c.name;
    EXPECT_EQ(saved.Last->Outcome, ran.result.text) << c.name;
    EXPECT_EQ(saved.LastSuccess.has_value(), c.exitStatus == 0) << c.name;
  }
}

// A run whose lock file was removed or replaced stops before its next change,
// names the lock, and leaves state.json to whoever holds the lock now.
TEST(RunResult, ALostLockStopsTheRun) {
  const std::vector<Person> day = {{"new", "Работает", "2025-06-15"}, {"next", "Работает", "2025-06-15"}};
  struct Case {
    const char* name;
    int lostFrom;  // the lock check that fails first; 0: the first after `after`
    std::string after;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"before the plan", 1, "", {"site"}},
      {"between two employees", 0, "group new all-staff",
       {"site", "lookup new", "create new", "group new grp-a,grp-b", "group new all-staff"}},
  };
  for (const Case& c : cases) {
    RunHarness run;
    run.state.lockLostFrom = c.lostFrom;
    std::size_t savesBefore = 0;
    run.signal = [&] {
      const auto& calls = run.directory.calls;
      if (run.state.lockLostFrom == 0 && !calls.empty() && calls.back() == c.after) {
        run.state.lockLostFrom = run.state.lockChecks + 1;
      }
      if (run.state.lockChecks + 1 == run.state.lockLostFrom) savesBefore = run.state.saves.size();
      return 0;
    };
    auto ran = run.Go(day);
    EXPECT_EQ(ran.result.exitStatus, 4) << c.name;
    EXPECT_EQ(run.directory.calls, c.calls) << c.name;
    EXPECT_EQ(run.state.saves.size(), savesBefore) << c.name << ": nothing saved once the lock was lost";
    bool named = false;
    for (const auto& line : ran.lines) named = named || line.find("state/lock") != std::string::npos;
    EXPECT_TRUE(named) << c.name << "\n" << ran.log;
    ASSERT_TRUE(run.report) << c.name;
    EXPECT_EQ(run.report->ExitStatus, 4) << c.name;
  }
}

// A write whose answer was lost and that a read-back settled is reported
// "confirmed"; the remembered steps a stopped run never reached, "not-tried".
TEST(RunResult, StepOutcomesInTheReport) {
  auto outcomes = [](const tools::RunReport& report) {
    std::vector<std::string> out;
    for (const tools::StepEntry& e : report.Steps) {
      out.push_back(e.Login + " " + std::string(tools::StepName(e.Step)) + " " +
                    std::string(tools::StepOutcomeName(e.Outcome)));
    }
    return out;
  };
  {
    RunHarness run;
    run.directory.Add("gone");
    run.directory.readBack = {"new", "gone"};
    ASSERT_EQ(run.Go({{"new", "Работает", "2025-06-15"}, {"gone", "Не работает", "2019-01-01", "2025-06-14"}})
                  .outcome,
              RunOutcome::kClean);
    EXPECT_EQ(outcomes(*run.report),
              (std::vector<std::string>{"new create confirmed", "new office-groups done", "new default-groups done",
                                        "gone deactivate confirmed", "gone end-sessions done"}));
  }
  {
    RunHarness run;
    tools::RunState state;
    state.LastCompletedDay = "2025-06-14";
    state.Steps = {{"old", StepKind::kOfficeGroups, tools::StepState::kPending, 1, std::nullopt, std::nullopt}};
    run.state.saved = state;
    run.signal = [] { return SIGTERM; };
    EXPECT_EQ(run.Go({{"old"}}).result.exitStatus, 4);
    EXPECT_EQ(outcomes(*run.report), std::vector<std::string>{"old office-groups not-tried"});
  }
}

// A clock that moves an hour on every read.
class MovingClock : public tools::Clock {
 public:
  explicit MovingClock(tools::LocalTime start) : start_(tools::EpochSeconds(start)) {}
  tools::LocalTime Now() const override {
    const std::int64_t t = start_ + 3600 * reads_++;
    return tools::ToLocalTime(static_cast<std::time_t>(t));
  }
  mutable int reads_ = 0;

 private:
  std::int64_t start_;
};

// A run started a second before midnight handles that day, however long it
// takes: the hire of that day is created, the leaver of the day before is
// deactivated, and the state records that day as done.
TEST(RunResult, OneDayPerRun) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  RunHarness run;
  MovingClock clock({2025, 6, 14, 23, 59, 59});
  run.movingClock = &clock;
  run.directory.Add("gone");
  auto ran = run.Go({{"new", "Работает", "2025-06-14"}, {"gone", "Не работает", "2019-01-01", "2025-06-13"}});
  EXPECT_EQ(ran.outcome, RunOutcome::kClean) << ran.log;
  EXPECT_GT(clock.reads_, 1) << "the clock moved during the run";
  EXPECT_EQ(run.directory.calls,
            (std::vector<std::string>{"site", "lookup gone", "lookup new", "create new", "group new grp-a,grp-b",
                                      "group new all-staff", "update gone inactive", "sessions gone"}));
  EXPECT_EQ(run.state.saved->LastCompletedDay, "2025-06-14");
}

TEST(RunMoment, FromTheLogFolder) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const auto moment = main::MomentOfLogFolder("./logs/14-06-2025/23-59-59");
  ASSERT_TRUE(moment);
  EXPECT_EQ(tools::DayOf(*moment), "2025-06-14");
  EXPECT_EQ(tools::EpochSeconds(*moment), kNow - 9 * 3600 - 1);
  for (const char* bad : {"", "./logs/14-06-2025", "./logs/31-02-2025/10-00-00", "./logs/1x-06-2025/10-00-00",
                          "logs/14-06-2025/23-59-59"}) {
    EXPECT_FALSE(main::MomentOfLogFolder(bad)) << bad;
  }
}

}  // namespace
}  // namespace staffsync
