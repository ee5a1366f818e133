// Helpers shared by the fuzz targets: a quiet run log and a file descriptor
// path over an in-memory file, so that a target that reads by path never
// touches the disk for its input.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/clock.hpp"
#include "tools/logger/run_log.hpp"

namespace staffsync::fuzz {

// Points LogOutput at a run log with a fixed clock whose echo goes nowhere.
// The log files land under ./logs of the working directory: fuzz/run starts
// every target in a scratch folder. Truncate() keeps them from growing.
class QuietLog {
 public:
  QuietLog()
      : clock_(tools::LocalTime{2000, 1, 1, 0, 0, 0, 6, 0}),
        sink_(std::fopen("/dev/null", "w")),
        log_(clock_, sink_, sink_) {
    tools::SetRunLogForTesting(&log_);
  }
  void Truncate() {
    ::truncate((log_.Folder() + "/output.log").c_str(), 0);
    ::truncate((log_.Folder() + "/error.log").c_str(), 0);
  }
  const tools::Clock& Clock() const { return clock_; }

 private:
  tools::FixedClock clock_;
  std::FILE* sink_;
  tools::RunLog log_;
};

// An anonymous in-memory file reachable by a path ("/proc/self/fd/N").
class MemFile {
 public:
  MemFile() : fd_(::memfd_create("fuzz-input", 0)) {
    if (fd_ < 0) std::abort();
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  void Set(const uint8_t* data, size_t size) {
    if (::ftruncate(fd_, 0) != 0) std::abort();
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
  }
  const std::string& Path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Stops the fuzzer with a message when an invariant breaks.
inline void Check(bool ok, const char* what, std::string_view detail = {}) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\n%.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

}  // namespace staffsync::fuzz
