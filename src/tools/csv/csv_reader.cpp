#include "tools/csv/csv_reader.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "tools/logger/run_log.hpp"
#include "tools/system_error.hpp"

namespace staffsync::tools {

CsvHeader::CsvHeader(std::vector<std::string> names) : names_(std::move(names)) {
  index_.reserve(names_.size());
  for (size_t i = 0; i < names_.size(); ++i) index_.insert_or_assign(names_[i], i);
}

std::optional<size_t> CsvHeader::Find(std::string_view name) const {
  auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

const CsvHeader& CsvRow::Header() const { return *rows_->header_; }

std::string_view CsvRow::Field(size_t i) const {
  size_t k = index_ * (Size() + 2) + 1;
  size_t begin = i == 0 ? rows_->word(k) : rows_->word(k + i) + 1;
  size_t end = rows_->word(k + 1 + i);
  return {rows_->bytes_.Data() + begin, end - begin};
}

size_t CsvRow::Line() const { return rows_->word(index_ * (Size() + 2)); }

std::optional<std::string_view> CsvRow::Find(std::string_view name) const {
  auto at = Header().Find(name);
  if (!at) return std::nullopt;
  return Field(*at);
}

std::map<std::string, std::string, std::less<>> CsvRow::ToMap() const {
  std::map<std::string, std::string, std::less<>> out;
  for (size_t i = 0; i < Size(); ++i) {
    out.insert_or_assign(Header().Names()[i], std::string(Field(i)));
  }
  return out;
}

GrowingBuffer::~GrowingBuffer() { release(); }

void GrowingBuffer::release() {
  if (mapping_ != nullptr) {
    ::munmap(mapping_, mapped_);
  } else {
    std::free(data_);
  }
}

GrowingBuffer::GrowingBuffer(GrowingBuffer&& other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

GrowingBuffer& GrowingBuffer::operator=(GrowingBuffer&& other) noexcept {
  if (this != &other) {
    release();
    mapping_ = std::exchange(other.mapping_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

bool GrowingBuffer::Reserve(size_t capacity) {
  if (capacity <= capacity_) return true;
  constexpr size_t kHuge = size_t{2} << 20;
  void* mapping = nullptr;
  size_t mapped = 0;
  char* data;
  if (capacity < kHuge) {
    data = static_cast<char*>(std::malloc(capacity));
    if (data == nullptr) return false;
  } else {
    // Room to start the bytes on a huge page boundary, in whole huge pages.
    mapped = (capacity + kHuge + kHuge - 1) & ~(kHuge - 1);
    if (mapped < capacity) return false;
    mapping = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return false;
    auto start = reinterpret_cast<uintptr_t>(mapping);
    auto at = (start + kHuge - 1) & ~(kHuge - 1);
    data = reinterpret_cast<char*>(at);
    ::madvise(data, mapped - (at - start), MADV_HUGEPAGE);
  }
  if (size_ > 0) std::memcpy(data, data_, size_);
  release();
  mapping_ = mapping;
  mapped_ = mapped;
  data_ = data;
  capacity_ = capacity;
  return true;
}

namespace {

constexpr std::string_view kNoMemory = "cannot allocate memory";
constexpr std::string_view kBareQuote = "bare \" in non-quoted-field";
constexpr std::string_view kQuote = "extraneous or missing \" in quoted-field";

// The first ";", double quote or LF in [p, end), or end.
char* findSpecial(char* p, char* end) {
#ifdef __SSE2__
  const __m128i semicolon = _mm_set1_epi8(';');
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i newline = _mm_set1_epi8('\n');
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, semicolon), _mm_cmpeq_epi8(v, quote)),
                               _mm_cmpeq_epi8(v, newline));
    if (int bits = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(bits));
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    if (*p == ';' || *p == '"' || *p == '\n') return p;
  }
  return end;
}

}  // namespace

// One pass over the bytes of a file held in `rows.bytes_`. Values are written
// back into those bytes, never to the right of where they were read, so a
// record's fields end up one separator apart however much unquoting shrank
// them; rows record only where fields end.
template <typename Word>
class CsvParser {
 public:
  explicit CsvParser(CsvRows& rows)
      : rows_(rows),
        base_(rows.bytes_.Data()),
        in_(base_),
        end_(base_ + rows.bytes_.Size()) {
    // A byte-order mark counts only as the file's very first character.
    if (end_ - in_ >= 3 && std::memcmp(in_, "\xEF\xBB\xBF", 3) == 0) in_ += 3;
    lineStart_ = in_;
    // A CR that is the file's last byte is dropped.
    if (end_ > in_ && end_[-1] == '\r') --end_;
  }

  [[nodiscard]] Status Run() {
    size_t fields = 0;
    // The header's room, mostly without growing; pushing grows it as needed
    // (and says when it cannot), so a refusal here changes nothing.
    (void)rows_.words_.Reserve(64 * sizeof(Word));
    for (;;) {
      // A line of nothing but its break is skipped (and counted).
      while (in_ < end_ && (*in_ == '\n' || (*in_ == '\r' && end_ - in_ > 1 && in_[1] == '\n'))) {
        in_ += *in_ == '\n' ? 1 : 2;
        newLine(in_);
      }
      if (in_ == end_) return {};
      size_t first = rows_.words_.Size();
      if (Status s = readRecord(); !s) return s;
      size_t got = (rows_.words_.Size() - first) / sizeof(Word) - 2;
      if (!rows_.header_) {
        std::vector<std::string> names;
        names.reserve(got);
        const Word* w = reinterpret_cast<const Word*>(rows_.words_.Data());
        for (size_t i = 0; i < got; ++i) {
          size_t begin = i == 0 ? w[1] : w[1 + i] + 1;
          names.emplace_back(base_ + begin, w[2 + i] - begin);
        }
        rows_.header_ = std::make_unique<CsvHeader>(std::move(names));
        (void)rows_.words_.Resize(0);  // never grows
        fields = got;
        // Room for every row that can follow, up to twice the bytes left (a
        // file of mostly empty lines grows the room instead, if it must).
        // The bound may ask for more than the rows need: when the system
        // refuses it, the room grows row by row.
        size_t room = rowsAtMost(fields) * (fields + 2) * sizeof(Word);
        size_t left = static_cast<size_t>(end_ - in_);
        (void)rows_.words_.Reserve(room < 2 * left ? room : 2 * left);
        continue;
      }
      if (got != fields) return Fail(fmt::format("record on line {}: wrong number of fields", recordLine_));
      ++rows_.size_;
    }
  }

 private:
  // How many records of `fields` fields can follow in_: each ends at a line
  // break or the end, and holds its separators.
  size_t rowsAtMost(size_t fields) const {
    size_t lines = 1;
    for (const char* p = in_; p < end_; ++p, ++lines) {
      p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end_ - p)));
      if (p == nullptr) break;
    }
    size_t separated = static_cast<size_t>(end_ - in_) / (fields > 1 ? fields - 1 : 1) + 1;
    return lines < separated ? lines : separated;
  }

  // Appends one word; false when the room for it cannot grow.
  [[nodiscard]] bool push(size_t value) {
    size_t at = rows_.words_.Size();
    if (!rows_.words_.Resize(at + sizeof(Word))) return false;
    Word w = static_cast<Word>(value);
    std::memcpy(rows_.words_.Data() + at, &w, sizeof(Word));
    return true;
  }

  Error noMemory() const { return Error(fmt::format("record on line {}: {}", recordLine_, kNoMemory)); }

  void newLine(const char* start) {
    ++line_;
    previousLineStart_ = lineStart_;
    lineStart_ = start;
  }

  // The description of a quote fault at `line`, `column`.
  Error quoteFault(size_t line, size_t column, std::string_view reason) const {
    if (line != recordLine_) {
      return Error(fmt::format("record on line {}; parse error on line {}, column {}: {}",
                               recordLine_, line, column, reason));
    }
    return Error(fmt::format("parse error on line {}, column {}: {}", line, column, reason));
  }

  Error quoteFaultAt(const char* quote, std::string_view reason) const {
    return quoteFault(line_, static_cast<size_t>(quote - lineStart_) + 1, reason);
  }

  // Reads the record at in_ (which is not at a skipped line), pushing its
  // words; leaves in_ after its line break.
  [[nodiscard]] Status readRecord() {
    recordLine_ = line_;
    if (!push(line_) || !push(static_cast<size_t>(in_ - base_))) return std::unexpected(noMemory());
    out_ = in_;
    for (;;) {  // one field per turn
      char* stop;
      if (in_ < end_ && *in_ == '"') {
        if (Status s = readQuoted(); !s) return s;
        stop = in_;
      } else {
        stop = findSpecial(in_, end_);
        if (stop < end_ && *stop == '"') return std::unexpected(quoteFaultAt(stop, kBareQuote));
        size_t length = static_cast<size_t>(stop - in_);
        if (stop < end_ && *stop == '\n' && length > 0 && stop[-1] == '\r') --length;
        if (out_ != in_) std::memmove(out_, in_, length);
        out_ += length;
      }
      if (!push(static_cast<size_t>(out_ - base_))) return std::unexpected(noMemory());
      if (stop == end_) {
        in_ = end_;
        return {};
      }
      if (*stop == ';') {
        in_ = stop + 1;
        ++out_;
        continue;
      }
      // The line break: LF, or CR LF after a quoted field.
      in_ = stop + (*stop == '\r' ? 2 : 1);
      newLine(in_);
      return {};
    }
  }

  // Unquotes the field at in_ (its opening quote) to out_; leaves in_ at what
  // follows the closing quote: ";", a line break or the end.
  [[nodiscard]] Status readQuoted() {
    ++in_;
    for (;;) {
      char* quote = static_cast<char*>(std::memchr(in_, '"', static_cast<size_t>(end_ - in_)));
      copyQuoted(quote != nullptr ? quote : end_);
      if (quote == nullptr) return std::unexpected(openAtEnd());
      char* after = quote + 1;
      if (after < end_ && *after == '"') {
        *out_++ = '"';
        in_ = after + 1;
        continue;
      }
      if (after == end_ || *after == ';' || *after == '\n' ||
          (*after == '\r' && end_ - after > 1 && after[1] == '\n')) {
        in_ = after;
        return {};
      }
      return std::unexpected(quoteFaultAt(quote, kQuote));
    }
  }

  // Copies [in_, to) of a quoted value to out_, CR LF as LF, counting lines.
  void copyQuoted(char* to) {
    while (in_ < to) {
      char* nl = static_cast<char*>(std::memchr(in_, '\n', static_cast<size_t>(to - in_)));
      char* chunkEnd = nl != nullptr ? nl : to;
      size_t length = static_cast<size_t>(chunkEnd - in_);
      if (nl != nullptr && length > 0 && nl[-1] == '\r') --length;
      std::memmove(out_, in_, length);
      out_ += length;
      if (nl == nullptr) {
        in_ = to;
        return;
      }
      *out_++ = '\n';
      in_ = nl + 1;
      newLine(in_);
    }
  }

  // A quoted value still open at the end of the file: the fault is placed
  // just past the end of the last line that holds anything, its line break
  // counted (a CR before it not).
  Error openAtEnd() const {
    if (end_[-1] == '\n' && lineStart_ == end_) {
      size_t length = static_cast<size_t>(end_ - 1 - previousLineStart_);
      if (length > 0 && end_[-2] == '\r') --length;
      return quoteFault(line_ - 1, length + 2, kQuote);
    }
    return quoteFault(line_, static_cast<size_t>(end_ - lineStart_) + 1, kQuote);
  }

  CsvRows& rows_;
  char* base_;
  char* in_;        // the next byte to read
  char* out_ = nullptr;  // where the current record's next value byte goes
  char* end_;
  size_t line_ = 1;  // the line in_ is on
  const char* lineStart_;
  const char* previousLineStart_ = nullptr;
  size_t recordLine_ = 0;
};

