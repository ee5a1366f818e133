// A run log for unit tests: a fresh temporary working folder, the process's
// run log pointed at it on a fixed clock, and its console echo captured.
// Everything is restored and removed when the object goes.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "tools/clock.hpp"
#include "tools/logger/run_log.hpp"

namespace staffsync::testing {

class ScratchRunLog {
 public:
  explicit ScratchRunLog(tools::LocalTime start = {2025, 1, 31, 9, 15, 2}) : clock_(start) {
    std::string pattern = (std::filesystem::temp_directory_path() / "staffsync-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    echo_ = std::tmpfile();
    log_ = std::make_unique<tools::RunLog>(clock_, echo_, echo_);
    tools::SetRunLogForTesting(log_.get());
  }

  ~ScratchRunLog() {
    tools::SetRunLogForTesting(nullptr);
    log_.reset();
    std::fclose(echo_);
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  ScratchRunLog(const ScratchRunLog&) = delete;
  ScratchRunLog& operator=(const ScratchRunLog&) = delete;

  // The temporary working folder; the run log writes under its "logs".
  const std::filesystem::path& Dir() const { return dir_; }
  // The run's log folder, relative to Dir(): "./logs/DD-MM-YYYY/HH-MM-SS".
  const std::string& LogFolder() const { return log_->Folder(); }
  // The clock of the log lines; the folder name was read from it at start.
  tools::FixedClock& Clock() { return clock_; }

  // Everything echoed to the console so far.
  std::string Echo() {
    std::fflush(echo_);
    std::rewind(echo_);
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, echo_)) > 0) out.append(buf, n);
    std::fseek(echo_, 0, SEEK_END);
    return out;
  }

 private:
  tools::FixedClock clock_;
  std::filesystem::path dir_;
  std::filesystem::path previous_;
  std::FILE* echo_ = nullptr;
  std::unique_ptr<tools::RunLog> log_;
};

}  // namespace staffsync::testing
