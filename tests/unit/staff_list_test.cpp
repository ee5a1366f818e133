/*
 * Tests how the staff CSV becomes lists of working, leaving, newly hired, just-dismissed and
 * faulty employees. ParseUsersList is driven through a fixture that writes the file into a scratch
 * run-log folder and reads it against a FixedClock, so its log output and error.log can be
 * checked. ClassifyStaff is called directly on MemoryRows, which hold a header and numbered rows
 * in memory. Landing, Summary and Record reduce a StaffLists to a short string or one record, so
 * each case compares a single value. Smaller tests cover SharedLoginFinder, DayBefore and
 * EncodingFault.
 */
#include "tools/csv/staff_list.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <fstream>
#include <string>
#include <vector>

#include "tools/clock.hpp"
#include "tools/logger/run_log.hpp"
#include "scratch_run_log.hpp"

namespace staffsync::tools {
namespace {

using config::StaffInfo;

// The eight columns, separated by ";", in the order Employee::Line writes its fields.
const std::string kHeader =
    "Фамилия;Имя;AD_UserID;Email;Офис_минус_1_GUID;СтатусРабота;ДатаПриёма;ДатаУвольнения\n";
// The groups mapped to office "g-1". A working record's Department holds this string, while rows
// that land only in the error list, and leavers, keep the office GUID.
constexpr const char* kGroup = "jira-msk,jira-all";

// Every test day starts at 09:00:00, the time that appears in the error.log lines.
LocalTime Day(int year, int month, int day) { return LocalTime{year, month, day, 9, 0, 0}; }

// The defaults describe a working employee in mapped office g-1, hired 2020-01-10 with no last
// day; each case changes only the fields it is about.
struct Employee {
  std::string surname = "Иванов";
  std::string name = "Иван";
  std::string login = "i.ivanov";
  std::string email = "i.ivanov@example.com";
  std::string office = "g-1";
  std::string status = "Работает";
  std::string hired = "2020-01-10";
  std::string dismissed = "";

  // Fields are joined with no quoting or escaping.
  std::string Line() const {
    return surname + ";" + name + ";" + login + ";" + email + ";" + office + ";" + status + ";" +
           hired + ";" + dismissed + "\n";
  }
};

class StaffListTest : public ::testing::Test {
 protected:
  // Rows in "g-1" map to kGroup and rows in "G-2" to "jira-spb". The file lives in the scratch
  // folder.
  void SetUp() override {
    settings_.DataFile = dir_ + "/staff.csv";
    settings_.DepartmentsJira = {{"g-1", kGroup}, {"G-2", "jira-spb"}};
  }

  void WriteFile(const std::string& bytes) {
    std::ofstream(settings_.DataFile, std::ios::binary | std::ios::trunc) << bytes;
  }

  std::string Echo() { return scratch_.Echo(); }

