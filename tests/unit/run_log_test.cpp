// The run log in a scratch working folder with a fixed clock: what lands in
// output.log and error.log, what is echoed, the file modes, and the failures
// (a folder or file that cannot be made, a symbolic link, a write that fails).
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "file_checks.hpp"
#include "tools/clock.hpp"
#include "tools/logger/run_log.hpp"

namespace staffsync::tools {
namespace {

namespace fs = std::filesystem;

constexpr LocalTime kStart{2025, 1, 31, 9, 15, 2, 5, 0};
constexpr const char* kFolder = "./logs/31-01-2025/09-15-02";

// A stdio stream whose text can be read back.
class MemStream {
 public:
  MemStream() : f_(open_memstream(&buf_, &len_)) {}
  ~MemStream() {
    std::fclose(f_);
    std::free(buf_);
  }
  std::FILE* get() { return f_; }
  std::string text() {
    std::fflush(f_);
    return std::string(buf_, len_);
  }

 private:
  char* buf_ = nullptr;
  std::size_t len_ = 0;
  std::FILE* f_;
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Runs each test in a fresh working folder under the widest file-creation
// mask, 0: the modes of what the run log makes must still be its own.
class RunLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/staffsync-runlog-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_ = fs::current_path();
    fs::current_path(dir_);
    oldMask_ = ::umask(0);
  }
  void TearDown() override {
    ::umask(oldMask_);
    fs::current_path(old_);
    fs::remove_all(dir_);
  }

  RunLog makeLog() { return RunLog(clock_, out_.get(), err_.get()); }

