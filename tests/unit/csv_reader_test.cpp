/*
 * Checks the semicolon CSV reader through its two entry points: CSVToMap reads a file, logs its
 * progress and wraps any fault in the file's message, while ParseCsv parses bytes in memory and
 * logs nothing. Each fixture test writes its input into the folder ScratchRunLog provides and
 * calls the reader. It then compares rows turned into name-to-value maps, the error text, or the
 * captured echo. GrowingBuffer's refusal of sizes no system can give is checked directly. The
 * included fuzz target replays its stored inputs as one more test.
 */
#include "tools/csv/csv_reader.hpp"

#include <gtest/gtest.h>

#include "fuzz_replay.hpp"
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tools/clock.hpp"
#include "tools/logger/run_log.hpp"
#include "scratch_run_log.hpp"

// The reader's fuzz target, so that its seeds and kept regressions replay
// here as a plain test on every build.
#include "../../fuzz/csv_reader.cpp"

namespace staffsync::tools {
namespace {

using RowMap = std::map<std::string, std::string, std::less<>>;

// Runs each test in a fresh temporary folder with the run log pointed at it,
// its echo captured.
class CsvReaderTest : public ::testing::Test {
 protected:
  // Writes in binary mode so CR and NUL bytes reach the file unchanged. The temporary stream is
  // flushed and closed at the end of the statement, before the path is returned, and a second call
  // with the same name overwrites the file.
  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::string Echo() { return scratch_.Echo(); }

  // Converts each row with ToMap so rows compare as plain maps. A std::map keeps one entry per
  // header name, and the tests expect ToMap to keep the later of two equal names.
  static std::vector<RowMap> Maps(const CsvRows& rows) {
    std::vector<RowMap> out;
    for (const CsvRow& row : rows) out.push_back(row.ToMap());
    return out;
  }

  // Must stay declared before dir_, whose initializer reads scratch_.Dir(); members are built in
  // declaration order.
  staffsync::testing::ScratchRunLog scratch_;
  const std::string dir_ = scratch_.Dir().string();
};

TEST_F(CsvReaderTest, ReadsRowsOfTheDialect) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<RowMap> rows;
  };
  // Together these cases define the dialect: ';' separates fields, LF or CR LF ends a line, and a
  // CR that is the file's last byte is dropped. Any other CR is data. Inside quotes, CR LF reads
  // as LF and a doubled quote reads as one quote. The byte-order mark is skipped only as the first
  // three bytes. Empty lines are skipped, and a file with no data records gives zero rows rather
  // than a fault.
  const std::vector<Case> cases = {
      {"plain", "a;b\n1;2\n3;4\n", {{{"a", "1"}, {"b", "2"}}, {{"a", "3"}, {"b", "4"}}}},
      {"no final line break", "a;b\n1;2", {{{"a", "1"}, {"b", "2"}}}},
      {"CR LF", "a;b\r\n1;2\r\n", {{{"a", "1"}, {"b", "2"}}}},
      {"last byte CR dropped", "a;b\n1;2\r", {{{"a", "1"}, {"b", "2"}}}},
      {"other CR is data", "a;b\n1\r2;3\r\r\n", {{{"a", "1\r2"}, {"b", "3\r"}}}},
      {"quoted ; and CR LF", "a;b\n\"x;y\r\nz\";2\r\n", {{{"a", "x;y\nz"}, {"b", "2"}}}},
      {"quoted line break at buffer start", "a\n\"\n\n\"\n", {{{"a", "\n\n"}}}},
      {"doubled quotes", "a;b;c\n\"\";\"\"\"\";\"say \"\"hi\"\"\"\n",
       {{{"a", ""}, {"b", "\""}, {"c", "say \"hi\""}}}},
      {"plain fields after quoted ones", "a;b;c;d\n\"x\"\"\";plain;\"y\r\n\";z\r\n",
       {{{"a", "x\""}, {"b", "plain"}, {"c", "y\n"}, {"d", "z"}}}},
      {"quoted field ends the file", "a;b\n1;\"x\"", {{{"a", "1"}, {"b", "x"}}}},
      {"empty lines skipped", "\n\r\na;b\n\n1;2\n\r\n\n3;4\n\n",
       {{{"a", "1"}, {"b", "2"}}, {{"a", "3"}, {"b", "4"}}}},
      {"spaces kept", "a;b\n 1 ; 2\n", {{{"a", " 1 "}, {"b", " 2"}}}},
      {"empty values", "a;b\n;\n", {{{"a", ""}, {"b", ""}}}},
      {"byte-order mark skipped", "\xEF\xBB\xBF" "a;b\n1;2\n", {{{"a", "1"}, {"b", "2"}}}},
      {"byte-order mark later is data", "a;b\n\xEF\xBB\xBF" "1;2\n",
       {{{"a", "\xEF\xBB\xBF" "1"}, {"b", "2"}}}},
      {"no mark: first byte kept", "\xEF\xBB" "a;b\n1;2\n", {{{"\xEF\xBB" "a", "1"}, {"b", "2"}}}},
      {"later of two equal names wins", "x;x;y\n1;2;3\n", {{{"x", "2"}, {"y", "3"}}}},
      {"empty name", ";b\n1;2\n", {{{"", "1"}, {"b", "2"}}}},
      {"line of spaces is a record", "a\n  \n", {{{"a", "  "}}}},
      {"bytes pass unchanged", "a\n\xFF\xFE\x01z\n", {{{"a", "\xFF\xFE\x01z"}}}},
      {"only a byte-order mark", "\xEF\xBB\xBF", {}},
      {"empty file", "", {}},
      {"only a header", "a;b\n", {}},
      {"only empty lines", "\n\n\r\n", {}},
  };
  // Every case reuses staff.csv, which Write overwrites each time.
  for (const Case& c : cases) {
    std::string path = Write("staff.csv", c.input);
    Result<CsvRows> rows = CSVToMap(path);
    // ASSERT stops the whole test at the first case that fails to parse, and the case name says
    // which one.
    ASSERT_TRUE(rows) << c.name << ": " << rows.error().Text();
    EXPECT_EQ(Maps(*rows), c.rows) << c.name;
  }
}

