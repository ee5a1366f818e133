// Reading whole files and asking whether a path exists, in a scratch folder.
#include "tools/files/files.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace staffsync::tools {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, hence a writable string; if it fails the
    // ASSERT ends SetUp and the test body is not run.
    std::string pattern = (fs::temp_directory_path() / "staffsync-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes `bytes` unchanged (binary mode, so CR LF is not translated) to `name` in the test's
  // folder, replacing any earlier file of that name, and returns its path; the temporary ofstream
  // closes at the end of the statement, so the file is complete before the caller reads it.
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  fs::path dir_;
};

TEST_F(FilesTest, ReadWholeFileGivesEveryByte) {
  // A NUL at 70000 inside 100000 bytes checks both that reading goes on to end of file and that a
  // NUL does not cut the result short.
  std::string big(100000, 'x');  // several reads
  big[70000] = '\0';
  const struct {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"text with a NUL and CR LF", std::string("a\0b\r\nя", 7)},
      {"larger than one read", big},
  };
  for (const auto& c : cases) {
    auto read = ReadWholeFile(write("f", c.bytes));
    ASSERT_TRUE(read) << c.label << ": " << read.error().Text();
    EXPECT_EQ(*read, c.bytes) << c.label;
  }
}

TEST_F(FilesTest, ReadWholeFileFailuresNameTheOperationAndPath) {
  const std::string missing = (dir_ / "missing.htm").string();
  auto read = ReadWholeFile(missing);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Text(), "open " + missing + ": no such file or directory");

  // A folder opens, then fails to read: not an empty file.
  read = ReadWholeFile(dir_.string());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Text(), "read " + dir_.string() + ": is a directory");

  // The caller's context goes around a read failure only.
  read = ReadWholeFile(dir_.string(), "yaml: %w");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Text(), "yaml: read " + dir_.string() + ": is a directory");
  EXPECT_EQ(read.error().Root().Text(), "read " + dir_.string() + ": is a directory");
  read = ReadWholeFile(missing, "yaml: %w");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Text(), "open " + missing + ": no such file or directory");
}

// The path is trimmed of white space, including a no-break space (U+00A0), before the check; a
// folder counts as existing; a missing path carries a "stat" error; the empty path does not exist.
TEST_F(FilesTest, PathExist) {
  const std::string file = write("staff.csv", "x");
  EXPECT_TRUE(PathExist(file).exists);
  EXPECT_TRUE(PathExist(" " + file + "\u00a0").exists) << "white space around is trimmed";
  EXPECT_TRUE(PathExist(dir_.string()).exists);
  const PathCheck missing = PathExist((dir_ / "nope").string());
  EXPECT_FALSE(missing.exists);
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->Text(), "stat " + (dir_ / "nope").string() + ": no such file or directory");
  EXPECT_FALSE(PathExist("").exists);
}

}  // namespace
}  // namespace staffsync::tools