  FixedClock clock_{kStart};
  MemStream out_;
  MemStream err_;
  fs::path dir_;
  fs::path old_;
  mode_t oldMask_ = 0;
};

TEST_F(RunLogTest, InformationOnlyRun) {
  RunLog log = makeLog();
  EXPECT_EQ(log.Folder(), kFolder);
  EXPECT_FALSE(fs::exists("logs")) << "nothing on disk before the first message";

  log.Info("Файл прочитан", "[CSV_parser]");
  log.Info("две\nстроки", "");
  log.Info("с переводом строки\n", "[USERS]");

  EXPECT_EQ(readFile(std::string(kFolder) + "/output.log"),
            "[CSV_parser][Инфо]2025/01/31 09:15:02 Файл прочитан\n"
            "[Инфо]2025/01/31 09:15:02 две\nстроки\n"
            "[USERS][Инфо]2025/01/31 09:15:02 с переводом строки\n\n");
  EXPECT_FALSE(fs::exists(std::string(kFolder) + "/error.log")) << "no error, no error log";
  EXPECT_EQ(out_.text(), "Файл прочитан\nдве\nстроки\nс переводом строки\n\n");
  EXPECT_EQ(err_.text(), "");
  EXPECT_FALSE(log.Failed());

  EXPECT_TRUE(log.Wrote());
  EXPECT_EQ(modeOf(std::string(kFolder) + "/output.log"), 0640u) << "whatever the umask";
  EXPECT_EQ(modeOf(kFolder), 0750u) << "folder";
  EXPECT_EQ(modeOf("logs"), 0750u) << "parents too";
}

// A closing list may be as large as the staff file: it still lands whole, as
// one line, and an empty text still gives its prefixed line.
TEST_F(RunLogTest, LargeAndEmptyTextsLandWhole) {
  RunLog log = makeLog();
  std::string big(3 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = '\n';
  log.Info(big, "[USERS]");
  log.Info("", "[USERS]");

  EXPECT_EQ(readFile(std::string(kFolder) + "/output.log"),
            "[USERS][Инфо]2025/01/31 09:15:02 " + big + "\n" +
                "[USERS][Инфо]2025/01/31 09:15:02 \n");
  EXPECT_EQ(out_.text(), big + "\n\n");
}

// The last line of defence: a text from outside that reached a message
// unescaped forges no line and steers no terminal, in the files and on the
// console; our own line feeds and tabs stay.
TEST_F(RunLogTest, ControlCharactersOtherThanLineFeedAndTabAreWrittenEscaped) {
  RunLog log = makeLog();
  log.Failure(std::string("нет a\rb\x1b[2J\0c\x7f\u009b\u202eevil\u2066\u200f\td\nОшибка: x", 50), "[USERS]");
  const std::string text = "нет a\\rb\\x1b[2J\\x00c\\x7f\\u009b\\u202eevil\\u2066\\u200f\td\nОшибка: x";
  EXPECT_EQ(readFile(std::string(kFolder) + "/output.log"), "[USERS][Ошибка]2025/01/31 09:15:02 " + text + "\n");
  EXPECT_EQ(readFile(std::string(kFolder) + "/error.log"), "[USERS][Ошибка]2025/01/31 09:15:02 " + text + "\n");
  EXPECT_EQ(out_.text(), text + "\n" + text + "\n");
}

// An existing logs, date or time folder that another user could write to is
// refused on the first message, with the command that fixes it.
TEST_F(RunLogTest, FolderOpenToOthersFailsTheRunLog) {
  for (const std::string& folder : {std::string("logs"), std::string("logs/31-01-2025"), std::string(kFolder)}) {
    fs::remove_all("logs");
    staffsync::testing::MakeFolders(folder);
    fs::permissions(folder, fs::perms::all);
    MemStream out, err;
    RunLog log(clock_, out.get(), err.get());
    log.Info("личные данные", "[USERS]");
    EXPECT_TRUE(log.Failed()) << folder;
    EXPECT_FALSE(log.Wrote()) << folder;
    const std::string shown = folder.starts_with("./") ? folder.substr(2) : folder;
    EXPECT_TRUE(err.text().ends_with("исправьте: chmod o-w " + shown + "\n")) << err.text();
    EXPECT_FALSE(fs::exists(std::string(kFolder) + "/output.log")) << folder;
  }
}

TEST_F(RunLogTest, ErrorGoesToBothLogsAndIsEchoedTwice) {
  RunLog log = makeLog();
  log.Info("начало", "[USERS]");
  clock_.Set({2025, 1, 31, 9, 15, 3, 5, 0});
  log.Failure("Ошибка инициализации клиента Jira: bad", "[JIRA]");

  EXPECT_EQ(readFile(std::string(kFolder) + "/error.log"),
            "[JIRA][Ошибка]2025/01/31 09:15:03 Ошибка инициализации клиента Jira: bad\n");
  EXPECT_EQ(readFile(std::string(kFolder) + "/output.log"),
            "[USERS][Инфо]2025/01/31 09:15:02 начало\n"
            "[JIRA][Ошибка]2025/01/31 09:15:03 Ошибка инициализации клиента Jira: bad\n");
  EXPECT_EQ(out_.text(),
            "начало\nОшибка инициализации клиента Jira: bad\n"
            "Ошибка инициализации клиента Jira: bad\n");
  EXPECT_EQ(modeOf(std::string(kFolder) + "/error.log"), 0640u);
}

// A flag value cannot be passed where the error tag is meant.
static_assert(!std::is_convertible_v<bool, ErrorLine>);
static_assert(!std::is_convertible_v<int, ErrorLine>);

TEST_F(RunLogTest, LogOutputErrorTagWritesAnErrorLine) {
  RunLog log = makeLog();
  SetRunLogForTesting(&log);
  LogOutput("уведомление", "[Отправка почты]", kError);
  LogOutput("сведения", "[USER]");
  SetRunLogForTesting(nullptr);

  EXPECT_EQ(readFile(std::string(kFolder) + "/error.log"),
            "[Отправка почты][Ошибка]2025/01/31 09:15:02 уведомление\n");
  EXPECT_EQ(readFile(std::string(kFolder) + "/output.log"),
            "[Отправка почты][Ошибка]2025/01/31 09:15:02 уведомление\n"
            "[USER][Инфо]2025/01/31 09:15:02 сведения\n");
}

TEST_F(RunLogTest, AfterMidnightKeepsTheStartFolder) {
  RunLog log = makeLog();
  clock_.Set({2025, 1, 31, 23, 59, 59, 5, 0});
  RunLog late = makeLog();
  clock_.Set({2025, 2, 1, 0, 0, 1, 6, 0});
  late.Info("после полуночи", "[USERS]");

  EXPECT_EQ(readFile("logs/31-01-2025/23-59-59/output.log"),
            "[USERS][Инфо]2025/02/01 00:00:01 после полуночи\n");
  EXPECT_FALSE(fs::exists("logs/01-02-2025"));
}

TEST_F(RunLogTest, TwoRunsInOneSecondShareTheFiles) {
  RunLog first = makeLog();
  RunLog second = makeLog();
  first.Info("первый", "[USERS]");
  second.Info("второй", "[USERS]");
  EXPECT_EQ(readFile(std::string(kFolder) + "/output.log"),
            "[USERS][Инфо]2025/01/31 09:15:02 первый\n"
            "[USERS][Инфо]2025/01/31 09:15:02 второй\n");
  EXPECT_EQ(out_.text(), "первый\nвторой\n");
}

TEST_F(RunLogTest, LogsBeingAFileFailsTheRunLog) {
  std::ofstream("logs") << "not a folder";
  RunLog log = makeLog();
  SetRunLogForTesting(&log);
  EXPECT_FALSE(RunLogFailed());
  log.Info("потеряно", "[USERS]");
  EXPECT_TRUE(log.Failed());
  EXPECT_TRUE(RunLogFailed()) << "the run can ask between employees";
  SetRunLogForTesting(nullptr);
  log.Failure("тоже потеряно", "[USERS]");

  const std::string out = out_.text();
  const std::string folderLine = std::string("Не удалось создать папку логов ") + kFolder + ": ";
  EXPECT_TRUE(out.starts_with(folderLine)) << out;
  EXPECT_EQ(out.find(folderLine, 1), std::string::npos) << "folder message once per run: " << out;
  EXPECT_EQ(out.find("потеряно"), std::string::npos) << "the message is lost: " << out;
  EXPECT_TRUE(out.ends_with("\n")) << out;

  EXPECT_EQ(out, folderLine + "mkdir logs: file exists\n");
  EXPECT_FALSE(log.Wrote()) << "failed on the first message";
  EXPECT_EQ(err_.text(), std::string("2025/01/31 09:15:02 open ") + kFolder +
                             "/output.log: mkdir logs: file exists\n")
      << "one fatal line with the folder's reason, then nothing";
}

TEST_F(RunLogTest, ErrorLogThatCannotOpenLosesTheOutputLine) {
  staffsync::testing::MakeFolders(std::string(kFolder) + "/error.log");  // a folder in its place
  RunLog log = makeLog();
  log.Failure("не записано", "[USERS]");

  EXPECT_TRUE(log.Failed());
  EXPECT_EQ(readFile(std::string(kFolder) + "/output.log"), "") << "no output line either";
  EXPECT_EQ(out_.text(), "") << "no echo";
  EXPECT_TRUE(err_.text().starts_with(std::string("2025/01/31 09:15:02 open ") + kFolder +
                                      "/error.log: "))
      << err_.text();
}

// Another local user may plant a symbolic link where the run log makes a
// folder or a file: the run log refuses it on the first message, writes
// nothing through it, and has written nothing at all.
TEST_F(RunLogTest, SymbolicLinkInPlaceOfAFolderOrFileFailsTheRunLog) {
  const std::string day = "logs/31-01-2025";
  const std::string time = std::string(kFolder).substr(2);
  const struct {
    const char* label;
    std::string link;    // where the link is planted
    bool folder;         // a link to a folder, else to a file that is not there yet
    bool isError;        // the first message is an error line
    const char* fatal;   // the file the fatal line names
    const char* reason;
  } cases[] = {
      {"logs", "logs", true, false, "output.log",
       "logs: is a symbolic link, not a folder; staffsync does not follow it"},
      {"date folder", day, true, false, "output.log",
       "logs/31-01-2025: is a symbolic link, not a folder; staffsync does not follow it"},
      {"time folder", time, true, false, "output.log",
       "logs/31-01-2025/09-15-02: is a symbolic link, not a folder; staffsync does not follow it"},
      {"output.log", time + "/output.log", false, false, "output.log",
       "is a symbolic link; staffsync does not write through it"},
      {"error.log", time + "/error.log", false, true, "error.log",
       "is a symbolic link; staffsync does not write through it"},
  };
  for (const auto& c : cases) {
    fs::remove_all("logs");
    fs::remove_all("elsewhere");
    fs::create_directory("elsewhere");
    staffsync::testing::MakeFolders(fs::path(c.link).parent_path().empty() ? "." : fs::path(c.link).parent_path());
    if (c.folder) {
      fs::create_directory_symlink(dir_ / "elsewhere", c.link);
    } else {
      fs::create_symlink(dir_ / "elsewhere/planted", c.link);
    }
    MemStream out, err;
    RunLog log(clock_, out.get(), err.get());
    if (c.isError) {
      log.Failure("личные данные", "[USERS]");
    } else {
      log.Info("личные данные", "[USERS]");
    }
    log.Info("и ещё", "[USERS]");

    EXPECT_TRUE(log.Failed()) << c.label;
    EXPECT_FALSE(log.Wrote()) << c.label;
    EXPECT_TRUE(fs::is_empty("elsewhere")) << c.label << ": nothing made through the link";
    const std::string fatal = err.text();
    const std::string want = std::string("2025/01/31 09:15:02 open ") + kFolder + "/" + c.fatal + ": ";
    EXPECT_TRUE(fatal.starts_with(want)) << c.label << ": " << fatal;
    EXPECT_TRUE(fatal.ends_with(std::string(c.reason) + "\n")) << c.label << ": " << fatal;
    EXPECT_EQ(fatal.find('\n'), fatal.size() - 1) << c.label << ": one fatal line";
    EXPECT_EQ(out.text().find("личные данные"), std::string::npos) << c.label << ": no echo";
    if (!c.folder) {
      EXPECT_EQ(readFile(std::string(kFolder) + "/output.log"), "") << c.label;
    }
  }
}

// Lowers the file-size limit of this process (RLIMIT_FSIZE), so that a write
// past `bytes` fails with EFBIG as a full disk fails with ENOSPC; the signal
// the kernel sends with it is ignored meanwhile. Restored when it goes.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lowered = old_;
    lowered.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }
  bool ok() const { return ok_; }

