// The directory reports as tables: each case a small staff list and directory.
#include "tools/directory_report/directory_report.hpp"

#include <gtest/gtest.h>

namespace staffsync::tools {
namespace {

config::StaffInfo row(std::string login, std::string department = "", bool active = true) {
  config::StaffInfo s;
  s.AdLogin = std::move(login);
  s.Department = std::move(department);
  s.Active = active;
  return s;
}

using Names = std::vector<std::string>;

TEST(DirectoryReport, Orphans) {
  // A working employee, a leaver and a row in error, each matched by an
  // account whatever its case; the rest of the accounts match no row.
  StaffLists staff;
  staff.StaffWorking = {row("a.petrov", "g1")};
  staff.StaffNotWorking = {row("l.leaver", "", false)};
  staff.StaffError = {row("e.unmapped", "guid-x")};
  DirectoryFacts base;
  base.Accounts = {{"A.Petrov", true}, {"l.leaver", true}, {"E.UNMAPPED", true}, {"ёжик", true},
                   {"old.gone", false}, {"svc-bot", true},  {"ci", true},         {"admin", true}};
  base.Members = {{"Service-Accounts", {"CI"}}};

  struct Case {
    const char* label;
    Names keepAccounts;
    Names keepGroups;
    std::string caller;
    Names expected;
  };
  const Case cases[] = {
      {"no row at all, active only", {}, {}, "", {"admin", "ci", "svc-bot", "ёжик"}},
      {"kept logins, compared as Jira compares names", {"SVC-BOT", "ЁЖИК"}, {}, "", {"admin", "ci"}},
      {"members of a kept group", {}, {"service-accounts"}, "", {"admin", "svc-bot", "ёжик"}},
      {"a kept group whose members were not read keeps nobody", {}, {"not-read"}, "", {"admin", "ci", "svc-bot", "ёжик"}},
      {"the token's own account", {}, {}, "Admin", {"ci", "svc-bot", "ёжик"}},
  };
  for (const Case& c : cases) {
    DirectoryFacts directory = base;
    directory.Caller = c.caller;
    config::ProcessUsers settings;
    settings.KeepAccounts = c.keepAccounts;
    settings.KeepGroups = c.keepGroups;
    EXPECT_EQ(FindOrphans(staff, directory, settings), c.expected) << c.label;
  }
}

TEST(DirectoryReport, ActiveLeavers) {
  StaffLists staff;
  staff.StaffNotWorking = {row("long.gone", "", false), row("due.today", "", false), row("already.off", "", false),
                           row("no.account", "", false), row("Mixed.Case", "", false)};
  staff.LeaversDue = {row("DUE.TODAY", "", false)};
  DirectoryFacts directory;
  directory.Accounts = {{"long.gone", true}, {"due.today", true}, {"already.off", false}, {"mixed.case", true}};
  // A leaver the run deactivates today anyway is not reported; inactive and
  // missing accounts are not either.
  EXPECT_EQ(FindActiveLeavers(staff, directory), (Names{"long.gone", "Mixed.Case"}));
}

TEST(DirectoryReport, MissingGroupsOfTheCurrentOffice) {
  StaffLists staff;
  staff.StaffWorking = {row("a", "g1,g2"), row("b", "G1"), row("c", "g1,not-read"), row("off", "g2"),
                        row("nobody", "g2")};
  DirectoryFacts directory;
  directory.Accounts = {{"a", true}, {"b", true}, {"c", true}, {"off", false}};
  directory.Members = {{"g1", {"A", "c"}}, {"g2", {}}};
  // Membership and group names compare without regard to case ("A" is a of
  // g1, "G1" is g1); groups not read, inactive and missing accounts are not
  // reported.
  EXPECT_EQ(FindMissingGroups(staff, directory),
            (std::vector<GroupGap>{{"a", {"g2"}}, {"b", {"G1"}}}));
}

TEST(DirectoryReport, MembersOfAnotherOfficesGroups) {
  config::GlobalConf settings;
  settings.ProcessUsers.DefaultGroups = "all-staff";
  settings.DepartmentsJira = {{"office-1", "north,all-staff"}, {"office-2", "south"}};
  StaffLists staff;
  staff.StaffWorking = {row("moved", "south"), row("stays", "north,all-staff"), row("Both", "North,south")};
  DirectoryFacts directory;
  directory.Members = {{"north", {"moved", "stays", "both", "contractor"}},
                       {"all-staff", {"moved", "stays"}},
                       {"unmapped", {"moved"}}};
  // Default groups and unmapped groups are nobody's office; members who do
  // not work here are orphans, not movers.
  EXPECT_EQ(FindStrayMembers(staff, directory, settings),
            (std::vector<StrayMembership>{{"moved", "north", "south"}}));
}

TEST(DirectoryReport, Seats) {
  struct Case {
    const char* label;
    SeatFigures figures;
    std::int64_t wanted;
    std::int64_t beyond;
  };
  const Case cases[] = {
      {"unlimited", {-1, 500, -1, true}, 40, 0},
      {"enough", {100, 90, 10, false}, 10, 0},
      {"short", {100, 97, 3, false}, 5, 2},
      {"already over the limit", {100, 102, -2, false}, 1, 1},
      {"nothing wanted", {100, 100, 0, false}, 0, 0},
  };
  for (const Case& c : cases) {
    DirectoryFacts directory;
    directory.Seats = c.figures;
    const SeatsReport report = CountSeats(directory, c.wanted);
    EXPECT_EQ(report.Beyond, c.beyond) << c.label;
    EXPECT_EQ(report.Wanted, c.wanted) << c.label;
  }
}

TEST(DirectoryReport, GroupsOfAGroupText) {
  EXPECT_EQ(GroupsOf("a,b"), (Names{"a", "b"}));
  EXPECT_EQ(GroupsOf(" a,,b,"), (Names{" a", "b"})) << "pieces as the client asks for them, empty ones left out";
  EXPECT_EQ(GroupsOf(""), Names{});
}

}  // namespace
}  // namespace staffsync::tools
