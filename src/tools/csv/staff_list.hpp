// Sorting the staff file's employees into the lists that a run works on, and
// telling the administrator what in the file could not be used.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config.hpp"
#include "tools/calendar.hpp"
#include "tools/clock.hpp"
#include "tools/csv/staff_logins.hpp"
#include "tools/error.hpp"

namespace staffsync::tools {

// The five lists, each in file order, and two counts the run's
// mass-deactivation guard reads. A login (compared as Jira compares user
// names, without regard to case) is one employee, in one of StaffWorking,
// StaffNotWorking and StaffError (see SettleLogins), and is never among the
// leavers when it has a working row; an employee whose hire date or last day
// cannot be read is in StaffError as well. Rows with an empty login are each their
// own; a dismissed row that cannot be used (not UTF-8, a status with stray
// blanks, a login with a control character) stays in StaffError beside its
// login's other rows.
struct StaffLists {
  std::vector<config::StaffInfo> StaffWorking;          // working, office mapped
  std::vector<config::StaffInfo> StaffNotWorking;       // dismissed, any date
  std::vector<config::StaffInfo> StaffGoWorkToday;      // of StaffWorking: hired today
  std::vector<config::StaffInfo> StaffNotWorkingToday;  // of StaffNotWorking: last day yesterday
  std::vector<config::StaffInfo> StaffError;            // working with an unmapped office, a row
                                                        // whose values are not UTF-8, whose status
                                                        // has stray blanks, whose date cannot be
                                                        // read or whose login holds a control
                                                        // character, or a login whose working
                                                        // rows disagree on the office
  // The days a run catches up. Of StaffWorking: those whose hire date lies
  // from the first due day to today; of StaffNotWorking: those whose last day
  // lies from the day before the first due day to yesterday. When the first
  // due day is today they equal StaffGoWorkToday and StaffNotWorkingToday.
  std::vector<config::StaffInfo> HiresDue;
  std::vector<config::StaffInfo> LeaversDue;
  // Of StaffWorking: the logins whose hire date is after today. A step an
  // earlier run left for them waits until the row asks for it.
  std::vector<std::string> StartsLater;

  // Rows whose status is "Работает", whatever their office or login.
  std::size_t WorkingRows = 0;
  // Of StaffNotWorking: those whose last day is yesterday or later, or is not
  // a valid date. Earlier leavers were deactivated by an earlier daily run,
  // so deactivating them again changes nothing.
  std::size_t RecentLeavers = 0;
};

// Something in the rows the administrator must hear about. `error` notes
// are logged as error lines, the others as information.
struct StaffNote {
  bool error = false;
  std::string text;
};

struct StaffClassification {
  StaffLists lists;
  std::vector<StaffNote> notes;  // in the order of the rows they name
};

// The columns the classification reads, by their exact header names, in the
// order of the documented header.
enum StaffColumn { kSurname, kName, kLogin, kEmail, kOffice, kStatus, kHired, kDismissed, kStaffColumns };
inline constexpr std::array<std::string_view, kStaffColumns> kStaffColumnNames = {
    "Фамилия", "Имя", "AD_UserID", "Email", "Офис_минус_1_GUID", "СтатусРабота", "ДатаПриёма",
    "ДатаУвольнения"};

// Sorts rows one at a time. Rows with an "Email" of exactly "n/a" are
// skipped; a working row goes to StaffWorking (and StaffGoWorkToday when hired
// today) when its trimmed office is mapped, else to StaffError; a dismissed row
// goes to StaffNotWorking (and StaffNotWorkingToday when its last day was
// yesterday); any other status leaves the row out. On top of that:
//   - a working or dismissed row with a value that is not UTF-8 goes to
//     StaffError instead (its names would reach Jira corrupted), with an error note;
//   - so does a row whose login holds a control character (IsControl): no
//     request is sent for it;
//   - a row whose status differs from "Работает" or "Не работает" by white
//     space or line breaks around it alone goes to StaffError, with an error
//     note naming its line (the first 10, then a count);
//   - a hire date of a working row, or a dismissal date of a dismissed row,
//     not in the form YYYY-MM-DD gives an error note (the first 10 per
//     column, then a count); the row stays where the rules put it (so that
//     --create-all and --disable-all still take it), and its employee is
//     also in StaffError: such a date never comes, so the daily run would
//     drop the hire or the leaver in silence;
//   - each other status gives one information note with its count and first
//     line;
//   - each unmapped office gives one information note with the number of
//     working employees it holds (all in StaffError) and its first line;
//   - rows that share a login are settled first (SettleLogins): a login with
//     a working row is never among the leavers, and each login is one
//     employee.
// The calls come in three passes over the same rows, in the same order:
// Count for every row, Gather for each row that SharedLoginRows names, then
// Add for every row. Without Count no login is compared.
class StaffClassifier {
 public:
  using Departments = std::map<std::string, std::string>;
  using Values = std::array<std::string_view, kStaffColumns>;

  // Fails, naming every column that `header` (nullptr: a file without any
  // line) lacks and showing the header found.
  // `firstDue` (YYYY-MM-DD, not after today; empty: today) opens the days
  // whose hires and leavers are due (see StaffLists).
  [[nodiscard]] static Result<StaffClassifier> Make(const std::vector<std::string>* header,
                                                    const Departments& departments,
                                                    std::string_view today, std::string_view yesterday,
                                                    std::string_view firstDue = {});

  // The values of the columns read, from a row that gives Field(i).
  template <typename Row>
  Values Pick(const Row& row) const {
    Values v;
    for (std::size_t c = 0; c < kStaffColumns; ++c) v[c] = row.Field(at_[c]);
    return v;
  }