  // Declared before dir_ so that it is constructed first, since dir_'s initializer reads
  // scratch_.Dir().
  staffsync::testing::ScratchRunLog scratch_{Day(2025, 6, 15)};
  const std::string dir_ = scratch_.Dir().string();
  config::GlobalConf settings_;
};

// Which lists one row lands in, as a string of letters in list order:
// W working, N not working, T hired today, Y dismissed yesterday, E error.
std::string Landing(const StaffLists& l) {
  // Letters come out in the fixed order W, N, T, Y, E, one per entry, whatever the file order. A
  // row hired today gives "WT"; a row in no list gives "".
  std::string out;
  if (!l.StaffWorking.empty()) out += std::string(l.StaffWorking.size(), 'W');
  if (!l.StaffNotWorking.empty()) out += std::string(l.StaffNotWorking.size(), 'N');
  if (!l.StaffGoWorkToday.empty()) out += std::string(l.StaffGoWorkToday.size(), 'T');
  if (!l.StaffNotWorkingToday.empty()) out += std::string(l.StaffNotWorkingToday.size(), 'Y');
  if (!l.StaffError.empty()) out += std::string(l.StaffError.size(), 'E');
  return out;
}

// Every list by its logins, in order, and the leavers the guard counts:
// "W a | N | T a | Y | E | H a | L | R0".
std::string Summary(const StaffLists& l) {
  // Each login follows a blank, so an empty list shows only its tag and an empty login adds a lone
  // blank. Two empty-login working rows give "W  ", which is followed by " | ".
  auto part = [](const char* tag, const std::vector<StaffInfo>& list) {
    std::string out = tag;
    for (const StaffInfo& s : list) out += " " + s.AdLogin;
    return out;
  };
  return part("W", l.StaffWorking) + " | " + part("N", l.StaffNotWorking) + " | " + part("T", l.StaffGoWorkToday) +
         " | " + part("Y", l.StaffNotWorkingToday) + " | " + part("E", l.StaffError) + " | " +
         part("H", l.HiresDue) + " | " + part("L", l.LeaversDue) + " | R" + std::to_string(l.RecentLeavers);
}

// The record the row became (every list that holds it holds the same one).
const StaffInfo* Record(const StaffLists& l) {
  // Only W, N and E are searched. The test compares T and Y entries against the same record
  // separately.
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
  // Builds the default employee and applies one case's change to it.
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
      // A date that cannot be read never comes: the employee is also an
      // error, never dropped in silence.
      {"hire date in another form", june15, with([](Employee& e) { e.hired = "15.06.2025"; }), "WE", kGroup},
      {"empty hire date", june15, with([](Employee& e) { e.hired = ""; }), "WE", kGroup},
      {"last day in another form", june15, with([](Employee& e) {
         // A last day written as dd.mm.yyyy is not read, so the leaver lands in N and also in E,
         // and never in Y.
         e.status = "Не работает";
         e.dismissed = "14.06.2025";
       }),
       "NE", "g-1"},
      {"unmapped office, hired today", june15, with([](Employee& e) {
         // An unmapped office outweighs the hire date: the row is only an error, not hired today.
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
         // The blanks around the office are trimmed, so the record's department is "g-1".
         e.office = " g-1 ";
         e.dismissed = "2025-06-14";
       }),
       "NY", "g-1"},
      {"dismissed today", june15, with([](Employee& e) {
         // Dismissed today is not yet yesterday's leaver, so the row is in N only.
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
         // On 1 March 2024 the day before is 29 February, so 28 February, in the next case, is not
         // yesterday.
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
         // 1900 is divisible by 100 but not by 400, so its February has 28 days; 2000, divisible
         // by 400, has 29.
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
         // Yesterday crosses the year end.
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
         // An "n/a" e-mail drops the row even where the office would have made it an error.
         e.email = "n/a";
         e.office = "x-9";
       }),
       "", ""},
      {"e-mail N/A does not skip", june15, with([](Employee& e) { e.email = "N/A"; }), "W", kGroup},
      {"e-mail ' n/a' does not skip", june15, with([](Employee& e) { e.email = " n/a"; }), "W",
       kGroup},
      {"status in lower case", june15, with([](Employee& e) { e.status = "работает"; }), "", ""},
      {"status with a trailing space", june15, with([](Employee& e) { e.status = "Работает "; }),
       "E", "g-1"},
      {"status with a carriage return", june15, with([](Employee& e) { e.status = "Работает\r"; }), "E", "g-1"},
      {"dismissed status with a leading space", june15, with([](Employee& e) {
         // A leading blank before the leaver status sends the row to E, not to Y.
         e.status = " Не работает";
         e.dismissed = "2025-06-14";
       }),
       "E", "g-1"},
      {"a blank inside is another status", june15, with([](Employee& e) { e.status = "Не  работает"; }), "",
       ""},
      {"a dismissed login with an escape", june15, with([](Employee& e) {
         // A login holding an escape sequence sends a leaver who would be yesterday's to E alone.
         e.status = "Не работает";
         e.dismissed = "2025-06-14";
         e.login = "a\x1b[2J";
       }),
       "E", "g-1"},
      {"a login with a right-to-left override", june15, with([](Employee& e) { e.login = "a\u202eb"; }), "E",
       "g-1"},
      {"empty status", june15, with([](Employee& e) { e.status = ""; }), "", ""},
  };
  // Each case rewrites the file with the header and its one row.
  for (const Case& c : cases) {
    WriteFile(kHeader + c.row.Line());
    FixedClock clock(c.today);
    Result<StaffLists> read = ParseUsersList(settings_, clock);
    ASSERT_TRUE(read.has_value()) << c.name;
    const StaffLists& lists = *read;
    EXPECT_EQ(Landing(lists), c.lists) << c.name;
    const StaffInfo* got = Record(lists);
    // Rows that land in no list have no record to compare.
    if (c.lists.empty() || got == nullptr) continue;
    // The expected record: department, "surname name", name, login, e-mail, and Active, which is
    // true only when the row's first list is W.
    StaffInfo want{c.department, c.row.surname + " " + c.row.name, c.row.name, c.row.login,
                   c.row.email,  c.lists[0] == 'W'};
    EXPECT_EQ(*got, want) << c.name;
    // The hired-today and dismissed-yesterday entries must equal that same record.
    if (!lists.StaffGoWorkToday.empty()) {
      EXPECT_EQ(lists.StaffGoWorkToday[0], want) << c.name;
    }
    if (!lists.StaffNotWorkingToday.empty()) {
      EXPECT_EQ(lists.StaffNotWorkingToday[0], want) << c.name;
    }
  }
}

TEST_F(StaffListTest, ListsKeepFileOrderAndValuesAsRead) {
  // a is hired today in g-1, b left yesterday, c works in G-2, d's office has no mapping, and e
  // has an empty surname and a padded name.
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
  // The blanks around the name are kept both in StaffName and in the full name.
  e.name = " Пётр ";
  e.hired = "2025-06-15";
  // A UTF-8 byte order mark before the header does not stop the header from being found.
  WriteFile("\xEF\xBB\xBF" + kHeader + a.Line() + b.Line() + c.Line() + d.Line() + e.Line());
  FixedClock clock(Day(2025, 6, 15));
  Result<StaffLists> read = ParseUsersList(settings_, clock);
  ASSERT_TRUE(read.has_value());
  const StaffLists& lists = *read;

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
  // c, second among the working rows, gets the groups of "G-2".
  EXPECT_EQ(lists.StaffWorking[1].Department, "jira-spb") << "second office";
  // The full name is "" + " " + " Пётр ", hence the two leading blanks.
  EXPECT_EQ(lists.StaffWorking[2].StaffFullName, "  Пётр ") << "empty surname";
  EXPECT_EQ(lists.StaffWorking[2].StaffName, " Пётр ") << "name as read";
  EXPECT_EQ(Echo(), "Чтение файла " + settings_.DataFile + "\nФайл " + settings_.DataFile +
                        " прочитан\nу офиса \"nowhere\" нет групп Jira в --departments-jira (departmentsJira): "
                        "работающих сотрудников: 1, первая строка — 5; они не обрабатываются и внесены в "
                        "список ошибок\n")
      << "the reader's lines and why d is in the error list";
}

// The first due day reaches the classification; without it the due lists
// are the day's.
TEST_F(StaffListTest, FirstDueDayWidensTheDueLists) {
  // h was hired 2025-06-12 and l's last day was 2025-06-11, both before today (2025-06-15) and
  // yesterday (2025-06-14).
  Employee hired, left;
  hired.login = "h";
  hired.hired = "2025-06-12";
  left.login = "l";
  left.status = "Не работает";
  left.dismissed = "2025-06-11";
  WriteFile(kHeader + hired.Line() + left.Line());
  FixedClock clock(Day(2025, 6, 15));
  // From first due day 2025-06-12, h's hire date and the day after l's last day both fall in
  // range, so H and L gain them. T and Y see only today and yesterday and stay empty. R is 0
  // because l left before yesterday.
  Result<StaffLists> wide = ParseUsersList(settings_, clock, "2025-06-12");
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(Summary(*wide), "W h | N l | T | Y | E | H h | L l | R0");
  // Without the third argument, H and L equal T and Y, which are empty here.
  Result<StaffLists> day = ParseUsersList(settings_, clock);
  ASSERT_TRUE(day.has_value());
  EXPECT_EQ(Summary(*day), "W h | N l | T | Y | E | H | L | R0");
}

// Each failure returns one message and writes exactly that message to error.log under the [PARSE]
// tag, stamped with the fixed clock's time.
TEST_F(StaffListTest, UnusableFileGivesOneErrorLineAndNoLists) {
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
      {"a UTF-16 export", "\xFF\xFE\x24\x04;\x00",
       "файл " + path + " не в кодировке UTF-8: он начинается с метки порядка байтов UTF-16LE (FF FE); "
       "сохраните его в кодировке UTF-8"},
      {"a Windows-1251 export", "\n\xD4\xE0\xEC\xE8\xEB\xE8\xFF;\xC8\xEC\xFF\n",
       "файл " + path + " не в кодировке UTF-8: в строке 2, байт 1 (0xD4) не начинает символ UTF-8 "
       "(так выглядит выгрузка в кодировке Windows-1251); сохраните его в кодировке UTF-8"},
      {"a header alone", kHeader.c_str(),
       "файл " + path + ": в нём только заголовок, ни одной строки с сотрудником"},
  };
  for (const Case& c : cases) {
    // Removing the file first leaves the missing-file case with no file and gives the others a
    // fresh one.
    std::filesystem::remove(path);
    if (c.content) WriteFile(c.content);
    // A new log for each case keeps error.log to that case's single line.
    staffsync::testing::ScratchRunLog log(Day(2025, 6, 15));  // a fresh log for each case
    settings_.DepartmentsJira.clear();
    Result<StaffLists> lists = ParseUsersList(settings_, FixedClock(Day(2025, 6, 15)));
    ASSERT_FALSE(lists.has_value()) << c.name;
    EXPECT_EQ(lists.error().Text(), c.message) << c.name;

    // The whole of error.log is read as one string, so any extra line fails the comparison.
    std::ifstream errors(log.LogFolder() + "/error.log");
    std::string errorLog((std::istreambuf_iterator<char>(errors)), std::istreambuf_iterator<char>());
    EXPECT_EQ(errorLog, "[PARSE][Ошибка]2025/06/15 09:00:00 " + c.message + "\n") << c.name;
  }
}

