#include "main/process_users.hpp"

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "tools/csv/staff_list.hpp"
#include "tools/files/files.hpp"
#include "tools/logger/run_log.hpp"

namespace staffsync::main {

namespace {

constexpr std::string_view kPrefix = "[USERS]";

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

// Office groups first, then the default groups whatever the first outcome;
// each failure is logged and recorded.
void addToGroups(atlassian::Directory& client, const config::StaffInfo& employee,
                 const std::string& defaultGroups, std::vector<config::StaffInfo>& staffError) {
  if (auto added = client.AddUserToGroup(employee.AdLogin, employee.Department); !added) {
    logError(added.error());
    staffError.push_back(employee);
  }
  if (auto added = client.AddUserToGroup(employee.AdLogin, defaultGroups); !added) {
    logError(added.error());
    staffError.push_back(employee);
  }
}

void createOne(atlassian::Directory& client, const WelcomeMail& welcomeMail, const config::GlobalConf& g,
               const config::StaffInfo& employee, std::vector<config::StaffInfo>& staffError) {
  auto exists = client.UserExists(employee.AdLogin);
  if (!exists) {
    logError(exists.error());
    staffError.push_back(employee);
    return;
  }
  if (*exists) {
    logInfo(concat({"Пользователь ", employee.AdLogin, " уже существует, пропускаем создание"}));
  } else {
    if (auto created = client.CreateUserWithNotification(employee); !created) {
      logError(created.error());
      staffError.push_back(employee);
      return;
    }
    if (g.SendEmail.SendEmailToNew) {
      if (auto sent = welcomeMail(g, employee); !sent) {
        logError(sent.error());
        staffError.push_back(employee);
      }
    }
  }
  addToGroups(client, employee, g.ProcessUsers.DefaultGroups, staffError);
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

void processUsers(atlassian::Directory& client, const config::Cli& cli, const WelcomeMail& welcomeMail) {
  const config::GlobalConf& g = cli.Global;
  if (!gateOpen(cli)) {
    tools::LogOutput(
        "Для создания пользователей, должны быть заполнены параметры --default-groups, --data-file, "
        "--token, либо существовать файл настроек",
        kPrefix, tools::kError);
    return;
  }

  logInfo(concat({"Парсим файл ", g.DataFile, " и создаём пользователей с дополнительной общей группой ",
                  g.ProcessUsers.DefaultGroups}));

  tools::StaffLists lists = tools::ParseUsersList(g);

  const bool createAll = g.ProcessUsers.CreateAll;
  const std::vector<config::StaffInfo>& processCreation =
      createAll ? lists.StaffWorking : lists.StaffGoWorkToday;
  const std::string_view creationLabel = createAll ? "всех" : "выходящих на работу сегодня";
  logInfo(concat({"Обрабатываем ", creationLabel, " сотрудников"}));

  if (!g.DryRun) {
    for (const auto& employee : processCreation) createOne(client, welcomeMail, g, employee, lists.StaffError);
  }
  logInfo(concat({"Все сотрудники (", creationLabel, ", ", std::to_string(processCreation.size()),
                  ") - обработаны"}));

  const bool disableAll = g.ProcessUsers.DisableAll;
  const std::vector<config::StaffInfo>& processDisable =
      disableAll ? lists.StaffNotWorking : lists.StaffNotWorkingToday;
  const std::string_view disableLabel = disableAll ? "всех уволенных" : "уволенных сегодня";
  logInfo(concat({"Обрабатываем ", disableLabel, " сотрудников"}));

  std::size_t countSuccess = 0;
  if (!g.DryRun) {
    for (const auto& employee : processDisable) {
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
}

}  // namespace staffsync::main
