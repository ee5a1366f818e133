// The daily run against a recording directory and mail, the printed form of
// employee lists in the closing lines, and the existence test that opens the
// run's gate.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/process_users.hpp"
#include "scratch_run_log.hpp"
#include "tools/files/files.hpp"

namespace staffsync {
namespace {

using config::StaffInfo;
using main::printStaffList;
using main::RunOutcome;

// Answers from a map of failures keyed "<operation> <login>" (and
// "group <login> <groups>"), and records every call in that form.
class RecordingDirectory : public atlassian::Directory {
 public:
  std::set<std::string> existing;
  std::map<std::string, std::string> failures;
  std::vector<std::string> calls;

  Result<std::optional<atlassian::Account>> LookupUser(const std::string& login) override {
    if (auto f = call("exists " + login)) return Fail(*f);
    if (!existing.contains(login)) return std::nullopt;
    return atlassian::Account{login, true, {}};
  }
  Result<atlassian::Account> CreateUserWithNotification(const config::StaffInfo& user) override {
    if (auto f = call("create " + user.AdLogin)) return Fail(*f);
    return atlassian::Account{user.AdLogin, true, {}};
  }
  Result<atlassian::Account> UpdateUser(const config::StaffInfo& user) override {
    if (auto f = call("update " + user.AdLogin + (user.Active ? " active" : " inactive"))) return Fail(*f);
    return atlassian::Account{user.AdLogin, user.Active, {}};
  }
  Status AddUserToGroup(const std::string& login, const std::string& groups, const atlassian::Account*) override {
    if (auto f = call("group " + login + " " + groups)) return Fail(*f);
    return {};
  }

