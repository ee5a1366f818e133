// The licence check before creates: creates and reactivations beyond the
// remaining jira-software seats are held back and retried by later runs.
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

bool hasLine(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
}

std::vector<std::string> writes(const std::vector<std::string>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) {
    if (c.starts_with("create") || c.starts_with("update")) out.push_back(c);
  }
  return out;
}

// Two hires today and an inactive account to reactivate, in the file's order.
const std::vector<Person> kHires = {{"a", "Работает", "2025-06-15"},
                                    {"back", "Работает", "2025-06-15"},
                                    {"b", "Работает", "2025-06-15"}};

TEST(RunSeats, CreatesBeyondTheRemainingSeatsAreHeldBack) {
  struct Case {
    const char* name;
    atlassian::LicenceSeats seats;
    std::optional<Error> readFails;
    std::vector<std::string> writes;
    std::string errors;  // the closing error list's logins
    std::string line;    // a line every held-back step shows
  };
  const Case cases[] = {
      {"unlimited: no check", {-1, -1, 40, true}, std::nullopt,
       {"create a", "update back active", "create b"}, "", ""},
      {"enough seats", {10, 3, 7, false}, std::nullopt, {"create a", "update back active", "create b"}, "", ""},
      {"one seat left: the first takes it", {10, 1, 9, false}, std::nullopt, {"create a"}, "back b",
       "лицензия: мест 10, занято 10"},
      {"over the limit already", {10, -2, 12, false}, std::nullopt, {}, "a back b", "лицензия: мест 10, занято 12"},
      {"the seats cannot be read: nothing is created", {}, Error("Jira answered 503"), {}, "a back b",
       "лицензия Jira Software не прочитана: Jira answered 503"},
  };
  for (const Case& c : cases) {
    RunHarness run;
    run.directory.Add("back", false);
    run.directory.seats = c.seats;
    run.directory.seatsFailure = c.readFails;
    const auto ran = run.Go(kHires);
    EXPECT_EQ(run.directory.seatReads, 1) << c.name;
    EXPECT_EQ(writes(run.directory.calls), c.writes) << c.name;
    EXPECT_EQ(testing::ErrorLogins(ran.lines.back()), c.errors) << c.name;
    EXPECT_EQ(ran.outcome, c.errors.empty() ? RunOutcome::kClean : RunOutcome::kErrors) << c.name;
    if (!c.line.empty()) {
      EXPECT_TRUE(hasLine(ran.lines, c.line)) << c.name << ran.log;
    }
    // Every held-back step stays for the next run.
    std::string pending;
    for (const auto& s : run.state.saved->Steps) {
      if (s.Step != StepKind::kCreate && s.Step != StepKind::kReactivate) continue;
      pending += (pending.empty() ? "" : " ") + s.Login;
    }
    EXPECT_EQ(pending, c.errors) << c.name;
  }
}

TEST(RunSeats, AHeldBackCreateIsMadeWhenSeatsAreFree) {
  RunHarness run;
  run.directory.seats = {1, 0, 1, false};
  auto ran = run.Go({{"a", "Работает", "2025-06-15"}});
  EXPECT_EQ(ran.outcome, RunOutcome::kErrors);
  EXPECT_TRUE(writes(run.directory.calls).empty());

  // A deactivation freed a seat overnight.
  run.directory.seats = {1, 1, 0, false};
  run.directory.calls.clear();
  run.now.day = 16;
  ran = run.Go({{"a", "Работает", "2025-06-15"}});
  EXPECT_EQ(ran.outcome, RunOutcome::kClean) << ran.log;
  EXPECT_EQ(writes(run.directory.calls), std::vector<std::string>{"create a"});
  EXPECT_TRUE(run.state.saved->Steps.empty());
}

// Only a create or a reactivation takes a seat: accounts in step read nothing.
TEST(RunSeats, NoCreateReadsNoSeats) {
  RunHarness run;
  run.cli.Global.ProcessUsers.CreateAll = true;
  run.directory.Add("w", true, {"grp-a", "grp-b", "all-staff"});
  run.directory.seatsFailure = Error("Jira answered 503");
  EXPECT_EQ(run.Go({{"w"}}).outcome, RunOutcome::kClean);
  EXPECT_EQ(run.directory.seatReads, 0);
}

}  // namespace
}  // namespace staffsync
