#include "tools/csv/staff_list.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/clock.hpp"
#include "tools/logger/run_log.hpp"
#include "scratch_run_log.hpp"

namespace staffsync::tools {
namespace {

using config::StaffInfo;

const std::string kHeader =
    "Фамилия;Имя;AD_UserID;Email;Офис_минус_1_GUID;СтатусРабота;ДатаПриёма;ДатаУвольнения\n";
constexpr const char* kGroup = "jira-msk,jira-all";

LocalTime Day(int year, int month, int day) { return LocalTime{year, month, day, 9, 0, 0}; }

struct Employee {
  std::string surname = "Иванов";
  std::string name = "Иван";
  std::string login = "i.ivanov";
  std::string email = "i.ivanov@example.com";
  std::string office = "g-1";
  std::string status = "Работает";
  std::string hired = "2020-01-10";
  std::string dismissed = "";

  std::string Line() const {
    return surname + ";" + name + ";" + login + ";" + email + ";" + office + ";" + status + ";" +
           hired + ";" + dismissed + "\n";
  }
};

class StaffListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.DataFile = dir_ + "/staff.csv";
    settings_.DepartmentsJira = {{"g-1", kGroup}, {"G-2", "jira-spb"}};
  }

  void WriteFile(const std::string& bytes) {
    std::ofstream(settings_.DataFile, std::ios::binary | std::ios::trunc) << bytes;
  }

  std::string Echo() { return scratch_.Echo(); }

  staffsync::testing::ScratchRunLog scratch_{Day(2025, 6, 15)};
  const std::string dir_ = scratch_.Dir().string();
  config::GlobalConf settings_;
};

// Which lists one row lands in, as a string of letters in list order:
// W working, N not working, T hired today, Y dismissed yesterday, E error.
std::string Landing(const StaffLists& l) {
  std::string out;
  if (!l.StaffWorking.empty()) out += std::string(l.StaffWorking.size(), 'W');
  if (!l.StaffNotWorking.empty()) out += std::string(l.StaffNotWorking.size(), 'N');
  if (!l.StaffGoWorkToday.empty()) out += std::string(l.StaffGoWorkToday.size(), 'T');
  if (!l.StaffNotWorkingToday.empty()) out += std::string(l.StaffNotWorkingToday.size(), 'Y');
  if (!l.StaffError.empty()) out += std::string(l.StaffError.size(), 'E');
  return out;
}

// The record the row became (every list that holds it holds the same one).
const StaffInfo* Record(const StaffLists& l) {
  for (const auto* list : {&l.StaffWorking, &l.StaffNotWorking, &l.StaffError}) {
    if (!list->empty()) return &list->front();
  }
  return nullptr;
}