 private:
  struct rlimit old_ {};
  void (*oldHandler_)(int) = SIG_DFL;
  bool ok_ = false;
};

// A line that cannot be written whole fails the run log: one fatal line naming
// the file and the reason, no echo of that message, nothing written after it.
// Wrote() tells a failure on the first message from one under way.
TEST_F(RunLogTest, FailedWriteFailsTheRunLog) {
  const std::string earlier = "Файл сотрудников прочитан, строк: 120";
  const struct {
    const char* label;
    bool earlierLine;  // an information line written before the limit
    rlim_t slack;      // bytes the files may still grow past output.log's size
    bool isError;
    const char* fatalFile;
    bool wrote;
    std::string echo;
  } cases[] = {
      {"first message", false, 0, false, "output.log", false, ""},
      {"short write under way", true, 10, false, "output.log", true, earlier + "\n"},
      {"error log", false, 5, true, "error.log", false, ""},
      {"output log after the error log", true, 0, true, "output.log", true,
       earlier + "\nошибка\n"},
  };
  const std::string output = std::string(kFolder) + "/output.log";
  const std::string errors = std::string(kFolder) + "/error.log";
  for (const auto& c : cases) {
    fs::remove_all("logs");
    MemStream out, err;
    RunLog log(clock_, out.get(), err.get());
    if (c.earlierLine) log.Info(earlier, "[CSV_parser]");
    ASSERT_FALSE(log.Failed()) << c.label;
    const rlim_t size = fs::exists(output) ? fs::file_size(output) : 0;
    {
      FileSizeLimit limit(size + c.slack);
      ASSERT_TRUE(limit.ok()) << c.label;
      if (c.isError) {
        log.Failure("ошибка", "[USERS]");
      } else {
        log.Info("Создан пользователь m.orlova", "[USERS]");
      }
    }
    const std::string outputBefore = readFile(output);
    const std::string errorsBefore = fs::exists(errors) ? readFile(errors) : "";
    log.Info("после сбоя", "[USERS]");
    log.Failure("после сбоя", "[USERS]");

    EXPECT_TRUE(log.Failed()) << c.label;
    EXPECT_EQ(log.Wrote(), c.wrote) << c.label;
    EXPECT_EQ(err.text(),
              std::string("2025/01/31 09:15:02 write ") + kFolder + "/" + c.fatalFile + ": file too large\n")
        << c.label;
    EXPECT_EQ(out.text(), c.echo) << c.label;
    EXPECT_EQ(readFile(output), outputBefore) << c.label << ": nothing written after the failure";
    EXPECT_EQ(fs::exists(errors) ? readFile(errors) : "", errorsBefore) << c.label;
    EXPECT_EQ(fs::file_size(output), size + (std::string(c.fatalFile) == "output.log" ? c.slack : 0))
        << c.label << ": the output log holds what fitted, not a byte more";
  }
}

