#include "tools/csv/staff_list.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "tools/calendar.hpp"
#include "tools/csv/csv_reader.hpp"
#include "tools/logger/run_log.hpp"
#include "tools/text.hpp"

namespace staffsync::tools {

namespace {

constexpr std::string_view kPrefix = "[PARSE]";
constexpr std::string_view kWorking = "Работает";
constexpr std::string_view kNotWorking = "Не работает";
constexpr std::string_view kSkipEmail = "n/a";
// Date faults named one by one per column; the rest are counted in one line.
constexpr std::size_t kDateFaultLines = 10;

// YYYY-MM-DD naming a day of the calendar.
bool isDate(std::string_view s) { return DayNumber(s).has_value(); }

// What a row's status makes of it. A status that differs from a known one by
// white space or line breaks around it alone is an error of the file, not
// another status: left out in silence, it would leave a hire never created
// or a leaver never closed.
enum class RowStatus { kWorking, kLeaver, kNearWorking, kNearLeaver, kOther };

RowStatus statusOf(std::string_view status) {
  if (status == kWorking) return RowStatus::kWorking;
  if (status == kNotWorking) return RowStatus::kLeaver;
  const std::string_view trimmed = TrimSpace(status);
  if (trimmed.size() == status.size()) return RowStatus::kOther;
  if (trimmed == kWorking) return RowStatus::kNearWorking;
  if (trimmed == kNotWorking) return RowStatus::kNearLeaver;
  return RowStatus::kOther;
}

bool isWorking(RowStatus s) { return s == RowStatus::kWorking || s == RowStatus::kNearWorking; }

// A login with a control character can be no Jira user name, and would
// forge lines wherever it is shown: no request is sent for it.
bool loginHasControl(std::string_view login) {
  for (std::size_t at = 0; at < login.size();) {
    const std::size_t found = FirstControl(login.substr(at));
    if (found == std::string_view::npos) return false;
    std::uint32_t rune = 0;
    // A byte that is not UTF-8 is the encoding's fault, told on its own.
    if (DecodeRune(login.substr(at + found), rune) != 0) return true;
    at += found + 1;
  }
  return false;
}

// The 0-based offset of the first byte of `s` that starts no valid UTF-8
// sequence, or npos.
std::size_t firstInvalidByte(std::string_view s) {
  std::size_t at = 0;
  while (at < s.size()) {
    if (static_cast<unsigned char>(s[at]) < 0x80) {  // ASCII, the common case
      ++at;
      continue;
    }
    std::uint32_t rune;
    std::size_t n = DecodeRune(s.substr(at), rune);
    if (n == 0) return at;
    at += n;
  }
  return std::string_view::npos;
}

// `s` with each byte that starts no UTF-8 sequence replaced by U+FFFD, so that
// the closing error list stays readable text.
std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::uint32_t rune;
    std::size_t n = DecodeRune(s, rune);
    if (n == 0) {
      out += "\uFFFD";
      n = 1;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

config::StaffInfo newStaffInfo(const StaffClassifier::Values& row, std::string_view department,
                               bool active) {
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

std::string quotedHeader(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out.push_back(';');
    out += Quote(names[i]);
  }
  return out;
}

}  // namespace

StaffClassifier::StaffClassifier(std::array<std::size_t, kStaffColumns> at, const Departments& departments,
                                 std::string_view today, std::string_view yesterday, std::string_view firstDue)
    : at_(at),
      today_(today),
      yesterday_(yesterday),
      firstHire_(firstDue.empty() ? today : firstDue),
      firstLastDay_(firstDue.empty() ? std::string(yesterday) : DayBefore(firstDue)) {
  for (const auto& [office, group] : departments) groups_.emplace(office, &group);
}

Result<StaffClassifier> StaffClassifier::Make(const std::vector<std::string>* header,
                                              const Departments& departments, std::string_view today,
                                              std::string_view yesterday, std::string_view firstDue) {
  if (header == nullptr) return Fail("в нём нет ни одной строки, даже заголовка");
  std::array<std::size_t, kStaffColumns> at{};
  std::string missing;
  for (std::size_t c = 0; c < kStaffColumns; ++c) {
    bool found = false;
    // The later of two columns of one name is the one read.
    for (std::size_t i = 0; i < header->size(); ++i) {
      if ((*header)[i] == kStaffColumnNames[c]) at[c] = i, found = true;
    }
    if (!found) {
      if (!missing.empty()) missing += ", ";
      missing += Quote(kStaffColumnNames[c]);
    }
  }
  if (!missing.empty()) {
    return Fail(fmt::format("в заголовке нет столбцов {}; найден заголовок: {}", missing,
                            quotedHeader(*header)));
  }
  return StaffClassifier(at, departments, today, yesterday, firstDue);
}

bool StaffClassifier::checkDate(std::size_t line, StaffColumn column, std::string_view value) {
  if (isDate(value)) return true;
  if (++dateFaults_[column] > kDateFaultLines) return false;
  out_.notes.push_back(
      {true, fmt::format("строка {}: в столбце {} значение {} не дата в форме ГГГГ-ММ-ДД (например, {})",
                         line, kStaffColumnNames[column], Quote(value), today_)});
  return false;
}

void StaffClassifier::Count(const Values& row) {
  std::uint64_t login = 0;
  if (row[kEmail] != kSkipEmail) {
    const RowStatus status = statusOf(row[kStatus]);
    if (status == RowStatus::kNearWorking || status == RowStatus::kNearLeaver) {
      ++counted_[4];
      login = LoginHash(row[kLogin]);
    } else if (status == RowStatus::kWorking) {
      if (groups_.contains(TrimSpace(row[kOffice]))) {
        ++counted_[0];
        counted_[2] += row[kHired] == today_;
      } else {
        ++counted_[4];
      }
      login = LoginHash(row[kLogin]);
    } else if (status == RowStatus::kLeaver) {
      ++counted_[1];
      counted_[3] += row[kDismissed] == yesterday_;
      login = LoginHash(row[kLogin]);
    }
  }
  logins_.Add(login);
}

std::vector<std::size_t> StaffClassifier::SharedLoginRows() { return std::move(logins_).Finish(); }

void StaffClassifier::Gather(std::size_t index, std::size_t line, const Values& row) {
  const RowStatus status = statusOf(row[kStatus]);
  const bool working = isWorking(status);
  LoginRow r;
  r.index = index;
  r.line = line;
  r.login = row[kLogin];
  r.guid = TrimSpace(row[kOffice]);
  // A row that cannot be used (a value not UTF-8, a status with stray
  // blanks, a login with a control character) stands for its employee in
  // StaffError.
  bool broken = status == RowStatus::kNearWorking || status == RowStatus::kNearLeaver ||
                loginHasControl(row[kLogin]);
  for (std::string_view value : row) broken = broken || firstInvalidByte(value) != std::string_view::npos;
  if (!working) {
    // A dismissed row that cannot be used is in StaffError whatever else the
    // file says about its login: it is never deactivated.
    if (broken) return;
    r.office = LoginRow::Office::kLeaver;
    if (isDate(row[kDismissed])) r.rank = row[kDismissed];
  } else {
    if (broken) {
      r.office = LoginRow::Office::kBroken;
    } else if (auto it = groups_.find(r.guid); it != groups_.end()) {
      r.office = LoginRow::Office::kMapped;
      r.groups = *it->second;
    } else {
      r.office = LoginRow::Office::kUnmapped;
    }
    if (isDate(row[kHired]) && row[kHired] <= today_) r.rank = row[kHired];
  }
  gathered_.push_back(std::move(r));
}

LoginOutcome StaffClassifier::settled(std::size_t index) {
  if (!settledLogins_) {
    settledLogins_ = true;
    settlement_ = SettleLogins(std::move(gathered_));
    gathered_ = {};
  }
  while (nextNote_ < settlement_.notes.size() && settlement_.notes[nextNote_].index == index) {
    LoginNote& note = settlement_.notes[nextNote_++];
    out_.notes.push_back({note.error, std::move(note.text)});
  }
  const auto& outcomes = settlement_.outcomes;
  if (nextOutcome_ < outcomes.size() && outcomes[nextOutcome_].first == index) {
    return outcomes[nextOutcome_++].second;
  }
  return LoginOutcome::kKeep;
}

void StaffClassifier::countUnmapped(std::string_view office, std::size_t line, bool employee) {
  if (auto it = unmappedAt_.find(office); it != unmappedAt_.end()) {
    unmapped_[it->second].count += employee;
    return;
  }
  unmappedAt_.emplace(std::string(office), unmapped_.size());
  unmapped_.push_back({std::string(office), employee ? 1u : 0u, line});
}

void StaffClassifier::Add(std::size_t line, const Values& row) {
  if (!reserved_) {
    StaffLists& l = out_.lists;
    l.StaffWorking.reserve(counted_[0]);
    l.StaffNotWorking.reserve(counted_[1]);
    l.StaffGoWorkToday.reserve(counted_[2]);
    l.StaffNotWorkingToday.reserve(counted_[3]);
    l.StaffError.reserve(counted_[4]);
    reserved_ = true;
  }
  const LoginOutcome outcome = settled(rows_++);
  if (row[kEmail] == kSkipEmail) return;
  const std::string_view status = row[kStatus];
  const RowStatus kind = statusOf(status);
  StaffLists& lists = out_.lists;
  const std::string_view office = TrimSpace(row[kOffice]);
  const bool dropped = outcome == LoginOutcome::kDrop || outcome == LoginOutcome::kConflictOffice;
  // The employee of a row that cannot be used, in StaffError with its values
  // made printable; once per employee, as the settled logins say.
  auto addError = [&]() {
    if (dropped) return;
    Values shown;
    std::array<std::string, kStaffColumns> texts;
    for (std::size_t k = 0; k < kStaffColumns; ++k) shown[k] = texts[k] = printable(row[k]);
    lists.StaffError.push_back(newStaffInfo(shown, printable(office), false));
  };
  if (kind == RowStatus::kOther) {
    for (OtherStatus& other : otherStatuses_) {
      if (other.value == status) {
        ++other.count;
        return;
      }
    }
    otherStatuses_.push_back({std::string(status), 1, line});
    return;
  }
  if (kind == RowStatus::kNearWorking || kind == RowStatus::kNearLeaver) {
    if (++nearStatuses_ <= kDateFaultLines) {
      out_.notes.push_back(
          {true, fmt::format("строка {}: статус {} отличается от \"{}\" пробелами или переводом строки; "
                             "сотрудник не обрабатывается и внесён в список ошибок",
                             line, Quote(status), TrimSpace(status))});
    }
    addError();
    return;
  }
  const bool working = kind == RowStatus::kWorking;
  if (working) ++lists.WorkingRows;
  const bool dated = checkDate(line, working ? kHired : kDismissed, row[working ? kHired : kDismissed]);

  for (std::size_t c = 0; c < kStaffColumns; ++c) {
    if (std::size_t bad = firstInvalidByte(row[c]); bad != std::string_view::npos) {
      out_.notes.push_back(
          {true, fmt::format("строка {}: значение столбца {} не в кодировке UTF-8 (байт {} значения); "
                             "сотрудник не передаётся в Jira и внесён в список ошибок",
                             line, kStaffColumnNames[c], bad + 1)});
      addError();
      return;
    }
  }
  if (loginHasControl(row[kLogin])) {
    out_.notes.push_back(
        {true, fmt::format("строка {}: в логине {} управляющий символ; сотрудник не передаётся в Jira и внесён "
                           "в список ошибок",
                           line, Quote(row[kLogin]))});
    addError();
    return;
  }
  auto group = working ? groups_.find(office) : groups_.end();
  if (working && group == groups_.end()) {
    // Each employee is counted once for each unmapped office of their rows.
    countUnmapped(office, line, outcome != LoginOutcome::kDrop);
  }
  if (dropped) return;

  if (working) {
    if (group == groups_.end() || outcome == LoginOutcome::kConflict) {
      lists.StaffError.push_back(newStaffInfo(row, office, false));
      return;
    }
    // A hire date that cannot be read never comes: the employee would never
    // be created, so they stand in the error list as well.
    if (!dated) lists.StaffError.push_back(newStaffInfo(row, office, false));
    config::StaffInfo info = newStaffInfo(row, *group->second, true);
    const std::string_view hired = row[kHired];
    if (dated && hired >= firstHire_ && hired <= today_) lists.HiresDue.push_back(info);
    if (hired == today_) lists.StaffGoWorkToday.push_back(info);
    if (isDate(hired) && hired > today_) lists.StartsLater.push_back(info.AdLogin);
    lists.StaffWorking.push_back(std::move(info));
    return;
  }
  config::StaffInfo info = newStaffInfo(row, office, false);
  // A last day that cannot be read never passes: the account would never be
  // closed by a daily run, so the leaver stands in the error list as well.
  if (!dated) lists.StaffError.push_back(info);
  const std::string_view lastDay = row[kDismissed];
  if (!dated || lastDay >= yesterday_) ++lists.RecentLeavers;
  if (dated && lastDay >= firstLastDay_ && lastDay <= yesterday_) lists.LeaversDue.push_back(info);
  if (lastDay == yesterday_) lists.StaffNotWorkingToday.push_back(info);
  lists.StaffNotWorking.push_back(std::move(info));
}

Result<StaffClassification> StaffClassifier::Finish() && {
  if (rows_ == 0) return Fail("в нём только заголовок, ни одной строки с сотрудником");
  for (StaffColumn column : {kHired, kDismissed}) {
    if (dateFaults_[column] > kDateFaultLines) {
      out_.notes.push_back(
          {true, fmt::format("ещё строк, где в столбце {} не дата в форме ГГГГ-ММ-ДД: {}",
                             kStaffColumnNames[column], dateFaults_[column] - kDateFaultLines)});
    }
  }
  if (nearStatuses_ > kDateFaultLines) {
    out_.notes.push_back(
        {true, fmt::format("ещё строк, где статус отличается от \"{}\" или \"{}\" пробелами или переводом "
                           "строки: {}; эти сотрудники тоже внесены в список ошибок",
                           kWorking, kNotWorking, nearStatuses_ - kDateFaultLines)});
  }
  for (const OtherStatus& other : otherStatuses_) {
    out_.notes.push_back(
        {false, fmt::format("статус {} не \"{}\" и не \"{}\" (строк: {}, первая — {}); "
                            "такие сотрудники не обрабатываются",
                            Quote(other.value), kWorking, kNotWorking, other.count, other.firstLine)});
  }
  for (const OtherStatus& office : unmapped_) {
    out_.notes.push_back(
        {false, fmt::format("у офиса {} нет групп Jira в --departments-jira (departmentsJira): работающих "
                            "сотрудников: {}, первая строка — {}; они не обрабатываются и внесены в список ошибок",
                            Quote(office.value), office.count, office.firstLine)});
  }
  return std::move(out_);
}

std::optional<std::string> EncodingFault(std::string_view head, bool complete) {
  struct Mark {
    std::string_view bytes, name, shown;
  };
  // UTF-32LE before UTF-16LE: its mark begins with the other's.
  static constexpr Mark kMarks[] = {
      {std::string_view("\xFF\xFE\0\0", 4), "UTF-32LE", "FF FE 00 00"},
      {std::string_view("\0\0\xFE\xFF", 4), "UTF-32BE", "00 00 FE FF"},
      {"\xFF\xFE", "UTF-16LE", "FF FE"},
      {"\xFE\xFF", "UTF-16BE", "FE FF"},
  };
  for (const Mark& m : kMarks) {
    if (head.starts_with(m.bytes)) {
      return fmt::format("он начинается с метки порядка байтов {} ({})", m.name, m.shown);
    }
  }
  if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);