// Rows held in memory, shaped as the reader gives them.
struct MemoryRows {
  struct HeaderNames {
    std::vector<std::string> names;
    const std::vector<std::string>& Names() const { return names; }
  };
  // A row knows its file line, which notes quote, and gives a field by index.
  struct Row {
    std::size_t line;
    std::vector<std::string> fields;
    std::size_t Line() const { return line; }
    std::string_view Field(std::size_t i) const { return fields[i]; }
  };
  std::optional<HeaderNames> header;
  std::vector<Row> rows;

  // A null header stands for a file with no line at all, as in the noLine case.
  const HeaderNames* Header() const { return header ? &*header : nullptr; }
  auto begin() const { return rows.begin(); }
  auto end() const { return rows.end(); }
};

// The same eight names as kHeader, in the order Rows fills each row.
const std::vector<std::string> kColumns = {"Фамилия", "Имя", "AD_UserID", "Email", "Офис_минус_1_GUID",
                                           "СтатусРабота", "ДатаПриёма", "ДатаУвольнения"};
// Only "g-1" is mapped, so "G-2" and "x-9" count as unmapped wherever this map is used.
const std::map<std::string, std::string> kOffices = {{"g-1", kGroup}};

// The staff file of the given employees, the first on line 2.
MemoryRows Rows(const std::vector<Employee>& people) {
  MemoryRows rows{MemoryRows::HeaderNames{kColumns}, {}};
  for (const Employee& e : people) {
    rows.rows.push_back({rows.rows.size() + 2,
                         {e.surname, e.name, e.login, e.email, e.office, e.status, e.hired, e.dismissed}});
  }
  return rows;
}

std::string Notes(const StaffClassification& c) {
  std::string out;
  for (const StaffNote& n : c.notes) out += (n.error ? "E " : "I ") + n.text + "\n";
  return out;
}

