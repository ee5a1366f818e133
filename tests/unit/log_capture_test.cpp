#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "scratch_run_log.hpp"
#include "tools/logger/log_capture.hpp"
#include "tools/logger/run_log.hpp"

namespace staffsync::tools {
namespace {

std::string readLog(const testing::ScratchRunLog& log, const std::string& name) {
  std::ifstream in(log.Dir() / log.LogFolder() / name);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Lines made on two threads, the later work's first, reach the run log in the
// order the captures are released, each work's lines together; errors go to
// error.log as well; a released capture writes at once.
TEST(LogCapture, WritesEachWorksLinesTogetherInReleaseOrder) {
  testing::ScratchRunLog log;
  LogCapture first, second;
  std::thread([&] {
    CaptureScope scope(second);
    LogOutput("second: one", "[USERS]");
    LogOutput("second: failed", "[USERS]", kError);
  }).join();
  std::thread([&] {
    CaptureScope scope(first);
    LogOutput("first: one", "[USER]");
    LogOutput("first: two", "[USERS]");
  }).join();
  EXPECT_EQ(readLog(log, "output.log"), "") << "nothing is written before its release";

  LogOutput("the run's own line", "[USERS]");
  first.Release();
  std::thread([&] {
    CaptureScope scope(first);
    LogOutput("first: after its release", "[USERS]");
  }).join();
  second.Release();
  second.Release();  // a second release writes nothing again

  const std::string stamp = "2025/01/31 09:15:02 ";
  EXPECT_EQ(readLog(log, "output.log"), "[USERS][Инфо]" + stamp + "the run's own line\n" +
                                            "[USER][Инфо]" + stamp + "first: one\n" +
                                            "[USERS][Инфо]" + stamp + "first: two\n" +
                                            "[USERS][Инфо]" + stamp + "first: after its release\n" +
                                            "[USERS][Инфо]" + stamp + "second: one\n" +
                                            "[USERS][Ошибка]" + stamp + "second: failed\n");
  EXPECT_EQ(readLog(log, "error.log"), "[USERS][Ошибка]" + stamp + "second: failed\n");
  EXPECT_EQ(CurrentCapture(), nullptr);
}

}  // namespace
}  // namespace staffsync::tools
