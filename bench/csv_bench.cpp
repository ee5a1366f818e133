// Reading and classifying generated staff files of 10 thousand and 1 million
// rows, and the classification's search for rows that share a login alone. The files are made by gen_staff.py into $STAFFSYNC_BENCH_DATA (default
// /tmp/staffsync-bench) when missing.
//
//   csv_bench [benchmark flags]      the benchmarks
//   csv_bench --peak-memory FILE     classifies FILE once and prints the peak
//                                    resident size next to the file size
//   csv_bench --read FILE            reads FILE once and prints its rows, so
//                                    that a caller can time the whole process
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "config/config.hpp"
#include "tools/clock.hpp"
#include "tools/csv/csv_reader.hpp"
#include "tools/csv/staff_list.hpp"
#include "tools/csv/staff_logins.hpp"
#include "tools/logger/run_log.hpp"

namespace {

using staffsync::tools::CSVToMap;
using staffsync::tools::FixedClock;
using staffsync::tools::LocalTime;
using staffsync::tools::ParseUsersList;

// The day the generated files are meant for.
constexpr const char* kToday = "2025-06-16";
const LocalTime kTodayTime{2025, 6, 16, 9, 0, 0};

std::string dataDir() {
  const char* dir = std::getenv("STAFFSYNC_BENCH_DATA");
  return dir && *dir ? dir : "/tmp/staffsync-bench";
}

long long fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The path of the generated file of `rows` rows, made on first use.
std::string staffFile(long rows) {
  std::string path = dataDir() + "/staff_" + std::to_string(rows) + ".csv";
  if (fileSize(path) < 0 || fileSize(path + ".departments") < 0) {
    std::string cmd = "mkdir -p '" + dataDir() + "' && /usr/bin/python3 '" STAFFSYNC_SOURCE_DIR
                      "/bench/gen_staff.py' " + std::to_string(rows) + " '" + path + "' " + kToday;
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "csv_bench: cannot generate %s\n", path.c_str());
      std::exit(2);
    }
  }
  return path;
}

// The settings of a run on `path`, with the generator's office mapping.
staffsync::config::GlobalConf settingsFor(const std::string& path) {
  staffsync::config::GlobalConf conf;
  conf.DataFile = path;
  std::ifstream in(path + ".departments");
  std::string entry;
  while (std::getline(in, entry, ';')) {
    auto eq = entry.find('=');
    if (eq != std::string::npos) conf.DepartmentsJira[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return conf;
}

// The run log's files go to the data folder and its echo nowhere.
struct QuietLog {
  QuietLog() {
    if (::chdir(dataDir().c_str()) != 0) std::exit(2);
    devnull = std::fopen("/dev/null", "w");
    log = std::make_unique<staffsync::tools::RunLog>(staffsync::tools::SystemClock(), devnull,
                                                     devnull);
    staffsync::tools::SetRunLogForTesting(log.get());
  }
  std::FILE* devnull;
  std::unique_ptr<staffsync::tools::RunLog> log;
};

void quiet() { static QuietLog q; }

void BM_CSVToMap(benchmark::State& state) {
  std::string path = staffFile(state.range(0));
  quiet();
  size_t rows = 0;
  for (auto _ : state) {
    auto read = CSVToMap(path);
    if (!read) {
      state.SkipWithError(read.error().Text().c_str());
      return;
    }
    rows = read->size();
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(state.iterations() * fileSize(path));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rows));
}

void BM_ParseUsersList(benchmark::State& state) {
  std::string path = staffFile(state.range(0));
  quiet();
  auto settings = settingsFor(path);
  FixedClock clock(kTodayTime);
  size_t rows = 0;
  for (auto _ : state) {
    auto lists = ParseUsersList(settings, clock).value();
    rows = lists.StaffWorking.size() + lists.StaffNotWorking.size() + lists.StaffError.size();
    benchmark::DoNotOptimize(lists);
  }
  state.counters["employees"] = static_cast<double>(rows);
  state.SetBytesProcessed(state.iterations() * fileSize(path));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Hashing every row's login and naming the rows that share one: the part of
// BM_ParseUsersList that keeps each login one employee.
void BM_SharedLogins(benchmark::State& state) {
  std::string path = staffFile(state.range(0));
  quiet();
  auto rows = CSVToMap(path);
  if (!rows) {
    state.SkipWithError(rows.error().Text().c_str());
    return;
  }
  const size_t login = rows->Header()->Find("AD_UserID").value_or(0);
  size_t shared = 0;
  for (auto _ : state) {
    staffsync::tools::SharedLoginFinder finder;
    finder.Reserve(rows->size());
    for (const auto& row : *rows) finder.Add(staffsync::tools::LoginHash(row.Field(login)));
    shared = std::move(finder).Finish().size();
    benchmark::DoNotOptimize(shared);
  }
  state.counters["shared_logins"] = static_cast<double>(shared);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_CSVToMap)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseUsersList)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SharedLogins)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);

int peakMemory(const std::string& path) {
  quiet();
  auto settings = settingsFor(path);
  auto lists = ParseUsersList(settings, FixedClock(kTodayTime)).value();
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  double peak = static_cast<double>(usage.ru_maxrss) * 1024.0;
  double size = static_cast<double>(fileSize(path));
  std::printf("classification only: %zu working, %zu not working, %zu errors\n",
              lists.StaffWorking.size(), lists.StaffNotWorking.size(), lists.StaffError.size());
  std::printf("file %.1f MB, peak RSS %.1f MB, ratio %.2f\n", size / 1e6, peak / 1e6, peak / size);
  return 0;
}

int readOnce(const std::string& path) {
  std::string absolute = std::filesystem::absolute(path).string();  // quiet() changes folder
  quiet();
  auto rows = CSVToMap(absolute);
  if (!rows) {
    std::fprintf(stderr, "%s\n", rows.error().Text().c_str());
    return 1;
  }
  std::printf("%zu\n", rows->size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--peak-memory") == 0) return peakMemory(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--read") == 0) return readOnce(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
