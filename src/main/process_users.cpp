#include "main/process_users.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tools/csv/staff_list.hpp"
#include "tools/files/files.hpp"
#include "tools/logger/run_log.hpp"

namespace staffsync::main {

namespace {

constexpr std::string_view kPrefix = "[USERS]";
constexpr std::string_view kRefused = "Ничего не изменено: запуск завершён с ошибкой";

void logInfo(std::string_view text) { tools::LogOutput(text, kPrefix); }
void logError(const Error& error) { tools::LogOutput(error.Text(), kPrefix, tools::kError); }

std::string concat(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (auto p : parts) size += p.size();
  std::string text;
  text.reserve(size);
  for (auto p : parts) text.append(p);
  return text;
}

// The run needs the default groups, the staff file and the token, unless a
// configuration file supplies the settings.
bool gateOpen(const config::Cli& cli) {
  const config::GlobalConf& g = cli.Global;
  if (!g.ProcessUsers.DefaultGroups.empty() && !g.DataFile.empty() && !g.Token.empty()) return true;
  return tools::PathExist(cli.ConfigFile).exists;
}

// For each employee: the existence check, the creation with the welcome mail
// for a new account, then the office groups and the default groups whatever
// the first outcome. Each failure is logged and recorded.
void creationPass(atlassian::Directory& client, const WelcomeMail& welcomeMail,
                  const config::GlobalConf& g, const std::vector<config::StaffInfo>& employees,
                  std::vector<config::StaffInfo>& staffError) {
  auto failed = [&](const Error& error, const config::StaffInfo& employee) {
    logError(error);
    staffError.push_back(employee);
  };
  for (const config::StaffInfo& employee : employees) {
    // A run whose log can no longer be written changes nothing more.
    if (tools::RunLogFailed()) return;
    auto account = client.LookupUser(employee.AdLogin);
    if (!account) {
      failed(account.error(), employee);
      continue;
    }
    if (account->has_value()) {
      logInfo(concat({"Пользователь ", employee.AdLogin, " уже существует, пропускаем создание"}));
    } else {
      if (auto created = client.CreateUserWithNotification(employee); !created) {
        failed(created.error(), employee);
        continue;
      }
      if (g.SendEmail.SendEmailToNew) {
        if (auto sent = welcomeMail(g, employee); !sent) failed(sent.error(), employee);
      }
    }
    if (auto added = client.AddUserToGroup(employee.AdLogin, employee.Department); !added) {
      failed(added.error(), employee);
    }
    if (auto added = client.AddUserToGroup(employee.AdLogin, g.ProcessUsers.DefaultGroups); !added) {
      failed(added.error(), employee);
    }
  }
}

// Why the run must not go on with these lists, or nullopt. `deactivations`
// is what the guard counts.
std::optional<std::string> guardRefusal(const config::GlobalConf& g, const tools::StaffLists& lists,
                                        std::size_t deactivations) {
  const std::int64_t limit = g.ProcessUsers.MaxDeactivations;
  if (limit < 0) {
    return fmt::format("--max-deactivations (maxDeactivations) не может быть отрицательным: {}", limit);
  }
  if (limit == 0) return std::nullopt;
  if (lists.WorkingRows == 0) {
    return fmt::format(
        "в файле {} нет ни одного сотрудника со статусом \"Работает\": такой файл похож на ошибку "
        "выгрузки. Если он верен, запустите ещё раз с --max-deactivations=0",
        g.DataFile);
  }
  if (deactivations > static_cast<std::uint64_t>(limit)) {
    return fmt::format(
        "он отключил бы учётных записей: {}, а предел --max-deactivations (maxDeactivations) - {}. "
        "Если так и должно быть, запустите ещё раз с --max-deactivations={} (0 снимает предел)",
        deactivations, limit, deactivations);
  }
  return std::nullopt;
}

// An upper bound of the printed list's length, for one allocation.
std::size_t printedSize(const std::vector<config::StaffInfo>& list) {
  std::size_t size = 2;
  for (const auto& s : list) {
    // braces, five separators, a space between records and "false" at most
    size += s.Department.size() + s.StaffFullName.size() + s.StaffName.size() + s.AdLogin.size() +
            s.Email.size() + 13;
  }
  return size;
}

void appendRecord(std::string& out, const config::StaffInfo& s) {
  out.push_back('{');
  out.append(s.Department).push_back(' ');
  out.append(s.StaffFullName).push_back(' ');
  out.append(s.StaffName).push_back(' ');
  out.append(s.AdLogin).push_back(' ');
  out.append(s.Email).push_back(' ');
  out.append(s.Active ? "true" : "false").push_back('}');
}

void appendStaffList(std::string& out, const std::vector<config::StaffInfo>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out.push_back(' ');
    appendRecord(out, list[i]);
  }
  out.push_back(']');
}

// Logs `heading` followed directly by the printed list, as one entry built
// in a single buffer (the lists may hold a whole staff file).
void logList(std::string_view heading, const std::vector<config::StaffInfo>& list) {
  std::string text;
  text.reserve(heading.size() + printedSize(list));
  text.append(heading);
  appendStaffList(text, list);
  logInfo(text);
}

}  // namespace

