// The staff file reader over arbitrary file bytes, read from memory: either
// rows or a fault's description, never a crash; every row has the header's
// number of fields, and rows begin on increasing lines. Rows under the staff
// header are then classified: each login (folded as Jira folds it) is one
// employee, never both working and a leaver, and the day lists are drawn
// from the lists they belong to.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "fuzz_support.hpp"
#include "tools/csv/csv_reader.hpp"
#include "tools/csv/staff_list.hpp"
#include "tools/text.hpp"

using namespace staffsync;

namespace {

void checkClassification(const tools::CsvRows& rows, std::string_view input) {
  static const std::map<std::string, std::string> kOffices = {{"office-1", "g1"}, {"office-2", "g2"}};
  auto got = tools::ClassifyStaff(rows, kOffices, "2000-01-01", "1999-12-31", "1999-12-25");
  if (!got) {
    fuzz::Check(!got.error().Text().empty(), "empty classification error", input);
    return;
  }
  const tools::StaffLists& l = got->lists;
  std::set<std::string> working, leaving;
  for (const config::StaffInfo& s : l.StaffWorking) {
    fuzz::Check(s.Active, "a working employee not active", input);
    if (!s.AdLogin.empty()) fuzz::Check(working.insert(tools::FoldCase(s.AdLogin)).second, "a login working twice", input);
  }
  for (const config::StaffInfo& s : l.StaffNotWorking) {
    fuzz::Check(!s.Active, "a leaver active", input);
    if (s.AdLogin.empty()) continue;
    const std::string login = tools::FoldCase(s.AdLogin);
    fuzz::Check(leaving.insert(login).second, "a login leaving twice", input);
    fuzz::Check(!working.contains(login), "a login both working and leaving", input);
  }
  auto within = [&](const std::vector<config::StaffInfo>& part, const std::set<std::string>& whole,
                    const char* what) {
    for (const config::StaffInfo& s : part) {
      if (!s.AdLogin.empty()) fuzz::Check(whole.contains(tools::FoldCase(s.AdLogin)), what, input);
    }
  };
  within(l.StaffGoWorkToday, working, "a hire of today not working");
  within(l.HiresDue, working, "a hire due not working");
  within(l.StaffNotWorkingToday, leaving, "a leaver of yesterday not leaving");
  within(l.LeaversDue, leaving, "a leaver due not leaving");
  fuzz::Check(l.RecentLeavers <= l.StaffNotWorking.size(), "more recent leavers than leavers", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::AsText(data, size);
  auto rows = tools::ParseCsv(input);
  if (!rows) {
    fuzz::Check(!rows.error().Text().empty(), "empty error text", input);
    return 0;
  }
  size_t line = 0;
  for (const tools::CsvRow& row : *rows) {
    fuzz::Check(row.Size() == rows->Header()->Size(), "row width differs from the header", input);
    fuzz::Check(row.Line() > line, "rows do not begin on increasing lines", input);
    line = row.Line();
    size_t bytes = 0;
    for (size_t f = 0; f < row.Size(); ++f) bytes += row.Field(f).size();
    fuzz::Check(bytes <= size, "values longer than the file", input);
    (void)row.Get("AD_UserID");
  }
  if (!rows->empty()) (void)(*rows)[rows->size() - 1].ToMap();
  checkClassification(*rows, input);
  return 0;
}