 private:
  std::optional<std::string> call(std::string what) {
    calls.push_back(what);
    auto it = failures.find(what);
    if (it == failures.end()) return std::nullopt;
    return it->second;
  }
};

struct Person {
  std::string login;
  std::string status = "Работает";
  std::string hired = "2020-01-10";
  std::string dismissed = "";
  std::string office = "g-1";
};

std::string StaffFile(const std::vector<Person>& people) {
  std::string text =
      "Фамилия;Имя;AD_UserID;Email;Офис_минус_1_GUID;СтатусРабота;ДатаПриёма;ДатаУвольнения\n";
  for (const Person& p : people) {
    text += "Ф;И;" + p.login + ";" + p.login + "@example.com;" + p.office + ";" + p.status + ";" +
            p.hired + ";" + p.dismissed + "\n";
  }
  return text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The "[USERS]" lines of a log, without tags and stamps, errors marked "! ".
std::vector<std::string> UsersLines(const std::string& log) {
  std::vector<std::string> out;
  const std::string info = "[USERS][Инфо]2025/06/15 09:00:00 ";
  const std::string error = "[USERS][Ошибка]2025/06/15 09:00:00 ";
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t nl = log.find('\n', at);
    if (nl == std::string::npos) nl = log.size();
    std::string line = log.substr(at, nl - at);
    at = nl + 1;
    if (line.starts_with(info)) {
      out.push_back(line.substr(info.size()));
    } else if (line.starts_with(error)) {
      out.push_back("! " + line.substr(error.size()));
    } else if ((!line.starts_with("[") || line.starts_with("[{") || line == "[]") && !out.empty()) {
      out.back() += "\n" + line;  // the rest of a multi-line entry
    }
  }
  return out;
}

TEST(ProcessUsers, Table) {
  const Person hiredToday{"new", "Работает", "2025-06-15"};
  const Person hiredBefore{"old"};
  const Person leftYesterday{"gone", "Не работает", "2019-01-01", "2025-06-14"};
  const Person leftLongAgo{"past", "Не работает", "2019-01-01", "2020-01-01"};
  const Person unmapped{"lost", "Работает", "2025-06-15", "", "x-9"};
  std::vector<Person> filledDown;  // a status column filled down by mistake
  for (int i = 0; i < 5; ++i) filledDown.push_back({"w" + std::to_string(i), "Не работает", "2020-01-10"});

  struct Case {
    const char* name;
    std::vector<Person> people;
    std::function<void(config::GlobalConf&)> settings;
    std::function<void(RecordingDirectory&)> directory;
    bool mailFails = false;
    std::vector<std::string> calls;
    std::vector<std::string> lines;  // "[USERS]" lines up to the closing counts
    std::string errors;              // the closing error list, logins only
    RunOutcome outcome = RunOutcome::kCompleted;
  };
  auto none = [](auto&) {};
  const std::string created = "Обрабатываем выходящих на работу сегодня сотрудников";
  const std::string disabling = "Обрабатываем уволенных сегодня сотрудников";
  const std::string refused = "! Ничего не изменено: запуск завершён с ошибкой";
  const std::vector<Case> cases = {
      {"a newcomer, a leaver, an unmapped office",
       {hiredToday, hiredBefore, leftYesterday, leftLongAgo, unmapped},
       [](auto& g) { g.SendEmail.SendEmailToNew = true; },
       none, false,
       {"exists new", "create new", "mail new", "group new grp-a,grp-b", "group new all-staff",
        "update gone inactive"},
       {created, "Все сотрудники (выходящих на работу сегодня, 1) - обработаны", disabling,
        "Все уволенные сотрудники (1) - обработаны", "Количество отключенных сотрудников - 1",
        "Количество сотрудников c ошибками - 1"},
       "lost"},
      {"an existing account gets its groups and no mail", {hiredToday},
       [](auto& g) { g.SendEmail.SendEmailToNew = true; },
       [](auto& d) { d.existing.insert("new"); }, false,
       {"exists new", "group new grp-a,grp-b", "group new all-staff"},
       {created, "Пользователь new уже существует, пропускаем создание",
        "Все сотрудники (выходящих на работу сегодня, 1) - обработаны", disabling,
        "Все уволенные сотрудники (0) - обработаны", "Количество отключенных сотрудников - 0",
        "Количество сотрудников c ошибками - 0"},
       ""},
      {"a failed lookup and a failed create stop that employee only",
       {hiredToday, {"second", "Работает", "2025-06-15"}, {"third", "Работает", "2025-06-15"}},
       none,
       [](auto& d) {
         d.failures["exists new"] = "lookup failed";
         d.failures["create second"] = "create failed";
       },
       false,
       {"exists new", "exists second", "create second", "exists third", "create third",
        "group third grp-a,grp-b", "group third all-staff"},
       {created, "! lookup failed", "! create failed",
        "Все сотрудники (выходящих на работу сегодня, 3) - обработаны", disabling,
        "Все уволенные сотрудники (0) - обработаны", "Количество отключенных сотрудников - 0",
        "Количество сотрудников c ошибками - 2"},
       "new second"},
      {"both group steps fail: recorded twice", {hiredToday}, none,
       [](auto& d) {
         d.failures["group new grp-a,grp-b"] = "office group failed";
         d.failures["group new all-staff"] = "default group failed";
       },
       false,
       {"exists new", "create new", "group new grp-a,grp-b", "group new all-staff"},
       {created, "! office group failed", "! default group failed",
        "Все сотрудники (выходящих на работу сегодня, 1) - обработаны", disabling,
        "Все уволенные сотрудники (0) - обработаны", "Количество отключенных сотрудников - 0",
        "Количество сотрудников c ошибками - 2"},
       "new new"},
      {"a failed mail is recorded and the groups follow", {hiredToday},
       [](auto& g) { g.SendEmail.SendEmailToNew = true; }, none, true,
       {"exists new", "create new", "mail new", "group new grp-a,grp-b", "group new all-staff"},
       {created, "! mail failed", "Все сотрудники (выходящих на работу сегодня, 1) - обработаны", disabling,
        "Все уволенные сотрудники (0) - обработаны", "Количество отключенных сотрудников - 0",
        "Количество сотрудников c ошибками - 1"},
       "new"},
      {"a failed deactivation is not counted", {hiredBefore, leftYesterday}, none,
       [](auto& d) { d.failures["update gone inactive"] = "update failed"; }, false,
       {"update gone inactive"},
       {created, "Все сотрудники (выходящих на работу сегодня, 0) - обработаны", disabling,
        "! update failed", "Все уволенные сотрудники (1) - обработаны",
        "Количество отключенных сотрудников - 0", "Количество сотрудников c ошибками - 1"},
       "gone"},
      {"create-all and disable-all", {hiredToday, hiredBefore, leftYesterday, leftLongAgo},
       [](auto& g) {
         g.ProcessUsers.CreateAll = true;
         g.ProcessUsers.DisableAll = true;
       },
       [](auto& d) { d.existing.insert("old"); }, false,
       {"exists new", "create new", "group new grp-a,grp-b", "group new all-staff", "exists old",
        "group old grp-a,grp-b", "group old all-staff", "update gone inactive", "update past inactive"},
       {"Обрабатываем всех сотрудников", "Пользователь old уже существует, пропускаем создание",
        "Все сотрудники (всех, 2) - обработаны", "Обрабатываем всех уволенных сотрудников",
        "Все уволенные сотрудники (2) - обработаны", "Количество отключенных сотрудников - 2",
        "Количество сотрудников c ошибками - 0"},
       ""},
      {"a dry run makes no call", {hiredToday, leftYesterday, unmapped},
       [](auto& g) {
         g.DryRun = true;
         g.SendEmail.SendEmailToNew = true;
       },
       none, false, {},
       {created, "Все сотрудники (выходящих на работу сегодня, 1) - обработаны", disabling,
        "Все уволенные сотрудники (1) - обработаны", "Количество отключенных сотрудников - 0",
        "Количество сотрудников c ошибками - 1"},
       "lost"},
      {"the guard: a filled-down status with disable-all changes nothing",
       [&] {
         std::vector<Person> p = filledDown;
         p.push_back(hiredToday);
         p.push_back(leftLongAgo);
         return p;
       }(),
       [](auto& g) {
         g.ProcessUsers.DisableAll = true;
         g.ProcessUsers.MaxDeactivations = 4;
       },
       none, false, {},
       {"! Запуск остановлен: он отключил бы учётных записей: 5, а предел --max-deactivations "
        "(maxDeactivations) - 4. Если так и должно быть, запустите ещё раз с --max-deactivations=5 "
        "(0 снимает предел)",
        refused},
       "", RunOutcome::kRefused},
      {"the guard, dry run: refused alike", filledDown,
       [](auto& g) {
         g.DryRun = true;
         g.ProcessUsers.DisableAll = true;
         g.ProcessUsers.MaxDeactivations = 4;
       },
       none, false, {},
       {"! Запуск остановлен: в файле staff.csv нет ни одного сотрудника со статусом \"Работает\": такой "
        "файл похож на ошибку выгрузки. Если он верен, запустите ещё раз с --max-deactivations=0",
        refused},
       "", RunOutcome::kRefused},
      {"the guard: long-past leavers do not count, the limit itself passes",
       {hiredBefore, leftYesterday, leftLongAgo, leftLongAgo, leftLongAgo},
       [](auto& g) {
         g.ProcessUsers.DisableAll = true;
         g.ProcessUsers.MaxDeactivations = 1;
       },
       none, false,
       {"update gone inactive", "update past inactive", "update past inactive", "update past inactive"},
       {"Обрабатываем выходящих на работу сегодня сотрудников",
        "Все сотрудники (выходящих на работу сегодня, 0) - обработаны",
        "Обрабатываем всех уволенных сотрудников", "Все уволенные сотрудники (4) - обработаны",
        "Количество отключенных сотрудников - 4", "Количество сотрудников c ошибками - 0"},
       ""},
      {"the guard off: 0 lets the filled-down file through", filledDown,
       [](auto& g) {
         g.ProcessUsers.DisableAll = true;
         g.ProcessUsers.MaxDeactivations = 0;
       },
       none, false,
       {"update w0 inactive", "update w1 inactive", "update w2 inactive", "update w3 inactive",
        "update w4 inactive"},
       {created, "Все сотрудники (выходящих на работу сегодня, 0) - обработаны",
        "Обрабатываем всех уволенных сотрудников", "Все уволенные сотрудники (5) - обработаны",
        "Количество отключенных сотрудников - 5", "Количество сотрудников c ошибками - 0"},
       ""},
      {"an unusable staff file: no call", {}, none, none, false, {},
       {"! Ничего не изменено: запуск завершён с ошибкой"}, "", RunOutcome::kRefused},
  };

  for (const Case& c : cases) {
    staffsync::testing::ScratchRunLog log({2025, 6, 15, 9, 0, 0});
    std::ofstream(log.Dir() / "staff.csv") << StaffFile(c.people);
    config::Cli cli;
    config::GlobalConf& g = cli.Global;
    g.DataFile = "staff.csv";
    g.Token = "token";
    g.ProcessUsers.DefaultGroups = "all-staff";
    g.DepartmentsJira = {{"g-1", "grp-a,grp-b"}};
    c.settings(g);
    RecordingDirectory directory;
    c.directory(directory);
    auto mail = [&](const config::GlobalConf&, const config::StaffInfo& employee) -> Status {
      directory.calls.push_back("mail " + employee.AdLogin);
      if (c.mailFails) return Fail("mail failed");
      return {};
    };

    RunOutcome outcome =
        main::processUsers(directory, cli, mail, tools::FixedClock({2025, 6, 15, 9, 0, 0}));
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_EQ(directory.calls, c.calls) << c.name;

    std::vector<std::string> lines = UsersLines(ReadFile(log.LogFolder() + "/output.log"));
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(lines.front(), "Парсим файл staff.csv и создаём пользователей с дополнительной общей группой "
                             "all-staff")
        << c.name;
    lines.erase(lines.begin());
    if (c.outcome == RunOutcome::kRefused) {
      EXPECT_EQ(lines, c.lines) << c.name;
      continue;
    }
    ASSERT_EQ(lines.size(), c.lines.size() + 4) << c.name << ": the closing lists follow the counts";
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 4), c.lines) << c.name;
    // Every record reads "{Department Ф И И login mail false}".
    const std::string errorList = lines.back();
    std::string logins;
    for (std::size_t at = errorList.find('{'); at != std::string::npos; at = errorList.find('{', at + 1)) {
      std::size_t login = at;
      for (int field = 0; field < 4; ++field) login = errorList.find(' ', login) + 1;
      if (!logins.empty()) logins += " ";
      logins += errorList.substr(login, errorList.find(' ', login) - login);
    }
    EXPECT_EQ(logins, c.errors) << c.name << ": " << errorList;
  }
}