namespace {

constexpr size_t kNarrowLimit = std::numeric_limits<std::uint32_t>::max();

// Reads the whole of `fd` into `bytes`; on failure returns the system's
// description, naming `path`.
[[nodiscard]] Status readAll(int fd, const std::string& path, GrowingBuffer& bytes) {
  struct stat st {};
  size_t expected = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) expected = static_cast<size_t>(st.st_size);
  // One byte more than the file holds, so that the read that finds the end
  // needs no further room.
  if (!bytes.Reserve(expected + 1)) return std::unexpected(PosixError("read", path, ENOMEM));
  for (;;) {
    if (bytes.Size() == bytes.Capacity() && !bytes.Reserve(2 * bytes.Capacity() + 65536)) {
      return std::unexpected(PosixError("read", path, ENOMEM));
    }
    size_t at = bytes.Size();
    ssize_t n = ::read(fd, bytes.Data() + at, bytes.Capacity() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(PosixError("read", path, errno));
    if (n == 0) return {};
    (void)bytes.Resize(at + static_cast<size_t>(n));  // within the room: never grows
  }
}

}  // namespace

Status CsvRows::parse() {
  wide_ = bytes_.Size() >= kNarrowLimit;
  if (wide_) return CsvParser<std::uint64_t>(*this).Run();
  return CsvParser<std::uint32_t>(*this).Run();
}