// A stdio stream whose every write fails as a closed pipe does; it counts
// the writes that reach it.
class ClosedPipe {
 public:
  ClosedPipe() {
    cookie_io_functions_t io{};
    io.write = [](void* self, const char*, size_t) -> ssize_t {
      ++static_cast<ClosedPipe*>(self)->writes_;
      errno = EPIPE;
      return -1;
    };
    f_ = fopencookie(this, "w", io);
  }
  ~ClosedPipe() { std::fclose(f_); }
  std::FILE* get() { return f_; }
  int writes() const { return writes_; }

 private:
  std::FILE* f_;
  int writes_ = 0;
};

// Standard output that refuses every write (a closed pipe; a full disk
// fails the same way): the echo stops after the first failure, the log files
// stay complete.
TEST_F(RunLogTest, FailedEchoLeavesTheLogFilesWhole) {
  ClosedPipe pipe;
  ASSERT_NE(pipe.get(), nullptr);
  RunLog log(clock_, pipe.get(), err_.get());
  log.Info("первая", "[USERS]");
  log.Failure("вторая", "[USERS]");
  log.Info("третья", "[USERS]");

  EXPECT_EQ(pipe.writes(), 1) << "no further echo once standard output is gone";
  EXPECT_FALSE(log.Failed()) << "the console is not the run log";
  EXPECT_EQ(readFile(std::string(kFolder) + "/output.log"),
            "[USERS][Инфо]2025/01/31 09:15:02 первая\n"
            "[USERS][Ошибка]2025/01/31 09:15:02 вторая\n"
            "[USERS][Инфо]2025/01/31 09:15:02 третья\n");
  EXPECT_EQ(readFile(std::string(kFolder) + "/error.log"),
            "[USERS][Ошибка]2025/01/31 09:15:02 вторая\n");
  EXPECT_EQ(err_.text(), "");
}

TEST(StandardLog, OneStampedLineOnTheStream) {
  FixedClock clock({2025, 1, 31, 9, 15, 2, 5, 0});
  const struct {
    const char* label;
    const char* text;
    const char* want;
  } cases[] = {
      {"own line feed kept", "Версия программы: 0.0.1\n",
       "2025/01/31 09:15:02 Версия программы: 0.0.1\n"},
      {"line feed added", "без перевода", "2025/01/31 09:15:02 без перевода\n"},
  };
  for (const auto& c : cases) {
    MemStream err;
    StandardLog(c.text, clock, err.get());
    EXPECT_EQ(err.text(), c.want) << c.label;
  }
}

}  // namespace
}  // namespace staffsync::tools