TEST_F(CsvReaderTest, FaultsGiveTheReadFailureAndNoRows) {
  struct Case {
    const char* name;
    std::string input;
    std::string reason;
  };
  // With 5000 bytes before it, the bare quote sits at column 5001; columns count bytes from 1, so
  // a fault deep in a long line is still placed exactly.
  const std::string longValue(5000, 'x');
  const std::vector<Case> cases = {
      {"more fields", "a;b\n1;2\n1;2;3\n", "record on line 3: wrong number of fields"},
      {"fewer fields, empty lines counted", "a;b\n\n1;2\n\r\n1\n",
       "record on line 5: wrong number of fields"},
      {"bare quote", "a;b\n1;x\"y\n",
       "parse error on line 2, column 4: bare \" in non-quoted-field"},
      {"space before quote", "a;b\n1; \"y\"\n",
       "parse error on line 2, column 4: bare \" in non-quoted-field"},
      {"bare quote in header", "a\"b\n", "parse error on line 1, column 2: bare \" in non-quoted-field"},
      {"bare quote after a long line", "a\n" + longValue + "\"\n",
       "parse error on line 2, column 5001: bare \" in non-quoted-field"},
      {"text after closing quote", "a;b\n\"x\"y;2\n",
       "parse error on line 2, column 3: extraneous or missing \" in quoted-field"},
      {"open quote at end of file", "a;b\n\"xy",
       "parse error on line 2, column 4: extraneous or missing \" in quoted-field"},
      {"open quote, file ends with a line break", "a;b\n1;\"xy\r\n",
       "parse error on line 2, column 7: extraneous or missing \" in quoted-field"},
      {"open quote, last byte CR", "a\n\"x\n\r",
       "parse error on line 2, column 4: extraneous or missing \" in quoted-field"},
      {"open quote over several lines", "a\n\n\"x\ny\n",
       "record on line 3; parse error on line 4, column 3: extraneous or missing \" in quoted-field"},
      {"quote fault on a later line", "a;b\n\"x\ny\"z;2\n",
       "record on line 2; parse error on line 3, column 2: extraneous or missing \" in quoted-field"},
      {"bare quote on a later line", "a;b\n\"x\r\ny\";z\"\n",
       "record on line 2; parse error on line 3, column 5: bare \" in non-quoted-field"},
      {"quote fault wins over field count", "a;b\n1;2;\"x\"y\n",
       "parse error on line 2, column 7: extraneous or missing \" in quoted-field"},
      {"fault after good rows", "a\n1\n2\n\"3\n",
       "parse error on line 4, column 4: extraneous or missing \" in quoted-field"},
      // Past the first 64 KiB, which the encoding check reads, and inside a
      // quoted value: a NUL anywhere refuses the file.
      {"NUL byte deep in the file", "a;b\n" + std::string(70000, '\n') + "1;\"x" + std::string(1, '\0') + "y\"\n",
       "в строке 70002, байт 5 — нулевой байт; в файле сотрудников его не бывает (так выглядит выгрузка в "
       "UTF-16 или повреждённый файл)"},
      {"NUL byte in the header", std::string("a\0;b\n1;2\n", 9),
       "в строке 1, байт 2 — нулевой байт; в файле сотрудников его не бывает (так выглядит выгрузка в "
       "UTF-16 или повреждённый файл)"},
  };
  for (const Case& c : cases) {
    std::string path = Write("staff.csv", c.input);
    Result<CsvRows> rows = CSVToMap(path);
    ASSERT_FALSE(rows) << c.name;
    // The expected text is the reader's read-failure wording with the path, a line break, then the
    // parser's reason.
    EXPECT_EQ(rows.error().Text(), "ошибка чтения файла " + path + "\nОшибка: " + c.reason)
        << c.name;
  }
}

