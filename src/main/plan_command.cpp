/*
 * Prints what a run would do and what the directory shows, without performing any of those
 * changes. It proves the site, parses the staff file and reads the directory accounts plus the
 * members of the groups the reports need. planActions compares staff rows with account activity to
 * find creations, reactivations and deactivations. These are printed with the directory report, a
 * seat summary and totals. The exit status comes from those totals, unless the deactivation guard
 * would refuse the run, in which case it is 1.
 */
#include "main/plan_command.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <set>
#include <unordered_map>

#include "atlassian/directory_read.hpp"
#include "main/run_plan.hpp"
#include "tools/csv/staff_list.hpp"
#include "tools/directory_report/directory_report.hpp"
#include "tools/text.hpp"

namespace staffsync::main {
namespace {

// What a run would change, from the staff lists and the directory.
struct PlannedActions {
  // Logins are kept as written in the staff file, not case-folded, and in the rows' order; a login
  // whose row repeats appears once per row.
  std::vector<std::string> Create;
  std::vector<std::string> Reactivate;
  std::vector<std::string> Deactivate;
};

// Rows and accounts are matched by case-folded login, so row "IVanov" finds account "ivanov".
// CreateAll widens the creation candidates from the hires due to every working row. DisableAll
// does the same for deactivation, widening from the leavers due to every row not working.
PlannedActions planActions(const tools::StaffLists& staff, const tools::DirectoryFacts& directory,
                           const config::ProcessUsers& settings) {
  std::unordered_map<std::string, bool> active;
  // emplace keeps the first account when two names fold to the same key, so a later duplicate's
  // active flag is ignored.
  for (const auto& a : directory.Accounts) active.emplace(tools::FoldCase(a.Name), a.Active);
  PlannedActions actions;
  for (const auto& row : settings.CreateAll ? staff.StaffWorking : staff.HiresDue) {
    const auto it = active.find(tools::FoldCase(row.AdLogin));
    // An account that exists and is already active needs nothing and falls through both branches.
    if (it == active.end()) {
      actions.Create.push_back(row.AdLogin);
    } else if (!it->second) {
      actions.Reactivate.push_back(row.AdLogin);
    }
  }
  for (const auto& row : settings.DisableAll ? staff.StaffNotWorking : staff.LeaversDue) {
    const auto it = active.find(tools::FoldCase(row.AdLogin));
    // A login with no account, or with an inactive one, has nothing to deactivate.
    if (it != active.end() && it->second) actions.Deactivate.push_back(row.AdLogin);
  }
  return actions;
}

// The groups whose members the reports need: every mapped and default group
// and the kept groups, each once.
std::vector<std::string> groupsToRead(const config::GlobalConf& g) {
  // Order is first-seen, and duplicates are dropped regardless of case while the first spelling is
  // kept. For example, "Devs" followed by "devs" yields only "Devs".
  std::vector<std::string> groups;
  std::set<std::string> seen;
  auto add = [&](const std::string& group) {
    // insert reports false for a folded name already seen, so the group is not pushed twice.
    if (seen.insert(tools::FoldCase(group)).second) groups.push_back(group);
  };
  for (const auto& [office, text] : g.DepartmentsJira) {
    for (const auto& group : tools::GroupsOf(text)) add(group);
  }
  for (const auto& group : tools::GroupsOf(g.ProcessUsers.DefaultGroups)) add(group);
  for (const auto& group : g.ProcessUsers.KeepGroups) add(group);
  return groups;
}

// "-" stands in for an empty list so every printed line has a value; {"a", "b"} prints as "a, b".
std::string joined(const std::vector<std::string>& items) {
  return items.empty() ? "-" : fmt::format("{}", fmt::join(items, ", "));
}

// No newline is added, so each caller's format string ends with its own "\n".
void print(const std::string& text) { std::fputs(text.c_str(), stdout); }

}  // namespace

// Each failed read returns 1 through fail before anything is printed on standard output.
int RunPlanCommand(atlassian::Client& client, const config::Cli& cli) {
  const config::GlobalConf& g = cli.Global;
  auto fail = [](const std::string& text) {
    std::fputs(fmt::format("staffsync plan: {}\n", text).c_str(), stderr);
    return 1;
  };
  auto site = client.ProveSite();
  if (!site) return fail(site.error().Text());
  auto staff = tools::ParseUsersList(g);
  if (!staff) return fail(staff.error().Text());
  atlassian::JiraDirectoryReader reader(client.Jira);
  // The groups are derived from the configuration alone, so they are read even when no staff row
  // maps to them.
  auto view = atlassian::ReadDirectory(reader, *site, groupsToRead(g));
  if (!view) return fail(view.error().Text());
  const tools::DirectoryFacts facts = atlassian::FactsOf(*view, *site);

  const PlannedActions actions = planActions(*staff, facts, g.ProcessUsers);
  // The seats needed count creations plus reactivations. For example, 3 creations and 2
  // reactivations pass 5 to the report's seat figures.
  const auto wanted = static_cast<std::int64_t>(actions.Create.size() + actions.Reactivate.size());
  const tools::DirectoryReport report = tools::MakeDirectoryReport(*staff, facts, g, wanted);

  print(fmt::format("План: Jira {}, учётных записей в каталоге: {}, запросов на чтение: {}; ничего не изменено\n",
                    site->Version.empty() ? "(версия неизвестна)" : site->Version, facts.Accounts.size(),
                    reader.RequestsSent()));
  print(fmt::format("Создать ({}): {}\n", actions.Create.size(), joined(actions.Create)));
  print(fmt::format("Включить снова ({}): {}\n", actions.Reactivate.size(), joined(actions.Reactivate)));
  print(fmt::format("Отключить ({}): {}\n", actions.Deactivate.size(), joined(actions.Deactivate)));
  print(fmt::format("Осиротевшие учётные записи ({}): {}\n", report.Orphans.size(), joined(report.Orphans)));
  print(fmt::format("Уволенные с активной учётной записью ({}): {}\n", report.ActiveLeavers.size(),
                    joined(report.ActiveLeavers)));
  std::vector<std::string> gaps;
  for (const auto& gap : report.MissingGroups) gaps.push_back(fmt::format("{} [{}]", gap.Login, joined(gap.Groups)));
  print(fmt::format("Не хватает групп своего офиса ({}): {}\n", gaps.size(), joined(gaps)));
  std::vector<std::string> stray;
  for (const auto& s : report.StrayMembers) stray.push_back(fmt::format("{} [{}, офис: {}]", s.Login, s.Group, s.Office));
  print(fmt::format("В группе другого офиса ({}): {}\n", stray.size(), joined(stray)));
  // This line is printed only when some configured group was not found in Jira.
  if (!view->MissingGroups.empty()) {
    print(fmt::format("Группы, которых нет в Jira ({}): {}\n", view->MissingGroups.size(),
                      joined(view->MissingGroups)));
  }
  const auto& seats = report.Seats;
  // An unlimited licence has no seat, remaining or shortfall figures to show.
  if (seats.Figures.Unlimited) {
    print(fmt::format("Лицензия jira-software: без предела, занято {}; нужно {}\n", seats.Figures.Used, seats.Wanted));
  } else {
    print(fmt::format("Лицензия jira-software: мест {}, занято {}, свободно {}; нужно {}, не хватит {}\n",
                      seats.Figures.Seats, seats.Figures.Used, seats.Figures.Remaining, seats.Wanted, seats.Beyond));
  }
  const std::size_t todo = actions.Create.size() + actions.Reactivate.size() + actions.Deactivate.size();
  // The seat shortfall adds one to toLook for each missing seat. For example, 2 orphans and a
  // shortfall of 3 give 5.
  const std::size_t toLook = report.Orphans.size() + report.ActiveLeavers.size() + report.MissingGroups.size() +
                             report.StrayMembers.size() + view->MissingGroups.size() +
                             static_cast<std::size_t>(seats.Beyond);
  print(fmt::format("Итого: действий {}, в отчётах {}\n", todo, toLook));
  // The mass-deactivation guard, as a run weighs it: the file alone first,
  // then the accounts the run would really deactivate.
  auto refusal = DeactivationRefusal(0, *staff, g);
  // The actual deactivation count is checked only after the file-alone check passes, so the first
  // refusal found is the one printed.
  if (!refusal) refusal = DeactivationRefusal(actions.Deactivate.size(), *staff, g);
  // A refusal goes to standard output with the plan and returns 1, even when there are actions to
  // show.
  if (refusal) {
    print(fmt::format("Запуск с этими настройками был бы остановлен до изменений (--max-deactivations): {}\n",
                      *refusal));
    std::fflush(stdout);
    return 1;
  }
  std::fflush(stdout);
  // The result is 0 only when both totals are zero, and 2 otherwise.
  return todo + toLook == 0 ? 0 : 2;
}

}  // namespace staffsync::main