TEST(ClassifyStaff, RowProblemsAreNotedAndBadTextStaysAwayFromJira) {
  auto employee = [](std::string login, std::string status, std::string hired, std::string dismissed) {
    Employee e;
    e.login = std::move(login);
    e.status = std::move(status);
    e.hired = std::move(hired);
    e.dismissed = std::move(dismissed);
    return e;
  };
  std::vector<Employee> people = {
      employee("a", "Работает", "15.06.2025", ""),          // line 2: spreadsheet date
      employee("b", "Работает ", "2025-06-15", ""),         // line 3: stray blank
      employee("c", "Не работает", "2020-01-01", "2025-02-30"),  // line 4: no such day
      employee("d", "Декрет", "", ""),                       // line 5: another status
      employee("e", "Работает ", "2025-06-15", ""),         // line 6: the same stray blank
      employee("f", "Работает", "2025-06-15", ""),          // line 7: names not UTF-8
      employee("g", "Не работает", "", "2025-06-14"),       // line 8: fine
      employee("h", "Работает", "", ""),                     // line 9: n/a, never looked at
  };
  people.push_back(employee("i\n[USERS][Ошибка] forged", "Работает", "2025-06-15", ""));  // line 10
  people[5].name = "\xC8\xE2\xE0\xED";
  people[7].email = "n/a";
  // Today and yesterday are passed as strings, and no first due day is given.
  Result<StaffClassification> got = ClassifyStaff(Rows(people), kOffices, "2025-06-15", "2025-06-14");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Row notes come in line order, followed by the summary of unknown statuses such as d's.
  EXPECT_EQ(Notes(*got),
            "E строка 2: в столбце ДатаПриёма значение \"15.06.2025\" не дата в форме ГГГГ-ММ-ДД "
            "(например, 2025-06-15)\n"
            "E строка 3: статус \"Работает \" отличается от \"Работает\" пробелами или переводом строки; "
            "сотрудник не обрабатывается и внесён в список ошибок\n"
            "E строка 4: в столбце ДатаУвольнения значение \"2025-02-30\" не дата в форме ГГГГ-ММ-ДД "
            "(например, 2025-06-15)\n"
            "E строка 6: статус \"Работает \" отличается от \"Работает\" пробелами или переводом строки; "
            "сотрудник не обрабатывается и внесён в список ошибок\n"
            "E строка 7: значение столбца Имя не в кодировке UTF-8 (байт 1 значения); сотрудник не "
            "передаётся в Jira и внесён в список ошибок\n"
            "E строка 10: в логине \"i\\n[USERS][Ошибка] forged\" управляющий символ; сотрудник не "
            "передаётся в Jira и внесён в список ошибок\n"
            "I статус \"Декрет\" не \"Работает\" и не \"Не работает\" (строк: 1, первая — 5); "
            "такие сотрудники не обрабатываются\n");
  // a and c keep their places in W and N beside their E entries. b, e, f and i are in E alone. g
  // left yesterday and is due. R2 counts g and c, since c's unreadable last day counts as recent.
  const StaffLists& l = got->lists;
  // Every row that could not be used puts its employee in the error list,
  // in file order; a bad date leaves its row in its list as well, where it
  // is never due.
  EXPECT_EQ(Summary(l), "W a | N c g | T | Y g | E a b c e f i\n[USERS][Ошибка] forged | H | L g | R2");
  // f's record keeps the office GUID as its department and is not Active.
  EXPECT_EQ(l.StaffError[4], (StaffInfo{"g-1", "Иванов \uFFFD\uFFFD\uFFFD\uFFFD",
                                        "\uFFFD\uFFFD\uFFFD\uFFFD", "f", "i.ivanov@example.com", false}))
      << "printable, never Active";
  EXPECT_EQ(l.WorkingRows, 3u) << "a, f and i; the near statuses are not counted as working";
}

// With twelve near statuses, ten get a note each and an eleventh note counts the other 2; all
// twelve are still errors.
TEST(ClassifyStaff, ManyNearStatusesAreCountedAfterTheFirstTen) {
  std::vector<Employee> people(12);
  for (std::size_t i = 0; i < people.size(); ++i) {
    people[i].login = "u" + std::to_string(i);
    people[i].status = "Не работает ";
  }
  Result<StaffClassification> got = ClassifyStaff(Rows(people), kOffices, "2025-06-15", "2025-06-14");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->lists.StaffError.size(), 12u);
  ASSERT_EQ(got->notes.size(), 11u);
  EXPECT_EQ(got->notes[10].text,
            "ещё строк, где статус отличается от \"Работает\" или \"Не работает\" пробелами или переводом "
            "строки: 2; эти сотрудники тоже внесены в список ошибок");
}

TEST(ClassifyStaff, ManyBadDatesAreCountedAfterTheFirstTen) {
  std::vector<Employee> people(25);
  for (std::size_t i = 0; i < people.size(); ++i) {
    people[i].login = "u" + std::to_string(i);
    people[i].hired = "15.06.2025";
  }
  Result<StaffClassification> got = ClassifyStaff(Rows(people), kOffices, "2025-06-15", "2025-06-14");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->notes.size(), 11u);
  // 16 bytes is "строка 11:" in UTF-8: six two-byte letters, a blank and three ASCII characters.
  EXPECT_EQ(got->notes[9].text.substr(0, 16), "строка 11:");
  EXPECT_EQ(got->notes[10].text, "ещё строк, где в столбце ДатаПриёма не дата в форме ГГГГ-ММ-ДД: 15");
}

TEST(ClassifyStaff, RecentLeaversCountWhatDeactivationWouldChange) {
  // Leavers dismissed before yesterday were deactivated on an earlier day.
  struct Case {
    std::string dismissed;
    std::size_t recent;
  };
  // A leaver counts as recent when the last day is yesterday or later, or cannot be read (empty or
  // dd.mm.yyyy). A last day before yesterday gives 0.
  const Case cases[] = {{"2025-06-14", 1}, {"2025-06-15", 1}, {"2025-07-01", 1}, {"2025-06-13", 0},
                        {"2019-01-01", 0}, {"", 1},           {"14.06.2025", 1}};
  for (const Case& c : cases) {
    Employee e;
    e.status = "Не работает";
    e.dismissed = c.dismissed;
    Result<StaffClassification> got = ClassifyStaff(Rows({e}), kOffices, "2025-06-15", "2025-06-14");
    ASSERT_TRUE(got.has_value()) << c.dismissed;
    EXPECT_EQ(got->lists.RecentLeavers, c.recent) << c.dismissed;
    // A leaver row is never counted as a working row.
    EXPECT_EQ(got->lists.WorkingRows, 0u) << c.dismissed;
  }
}

