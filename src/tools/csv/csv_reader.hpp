// The staff file reader: a semicolon-separated UTF-8 file with a header row,
// read whole into rows that map column names to values.
//
// Dialect: ";" separates fields; LF or CR LF ends a record (CR LF reads as LF
// everywhere, inside quotes too; a CR that is the file's last byte is
// dropped; any other CR is data). A field that begins with a double quote is
// quoted: "" stands for one quote, ";" and line breaks are data, and the
// closing quote must be followed by ";", a line break or the end of the file.
// An unquoted field must not hold a quote. Nothing is trimmed. Lines that hold
// only their line break are skipped (but counted). A byte-order mark is
// skipped at the very start only. The first record is the header; every later
// record must have as many fields as the header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/error.hpp"

namespace staffsync::tools {

// The column names, shared by every row of one file.
class CsvHeader {
 public:
  explicit CsvHeader(std::vector<std::string> names);

  const std::vector<std::string>& Names() const { return names_; }
  size_t Size() const { return names_.size(); }
  // The position of the column called `name`: the later one when two columns
  // share the name; nullopt when no column has it.
  std::optional<size_t> Find(std::string_view name) const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<std::string> names_;
  std::unordered_map<std::string, size_t, Hash, std::equal_to<>> index_;
};

// One row: a view of one record's fields, valid while its CsvRows lives (and
// until ReleaseBefore passes it). Cheap to copy.
class CsvRow {
 public:
  CsvRow(const CsvHeader* header, std::uintptr_t record, size_t line = 0)
      : header_(header), record_(record), line_(line) {}

  const CsvHeader& Header() const { return *header_; }
  // The 1-based physical line on which the record begins, counted as the
  // reader's messages count lines.
  size_t Line() const { return line_; }
  // The number of fields, which is the header's size.
  size_t Size() const { return header_->Size(); }
  // The field at position `i` (< Size()).
  std::string_view Field(size_t i) const;
  // The value of the column `name` (the later column when two share the name),
  // or nullopt when the file has no such column.
  std::optional<std::string_view> Find(std::string_view name) const;
  // As Find, with the empty value for a missing column.
  std::string_view Get(std::string_view name) const { return Find(name).value_or(""); }
  // The row as a plain mapping (later duplicate column wins).
  std::map<std::string, std::string, std::less<>> ToMap() const;

 private:
  const CsvHeader* header_;
  std::uintptr_t record_;  // address of the stored record; low bit: 64-bit offsets
  size_t line_;
};

// The rows of one file in file order (the header is not a row). Owns all the
// storage; move-only.
class CsvRows {
 public:
  CsvRows();
  ~CsvRows();
  CsvRows(CsvRows&&) noexcept;
  CsvRows& operator=(CsvRows&&) noexcept;
  CsvRows(const CsvRows&) = delete;
  CsvRows& operator=(const CsvRows&) = delete;

  size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  CsvRow operator[](size_t i) const { return CsvRow(header_.get(), records_[i], lines_[i]); }
  // The header, or nullptr for a file without any record.
  const CsvHeader* Header() const { return header_.get(); }

  // Frees the storage of rows before `i` as far as it can; those rows must not
  // be read afterwards. Lets a caller that walks the rows once keep less in
  // memory at a time.
  void ReleaseBefore(size_t i);

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = CsvRow;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const CsvRows* rows, size_t i) : rows_(rows), i_(i) {}
    CsvRow operator*() const { return (*rows_)[i_]; }
    iterator& operator++() { ++i_; return *this; }
    iterator operator++(int) { iterator t = *this; ++i_; return t; }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const CsvRows* rows_ = nullptr;
    size_t i_ = 0;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size()); }

 private:
  friend class CsvRowsBuilder;
  struct Block;

  std::unique_ptr<CsvHeader> header_;
  std::vector<std::uintptr_t> records_;
  std::vector<size_t> lines_;  // each record's first line
  std::vector<Block> blocks_;
  size_t released_ = 0;  // blocks freed by ReleaseBefore
};

// Reads the file at `path` (used unchanged). Logs "Чтение файла <path>" under
// "[CSV_parser]" once the file is open and "Файл <path> прочитан" when the
// whole file has been read. On success returns the rows, possibly none. On
// failure returns no rows and one of:
//   "ошибка открытия файла <path> для чтения\nОшибка: <reason>" (nothing logged)
//   "ошибка чтения файла <path>\nОшибка: <reason>"
// where the reason is the system's ("read <path>: is a directory") or a
// content fault such as "record on line 2: wrong number of fields" or
// "parse error on line 3, column 5: bare \" in non-quoted-field". The file is
// closed on every way out.
Result<CsvRows> CSVToMap(const std::string& path);

}  // namespace staffsync::tools
