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
#include <cstdlib>
#include <functional>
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

class CsvRows;

// One row: a view of one record's fields, valid while its CsvRows lives.
// Cheap to copy.
class CsvRow {
 public:
  CsvRow(const CsvRows* rows, size_t index) : rows_(rows), index_(index) {}

  const CsvHeader& Header() const;
  // The number of fields, which is the header's size.
  size_t Size() const { return Header().Size(); }
  // The field at position `i` (< Size()).
  std::string_view Field(size_t i) const;
  // The value of the column `name` (the later column when two share the name),
  // or nullopt when the file has no such column.
  std::optional<std::string_view> Find(std::string_view name) const;
  // As Find, with the empty value for a missing column.
  std::string_view Get(std::string_view name) const { return Find(name).value_or(""); }
  // The row as a plain mapping (later duplicate column wins).
  std::map<std::string, std::string, std::less<>> ToMap() const;
  // The physical line (from 1, skipped empty lines counted, the byte-order
  // mark not) on which the record begins: the line the error texts name.
  size_t Line() const;

 private:
  const CsvRows* rows_;
  size_t index_;
};

// A block of bytes; a large one is mapped from the system in huge pages
// where it can get them, since a file read whole would otherwise cost a page
// fault per 4 KiB. Growing past the capacity takes a larger block and copies.
// A block the system cannot give is reported, not thrown: it is one request
// sized by the input (a file of terabytes, a device that never ends), which
// the reader turns into a read failure while the rest of the program still
// has its memory.
class GrowingBuffer {
 public:
  GrowingBuffer() = default;
  ~GrowingBuffer();
  GrowingBuffer(GrowingBuffer&& other) noexcept;
  GrowingBuffer& operator=(GrowingBuffer&& other) noexcept;

  char* Data() const { return data_; }
  size_t Size() const { return size_; }
  size_t Capacity() const { return capacity_; }
  // Makes room for at least `capacity` bytes; keeps the bytes held. False,
  // with the buffer unchanged, when the system has no memory to give.
  [[nodiscard]] bool Reserve(size_t capacity);
  // Sets the size, growing the room as Reserve does; false, with the buffer
  // unchanged, when it cannot grow.
  [[nodiscard]] bool Resize(size_t size) {
    if (size > capacity_ && !Reserve(size > 2 * capacity_ ? size : 2 * capacity_)) return false;
    size_ = size;
    return true;
  }

 private:
  void release();

  void* mapping_ = nullptr;  // the mapping of a large block; nullptr: data_ is malloc's
  size_t mapped_ = 0;
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// The rows of one file in file order (the header is not a row). Owns the
// file's bytes, in which every value lies (quoted values unquoted in place),
// and per row its first line and where its fields end. Move-only.
class CsvRows {
 public:
  CsvRows() = default;
  CsvRows(CsvRows&&) noexcept = default;
  CsvRows& operator=(CsvRows&&) noexcept = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  CsvRow operator[](size_t i) const { return CsvRow(this, i); }
  // The header, or nullptr for a file without any record.
  const CsvHeader* Header() const { return header_.get(); }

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
  friend class CsvRow;
  template <typename Word>
  friend class CsvParser;
  friend Result<CsvRows> ParseCsv(std::string_view bytes);
  friend Result<CsvRows> CSVToMap(const std::string& path);

  // Parses the bytes held; on a fault returns its description.
  [[nodiscard]] Status parse();

  // Row r's words start at r * (fields + 2): its first line, the offset of
  // its first field, then the end offset of each field; field i > 0 begins
  // one byte (the separator) after field i - 1 ends. Words are 32 bits wide
  // for a file under 4 GiB, else 64.
  size_t word(size_t k) const {
    if (wide_) return static_cast<size_t>(reinterpret_cast<const std::uint64_t*>(words_.Data())[k]);
    return reinterpret_cast<const std::uint32_t*>(words_.Data())[k];
  }

  GrowingBuffer bytes_;
  GrowingBuffer words_;
  bool wide_ = false;
  std::unique_ptr<CsvHeader> header_;
  size_t size_ = 0;
};

// Reads the staff file's bytes, all of them (the caller's; copied). On
// success returns the rows, possibly none. On a fault in the content returns
// its description, such as "record on line 2: wrong number of fields" or
// "parse error on line 3, column 5: bare \" in non-quoted-field"; when the
// system has no memory for the bytes or the rows, "cannot allocate memory"
// or "record on line 7: cannot allocate memory". Logs nothing.
[[nodiscard]] Result<CsvRows> ParseCsv(std::string_view bytes);

// Reads the file at `path` (used unchanged). Logs "Чтение файла <path>" under
// "[CSV_parser]" once the file is open and "Файл <path> прочитан" when the
// whole file has been read. On success returns the rows, possibly none. On
// failure returns no rows and one of:
//   "ошибка открытия файла <path> для чтения\nОшибка: <reason>" (nothing logged)
//   "ошибка чтения файла <path>\nОшибка: <reason>"
// where the reason is the system's ("read <path>: is a directory", "read
// <path>: cannot allocate memory" for a file larger than the memory the
// system gives), a NUL byte anywhere in the file ("в строке 70001, байт 5 —
// нулевой байт; ...") or a fault as ParseCsv describes it. The file is closed on
// every way out.
[[nodiscard]] Result<CsvRows> CSVToMap(const std::string& path);

}  // namespace staffsync::tools
