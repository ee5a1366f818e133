// The staff file reader and the classification over arbitrary file bytes:
// either rows or an error text, never a crash; every row has the header's
// number of fields.
#include <cstddef>
#include <cstdint>

#include "config/config.hpp"
#include "fuzz_support.hpp"
#include "tools/csv/csv_reader.hpp"
#include "tools/csv/staff_list.hpp"

using namespace staffsync;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::QuietLog log;
  static fuzz::MemFile file;
  file.Set(data, size);

  auto rows = tools::CSVToMap(file.Path());
  if (rows) {
    for (size_t i = 0; i < rows->size(); ++i) {
      tools::CsvRow row = (*rows)[i];
      fuzz::Check(row.Size() == rows->Header()->Size(), "row width differs from the header");
      for (size_t f = 0; f < row.Size(); ++f) (void)row.Field(f);
      (void)row.ToMap();
      (void)row.Get("AD_UserID");
    }
    if (rows->size() > 1) {
      rows->ReleaseBefore(rows->size() / 2);
      (void)(*rows)[rows->size() - 1].ToMap();
    }
  } else {
    fuzz::Check(!rows.error().Text().empty(), "empty error text");
  }

  config::GlobalConf settings;
  settings.DataFile = file.Path();
  settings.DepartmentsJira = {{"office-1", "jira-developers,office-north"}, {"", "empty"}};
  (void)tools::ParseUsersList(settings, log.Clock());
  log.Truncate();
  return 0;
}
