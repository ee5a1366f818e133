// The staff file reader over arbitrary file bytes, read from memory: either
// rows or a fault's description, never a crash; every row has the header's
// number of fields, and rows begin on increasing lines.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "tools/csv/csv_reader.hpp"

using namespace staffsync;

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
  return 0;
}