std::string printStaffList(const std::vector<config::StaffInfo>& list) {
  std::string out;
  out.reserve(printedSize(list));
  appendStaffList(out, list);
  return out;
}

RunOutcome processUsers(atlassian::Directory& client, const config::Cli& cli, const WelcomeMail& welcomeMail,
                        const tools::Clock& clock) {
  const config::GlobalConf& g = cli.Global;
  if (!gateOpen(cli)) {
    tools::LogOutput(
        "Для создания пользователей, должны быть заполнены параметры --default-groups, --data-file, "
        "--token, либо существовать файл настроек",
        kPrefix, tools::kError);
    return RunOutcome::kCompleted;
  }

  logInfo(concat({"Парсим файл ", g.DataFile, " и создаём пользователей с дополнительной общей группой ",
                  g.ProcessUsers.DefaultGroups}));

  Result<tools::StaffLists> parsed = tools::ParseUsersList(g, clock);
  if (!parsed) {
    // The staff list has logged why.
    tools::LogOutput(kRefused, kPrefix, tools::kError);
    return RunOutcome::kRefused;
  }
  tools::StaffLists& lists = *parsed;

  const bool createAll = g.ProcessUsers.CreateAll;
  const bool disableAll = g.ProcessUsers.DisableAll;
  const std::vector<config::StaffInfo>& processCreation =
      createAll ? lists.StaffWorking : lists.StaffGoWorkToday;
  const std::vector<config::StaffInfo>& processDisable =
      disableAll ? lists.StaffNotWorking : lists.StaffNotWorkingToday;
  if (auto refusal = guardRefusal(g, lists, disableAll ? lists.RecentLeavers : processDisable.size())) {
    tools::LogOutput(concat({"Запуск остановлен: ", *refusal}), kPrefix, tools::kError);
    tools::LogOutput(kRefused, kPrefix, tools::kError);
    return RunOutcome::kRefused;
  }

  const std::string_view creationLabel = createAll ? "всех" : "выходящих на работу сегодня";
  logInfo(concat({"Обрабатываем ", creationLabel, " сотрудников"}));
  if (!g.DryRun) creationPass(client, welcomeMail, g, processCreation, lists.StaffError);
  logInfo(concat({"Все сотрудники (", creationLabel, ", ", std::to_string(processCreation.size()),
                  ") - обработаны"}));

  const std::string_view disableLabel = disableAll ? "всех уволенных" : "уволенных сегодня";
  logInfo(concat({"Обрабатываем ", disableLabel, " сотрудников"}));

  std::size_t countSuccess = 0;
  if (!g.DryRun) {
    for (const auto& employee : processDisable) {
      if (tools::RunLogFailed()) break;
      if (auto updated = client.UpdateUser(employee); !updated) {
        logError(updated.error());
        lists.StaffError.push_back(employee);
      } else {
        ++countSuccess;
      }
    }
  }
  logInfo(concat({"Все уволенные сотрудники (", std::to_string(processDisable.size()), ") - обработаны"}));

  logInfo(concat({"Количество отключенных сотрудников - ", std::to_string(countSuccess)}));
  // The "c" before "ошибками" is the Latin letter.
  logInfo(concat({"Количество сотрудников c ошибками - ", std::to_string(lists.StaffError.size())}));
  logList("Список сотрудников, выходящих на работу сегодня:\n", lists.StaffGoWorkToday);
  logList("Список сотрудников, уволенных сегодня:\n", lists.StaffNotWorkingToday);
  logList("Список сотрудников, которых нужно отключить:\n", lists.StaffNotWorking);
  logList("Список сотрудников с ошибками:\n", lists.StaffError);
  return RunOutcome::kCompleted;
}

}  // namespace staffsync::main
