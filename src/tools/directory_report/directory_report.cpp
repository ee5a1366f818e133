/*
 * Reports on the staff lists against one read of the directory by folding every name with FoldCase
 * and comparing sets. Each Find function builds its own lookups from its arguments: folded logins
 * from the lists, folded account name to active flag, and folded group name to folded members.
 * MakeDirectoryReport calls them in turn and adds the seat count, and nothing is shared between
 * the calls. A group whose members were not read is never a missing group and keeps nobody from
 * being an orphan.
 */
#include "tools/directory_report/directory_report.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "tools/text.hpp"

namespace staffsync::tools {
namespace {

using Folded = std::unordered_set<std::string>;

Folded foldAll(const std::vector<std::string>& names) {
  Folded out;
  for (const auto& n : names) out.insert(FoldCase(n));
  return out;
}

// Rows with an empty AdLogin are skipped, so an empty login never matches an account.
Folded loginsOf(const std::vector<config::StaffInfo>& rows) {
  Folded out;
  for (const auto& r : rows) {
    if (!r.AdLogin.empty()) out.insert(FoldCase(r.AdLogin));
  }
  return out;
}

// Folded group name -> the folded names of its members, for the groups read.
std::unordered_map<std::string, Folded> membersByGroup(const DirectoryFacts& directory) {
  std::unordered_map<std::string, Folded> out;
  for (const auto& [group, members] : directory.Members) {
    // Group names that fold to the same key share one set, so their members are merged.
    Folded& set = out[FoldCase(group)];
    for (const auto& m : members) set.insert(FoldCase(m));
  }
  return out;
}

// Folded name -> whether the account is active.
std::unordered_map<std::string, bool> activeByName(const DirectoryFacts& directory) {
  std::unordered_map<std::string, bool> out;
  // emplace keeps the first account for each folded name; a later account that folds the same is
  // ignored, whatever its Active flag.
  for (const auto& a : directory.Accounts) out.emplace(FoldCase(a.Name), a.Active);
  return out;
}

// An account that the directory read did not find counts as inactive.
bool isActive(const std::unordered_map<std::string, bool>& accounts, const std::string& login) {
  const auto it = accounts.find(FoldCase(login));
  return it != accounts.end() && it->second;
}

}  // namespace

// Splits at every comma without trimming, so "a,,b" gives "a" and "b", "a, b" gives "a" and " b",
// and "" gives nothing. On the last piece, find returns npos, and npos - start is still past the
// end, so substr takes the rest of the text.
std::vector<std::string> GroupsOf(const std::string& groupText) {
  std::vector<std::string> groups;
  std::size_t start = 0;
  while (true) {
    const auto comma = groupText.find(',', start);
    std::string piece = groupText.substr(start, comma - start);
    if (!piece.empty()) groups.push_back(std::move(piece));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return groups;
}

std::vector<std::string> FindOrphans(const StaffLists& staff, const DirectoryFacts& directory,
                                     const config::ProcessUsers& settings) {
  // merge moves only the logins not already present; repeats stay behind in the temporaries, which
  // are then discarded.
  Folded inFile = loginsOf(staff.StaffWorking);
  inFile.merge(loginsOf(staff.StaffNotWorking));
  inFile.merge(loginsOf(staff.StaffError));
  Folded kept = foldAll(settings.KeepAccounts);
  // The caller's own account is kept even when no row names it; an empty Caller adds nothing.
  if (!directory.Caller.empty()) kept.insert(FoldCase(directory.Caller));
  const auto members = membersByGroup(directory);
  for (const auto& group : settings.KeepGroups) {
    if (const auto it = members.find(FoldCase(group)); it != members.end()) {
      kept.insert(it->second.begin(), it->second.end());
    }
  }
  std::vector<std::string> orphans;
  for (const auto& account : directory.Accounts) {
    if (!account.Active) continue;
    const std::string folded = FoldCase(account.Name);
    // An orphan keeps the account name as the directory spells it, and the sort compares those raw
    // bytes, not the folded names.
    if (!inFile.contains(folded) && !kept.contains(folded)) orphans.push_back(account.Name);
  }
  std::sort(orphans.begin(), orphans.end());
  return orphans;
}

std::vector<std::string> FindActiveLeavers(const StaffLists& staff, const DirectoryFacts& directory) {
  const Folded due = loginsOf(staff.LeaversDue);
  const auto accounts = activeByName(directory);
  std::vector<std::string> leavers;
  Folded seen;
  for (const auto& row : staff.StaffNotWorking) {
    const std::string folded = FoldCase(row.AdLogin);
    // Skips empty logins, logins the run deactivates anyway, and folded logins already seen, so
    // each leaver is listed once, spelled as in its first row. Because of short-circuiting, only
    // logins that reach the insert are recorded as seen.
    if (row.AdLogin.empty() || due.contains(folded) || !seen.insert(folded).second) continue;
    if (isActive(accounts, row.AdLogin)) leavers.push_back(row.AdLogin);
  }
  return leavers;
}

std::vector<GroupGap> FindMissingGroups(const StaffLists& staff, const DirectoryFacts& directory) {
  const auto accounts = activeByName(directory);
  const auto members = membersByGroup(directory);
  std::vector<GroupGap> gaps;
  for (const auto& row : staff.StaffWorking) {
    if (row.AdLogin.empty() || !isActive(accounts, row.AdLogin)) continue;
    const std::string login = FoldCase(row.AdLogin);
    GroupGap gap{row.AdLogin, {}};
    for (const auto& group : GroupsOf(row.Department)) {
      const auto it = members.find(FoldCase(group));
      // A group counts as missing only when its members were read and the folded login is not
      // among them. The gap keeps the group's spelling from Department.
      if (it != members.end() && !it->second.contains(login)) gap.Groups.push_back(group);
    }
    if (!gap.Groups.empty()) gaps.push_back(std::move(gap));
  }
  return gaps;
}

std::vector<StrayMembership> FindStrayMembers(const StaffLists& staff, const DirectoryFacts& directory,
                                              const config::GlobalConf& settings) {
  // Groups that are also default groups never count as mapped, so membership in a default group is
  // never stray.
  const Folded defaults = foldAll(GroupsOf(settings.ProcessUsers.DefaultGroups));
  Folded mapped;
  for (const auto& [office, text] : settings.DepartmentsJira) {
    for (const auto& group : GroupsOf(text)) {
      if (!defaults.contains(FoldCase(group))) mapped.insert(FoldCase(group));
    }
  }
  // Folded login -> the working employee's row.
  std::unordered_map<std::string, const config::StaffInfo*> working;
  for (const auto& row : staff.StaffWorking) {
    // emplace keeps the first working row for each folded login, and that row's Department decides
    // the employee's own groups.
    if (!row.AdLogin.empty()) working.emplace(FoldCase(row.AdLogin), &row);
  }
  std::vector<StrayMembership> stray;
  for (const auto& [group, names] : directory.Members) {
    const std::string folded = FoldCase(group);
    if (!mapped.contains(folded)) continue;
    for (const auto& name : names) {
      const auto it = working.find(FoldCase(name));
      if (it == working.end()) continue;
      const auto own = foldAll(GroupsOf(it->second->Department));
      // For example, a member of "X" whose office text is "Y,Z" gives one entry: the group as the
      // Members key spells it, plus the login and office text from the working row.
      if (!own.contains(folded)) stray.push_back({it->second->AdLogin, group, it->second->Department});
    }
  }
  std::sort(stray.begin(), stray.end(), [](const StrayMembership& a, const StrayMembership& b) {
    return std::tie(a.Group, a.Login) < std::tie(b.Group, b.Login);
  });
  return stray;
}

SeatsReport CountSeats(const DirectoryFacts& directory, std::int64_t wanted) {
  SeatsReport report;
  report.Figures = directory.Seats;
  report.Wanted = wanted;
  if (!directory.Seats.Unlimited) {
    // Beyond is wanted minus the remaining seats, with remaining clamped at 0. Remaining 3 and
    // wanted 5 give 2; remaining -2 (over the limit) and wanted 5 give 5; remaining 3 and wanted 2
    // give 0. When the licence is unlimited, Beyond stays 0.
    report.Beyond = std::max<std::int64_t>(0, wanted - std::max<std::int64_t>(0, directory.Seats.Remaining));
  }
  return report;
}

DirectoryReport MakeDirectoryReport(const StaffLists& staff, const DirectoryFacts& directory,
                                    const config::GlobalConf& settings, std::int64_t wantedSeats) {
  DirectoryReport report;
  report.Orphans = FindOrphans(staff, directory, settings.ProcessUsers);
  report.ActiveLeavers = FindActiveLeavers(staff, directory);
  report.MissingGroups = FindMissingGroups(staff, directory);
  report.StrayMembers = FindStrayMembers(staff, directory, settings);
  report.Seats = CountSeats(directory, wantedSeats);
  return report;
}

}  // namespace staffsync::tools