// A run whose log folder cannot be made writes nothing and changes nothing:
// no account is looked up, created or deactivated without a trace.
TEST(ProcessUsers, StopsWhenTheRunLogFails) {
  staffsync::testing::ScratchRunLog log({2025, 6, 15, 9, 0, 0});
  std::ofstream(log.Dir() / "logs") << "a file where the log folder should be";
  std::ofstream(log.Dir() / "staff.csv")
      << StaffFile({{"new", "Работает", "2025-06-15"}, {"gone", "Не работает", "2019-01-01", "2025-06-14"}});
  config::Cli cli;
  cli.Global.DataFile = "staff.csv";
  cli.Global.Token = "token";
  cli.Global.ProcessUsers.DefaultGroups = "all-staff";
  cli.Global.DepartmentsJira = {{"g-1", "grp-a"}};
  RecordingDirectory directory;
  auto mail = [&](const config::GlobalConf&, const config::StaffInfo&) -> Status { return {}; };

  EXPECT_EQ(main::processUsers(directory, cli, mail, tools::FixedClock({2025, 6, 15, 9, 0, 0})),
            RunOutcome::kCompleted);
  EXPECT_TRUE(tools::RunLogFailed());
  EXPECT_EQ(directory.calls, std::vector<std::string>{});
}