// A default employee with the given login, status, dates and office.
Employee Person(std::string login, std::string status, std::string hired, std::string dismissed = "",
                std::string office = "g-1") {
  Employee e;
  e.login = std::move(login);
  e.status = std::move(status);
  e.hired = std::move(hired);
  e.dismissed = std::move(dismissed);
  e.office = std::move(office);
  return e;
}

TEST(ClassifyStaff, RowsThatCannotBeUsedAreOneErrorPerEmployee) {
  const std::string works = "Работает", gone = "Не работает";
  struct Case {
    const char* name;
    std::vector<Employee> rows;  // the first on line 2
    std::string lists;
  };
  // A readable working row outweighs its login's bad-date row, which then raises no error. With no
  // readable date, the later row stands in both W and E. A readable last day outweighs an
  // unreadable one. A working row outweighs a leaver with no last day. A near status spoils the
  // login's other rows, leaving one error.
  const std::vector<Case> cases = {
      {"a bad-date row beside the working row that counts",
       {Person("a", works, "2020-01-01"), Person("a", works, "01.01.2021")}, "W a | N | T | Y | E | H | L | R0"},
      {"two working rows, neither date readable",
       {Person("a", works, "01.01.2020"), Person("A", works, "")}, "W A | N | T | Y | E A | H | L | R0"},
      {"two leaver rows, one last day readable",
       {Person("a", gone, "2020-01-01", "14.06.2025"), Person("a", gone, "2020-01-01", "2025-06-14")},
       "W | N a | T | Y a | E | H | L a | R1"},
      {"a leaver with no last day and a rehire",
       {Person("a", gone, "2020-01-01", ""), Person("a", works, "2025-06-15")},
       "W a | N | T a | Y | E | H a | L | R0"},
      {"a near status beside a working row of another office",
       {Person("a", works + " ", "2020-01-01", "", "x-9"), Person("a", works, "2020-01-01")},
       "W | N | T | Y | E a | H | L | R0"},
      {"many near-status rows of one employee",
       {Person("a", works + "\u00a0", "2020-01-01"), Person("a", works + " ", "2020-01-01")},
       "W | N | T | Y | E a | H | L | R0"},
  };
  for (const Case& c : cases) {
    Result<StaffClassification> got = ClassifyStaff(Rows(c.rows), kOffices, "2025-06-15", "2025-06-14");
    ASSERT_TRUE(got.has_value()) << c.name;
    // The notes are printed only when the comparison fails.
    EXPECT_EQ(Summary(got->lists), c.lists) << c.name << "\n" << Notes(*got);
  }
}