// A successful read echoes two lines, one before and one after reading. The log file's first line
// carries the parser tag, the level and a timestamp that the test expects to be fixed.
TEST_F(CsvReaderTest, LogsReadingAndDone) {
  std::string path = Write("staff.csv", "a\n1\n");
  ASSERT_TRUE(CSVToMap(path));
  EXPECT_EQ(Echo(), "Чтение файла " + path + "\nФайл " + path + " прочитан\n");
  std::ifstream logFile(scratch_.LogFolder() + "/output.log");
  std::string first;
  std::getline(logFile, first);
  EXPECT_EQ(first, "[CSV_parser][Инфо]2025/01/31 09:15:02 Чтение файла " + path);
}

TEST_F(CsvReaderTest, MissingFileIsAnOpenFailureAndLogsNothing) {
  std::string path = dir_ + "/absent.csv";
  Result<CsvRows> rows = CSVToMap(path);
  ASSERT_FALSE(rows);
  // The open failure carries the system's message for the path. Nothing is echoed, so the reading
  // message is logged only once the open has succeeded.
  EXPECT_EQ(rows.error().Text(), "ошибка открытия файла " + path +
                                     " для чтения\nОшибка: open " + path +
                                     ": no such file or directory");
  EXPECT_EQ(Echo(), "");
}

// A directory can be opened but not read, so it gets the read-failure wording and one echoed line.
TEST_F(CsvReaderTest, DirectoryOpensThenFailsToRead) {
  Result<CsvRows> rows = CSVToMap(dir_);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().Text(),
            "ошибка чтения файла " + dir_ + "\nОшибка: read " + dir_ + ": is a directory");
  EXPECT_EQ(Echo(), "Чтение файла " + dir_ + "\n");
}

// A content fault stops after the first echo line; the "read" line is never logged.
TEST_F(CsvReaderTest, ContentFaultLogsOnlyTheFirstLine) {
  std::string path = Write("staff.csv", "a;b\n1\n");
  ASSERT_FALSE(CSVToMap(path));
  EXPECT_EQ(Echo(), "Чтение файла " + path + "\n");
}

// Each row knows the line its record begins on, counted as the error texts
// count: skipped lines and the lines inside quoted values included, the
// byte-order mark not.
TEST_F(CsvReaderTest, RowsKnowTheirFirstLine) {
  Result<CsvRows> rows = ParseCsv(
      "\xEF\xBB\xBF\n"
      "a;b\r\n"
      "1;\"two\nlines\"\n"
      "\r\n\n"
      "2;x\n"
      "\"3\r\n\r\n\";y");
  ASSERT_TRUE(rows) << rows.error().Text();
  std::vector<size_t> lines;
  for (const CsvRow& row : *rows) lines.push_back(row.Line());
  EXPECT_EQ(lines, (std::vector<size_t>{3, 7, 8}));
  // Each quoted CR LF reads as LF, so "3\r\n\r\n" becomes "3\n\n".
  EXPECT_EQ((*rows)[2].Field(0), "3\n\n") << "value over three lines";
}

// The bytes in memory give what the same file gives, the fault described
// without the file's message around it, and nothing is logged.
TEST_F(CsvReaderTest, ParsesBytesInMemory) {
  Result<CsvRows> rows = ParseCsv("a;b\n1;2\n");
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(Maps(*rows), (std::vector<RowMap>{{{"a", "1"}, {"b", "2"}}}));
  Result<CsvRows> bad = ParseCsv("a;b\n1;2\n3\n");
  ASSERT_FALSE(bad);
  // ParseCsv gives the bare reason, without the file wrapper CSVToMap adds.
  EXPECT_EQ(bad.error().Text(), "record on line 3: wrong number of fields");
  EXPECT_EQ(Echo(), "");
}