TEST(PrintStaffList, Forms) {
  const StaffInfo hired{"grp-a,grp-b", "Иванов Иван", "Иван", "i.ivanov", "i@example.com", true};
  const StaffInfo dismissed{"3f2a-guid", "Петров Пётр", "Пётр", "p.petrov", "p@example.com", false};
  const StaffInfo blanks{"", " Анна", "Анна", "", "", false};
  struct Case {
    const char* label;
    std::vector<StaffInfo> list;
    std::string printed;
  };
  const Case cases[] = {
      {"empty list", {}, "[]"},
      {"one active record", {hired}, "[{grp-a,grp-b Иванов Иван Иван i.ivanov i@example.com true}]"},
      {"two records, one space between brace groups, false last",
       {hired, dismissed},
       "[{grp-a,grp-b Иванов Иван Иван i.ivanov i@example.com true} "
       "{3f2a-guid Петров Пётр Пётр p.petrov p@example.com false}]"},
      {"empty texts print as nothing, spaces side by side", {blanks}, "[{  Анна Анна   false}]"},
      {"the same employee twice stays twice",
       {dismissed, dismissed},
       "[{3f2a-guid Петров Пётр Пётр p.petrov p@example.com false} "
       "{3f2a-guid Петров Пётр Пётр p.petrov p@example.com false}]"},
  };
  for (const auto& c : cases) EXPECT_EQ(printStaffList(c.list), c.printed) << c.label;
}

class PathExistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/staffsync-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/settings.yaml";
    std::FILE* f = std::fopen(file_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  void TearDown() override {
    std::remove(file_.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string dir_;
  std::string file_;
};

TEST_F(PathExistTest, Table) {
  struct Case {
    std::string label;
    std::string path;
    bool exists;
    bool error;
  };
  const Case cases[] = {
      {"a file", file_, true, false},
      {"a directory", dir_, true, false},
      {"a file with spaces and tabs around", " \t" + file_ + " \n", true, false},
      {"a file with no-break spaces around", "\u00a0" + file_ + "\u3000", true, false},
      {"nothing there", dir_ + "/missing.yaml", false, true},
      {"nothing there, spaces inside are kept", file_ + " x", false, true},
      {"empty path", "", false, true},
      {"only white space", "  \t ", false, true},
      // A path through a regular file is not "nothing there" but another failure.
      {"a path through a file", file_ + "/inner", true, false},
  };
  for (const auto& c : cases) {
    const tools::PathCheck got = tools::PathExist(c.path);
    EXPECT_EQ(got.exists, c.exists) << c.label;
    EXPECT_EQ(got.error.has_value(), c.error) << c.label;
  }
  EXPECT_EQ(tools::PathExist(dir_ + "/missing.yaml").error->Text(),
            "stat " + dir_ + "/missing.yaml: no such file or directory");
}

}  // namespace
}  // namespace staffsync
