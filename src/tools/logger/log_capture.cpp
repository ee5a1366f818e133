/*
 * Holds a worker thread's run-log lines in the LogCapture that CaptureScope sets for that thread,
 * then hands them to the run log on Release; later lines pass straight through.
 */
#include "tools/logger/log_capture.hpp"

#include "tools/logger/run_log.hpp"

namespace staffsync::tools {

namespace {

thread_local LogCapture* t_capture = nullptr;

void writeLine(std::string_view text, std::string_view prefix, bool isError) {
  if (isError) {
    DefaultRunLog().Failure(text, prefix);
  } else {
    DefaultRunLog().Info(text, prefix);
  }
}

}  // namespace

void LogCapture::Add(std::string_view text, std::string_view prefix, bool isError) {
  std::lock_guard lock(mu_);
  if (released_) {
    writeLine(text, prefix, isError);
    return;
  }
  held_.push_back({std::string(text), std::string(prefix), isError});
}

void LogCapture::Release() {
  // Writing under the lock makes another thread's Add wait until every held line is out, so none
  // overtakes them.
  std::lock_guard lock(mu_);
  for (const Line& line : held_) writeLine(line.text, line.prefix, line.isError);
  held_.clear();
  held_.shrink_to_fit();
  released_ = true;
}

CaptureScope::CaptureScope(LogCapture& capture) { t_capture = &capture; }

CaptureScope::~CaptureScope() { t_capture = nullptr; }

LogCapture* CurrentCapture() { return t_capture; }

}  // namespace staffsync::tools