TEST(ClassifyStaff, OneOutcomePerLogin) {
  const std::string works = "Работает", gone = "Не работает";
  // g-3 maps to the same groups as g-1, so rows in those two offices agree.
  const std::map<std::string, std::string> offices = {{"g-1", kGroup}, {"g-3", kGroup}, {"G-2", "jira-spb"}};
  struct Case {
    const char* name;
    std::vector<Employee> rows;  // the first on line 2
    std::string lists;
    std::string notes;
  };
  // The ending of the informational note when a working row outweighs leaver rows.
  const std::string kept = "сотрудник работает, его учётная запись не отключается\n";
  const std::vector<Case> cases = {
      {"a renewed fixed-term contract, the login in another case",
       {Person("a.ivanov", gone, "2024-06-15", "2025-06-14"), Person("A.Ivanov", works, "2025-06-15")},
       "W A.Ivanov | N | T A.Ivanov | Y | E | H A.Ivanov | L | R0",
       "I логин \"a.ivanov\": строка 3 со статусом \"Работает\", строка 2 со статусом \"Не работает\"; " + kept},
      {"a rehire's old leaver row after the working row, a Cyrillic login in another case",
       {Person("Иванов", works, "2025-06-15"), Person("b", works, "2020-01-01"), Person("иВАНОВ", gone, "2018-01-01", "2019-01-01")},
       "W Иванов b | N | T Иванов | Y | E | H Иванов | L | R0",
       "I логин \"Иванов\": строка 2 со статусом \"Работает\", строка 4 со статусом \"Не работает\"; " + kept},
      {"a worker's old leaver rows and an unmapped office",
       {Person("a", gone, "2010-01-01", "2011-01-01"), Person("a", works, "2012-01-01", "", "x-9"),
        Person("a", gone, "2012-01-01", "2025-06-14")},
       "W | N | T | Y | E a | H | L | R0",
       "I логин \"a\": строка 3 со статусом \"Работает\", строки 2, 4 со статусом \"Не работает\"; " + kept +
           "I у офиса \"x-9\" нет групп Jira в --departments-jira (departmentsJira): работающих сотрудников: 1, "
           "первая строка — 3; они не обрабатываются и внесены в список ошибок\n"},
      {"two working rows that agree: the renewal hired today counts",
       {Person("a", works, "2020-01-10"), Person("b", gone, "2020-01-01", "2025-06-14"), Person("A", works, "2025-06-15", "", "g-3"),
        Person("a", works, "2025-07-01")},
       "W A | N b | T A | Y b | E | H A | L b | R1",
       "I логин \"a\": строки 2, 4, 5 со статусом \"Работает\" с одними группами Jira; сотрудник учтён один раз, "
       "по строке 4 (с самой поздней из наступивших дат приёма)\n"},
      {"two working rows that agree, neither with a date that has come",
       {Person("a", works, "15.06.2025"), Person("a", works, "2025-07-01")},
       "W a | N | T | Y | E | H | L | R0",
       "I логин \"a\": строки 2, 3 со статусом \"Работает\" с одними группами Jira; сотрудник учтён один раз, "
       "по строке 3 (последней: ни в одной нет наступившей даты приёма)\n"
       "E строка 2: в столбце ДатаПриёма значение \"15.06.2025\" не дата в форме ГГГГ-ММ-ДД (например, 2025-06-15)\n"},
      {"two working rows that disagree: mapped and unmapped",
       {Person("z", works, "2020-01-01"), Person("a", works, "2025-06-15"), Person("a", works, "2020-01-01", "", "x-9"),
        Person("a", gone, "2019-01-01", "2019-06-01")},
       "W z | N | T | Y | E a | H | L | R0",
       "I логин \"a\": строки 3, 4 со статусом \"Работает\", строка 5 со статусом \"Не работает\"; " + kept +
           "E логин \"a\": строки 3, 4 со статусом \"Работает\" с разными группами Jira (строка 3: офис \"g-1\" — "
           "группы \"jira-msk,jira-all\"; строка 4: офис \"x-9\" — групп нет); сотрудник не обрабатывается и "
           "внесён в список ошибок\n"
           "I у офиса \"x-9\" нет групп Jira в --departments-jira (departmentsJira): работающих сотрудников: 1, "
           "первая строка — 4; они не обрабатываются и внесены в список ошибок\n"},
      {"two working rows in one unmapped office are one employee in the office's count",
       {Person("a", works, "2020-01-01", "", "x-9"), Person("A", works, "2020-01-01", "", "x-9"),
        Person("c", works, "2020-01-01", "", "x-9")},
       "W | N | T | Y | E A c | H | L | R0",
       "I логин \"a\": строки 2, 3 со статусом \"Работает\" с одними группами Jira; сотрудник учтён один раз, "
       "по строке 3 (с самой поздней из наступивших дат приёма)\n"
       "I у офиса \"x-9\" нет групп Jira в --departments-jira (departmentsJira): работающих сотрудников: 2, "
       "первая строка — 2; они не обрабатываются и внесены в список ошибок\n"},
      {"two working rows that disagree: the later, mapped one stands for them",
       {Person("d", works, "2020-01-01", "", "x-9"), Person("d", works, "2020-01-01"), Person("o", works, "2020-01-01", "", "x-9")},
       "W | N | T | Y | E d o | H | L | R0",
       "E логин \"d\": строки 2, 3 со статусом \"Работает\" с разными группами Jira (строка 2: офис \"x-9\" — "
       "групп нет; строка 3: офис \"g-1\" — группы \"jira-msk,jira-all\"); сотрудник не обрабатывается и "
       "внесён в список ошибок\n"
       "I у офиса \"x-9\" нет групп Jira в --departments-jira (departmentsJira): работающих сотрудников: 2, "
       "первая строка — 2; они не обрабатываются и внесены в список ошибок\n"},
      {"two working rows that disagree: two groups",
       {Person("a", works, "2020-01-01", "", "G-2"), Person("A", works, "2021-01-01")},
       "W | N | T | Y | E A | H | L | R0",
       "E логин \"a\": строки 2, 3 со статусом \"Работает\" с разными группами Jira (строка 2: офис \"G-2\" — "
       "группы \"jira-spb\"; строка 3: офис \"g-1\" — группы \"jira-msk,jira-all\"); сотрудник не обрабатывается "
       "и внесён в список ошибок\n"},
      {"two leaver rows: the latest last day counts",
       {Person("a", gone, "2025-01-01", "2025-06-14"), Person("b", gone, "2018-01-01", "2019-01-01"),
        Person("a", gone, "2010-01-01", "2011-01-01"), Person("B", gone, "2020-01-01", "2025-06-14")},
       "W | N a B | T | Y a B | E | H | L a B | R2", ""},
      {"a leaver whose later contract ends tomorrow",
       {Person("a", gone, "2025-01-01", "2025-06-14"), Person("a", gone, "2025-06-15", "2025-06-16")},
       "W | N a | T | Y | E | H | L | R1", ""},
      {"empty logins are never one person",
       {Person("", works, "2025-06-15"), Person("", works, "2020-01-01", "", "G-2"), Person("", gone, "", "2025-06-14")},
       "W   | N  | T  | Y  | E | H  | L  | R1", ""},
  };
  for (const Case& c : cases) {
    // The same today and yesterday as the other ClassifyStaff tests, with the wider office map.
    Result<StaffClassification> got = ClassifyStaff(Rows(c.rows), offices, "2025-06-15", "2025-06-14");
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(Summary(got->lists), c.lists) << c.name;
    EXPECT_EQ(Notes(*got), c.notes) << c.name;
  }
}