// Records, lines and values longer than the read buffer, and many rows.
TEST_F(CsvReaderTest, LongValuesAndManyRows) {
  std::string input = "\xEF\xBB\xBFname;note\n";
  std::vector<RowMap> want;
  for (int i = 0; i < 3000; ++i) {
    // Rows 7, 507, 1007 and so on get a note of 9000+i bytes. The other rows get a short note.
    std::string note = i % 500 == 7 ? std::string(9000 + i, 'n') : "n" + std::to_string(i);
    // Rows 3, 703, 1403, 2103 and 2803 carry a quoted note. It is written with CR LF and a doubled
    // quote, and is expected back with LF and a single quote.
    if (i % 700 == 3) {
      // A quoted value spanning lines and straddling buffer ends.
      note = std::string(4093, 'q') + "\n;\"" + std::string(5000, 'r');
      input += "r" + std::to_string(i) + ";\"" + std::string(4093, 'q') + "\r\n;\"\"" +
               std::string(5000, 'r') + "\"\r\n";
    } else {
      input += "r" + std::to_string(i) + ";" + note + "\n";
    }
    want.push_back({{"name", "r" + std::to_string(i)}, {"note", note}});
  }
  Result<CsvRows> rows = CSVToMap(Write("big.csv", input));
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(Maps(*rows), want);
}

TEST_F(CsvReaderTest, RowsLookUpColumnsByName) {
  Result<CsvRows> rows = CSVToMap(Write("staff.csv", "x;y;x\n1;2;3\n"));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // Takes a copy of the row; the lookups below read only that copy.
  CsvRow row = (*rows)[0];
  EXPECT_EQ(row.Size(), 3u) << "fields";
  EXPECT_EQ(row.Field(0), "1") << "field 0";
  // With "x;y;x", Find returns the later duplicate's value "3", yet Size still counts all three
  // fields.
  EXPECT_EQ(row.Find("x"), "3") << "later duplicate";
  EXPECT_EQ(row.Find("z"), std::nullopt) << "missing column";
  EXPECT_EQ(row.Get("z"), "") << "missing column reads empty";
}

// A block the system cannot give leaves the buffer as it was.
TEST(GrowingBuffer, RefusesWhatTheSystemCannotGive) {
  GrowingBuffer buffer;
  ASSERT_TRUE(buffer.Resize(3));
  std::memcpy(buffer.Data(), "abc", 3);
  // Kept so the loop can show that a refused request leaves capacity unchanged.
  const size_t capacity = buffer.Capacity();
  // SIZE_MAX, half of it, and 2^60 bytes: none of these can be granted. Both Reserve and Resize
  // must fail and keep the three bytes already written.
  for (size_t impossible : {std::numeric_limits<size_t>::max(), std::numeric_limits<size_t>::max() / 2,
                            size_t{1} << 60}) {
    EXPECT_FALSE(buffer.Reserve(impossible)) << impossible;
    EXPECT_FALSE(buffer.Resize(impossible)) << impossible;
    EXPECT_EQ(std::string_view(buffer.Data(), buffer.Size()), "abc") << impossible;
    EXPECT_EQ(buffer.Capacity(), capacity) << impossible;
  }
  // 5 << 20 is 5 MiB. Growing this far must still keep the earlier bytes at the front.
  EXPECT_TRUE(buffer.Resize(5 << 20)) << "a mapped block";
  EXPECT_EQ(std::string_view(buffer.Data(), 3), "abc");
}

// A file larger than the memory the system gives (here a sparse one of
// 15 TB) is a read failure, not an abort.
TEST_F(CsvReaderTest, FileLargerThanMemoryIsAReadFailure) {
  // 15 << 40 bytes, a size the reader's buffer cannot be granted on a system that does not
  // overcommit.
  constexpr off_t kSize = off_t{15} << 40;
  // Probes whether the system would map this much memory plus 4 MiB. If it would, the reader could
  // really allocate the file, so the region is unmapped and the test is skipped.
  void* probe = ::mmap(nullptr, static_cast<size_t>(kSize) + (size_t{4} << 20), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (probe != MAP_FAILED) {
    ::munmap(probe, static_cast<size_t>(kSize) + (size_t{4} << 20));
    GTEST_SKIP() << "the system promises 15 TB (memory overcommitted): the file would be read";
  }
  std::string path = Write("huge.csv", "a;b\n1;2\n");
  // truncate extends the small file sparsely to kSize, which some filesystems refuse.
  if (::truncate(path.c_str(), kSize) != 0) GTEST_SKIP() << "no sparse file of 15 TB here";
  Result<CsvRows> rows = CSVToMap(path);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().Text(), "ошибка чтения файла " + path + "\nОшибка: read " + path + ": cannot allocate memory");
  EXPECT_EQ(Echo(), "Чтение файла " + path + "\n");
}

// LLVMFuzzerTestOneInput comes from the fuzz source included above, and the replay feeds it every
// stored input found under the name "csv_reader".
TEST(CsvReaderFuzzTarget, ReplaysItsSeedsAndRegressions) {
  staffsync::testing::ReplayFuzzInputs("csv_reader", LLVMFuzzerTestOneInput);
}

}  // namespace
}  // namespace staffsync::tools