  // Room for the first pass's bookkeeping, when the number of rows is known.
  void ExpectRows(std::size_t rows) { logins_.Reserve(rows); }
  // The first pass: sizes the lists, so that they are allocated once
  // (growing them would hold the old and the new buffer at once), and finds
  // the rows that may share a login.
  void Count(const Values& row);
  // After Count: the rows (0-based, in the order of the passes) that may
  // share a login with another row, ascending. Call once.
  [[nodiscard]] std::vector<std::size_t> SharedLoginRows();
  // The second pass, for each row SharedLoginRows named: `index` is its
  // position, `line` its first line in the file.
  void Gather(std::size_t index, std::size_t line, const Values& row);
  // The last pass, for every row. `line` is the row's first line in the
  // file, for the notes.
  void Add(std::size_t line, const Values& row);

  // The lists and notes; fails when no row was added.
  [[nodiscard]] Result<StaffClassification> Finish() &&;

 private:
  StaffClassifier(std::array<std::size_t, kStaffColumns> at, const Departments& departments,
                  std::string_view today, std::string_view yesterday, std::string_view firstDue);
  // Whether `value` is a date; else notes it at `line`.
  bool checkDate(std::size_t line, StaffColumn column, std::string_view value);
  // This row's outcome, and the notes told at it, from the settled logins.
  LoginOutcome settled(std::size_t index);
  // Notes the unmapped `office` of a working row at `line`, counting the
  // row when it stands for an employee.
  void countUnmapped(std::string_view office, std::size_t line, bool employee);

  struct OtherStatus {
    std::string value;
    std::size_t count = 0;
    std::size_t firstLine = 0;
  };
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::array<std::size_t, kStaffColumns> at_;
  // The office mapping, looked up without building a key per row; points
  // into the mapping given to Make, which must outlive the classifier.
  std::unordered_map<std::string_view, const std::string*> groups_;
  std::string today_;
  std::string yesterday_;
  std::string firstHire_;       // hires due from this day to today
  std::string firstLastDay_;    // leavers due whose last day is from this day to yesterday
  std::size_t rows_ = 0;
  std::array<std::size_t, 5> counted_{};  // the five lists' sizes, in order
  bool reserved_ = false;
  StaffClassification out_;
  std::vector<OtherStatus> otherStatuses_;  // in order of first appearance
  std::vector<OtherStatus> unmapped_;       // offices, in order of first appearance
  std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> unmappedAt_;
  std::array<std::size_t, kStaffColumns> dateFaults_{};  // per date column
  std::size_t nearStatuses_ = 0;  // rows whose status is a known one with stray blanks

  SharedLoginFinder logins_;
  std::vector<LoginRow> gathered_;
  bool settledLogins_ = false;
  LoginSettlement settlement_;
  std::size_t nextOutcome_ = 0;  // cursors into settlement_
  std::size_t nextNote_ = 0;
};

// Classifies `rows` (anything iterable more than once with Header()->Names(),
// whose rows give Line() and Field(i)) against the office mapping, today and
// yesterday (YYYY-MM-DD). Fails when the file lacks a column, or has no row.
template <typename Rows>
[[nodiscard]] Result<StaffClassification> ClassifyStaff(Rows&& rows,
                                                        const StaffClassifier::Departments& departments,
                                                        std::string_view today, std::string_view yesterday,
                                                        std::string_view firstDue = {}) {
  const auto* header = rows.Header();
  Result<StaffClassifier> classifier = StaffClassifier::Make(header != nullptr ? &header->Names() : nullptr,
                                                             departments, today, yesterday, firstDue);
  if (!classifier) return Fail(std::move(classifier.error()));
  if constexpr (requires { rows.size(); }) classifier->ExpectRows(rows.size());
  for (const auto& row : rows) classifier->Count(classifier->Pick(row));
  if (const std::vector<std::size_t> shared = classifier->SharedLoginRows(); !shared.empty()) {
    std::size_t index = 0, next = 0;
    for (const auto& row : rows) {
      if (index++ != shared[next]) continue;
      classifier->Gather(shared[next], row.Line(), classifier->Pick(row));
      if (++next == shared.size()) break;
    }
  }
  for (const auto& row : rows) classifier->Add(row.Line(), classifier->Pick(row));
  return std::move(*classifier).Finish();
}

// A fault of the file's encoding seen in its first bytes: a UTF-16 or UTF-32
// byte-order mark, a NUL byte, or a first line that is not UTF-8. `head` is
// the file's beginning; `complete` tells that it is the whole file, so that a
// sequence cut at its end is a fault rather than the edge of what was read.
[[nodiscard]] std::optional<std::string> EncodingFault(std::string_view head, bool complete);

// The calendar day before `day` (YYYY-MM-DD), across month and year ends;
// `day` unchanged when it names no calendar day.
std::string DayBefore(std::string_view day);

// Reads settings.DataFile and classifies its rows against today and yesterday
// of `clock` (read once, after the file is read), with the hires and leavers
// due from `firstDue` (empty: today; see StaffLists). Logs under "[PARSE]" the
// notes, and why the file cannot be used, then returns that error: an
// unreadable file (the reader's message), an encoding fault, a missing
// column, or no row.
[[nodiscard]] Result<StaffLists> ParseUsersList(const config::GlobalConf& settings,
                                                const Clock& clock = SystemClock(),
                                                std::string_view firstDue = {});

}  // namespace staffsync::tools
