// The cost of one run-log line: open output.log, append, echo, close. A
// creation run writes seven such lines per employee, so this figure times
// seven, against the per-employee wall time of bench/network_bench.py, is the
// share of the run log in the daily run.
//
//   log_bench [benchmark flags]
//
// The log folder goes to a scratch directory under $TMPDIR (default /tmp),
// removed at the end; the echo goes to /dev/null, as in the network bench.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "tools/clock.hpp"
#include "tools/logger/run_log.hpp"

namespace {

using staffsync::tools::LogOutput;
using staffsync::tools::RunLog;
using staffsync::tools::SetRunLogForTesting;
using staffsync::tools::SystemClock;

struct Scratch {
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/log_bench.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr || ::chdir(pattern.c_str()) != 0) std::exit(2);
    dir = pattern;
    devnull = std::fopen("/dev/null", "w");
    log = std::make_unique<RunLog>(SystemClock(), devnull, devnull);
    SetRunLogForTesting(log.get());
  }
  ~Scratch() {
    SetRunLogForTesting(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::string dir;
  std::FILE* devnull;
  std::unique_ptr<RunLog> log;
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

// A typical line of the group step.
void BM_LogOutputLine(benchmark::State& state) {
  scratch();
  const std::string text = "Пользователь user.000123 успешно добавлен в группу office-03";
  for (auto _ : state) LogOutput(text, "[GROUP]");
  state.SetItemsProcessed(state.iterations());
}

// The seven lines of one employee in a creation run.
void BM_LogOutputEmployee(benchmark::State& state) {
  scratch();
  const std::string host = "http://127.0.0.1:8080";
  for (auto _ : state) {
    LogOutput("Создаём пользователя user.000123", "[USER]");
    LogOutput("Формирование POST запроc по адресу " + host + "/rest/api/2/user", "[USER]");
    LogOutput("Отправка POST запроc по адресу " + host + "/rest/api/2/user", "[USER]");
    LogOutput("Добавляем пользователя user.000123 в группу office-03", "[GROUP]");
    LogOutput("Пользователь user.000123 успешно добавлен в группу office-03", "[GROUP]");
    LogOutput("Добавляем пользователя user.000123 в группу jira-software-users", "[GROUP]");
    LogOutput("Пользователь user.000123 успешно добавлен в группу jira-software-users",
              "[GROUP]");
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_LogOutputLine)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LogOutputEmployee)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