  std::size_t line = 1;
  std::size_t headerLine = 0;  // the first line that holds more than its break
  while (!head.empty()) {
    std::size_t nl = head.find('\n');
    const bool cut = nl == std::string_view::npos && !complete;
    std::string_view text = head.substr(0, nl);
    if (std::size_t zero = text.find('\0'); zero != std::string_view::npos) {
      return fmt::format("в строке {}, байт {} — нулевой байт (так выглядит UTF-16 или UTF-32 "
                         "без метки порядка байтов)",
                         line, zero + 1);
    }
    if (headerLine == 0 && text != "" && text != "\r") {
      headerLine = line;
      std::size_t bad = firstInvalidByte(text);
      // A sequence that the end of what was read cuts in two is not a fault.
      if (bad != std::string_view::npos && !(cut && text.size() - bad < 4)) {
        return fmt::format("в строке {}, байт {} (0x{:02X}) не начинает символ UTF-8 (так выглядит "
                           "выгрузка в кодировке Windows-1251)",
                           line, bad + 1, static_cast<unsigned char>(text[bad]));
      }
    }
    if (nl == std::string_view::npos) break;
    head.remove_prefix(nl + 1);
    ++line;
  }
  return std::nullopt;
}

namespace {

// The file's first bytes, for EncodingFault; nullopt when it cannot be read
// (the reader then says why) or is not a regular file.
struct Head {
  std::string bytes;
  bool complete = false;
};

std::optional<Head> readHead(const std::string& path) {
  constexpr std::size_t kHeadSize = 64 * 1024;
  // Only a regular file can be read twice. A pipe is not even opened: its
  // writer would take this open for the reader's and write into it.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Head head;
  head.bytes.resize(kHeadSize);
  std::size_t got = 0;
  bool failed = false;
  while (got < kHeadSize) {
    ssize_t n = ::read(fd, head.bytes.data() + got, kHeadSize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) {
      head.complete = n == 0;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failed) return std::nullopt;
  head.bytes.resize(got);
  return head;
}

Error logFault(std::string text) {
  LogOutput(text, kPrefix, kError);
  return Error(std::move(text));
}

}  // namespace

Result<StaffLists> ParseUsersList(const config::GlobalConf& settings, const Clock& clock,
                                  std::string_view firstDue) {
  const std::string& path = settings.DataFile;
  if (std::optional<Head> head = readHead(path)) {
    if (auto fault = EncodingFault(head->bytes, head->complete)) {
      return Fail(logFault(fmt::format("файл {} не в кодировке UTF-8: {}; сохраните его в кодировке UTF-8",
                                       path, *fault)));
    }
  }
  Result<CsvRows> read = CSVToMap(path);
  if (!read) return Fail(logFault(read.error().Text()));
  CsvRows& rows = *read;
  const LocalTime now = clock.Now();
  const std::string today = DayOf(now);
  const std::string yesterday = DayBefore(today);

  Result<StaffClassification> sorted =
      ClassifyStaff(rows, settings.DepartmentsJira, today, yesterday, firstDue);
  if (!sorted) return Fail(logFault(fmt::format("файл {}: {}", path, sorted.error().Text())));
  for (const StaffNote& note : sorted->notes) {
    if (note.error) {
      LogOutput(note.text, kPrefix, kError);
    } else {
      LogOutput(note.text, kPrefix);
    }
  }
  return std::move(sorted->lists);
}

}  // namespace staffsync::tools
