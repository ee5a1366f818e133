// The printed form of employee lists in the closing lines, and the existence
// test that opens the run's gate.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/process_users.hpp"
#include "tools/files/files.hpp"

namespace staffsync {
namespace {

using config::StaffInfo;
using main::printStaffList;

TEST(PrintStaffList, Forms) {
  const StaffInfo hired{"grp-a,grp-b", "Иванов Иван", "Иван", "i.ivanov", "i@example.com", true};
  const StaffInfo dismissed{"3f2a-guid", "Петров Пётр", "Пётр", "p.petrov", "p@example.com", false};
  const StaffInfo blanks{"", " Анна", "Анна", "", "", false};
  struct Case {
    const char* label;
    std::vector<StaffInfo> list;
    std::string printed;
  };
  const Case cases[] = {
      {"empty list", {}, "[]"},
      {"one active record", {hired}, "[{grp-a,grp-b Иванов Иван Иван i.ivanov i@example.com true}]"},
      {"two records, one space between brace groups, false last",
       {hired, dismissed},
       "[{grp-a,grp-b Иванов Иван Иван i.ivanov i@example.com true} "
       "{3f2a-guid Петров Пётр Пётр p.petrov p@example.com false}]"},
      {"empty texts print as nothing, spaces side by side", {blanks}, "[{  Анна Анна   false}]"},
      {"the same employee twice stays twice",
       {dismissed, dismissed},
       "[{3f2a-guid Петров Пётр Пётр p.petrov p@example.com false} "
       "{3f2a-guid Петров Пётр Пётр p.petrov p@example.com false}]"},
  };
  for (const auto& c : cases) EXPECT_EQ(printStaffList(c.list), c.printed) << c.label;
}

class PathExistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/staffsync-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/settings.yaml";
    std::FILE* f = std::fopen(file_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  void TearDown() override {
    std::remove(file_.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string dir_;
  std::string file_;
};

TEST_F(PathExistTest, Table) {
  struct Case {
    std::string label;
    std::string path;
    bool exists;
    bool error;
  };
  const Case cases[] = {
      {"a file", file_, true, false},
      {"a directory", dir_, true, false},
      {"a file with spaces and tabs around", " \t" + file_ + " \n", true, false},
      {"a file with no-break spaces around", "\u00a0" + file_ + "\u3000", true, false},
      {"nothing there", dir_ + "/missing.yaml", false, true},
      {"nothing there, spaces inside are kept", file_ + " x", false, true},
      {"empty path", "", false, true},
      {"only white space", "  \t ", false, true},
      // A path through a regular file is not "nothing there" but another failure.
      {"a path through a file", file_ + "/inner", true, false},
  };
  for (const auto& c : cases) {
    const tools::PathCheck got = tools::PathExist(c.path);
    EXPECT_EQ(got.exists, c.exists) << c.label;
    EXPECT_EQ(got.error.has_value(), c.error) << c.label;
  }
  EXPECT_EQ(tools::PathExist(dir_ + "/missing.yaml").error->Text(),
            "stat " + dir_ + "/missing.yaml: no such file or directory");
}

}  // namespace
}  // namespace staffsync
