// The reports over the staff lists and one read of the Jira directory:
// orphaned accounts, leavers still active, employees whose groups do not
// follow their office, and the licence seats. Pure functions: they read their
// arguments and change nothing; names are compared as Jira compares them
// (FoldCase).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "tools/csv/staff_list.hpp"

namespace staffsync::tools {

// An account as the directory read found it.
struct DirectoryAccount {
  std::string Name;
  bool Active = true;
};

// The seats of the jira-software licence.
struct SeatFigures {
  std::int64_t Seats = 0;      // -1 when unlimited
  std::int64_t Used = 0;
  std::int64_t Remaining = 0;  // below 0 once over the limit
  bool Unlimited = false;
};

// What the reports read of the directory.
struct DirectoryFacts {
  std::vector<DirectoryAccount> Accounts;
  // Group name (as asked) -> its members' names; only the groups read.
  std::map<std::string, std::vector<std::string>> Members;
  std::string Caller;  // the token's own account: never an orphan
  SeatFigures Seats;
};

// A working employee's account that lacks groups of the employee's office.
struct GroupGap {
  std::string Login;
  std::vector<std::string> Groups;  // as the office's group text names them
  bool operator==(const GroupGap&) const = default;
};

// A member of a mapped office group whose office now maps elsewhere.
struct StrayMembership {
  std::string Login;
  std::string Group;   // as the mapping names it
  std::string Office;  // the group text of the employee's office now
  bool operator==(const StrayMembership&) const = default;
};

struct SeatsReport {
  SeatFigures Figures;
  std::int64_t Wanted = 0;  // the seats the planned creates and reactivations would use
  std::int64_t Beyond = 0;  // of them, those past the remaining seats (0 when unlimited)
  bool operator==(const SeatsReport&) const = default;
};

struct DirectoryReport {
  std::vector<std::string> Orphans;
  std::vector<std::string> ActiveLeavers;
  std::vector<GroupGap> MissingGroups;
  std::vector<StrayMembership> StrayMembers;
  SeatsReport Seats;
};

// Active accounts that match no row of the file at all (working, leaver or
// in error), except the logins of `keepAccounts`, the members of the groups
// of `keepGroups` (as far as their members were read) and the caller. Sorted
// by name.
std::vector<std::string> FindOrphans(const StaffLists& staff, const DirectoryFacts& directory,
                                     const config::ProcessUsers& settings);

// Leavers whose account is still active, other than those the run deactivates
// anyway (LeaversDue): what --disable-all would deactivate. In file order.
std::vector<std::string> FindActiveLeavers(const StaffLists& staff, const DirectoryFacts& directory);

// Working employees with an active account missing groups of their office
// (the pieces of Department between commas), counting only the groups whose
// members were read. In file order.
std::vector<GroupGap> FindMissingGroups(const StaffLists& staff, const DirectoryFacts& directory);

// Members of a mapped office group (a group of some office's mapping that is
// not among the default groups) who work in an office whose groups do not
// include it. Sorted by group, then login.
std::vector<StrayMembership> FindStrayMembers(const StaffLists& staff, const DirectoryFacts& directory,
                                              const config::GlobalConf& settings);

// The seats and what `wanted` new seats would leave.
SeatsReport CountSeats(const DirectoryFacts& directory, std::int64_t wanted);

// All of the above.
DirectoryReport MakeDirectoryReport(const StaffLists& staff, const DirectoryFacts& directory,
                                    const config::GlobalConf& settings, std::int64_t wantedSeats);

// The group names of a group text: the pieces between commas, as the
// directory client asks for them (not trimmed), empty pieces left out.
std::vector<std::string> GroupsOf(const std::string& groupText);

}  // namespace staffsync::tools
