// The run-log lines of one piece of work done on a worker thread (one
// employee), held back so that they reach the run log together and in the
// order of the work, not in the order the threads made them.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace staffsync::tools {

class LogCapture {
 public:
  // Holds an information line (or with `isError` an error line); once the
  // capture is released, writes it to the run log at once.
  void Add(std::string_view text, std::string_view prefix, bool isError);
  // Writes the lines held, in the order they came, to the run log; every
  // later line is written at once. Called by the one thread that writes the
  // run log at that moment; a capture may be released more than once.
  void Release();

 private:
  struct Line {
    std::string text;
    std::string prefix;
    bool isError = false;
  };

  std::mutex mu_;  // orders Add against Release
  std::vector<Line> held_;
  bool released_ = false;
};

// While it lives, every LogOutput line of the calling thread goes to
// `capture` instead of the run log. Scopes do not nest.
class CaptureScope {
 public:
  explicit CaptureScope(LogCapture& capture);
  ~CaptureScope();
  CaptureScope(const CaptureScope&) = delete;
  CaptureScope& operator=(const CaptureScope&) = delete;
};

// The capture of the calling thread, or nullptr.
LogCapture* CurrentCapture();

}  // namespace staffsync::tools