TEST(ClassifyStaff, OneRecordPerLoginIsTheWinningRow) {
  Employee old = Person("a", "Работает", "2020-01-10");
  Employee renewal = Person("A", "Работает", "2025-06-15");
  renewal.surname = "Петрова";
  renewal.email = "a.petrova@example.com";
  Employee broken = Person("b", "Работает", "2025-06-15");
  broken.name = "\xC8";
  Result<StaffClassification> got =
      ClassifyStaff(Rows({renewal, old, broken, Person("b", "Работает", "2020-01-01")}), kOffices, "2025-06-15",
                    "2025-06-14");
  ASSERT_TRUE(got.has_value());
  // The renewal's surname, e-mail and login, with the default first name.
  const StaffInfo want{kGroup, "Петрова Иван", "Иван", "A", "a.petrova@example.com", true};
  EXPECT_EQ(got->lists.StaffWorking, std::vector<StaffInfo>{want}) << "the renewal's names";
  EXPECT_EQ(got->lists.StaffGoWorkToday, std::vector<StaffInfo>{want});
  // A row that is not UTF-8 disagrees with any good one: the employee is an
  // error once, shown by the row that counts.
  EXPECT_EQ(got->lists.StaffError,
            (std::vector<StaffInfo>{{"g-1", "Иванов \uFFFD", "\uFFFD", "b", "i.ivanov@example.com", false}}));
  EXPECT_EQ(got->lists.WorkingRows, 4u) << "rows, not employees";
}

// Rows whose logins are equal but for case are named; many distinct logins
// give no false alarm.
TEST(SharedLoginFinder, NamesRowsOfEqualHashesOnly) {
  // Add takes one hash per row in order. Finish, called on an rvalue, returns the positions of
  // rows whose hash another row shares.
  SharedLoginFinder finder;
  // a, A and a at positions 0, 3 and 6 share a hash, as do Ä and ä at 7 and 8, so case is folded
  // beyond ASCII. The empty logins at 1 and 5 share hash 0 and are not named.
  for (std::string_view login : {"a", "", "b", "A", "c", "", "a", "Ä", "ä"}) finder.Add(LoginHash(login));
  EXPECT_EQ(std::move(finder).Finish(), (std::vector<std::size_t>{0, 3, 6, 7, 8}));
  EXPECT_EQ(LoginHash(""), 0u);

  SharedLoginFinder many;
  // 100 000 distinct logins give no shared positions.
  for (int i = 0; i < 100000; ++i) many.Add(LoginHash("user" + std::to_string(i)));
  EXPECT_TRUE(std::move(many).Finish().empty());
}

// Hires are due from the first due day through today. Leavers are due from the day before it
// through yesterday, a leaver being due on the day after the last day. Invalid dates never fall in
// the range.
TEST(ClassifyStaff, DueDaysOpenFromTheFirstDueDay) {
  struct Case {
    const char* name;
    std::string today, yesterday, firstDue;
    std::vector<Employee> rows;
    std::string lists;
  };
  const std::string works = "Работает", gone = "Не работает";
  // Logins are the dates prefixed with h or l, so the summary names the dates that are due.
  auto hires = [&](std::vector<std::string> dates) {
    std::vector<Employee> out;
    for (const std::string& d : dates) out.push_back(Person("h" + d, works, d));
    return out;
  };
  auto leavers = [&](std::vector<std::string> dates) {
    std::vector<Employee> out;
    for (const std::string& d : dates) out.push_back(Person("l" + d, gone, "2000-01-01", d));
    return out;
  };
  // Dates on both sides of the range, plus impossible or differently written dates that must never
  // be due.
  const std::vector<std::string> monthEnd = {"2025-05-29", "2025-05-30", "2025-05-31", "2025-06-02",
                                             "2025-06-03", "2025-05-32", "31.05.2025", ""};
  const std::vector<std::string> yearEnd = {"2024-12-28", "2024-12-29", "2024-12-30", "2025-01-01",
                                            "2025-01-02", "2025-01-03", "2024-12-32", "2025-1-01"};
  // With first due 2025-05-30 and today 2025-06-02, hires dated 05-30, 05-31 and 06-02 are due.
  // The leavers due are those whose last day is 05-29 to 05-31; a last day of 06-02 is not yet
  // due.
  const std::vector<Case> cases = {
      {"hires over a month end", "2025-06-02", "2025-06-01", "2025-05-30", hires(monthEnd),
       "H h2025-05-30 h2025-05-31 h2025-06-02 | L"},
      {"leavers over a month end", "2025-06-02", "2025-06-01", "2025-05-30", leavers(monthEnd),
       "H | L l2025-05-29 l2025-05-30 l2025-05-31"},
      {"hires over a year end", "2025-01-02", "2025-01-01", "2024-12-30", hires(yearEnd),
       "H h2024-12-30 h2025-01-01 h2025-01-02 | L"},
      {"leavers over a year end", "2025-01-02", "2025-01-01", "2024-12-30", leavers(yearEnd),
       "H | L l2024-12-29 l2024-12-30 l2025-01-01"},
      {"first due on 1 March of a leap year", "2024-03-01", "2024-02-29", "2024-03-01",
       leavers({"2024-02-28", "2024-02-29", "2024-03-01"}), "H | L l2024-02-29"},
      {"no first due day: today's hires", "2025-01-02", "2025-01-01", "", hires(yearEnd), "H h2025-01-02 | L"},
      {"no first due day: yesterday's leavers", "2025-01-02", "2025-01-01", "", leavers(yearEnd),
       "H | L l2025-01-01"},
  };
  for (const Case& c : cases) {
    Result<StaffClassification> got = ClassifyStaff(Rows(c.rows), kOffices, c.today, c.yesterday, c.firstDue);
    ASSERT_TRUE(got.has_value()) << c.name;
    std::string summary = Summary(got->lists);
    // Only the due lists: "H ... | L ...".
    summary = summary.substr(summary.find("| H") + 2);
    EXPECT_EQ(summary.substr(0, summary.find(" | R")), c.lists) << c.name;
    // With no first due day, or one equal to today, the due lists must equal the day's lists.
    if (c.firstDue.empty() || c.firstDue == c.today) {
      EXPECT_EQ(got->lists.HiresDue, got->lists.StaffGoWorkToday) << c.name;
      EXPECT_EQ(got->lists.LeaversDue, got->lists.StaffNotWorkingToday) << c.name;
    }
  }
}

