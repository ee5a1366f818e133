#include "tools/csv/csv_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "tools/logger/run_log.hpp"
#include "tools/system_error.hpp"

namespace staffsync::tools {

// ---------------------------------------------------------------------------
// Storage

CsvHeader::CsvHeader(std::vector<std::string> names) : names_(std::move(names)) {
  index_.reserve(names_.size());
  for (size_t i = 0; i < names_.size(); ++i) index_.insert_or_assign(names_[i], i);
}

std::optional<size_t> CsvHeader::Find(std::string_view name) const {
  auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

// A stored record is the field end offsets (one per field, relative to the
// start of the field bytes) followed by the field bytes. Offsets are 32-bit,
// or 64-bit for a record longer than 4 GiB, which the low bit of the record's
// address tells apart.
namespace {

constexpr std::uintptr_t kWideTag = 1;
constexpr size_t kRecordAlign = 4;

template <typename T>
T loadEnd(const char* p, size_t i) {
  T v;
  std::memcpy(&v, p + i * sizeof(T), sizeof(T));
  return v;
}

}  // namespace

std::string_view CsvRow::Field(size_t i) const {
  const char* p = reinterpret_cast<const char*>(record_ & ~kWideTag);
  size_t n = header_->Size();
  if (record_ & kWideTag) {
    std::uint64_t begin = i == 0 ? 0 : loadEnd<std::uint64_t>(p, i - 1);
    std::uint64_t end = loadEnd<std::uint64_t>(p, i);
    return {p + n * sizeof(std::uint64_t) + begin, static_cast<size_t>(end - begin)};
  }
  std::uint32_t begin = i == 0 ? 0 : loadEnd<std::uint32_t>(p, i - 1);
  std::uint32_t end = loadEnd<std::uint32_t>(p, i);
  return {p + n * sizeof(std::uint32_t) + begin, static_cast<size_t>(end - begin)};
}

std::optional<std::string_view> CsvRow::Find(std::string_view name) const {
  auto at = header_->Find(name);
  if (!at) return std::nullopt;
  return Field(*at);
}

std::map<std::string, std::string, std::less<>> CsvRow::ToMap() const {
  std::map<std::string, std::string, std::less<>> out;
  for (size_t i = 0; i < Size(); ++i) {
    out.insert_or_assign(header_->Names()[i], std::string(Field(i)));
  }
  return out;
}

struct CsvRows::Block {
  std::unique_ptr<char[]> data;
  size_t capacity = 0;
  size_t used = 0;
  size_t endRow = 0;  // one past the last row stored in this block
};

CsvRows::CsvRows() = default;
CsvRows::~CsvRows() = default;
CsvRows::CsvRows(CsvRows&&) noexcept = default;
CsvRows& CsvRows::operator=(CsvRows&&) noexcept = default;

void CsvRows::ReleaseBefore(size_t i) {
  while (released_ < blocks_.size() && blocks_[released_].endRow <= i) {
    blocks_[released_].data.reset();
    ++released_;
  }
}

// Appends records to a CsvRows in blocks of about a megabyte, so that growing
// never copies what is already stored.
class CsvRowsBuilder {
 public:
  static constexpr size_t kBlockSize = size_t{1} << 20;

  void SetHeader(std::vector<std::string> names) {
    rows_.header_ = std::make_unique<CsvHeader>(std::move(names));
  }

  // `bytes` holds the fields one after another; `ends` the end of each.
  void Add(std::string_view bytes, const std::vector<size_t>& ends, size_t line) {
    rows_.lines_.push_back(line);
    bool wide = bytes.size() > std::numeric_limits<std::uint32_t>::max();
    size_t width = wide ? sizeof(std::uint64_t) : sizeof(std::uint32_t);
    size_t need = ends.size() * width + bytes.size();
    char* p = reserve(need);
    for (size_t i = 0; i < ends.size(); ++i) {
      if (wide) {
        std::uint64_t e = ends[i];
        std::memcpy(p + i * width, &e, width);
      } else {
        std::uint32_t e = static_cast<std::uint32_t>(ends[i]);
        std::memcpy(p + i * width, &e, width);
      }
    }
    if (!bytes.empty()) std::memcpy(p + ends.size() * width, bytes.data(), bytes.size());
    rows_.records_.push_back(reinterpret_cast<std::uintptr_t>(p) | (wide ? kWideTag : 0));
    rows_.blocks_.back().endRow = rows_.records_.size();
  }

  // The same for a record that held no quote: `line` is the record as read,
  // fields separated by one ";" each, and `ends` the end of each field in the
  // bytes without the separators. The fields go straight into the store.
  void AddUnquoted(std::string_view line, const std::vector<size_t>& ends, size_t lineNumber) {
    rows_.lines_.push_back(lineNumber);
    constexpr size_t width = sizeof(std::uint32_t);
    size_t bytes = ends.empty() ? 0 : ends.back();
    char* p = reserve(ends.size() * width + bytes);
    char* out = p + ends.size() * width;
    size_t begin = 0;
    for (size_t i = 0; i < ends.size(); ++i) {
      std::uint32_t e = static_cast<std::uint32_t>(ends[i]);
      std::memcpy(p + i * width, &e, width);
      std::memcpy(out + begin, line.data() + begin + i, ends[i] - begin);
      begin = ends[i];
    }
    rows_.records_.push_back(reinterpret_cast<std::uintptr_t>(p));
    rows_.blocks_.back().endRow = rows_.records_.size();
  }

  CsvRows Finish() && { return std::move(rows_); }

 private:
  char* reserve(size_t need) {
    size_t padded = (need + kRecordAlign - 1) / kRecordAlign * kRecordAlign;
    if (rows_.blocks_.empty() || rows_.blocks_.back().capacity - rows_.blocks_.back().used < padded) {
      CsvRows::Block block;
      block.capacity = padded > kBlockSize ? padded : kBlockSize;
      block.data.reset(new char[block.capacity]);
      block.endRow = rows_.records_.size();
      rows_.blocks_.push_back(std::move(block));
    }
    CsvRows::Block& b = rows_.blocks_.back();
    char* p = b.data.get() + b.used;
    b.used += padded;
    return p;
  }

  CsvRows rows_;
};

// ---------------------------------------------------------------------------
// Reading

namespace {

constexpr size_t kReadBufferSize = 4096;
constexpr std::string_view kBareQuote = "bare \" in non-quoted-field";
constexpr std::string_view kQuote = "extraneous or missing \" in quoted-field";

// A physical line: its text without the line break (a CR before the LF, and a
// CR that is the file's last byte, already taken off) and whether it ended
// with a line break.
struct Line {
  std::string_view text;
  bool newline = false;
  size_t Length() const { return text.size() + (newline ? 1 : 0); }
};

enum class ReadStatus { kLine, kEnd, kFailed };

// Reads one staff file; fails with the description that goes after "Ошибка: ".
class Parser {
 public:
  Parser(int fd, const std::string& path) : fd_(fd), path_(path) {}

  Result<CsvRows> Run() {
    skipByteOrderMark();
    if (failed_) return Fail(readError());
    for (;;) {
      RecordStatus s = readRecord();
      if (s == RecordStatus::kEnd) break;
      if (s == RecordStatus::kFailed) return Fail(std::move(*fault_));
      if (unquoted_ && (!header_ || unquoted_->size() > std::numeric_limits<std::uint32_t>::max())) {
        joinUnquoted();
      }
      if (!header_) {
        std::vector<std::string> names;
        names.reserve(ends_.size());
        size_t begin = 0;
        for (size_t e : ends_) {
          names.emplace_back(record_.data() + begin, e - begin);
          begin = e;
        }
        fields_ = names.size();
        builder_.SetHeader(std::move(names));
        header_ = true;
        continue;
      }
      if (ends_.size() != fields_) {
        return Fail(fmt::format("record on line {}: wrong number of fields", recordLine_));
      }
      if (unquoted_) {
        builder_.AddUnquoted(*unquoted_, ends_, recordLine_);
      } else {
        builder_.Add(record_, ends_, recordLine_);
      }
    }
    return std::move(builder_).Finish();
  }

 private:
  enum class RecordStatus { kRecord, kEnd, kFailed };

  Error readError() const { return PosixError("read", path_, errno_); }

  // Reads into buffer_ from `at` on; false at the end of the file or on failure.
  bool readAt(size_t at) {
    if (eof_ || failed_) return false;
    for (;;) {
      ssize_t n = ::read(fd_, buffer_ + at, kReadBufferSize - at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed_ = true;
        errno_ = errno;
        return false;
      }
      if (n == 0) eof_ = true;
      end_ = at + static_cast<size_t>(n);
      return n > 0;
    }
  }

  // Refills the buffer once it has been used up.
  bool fill() {
    begin_ = 0;
    end_ = 0;
    return readAt(0);
  }

  // A byte-order mark counts only as the file's very first character.
  void skipByteOrderMark() {
    while (end_ < 3 && readAt(end_)) {
    }
    if (end_ >= 3 && std::memcmp(buffer_, "\xEF\xBB\xBF", 3) == 0) begin_ = 3;
  }

  ReadStatus readLine(Line* line) {
    ++line_;
    std::string_view got;
    bool newline = false;
    const char* start = buffer_ + begin_;
    const void* nl = std::memchr(start, '\n', end_ - begin_);
    if (nl != nullptr) {
      size_t len = static_cast<size_t>(static_cast<const char*>(nl) - start) + 1;
      begin_ += len;
      got = std::string_view(start, len);
      newline = true;
    } else {
      scratch_.assign(start, end_ - begin_);
      begin_ = end_;
      newline = readRest();
      got = scratch_;
    }
    if (failed_) return ReadStatus::kFailed;
    if (got.empty()) return ReadStatus::kEnd;
    if (newline) got.remove_suffix(1);
    if (!got.empty() && got.back() == '\r') got.remove_suffix(1);
    line->text = got;
    line->newline = newline;
    return ReadStatus::kLine;
  }

  // Appends to scratch_ up to and including the next LF; true when one came.
  bool readRest() {
    while (fill()) {
      const char* start = buffer_;
      const void* nl = std::memchr(start, '\n', end_);
      if (nl != nullptr) {
        size_t len = static_cast<size_t>(static_cast<const char*>(nl) - start) + 1;
        scratch_.append(start, len);
        begin_ = len;
        return true;
      }
      scratch_.append(start, end_);
      begin_ = end_;
    }
    return false;
  }

  void quoteFault(size_t line, size_t column, std::string_view reason) {
    if (line != recordLine_) {
      fault_ = Error(fmt::format("record on line {}; parse error on line {}, column {}: {}",
                                 recordLine_, line, column, reason));
    } else {
      fault_ = Error(fmt::format("parse error on line {}, column {}: {}", line, column, reason));
    }
  }

  RecordStatus readRecord() {
    Line line;
    for (;;) {
      ReadStatus s = readLine(&line);
      if (s == ReadStatus::kFailed) {
        fault_ = readError();
        return RecordStatus::kFailed;
      }
      if (s == ReadStatus::kEnd) return RecordStatus::kEnd;
      if (!line.text.empty()) break;  // a line of nothing but its break is skipped
    }
    recordLine_ = line_;
    record_.clear();
    ends_.clear();
    unquoted_.reset();

    std::string_view rest = line.text;
    // Most records hold no quote at all: note where their fields end and
    // leave the bytes where they are, for the store to copy once.
    if (std::memchr(rest.data(), '"', rest.size()) == nullptr) {
      const char* base = rest.data();
      const char* end = base + rest.size();
      const char* p = base;
      size_t separators = 0;
      for (;;) {
        const char* sep = static_cast<const char*>(std::memchr(p, ';', static_cast<size_t>(end - p)));
        if (sep == nullptr) {
          ends_.push_back(static_cast<size_t>(end - base) - separators);
          unquoted_ = rest;
          return RecordStatus::kRecord;
        }
        ends_.push_back(static_cast<size_t>(sep - base) - separators);
        ++separators;
        p = sep + 1;
      }
    }

    bool newline = line.newline;
    size_t posLine = line_;
    size_t column = 1;
    for (;;) {  // one field per turn
      if (rest.empty() || rest.front() != '"') {
        size_t sep = rest.find(';');
        std::string_view field = sep == std::string_view::npos ? rest : rest.substr(0, sep);
        if (size_t q = field.find('"'); q != std::string_view::npos) {
          quoteFault(line_, column + q, kBareQuote);
          return RecordStatus::kFailed;
        }
        record_.append(field);
        ends_.push_back(record_.size());
        if (sep == std::string_view::npos) return RecordStatus::kRecord;
        rest.remove_prefix(sep + 1);
        column += sep + 1;
        continue;
      }
      // A quoted field, possibly over several lines.
      rest.remove_prefix(1);
      column += 1;
      for (;;) {
        size_t q = rest.find('"');
        if (q != std::string_view::npos) {
          record_.append(rest.substr(0, q));
          rest.remove_prefix(q + 1);
          column += q + 1;
          if (!rest.empty() && rest.front() == '"') {
            record_.push_back('"');
            rest.remove_prefix(1);
            column += 1;
          } else if (!rest.empty() && rest.front() == ';') {
            rest.remove_prefix(1);
            column += 1;
            ends_.push_back(record_.size());
            break;
          } else if (rest.empty()) {
            ends_.push_back(record_.size());
            return RecordStatus::kRecord;
          } else {
            quoteFault(line_, column - 1, kQuote);
            return RecordStatus::kFailed;
          }
        } else if (!rest.empty() || newline) {
          // The value goes on past the end of this line.
          record_.append(rest);
          if (newline) record_.push_back('\n');
          column += rest.size() + (newline ? 1 : 0);
          ReadStatus s = readLine(&line);
          if (s == ReadStatus::kFailed) {
            fault_ = readError();
            return RecordStatus::kFailed;
          }
          if (s == ReadStatus::kEnd) line = Line{};
          rest = line.text;
          newline = line.newline;
          if (line.Length() > 0) {
            ++posLine;
            column = 1;
          }
        } else {
          // The file ended inside the quotes.
          quoteFault(posLine, column, kQuote);
          return RecordStatus::kFailed;
        }
      }
    }
  }

  int fd_;
  const std::string& path_;
  char buffer_[kReadBufferSize];
  size_t begin_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  bool failed_ = false;
  int errno_ = 0;
  std::string scratch_;   // a line that did not fit in the buffer
  size_t line_ = 0;       // physical lines read so far
  size_t recordLine_ = 0;
  std::optional<Error> fault_;
  std::string record_;
  std::vector<size_t> ends_;
  // Set when the record held no quote: its line as read (valid until the
  // next line is read), whose fields record_ then does not hold.
  std::optional<std::string_view> unquoted_;

  // Copies the fields of an unquoted record into record_.
  void joinUnquoted() {
    size_t begin = 0;
    for (size_t i = 0; i < ends_.size(); ++i) {
      record_.append(unquoted_->data() + begin + i, ends_[i] - begin);
      begin = ends_[i];
    }
    unquoted_.reset();
  }
  bool header_ = false;
  size_t fields_ = 0;
  CsvRowsBuilder builder_;
};

// Closes the file on every way out; the outcome of closing is ignored.
struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

}  // namespace

Result<CsvRows> CSVToMap(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Error cause = PosixError("open", path, errno);
    return Fail("ошибка открытия файла " + path + " для чтения\nОшибка: " + cause.Text());
  }
  FileCloser closer{fd};
  LogOutput("Чтение файла " + path, "[CSV_parser]");
  Parser parser(fd, path);
  Result<CsvRows> rows = parser.Run();
  if (!rows) {
    return Fail("ошибка чтения файла " + path + "\nОшибка: " + rows.error().Text());
  }
  LogOutput(fmt::format("Файл {} прочитан", path), "[CSV_parser]");
  return rows;
}

}  // namespace staffsync::tools