TEST_F(StaffListTest, EachRowLandsInItsLists) {
  struct Case {
    const char* name;
    LocalTime today;
    Employee row;
    std::string lists;
    std::string department;  // of the record, when it lands anywhere
  };
  const LocalTime june15 = Day(2025, 6, 15);
  auto with = [](auto change) {
    Employee e;
    change(e);
    return e;
  };
  const std::vector<Case> cases = {
      {"hired today, office mapped", june15, with([](Employee& e) { e.hired = "2025-06-15"; }),
       "WT", kGroup},
      {"hired tomorrow", june15, with([](Employee& e) { e.hired = "2025-06-16"; }), "W", kGroup},
      {"hired last year", june15, with([](Employee& e) { e.hired = "2024-06-15"; }), "W", kGroup},
      {"hire date in another form", june15, with([](Employee& e) { e.hired = "15.06.2025"; }), "W",
       kGroup},
      {"unmapped office, hired today", june15, with([](Employee& e) {
         e.office = "x-9";
         e.hired = "2025-06-15";
       }),
       "E", "x-9"},
      {"office key is case-sensitive", june15, with([](Employee& e) { e.office = "G-1"; }), "E",
       "G-1"},
      {"office with spaces and no-break spaces", june15,
       with([](Employee& e) { e.office = "\u00A0 g-1\t\u3000"; }), "W", kGroup},
      {"unmapped office keeps the trimmed GUID", june15,
       with([](Employee& e) { e.office = " \u2003x-9\u00A0\u202F\u0085"; }), "E", "x-9"},
      {"no-break space only inside is kept", june15,
       with([](Employee& e) { e.office = "x\u00A09"; }), "E", "x\u00A09"},
      {"dismissed yesterday", june15, with([](Employee& e) {
         e.status = "Не работает";
         e.office = " g-1 ";
         e.dismissed = "2025-06-14";
       }),
       "NY", "g-1"},
      {"dismissed today", june15, with([](Employee& e) {
         e.status = "Не работает";
         e.dismissed = "2025-06-15";
       }),
       "N", "g-1"},
      {"dismissed long ago, unmapped office", june15, with([](Employee& e) {
         e.status = "Не работает";
         e.office = "x-9";
         e.dismissed = "2019-01-01";
       }),
       "N", "x-9"},
      {"1 March of a leap year", Day(2024, 3, 1), with([](Employee& e) {
         e.status = "Не работает";
         e.dismissed = "2024-02-29";
       }),
       "NY", "g-1"},
      {"1 March of a leap year, 28 February", Day(2024, 3, 1), with([](Employee& e) {
         e.status = "Не работает";
         e.dismissed = "2024-02-28";
       }),
       "N", "g-1"},
      {"1 March of a common year", Day(2025, 3, 1), with([](Employee& e) {
         e.status = "Не работает";
         e.dismissed = "2025-02-28";
       }),
       "NY", "g-1"},
      {"1 March 1900 (not leap)", Day(1900, 3, 1), with([](Employee& e) {
         e.status = "Не работает";
         e.dismissed = "1900-02-28";
       }),
       "NY", "g-1"},
      {"1 March 2000 (leap)", Day(2000, 3, 1), with([](Employee& e) {
         e.status = "Не работает";
         e.dismissed = "2000-02-29";
       }),
       "NY", "g-1"},
      {"1 January", Day(2025, 1, 1), with([](Employee& e) {
         e.status = "Не работает";
         e.dismissed = "2024-12-31";
       }),
       "NY", "g-1"},
      {"1 May", Day(2025, 5, 1), with([](Employee& e) {
         e.status = "Не работает";
         e.dismissed = "2025-04-30";
       }),
       "NY", "g-1"},
      {"e-mail n/a skips a working row", june15, with([](Employee& e) { e.email = "n/a"; }), "", ""},
      {"e-mail n/a skips an unmapped row", june15, with([](Employee& e) {
         e.email = "n/a";
         e.office = "x-9";
       }),
       "", ""},
      {"e-mail N/A does not skip", june15, with([](Employee& e) { e.email = "N/A"; }), "W", kGroup},
      {"e-mail ' n/a' does not skip", june15, with([](Employee& e) { e.email = " n/a"; }), "W",
       kGroup},
      {"status in lower case", june15, with([](Employee& e) { e.status = "работает"; }), "", ""},
      {"status with a trailing space", june15, with([](Employee& e) { e.status = "Работает "; }),
       "", ""},
      {"dismissed status with a leading space", june15,
       with([](Employee& e) { e.status = " Не работает"; }), "", ""},
      {"empty status", june15, with([](Employee& e) { e.status = ""; }), "", ""},
  };
  for (const Case& c : cases) {
    WriteFile(kHeader + c.row.Line());
    FixedClock clock(c.today);
    StaffLists lists = ParseUsersList(settings_, clock);
    EXPECT_EQ(Landing(lists), c.lists) << c.name;
    const StaffInfo* got = Record(lists);
    if (c.lists.empty() || got == nullptr) continue;
    StaffInfo want{c.department, c.row.surname + " " + c.row.name, c.row.name, c.row.login,
                   c.row.email,  c.lists[0] == 'W'};
    EXPECT_EQ(*got, want) << c.name;
    if (!lists.StaffGoWorkToday.empty()) {
      EXPECT_EQ(lists.StaffGoWorkToday[0], want) << c.name;
    }
    if (!lists.StaffNotWorkingToday.empty()) {
      EXPECT_EQ(lists.StaffNotWorkingToday[0], want) << c.name;
    }
  }
}