TEST(DayBefore, AcrossMonthAndYearEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"2025-06-15", "2025-06-14"}, {"2025-05-01", "2025-04-30"}, {"2024-03-01", "2024-02-29"},
      {"2025-03-01", "2025-02-28"}, {"1900-03-01", "1900-02-28"}, {"2000-03-01", "2000-02-29"},
      {"2025-01-01", "2024-12-31"}, {"2025-02-30", "2025-02-30"}, {"15.06.2025", "15.06.2025"}, {"", ""},
  };
  // The cases cross month ends, year ends and both leap rules. A string that is not a real date in
  // YYYY-MM-DD form comes back unchanged.
  for (const auto& [day, before] : cases) EXPECT_EQ(DayBefore(day), before) << day;
}

TEST(ClassifyStaff, UnusableFiles) {
  // Default-constructed, with no header, so Header() is null.
  MemoryRows noLine;
  MemoryRows headerOnly = Rows({});
  // A title row above the header, then a header with a trailing blank and an
  // е where ё belongs.
  MemoryRows misspelt{MemoryRows::HeaderNames{{"Фамилия", "Имя", "AD_UserID", "Email", "Офис_минус_1_GUID",
                                         "СтатусРабота ", "ДатаПриема", "ДатаУвольнения"}},
                      {{2, {"", "", "", "", "", "", "", ""}}}};
  MemoryRows title{MemoryRows::HeaderNames{{"Список сотрудников на 15.06.2025"}}, {{2, {"Фамилия"}}}};
  struct Case {
    const char* name;
    const MemoryRows* rows;
    std::string message;
  };
  // Missing columns are listed in the expected order, each quoted. The header found is shown with
  // each name quoted and joined by ";", which exposes the trailing blank and the е.
  const Case cases[] = {
      {"no line at all", &noLine, "в нём нет ни одной строки, даже заголовка"},
      {"a header alone", &headerOnly, "в нём только заголовок, ни одной строки с сотрудником"},
      {"misspelt columns", &misspelt,
       "в заголовке нет столбцов \"СтатусРабота\", \"ДатаПриёма\"; найден заголовок: \"Фамилия\";\"Имя\";"
       "\"AD_UserID\";\"Email\";\"Офис_минус_1_GUID\";\"СтатусРабота \";\"ДатаПриема\";\"ДатаУвольнения\""},
      {"a title row above the header", &title,
       "в заголовке нет столбцов \"Фамилия\", \"Имя\", \"AD_UserID\", \"Email\", \"Офис_минус_1_GUID\", "
       "\"СтатусРабота\", \"ДатаПриёма\", \"ДатаУвольнения\"; найден заголовок: "
       "\"Список сотрудников на 15.06.2025\""},
  };
  for (const Case& c : cases) {
    Result<StaffClassification> got = ClassifyStaff(*c.rows, kOffices, "2025-06-15", "2025-06-14");
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), c.message) << c.name;
  }
}

TEST(EncodingFault, Table) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string head;
    bool complete;
    std::optional<std::string> fault;
  };
  const std::string header = "Фамилия;Имя\n";
  // Only the first line is judged, so bad bytes on later lines pass. FF FE 00 00 is reported as
  // UTF-32LE, even though it starts with the UTF-16LE mark. Lines and bytes count from 1; in the
  // UTF-16 case without a mark, the NUL is byte 6. "Фамилия;Им" is 19 bytes, so the cut lead byte
  // is byte 20, and it counts as a fault only when complete is true.
  const Case cases[] = {
      {"UTF-8 with a mark", "\xEF\xBB\xBF" + header + "Ан\xFF;x\n", true, std::nullopt},
      {"UTF-8, only the header line is judged", header + "\xC0;x\n", true, std::nullopt},
      {"empty", "", true, std::nullopt},
      {"UTF-16LE mark", "\xFF\xFE$\x04"s, true, "он начинается с метки порядка байтов UTF-16LE (FF FE)"},
      {"UTF-16BE mark", "\xFE\xFF\x04$"s, true, "он начинается с метки порядка байтов UTF-16BE (FE FF)"},
      {"UTF-32LE mark", "\xFF\xFE\0\0$\x04\0\0"s, true,
       "он начинается с метки порядка байтов UTF-32LE (FF FE 00 00)"},
      {"UTF-32BE mark", "\0\0\xFE\xFF\0\0\x04$"s, true,
       "он начинается с метки порядка байтов UTF-32BE (00 00 FE FF)"},
      {"UTF-16 without a mark", "$\x04\x30\x04;\0\n\0"s, true,
       "в строке 1, байт 6 — нулевой байт (так выглядит UTF-16 или UTF-32 без метки порядка байтов)"},
      {"Windows-1251 after an empty line", "\r\n\xD4\xE0\xEC;\xC8\xEC\xFF\n", true,
       "в строке 2, байт 1 (0xD4) не начинает символ UTF-8 (так выглядит выгрузка в кодировке "
       "Windows-1251)"},
      {"a character cut by the end of what was read", "Фамилия;Им\xD0", false, std::nullopt},
      {"the same at the end of the file", "Фамилия;Им\xD0", true,
       "в строке 1, байт 20 (0xD0) не начинает символ UTF-8 (так выглядит выгрузка в кодировке "
       "Windows-1251)"},
  };
  // The second argument tells whether head is the whole file; when it is false, a character cut
  // off at the end is not a fault.
  for (const Case& c : cases) EXPECT_EQ(EncodingFault(c.head, c.complete), c.fault) << c.name;
}

}  // namespace
}  // namespace staffsync::tools
