#include "tools/csv/staff_list.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "tools/csv/csv_reader.hpp"
#include "tools/logger/run_log.hpp"
#include "tools/text.hpp"

namespace staffsync::tools {

namespace {

constexpr std::string_view kWorking = "Работает";
constexpr std::string_view kNotWorking = "Не работает";
constexpr std::string_view kSkipEmail = "n/a";

// The columns the classification reads; any other column is ignored.
enum Column { kEmail, kOffice, kStatus, kHired, kDismissed, kSurname, kName, kLogin, kColumns };
constexpr std::array<std::string_view, kColumns> kColumnNames = {
    "Email", "Офис_минус_1_GUID", "СтатусРабота", "ДатаПриёма", "ДатаУвольнения",
    "Фамилия", "Имя", "AD_UserID"};

// One employee's values of those columns, exactly as read; a column the file
// lacks reads as the empty value.
struct StaffRow {
  std::array<std::string_view, kColumns> values;
  std::string_view operator[](Column c) const { return values[c]; }
};

struct ColumnPositions {
  std::array<std::optional<size_t>, kColumns> at;

  explicit ColumnPositions(const CsvHeader* header) {
    if (header == nullptr) return;
    for (size_t c = 0; c < kColumns; ++c) at[c] = header->Find(kColumnNames[c]);
  }

  StaffRow Pick(const CsvRow& row) const {
    StaffRow out;
    for (size_t c = 0; c < kColumns; ++c) {
      if (at[c]) out.values[c] = row.Field(*at[c]);
    }
    return out;
  }
};

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[static_cast<size_t>(month - 1)];
}

std::string dateText(int year, int month, int day) {
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

// The calendar day before today, across month and year ends.
std::string yesterdayText(const LocalTime& today) {
  int year = today.year, month = today.month, day = today.day - 1;
  if (day < 1) {
    if (--month < 1) {
      month = 12;
      --year;
    }
    day = daysInMonth(year, month);
  }
  return dateText(year, month, day);
}

config::StaffInfo newStaffInfo(const StaffRow& row, std::string_view department, bool active) {
  config::StaffInfo info;
  info.Department = department;
  info.StaffFullName.reserve(row[kSurname].size() + 1 + row[kName].size());
  info.StaffFullName.append(row[kSurname]).append(" ").append(row[kName]);
  info.StaffName = row[kName];
  info.AdLogin = row[kLogin];
  info.Email = row[kEmail];
  info.Active = active;
  return info;
}

// Where one row goes.
struct Placement {
  enum Kind { kNone, kWorking, kNotWorking, kError } kind = kNone;
  const std::string* group = nullptr;  // the mapped group text for kWorking
  bool today = false;                  // hired today / last day yesterday
  std::string_view office;             // the trimmed GUID
};

// The office-to-group mapping, looked up without building a key per row.
using OfficeGroups = std::unordered_map<std::string_view, const std::string*>;

Placement place(const StaffRow& row, const OfficeGroups& groups, std::string_view today,
                std::string_view yesterday) {
  Placement p;
  if (row[kEmail] == kSkipEmail) return p;
  p.office = TrimSpace(row[kOffice]);
  if (row[kStatus] == kWorking) {
    auto it = groups.find(p.office);
    if (it == groups.end()) {
      p.kind = Placement::kError;
      return p;
    }
    p.kind = Placement::kWorking;
    p.group = it->second;
    p.today = row[kHired] == today;
  } else if (row[kStatus] == kNotWorking) {
    p.kind = Placement::kNotWorking;
    p.today = row[kDismissed] == yesterday;
  }
  return p;
}

}  // namespace

StaffLists ParseUsersList(const config::GlobalConf& settings, const Clock& clock) {
  StaffLists lists;
  Result<CsvRows> read = CSVToMap(settings.DataFile);
  if (!read) {
    LogOutput(read.error().Text(), "[PARSE]", kError);
    return lists;
  }
  const CsvRows& rows = *read;
  LocalTime now = clock.Now();
  const std::string today = dateText(now.year, now.month, now.day);
  const std::string yesterday = yesterdayText(now);
  const ColumnPositions columns(rows.Header());
  OfficeGroups groups;
  for (const auto& [office, group] : settings.DepartmentsJira) groups.emplace(office, &group);

  // Size the lists first, so that filling them never moves what they hold.
  size_t counts[4] = {0, 0, 0, 0};  // working, not working, today of each
  size_t errors = 0;
  for (const CsvRow& csvRow : rows) {
    Placement p = place(columns.Pick(csvRow), groups, today, yesterday);
    if (p.kind == Placement::kWorking) ++counts[0], counts[2] += p.today;
    if (p.kind == Placement::kNotWorking) ++counts[1], counts[3] += p.today;
    if (p.kind == Placement::kError) ++errors;
  }
  lists.StaffWorking.reserve(counts[0]);
  lists.StaffNotWorking.reserve(counts[1]);
  lists.StaffGoWorkToday.reserve(counts[2]);
  lists.StaffNotWorkingToday.reserve(counts[3]);
  lists.StaffError.reserve(errors);

  for (size_t i = 0; i < rows.size(); ++i) {
    StaffRow row = columns.Pick(rows[i]);
    Placement p = place(row, groups, today, yesterday);
    switch (p.kind) {
      case Placement::kWorking: {
        config::StaffInfo info = newStaffInfo(row, *p.group, true);
        if (p.today) lists.StaffGoWorkToday.push_back(info);
        lists.StaffWorking.push_back(std::move(info));
        break;
      }
      case Placement::kNotWorking: {
        config::StaffInfo info = newStaffInfo(row, p.office, false);
        if (p.today) lists.StaffNotWorkingToday.push_back(info);
        lists.StaffNotWorking.push_back(std::move(info));
        break;
      }
      case Placement::kError:
        lists.StaffError.push_back(newStaffInfo(row, p.office, false));
        break;
      case Placement::kNone:
        break;
    }
  }
  return lists;
}

}  // namespace staffsync::tools
