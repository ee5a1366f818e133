// A run with several connections against the same directory and staff file
// as a run with one: the same log, closing lists, counts, state and Jira, the
// steps of each employee in the same order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "main/process_users.hpp"
#include "main/run_workers.hpp"
#include "run_fakes.hpp"

namespace staffsync {
namespace {

using main::RunOutcome;
using testing::Person;
using testing::RunHarness;

// The calls of each login, in the order that login saw them.
std::map<std::string, std::vector<std::string>> callsByLogin(const std::vector<std::string>& calls) {
  // Keys each call by its second word, so "group h11 grp-a,grp-b" goes under "h11". Calls keep
  // their order within a login, while the interleaving across logins is dropped, so runs with
  // different worker counts can be compared.
  std::map<std::string, std::vector<std::string>> by;
  for (const std::string& call : calls) {
    if (call == "site") continue;  // the site check, before any employee
    // A call with no space gives npos, and npos + 1 wraps to 0, so the key becomes the whole call.
    const std::size_t from = call.find(' ') + 1;
    by[call.substr(from, call.find(' ', from) - from)].push_back(call);
  }
  return by;
}

// Turns each saved step into "login step state attempts", with the enums as integers, then sorts
// the list so the order of writing does not matter. Without a saved state it returns empty.
std::vector<std::string> stateSteps(const RunHarness& h) {
  std::vector<std::string> steps;
  if (!h.state.saved) return steps;
  for (const tools::PendingStep& s : h.state.saved->Steps) {
    steps.push_back(s.Login + " " + std::to_string(static_cast<int>(s.Step)) + " " +
                    std::to_string(static_cast<int>(s.State)) + " " + std::to_string(s.Attempts));
  }
  std::sort(steps.begin(), steps.end());
  return steps;
}

// One scenario: the staff list, the setup of the directory, and the expected number of
// deactivations.
struct Day {
  const char* label;
  std::vector<Person> people;
  std::function<void(testing::FakeDirectory&)> directory;
  std::int64_t deactivated;  // so that the deactivation pass is known to have run
};

std::vector<Day> days() {
  std::vector<Person> hires;
  // 24 hires, h0 to h23, all with the same status and date.
  for (int i = 0; i < 24; ++i) hires.push_back({"h" + std::to_string(i), "Работает", "2025-06-15"});
  auto failing = [](testing::FakeDirectory& d) {
    d.Add("h3", false);  // made active again
    d.Add("h5");         // already there
    // Failures are keyed by the exact call text, so each one hits a single call of a single login.
    d.failures.emplace("create h7", Error("create refused").WithHttpStatus(400));
    d.failures.emplace("lookup h9", Error("lookup failed").WithHttpStatus(500));
    d.failures.emplace("group h11 grp-a,grp-b", Error("group refused").WithHttpStatus(404));
    d.failures.emplace("group h20 all-staff", Error("default group refused").WithHttpStatus(404));
    d.failures.emplace("update h13 active", Error("update refused").WithHttpStatus(403));
    // h13 exists but is inactive, and its update to active is refused.
    d.Add("h13", false);
    // Leavers: l1, l5 to l9 active (l7's deactivation refused), l2's
    // lookup failing, l3 already inactive, l4 absent.
    for (const char* active : {"l1", "l2", "l5", "l6", "l7", "l8", "l9"}) d.Add(active);
    d.Add("l3", false);
    d.failures.emplace("lookup l2", Error("leaver lookup failed").WithHttpStatus(502));
    d.failures.emplace("update l7 inactive", Error("deactivation refused").WithHttpStatus(403));
  };
  std::vector<Person> withLeavers = hires;
  for (const char* leaver : {"l1", "l2", "l3", "l4", "l5", "l6", "l7", "l8", "l9"}) {
    withLeavers.push_back({leaver, "Не работает", "2019-01-01", "2025-06-14"});
  }
  // For the second day, five of the seven active leavers end deactivated: l2's lookup fails and
  // l7's update is refused.
  return {
      {"hires only", hires, [](testing::FakeDirectory&) {}, 0},
      {"hires and leavers with failures", withLeavers, failing, 5},
  };
}

// Each day runs once with one connection and once with four, on identical setups, and every
// observable result must match.
TEST(RunWorkers, SeveralConnectionsRunAsOne) {
  for (const Day& day : days()) {
    RunHarness one, four;
    for (RunHarness* h : {&one, &four}) {
      day.directory(h->directory);
      h->cli.Global.SendEmail.SendEmailToNew = true;
      // In both runs, the mail to h15 fails.
      h->mailAnswer = [](const config::StaffInfo& e) -> Status {
        return e.AdLogin == "h15" ? Status(Fail("mail refused")) : Status{};
      };
    }
    four.cli.Global.ProcessUsers.Connections = 4;
    const auto ranOne = one.Go(day.people);
    const auto ranFour = four.Go(day.people);

    EXPECT_EQ(ranFour.outcome, ranOne.outcome) << day.label;
    EXPECT_EQ(ranFour.log, ranOne.log) << day.label;
    EXPECT_EQ(callsByLogin(four.directory.calls), callsByLogin(one.directory.calls)) << day.label;
    // The grouping by login would hide a lost or extra call, so the total count is compared too.
    EXPECT_EQ(four.directory.calls.size(), one.directory.calls.size()) << day.label;
    ASSERT_TRUE(one.report && four.report) << day.label;
    EXPECT_EQ(four.report->Created, one.report->Created) << day.label;
    EXPECT_EQ(four.report->Reactivated, one.report->Reactivated) << day.label;
    EXPECT_EQ(four.report->Deactivated, one.report->Deactivated) << day.label;
    EXPECT_EQ(one.report->Deactivated, day.deactivated) << day.label;
    EXPECT_EQ(four.report->Errors, one.report->Errors) << day.label;
    EXPECT_EQ(four.report->Pending, one.report->Pending) << day.label;
    EXPECT_EQ(four.report->Steps.size(), one.report->Steps.size()) << day.label;
    EXPECT_EQ(stateSteps(four), stateSteps(one)) << day.label;
    // Workers may send mails in any order, so only the sorted lists are compared.
    std::sort(one.mails.begin(), one.mails.end());
    std::sort(four.mails.begin(), four.mails.end());
    EXPECT_EQ(four.mails, one.mails) << day.label;
    // Four connections make three extra directories, and one connection makes none.
    EXPECT_EQ(four.directoriesMade, 3) << day.label << ": one more connection per further worker";
    EXPECT_EQ(one.directoriesMade, 0) << day.label;
  }
}

// A stop signal: no employee is started after it, those under way end their
// step, and nothing is left in flight.
TEST(RunWorkers, StopSignalStartsNoFurtherEmployee) {
  RunHarness h;
  h.cli.Global.ProcessUsers.Connections = 4;
  std::vector<Person> hires;
  for (int i = 0; i < 40; ++i) hires.push_back({"h" + std::to_string(i), "Работает", "2025-06-15"});
  // asked is atomic because workers may call the signal at the same time. From the 31st call on,
  // the signal returns 15.
  std::atomic<int> asked = 0;
  h.signal = [&] { return ++asked > 30 ? 15 : 0; };
  const auto ran = h.Go(hires);
  EXPECT_EQ(ran.outcome, RunOutcome::kStopped);
  const auto by = callsByLogin(h.directory.calls);
  // The stop left some of the 40 employees untouched.
  ASSERT_LT(by.size(), hires.size());
  // The logins that were touched are exactly the first ones in the list, so employees started in
  // list order with no gaps.
  for (std::size_t i = 0; i < by.size(); ++i) EXPECT_TRUE(by.contains(hires[i].login)) << "started in order: " << i;
  ASSERT_TRUE(h.state.saved);
  // Every saved step has settled, and none is left in flight.
  for (const tools::PendingStep& s : h.state.saved->Steps) {
    EXPECT_NE(s.State, tools::StepState::kInFlight) << s.Login;
  }
}

TEST(RunWorkers, ConnectionsOutOfRange) {
  config::ProcessUsers p;
  // Values from 1 to 16 pass. 0 and 17 each give a message that names the value.
  for (std::int64_t good : {1, 4, 16}) {
    p.Connections = good;
    EXPECT_EQ(main::ConnectionsOutOfRange(p), std::nullopt) << good;
  }
  p.Connections = 0;
  EXPECT_EQ(main::ConnectionsOutOfRange(p), "--connections (connections) должно быть от 1 до 16, а не 0");
  p.Connections = 17;
  EXPECT_EQ(main::ConnectionsOutOfRange(p), "--connections (connections) должно быть от 1 до 16, а не 17");
}

}  // namespace
}  // namespace staffsync