TEST_F(StaffListTest, ListsKeepFileOrderAndValuesAsRead) {
  Employee a, b, c, d, e;
  a.login = "a";
  a.hired = "2025-06-15";
  b.login = "b";
  b.status = "Не работает";
  b.dismissed = "2025-06-14";
  c.login = "c";
  c.office = "G-2";
  d.login = "d";
  d.office = "nowhere";
  e.login = "e";
  e.surname = "";  // the full name still has its space
  e.name = " Пётр ";
  e.hired = "2025-06-15";
  WriteFile("\xEF\xBB\xBF" + kHeader + a.Line() + b.Line() + c.Line() + d.Line() + e.Line());
  FixedClock clock(Day(2025, 6, 15));
  StaffLists lists = ParseUsersList(settings_, clock);

  auto logins = [](const std::vector<StaffInfo>& list) {
    std::string out;
    for (const StaffInfo& s : list) out += s.AdLogin;
    return out;
  };
  EXPECT_EQ(logins(lists.StaffWorking), "ace") << "working";
  EXPECT_EQ(logins(lists.StaffGoWorkToday), "ae") << "hired today";
  EXPECT_EQ(logins(lists.StaffNotWorking), "b") << "not working";
  EXPECT_EQ(logins(lists.StaffNotWorkingToday), "b") << "dismissed yesterday";
  EXPECT_EQ(logins(lists.StaffError), "d") << "errors";
  EXPECT_EQ(lists.StaffWorking[1].Department, "jira-spb") << "second office";
  EXPECT_EQ(lists.StaffWorking[2].StaffFullName, "  Пётр ") << "empty surname";
  EXPECT_EQ(lists.StaffWorking[2].StaffName, " Пётр ") << "name as read";
  EXPECT_EQ(Echo(), "Чтение файла " + settings_.DataFile + "\nФайл " + settings_.DataFile +
                        " прочитан\n")
      << "only the reader's lines";
}

TEST_F(StaffListTest, MissingColumnsReadAsEmpty) {
  // No hire date column: nobody starts today, the working list fills as usual.
  WriteFile(
      "Фамилия;Имя;AD_UserID;Email;Офис_минус_1_GUID;СтатусРабота\n"
      "Иванов;Иван;i.ivanov;i@example.com;g-1;Работает\n");
  StaffLists lists = ParseUsersList(settings_, FixedClock(Day(2025, 6, 15)));
  EXPECT_EQ(Landing(lists), "W") << "no hire date column";

  // No e-mail and no name columns: the row is not skipped, values are empty.
  WriteFile("Офис_минус_1_GUID;СтатусРабота\ng-1;Работает\n");
  lists = ParseUsersList(settings_, FixedClock(Day(2025, 6, 15)));
  ASSERT_EQ(Landing(lists), "W") << "no e-mail column";
  EXPECT_EQ(lists.StaffWorking[0], (StaffInfo{kGroup, " ", "", "", "", true})) << "empty values";

  // No office column: every working employee is unmapped.
  WriteFile("AD_UserID;СтатусРабота\nx;Работает\n");
  settings_.DepartmentsJira[""] = "jira-empty";
  lists = ParseUsersList(settings_, FixedClock(Day(2025, 6, 15)));
  EXPECT_EQ(Landing(lists), "W") << "empty GUID is a key like any other";
  settings_.DepartmentsJira.clear();
  lists = ParseUsersList(settings_, FixedClock(Day(2025, 6, 15)));
  EXPECT_EQ(Landing(lists), "E") << "no mapping at all";
}

TEST_F(StaffListTest, UnreadableFileGivesOneErrorLineAndEmptyLists) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    std::string message;
  };
  const std::string path = settings_.DataFile;
  const std::vector<Case> cases = {
      {"missing file", nullptr,
       "ошибка открытия файла " + path + " для чтения\nОшибка: open " + path +
           ": no such file or directory"},
      {"bad record after good ones", "Имя;СтатусРабота\nА;Работает\nБ\n",
       "ошибка чтения файла " + path + "\nОшибка: record on line 3: wrong number of fields"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(path);
    if (c.content) WriteFile(c.content);
    staffsync::testing::ScratchRunLog log(Day(2025, 6, 15));  // a fresh log for each case
    settings_.DepartmentsJira.clear();
    StaffLists lists = ParseUsersList(settings_, FixedClock(Day(2025, 6, 15)));
    EXPECT_EQ(Landing(lists), "") << c.name;

    std::ifstream errors(log.LogFolder() + "/error.log");
    std::string errorLog((std::istreambuf_iterator<char>(errors)), std::istreambuf_iterator<char>());
    EXPECT_EQ(errorLog, "[PARSE][Ошибка]2025/06/15 09:00:00 " + c.message + "\n") << c.name;
  }
}

}  // namespace
}  // namespace staffsync::tools