namespace {

// Closes the file on every way out; the outcome of closing is ignored.
struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

// A staff file holds text: a NUL byte anywhere (a UTF-16 export, a damaged
// file) refuses it, rather than a value with a NUL reaching Jira.
[[nodiscard]] Status noNulByte(std::string_view bytes) {
  const void* found = bytes.empty() ? nullptr : std::memchr(bytes.data(), '\0', bytes.size());
  if (found == nullptr) return {};
  const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
  const std::string_view before = bytes.substr(0, at);
  const std::size_t line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  const std::size_t lineStart = before.rfind('\n');
  const std::size_t column = lineStart == std::string_view::npos ? at + 1 : at - lineStart;
  return std::unexpected(Error(fmt::format("в строке {}, байт {} — нулевой байт; в файле сотрудников его не бывает "
                                           "(так выглядит выгрузка в UTF-16 или повреждённый файл)",
                                           line, column)));
}

}  // namespace

Result<CsvRows> ParseCsv(std::string_view bytes) {
  CsvRows rows;
  if (!rows.bytes_.Resize(bytes.size())) return Fail(std::string(kNoMemory));
  if (!bytes.empty()) std::memcpy(rows.bytes_.Data(), bytes.data(), bytes.size());
  if (Status s = rows.parse(); !s) return std::unexpected(std::move(s.error()));
  return rows;
}

Result<CsvRows> CSVToMap(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Error cause = PosixError("open", path, errno);
    return Fail("ошибка открытия файла " + path + " для чтения\nОшибка: " + cause.Text());
  }
  FileCloser closer{fd};
  LogOutput("Чтение файла " + path, "[CSV_parser]");
  CsvRows rows;
  Status done = readAll(fd, path, rows.bytes_);
  if (done) done = noNulByte(std::string_view(rows.bytes_.Data(), rows.bytes_.Size()));
  if (done) done = rows.parse();
  if (!done) return Fail("ошибка чтения файла " + path + "\nОшибка: " + done.error().Text());
  LogOutput(fmt::format("Файл {} прочитан", path), "[CSV_parser]");
  return rows;
}

}  // namespace staffsync::tools
