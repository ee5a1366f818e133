// What the phases of one run share: the settings, the services, the book of
// steps, the staff lists and the counts. Internal to the run.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "atlassian/directory.hpp"
#include "config/config.hpp"
#include "main/process_users.hpp"
#include "main/run_steps.hpp"
#include "tools/csv/staff_list.hpp"
#include "tools/error.hpp"

namespace staffsync::main {

inline constexpr std::string_view kUsersPrefix = "[USERS]";

void LogInfo(std::string_view text);
void LogError(std::string_view text);

// Why the passes ended before their last step (or, for a signal, why a run
// that went through every step still did not end as it should).
enum class StopReason { kNone, kSignal, kRunLog, kState, kLock };

// A count that the workers of a run raise at the same time.
class Count {
 public:
  Count& operator++() {
    value_.fetch_add(1, std::memory_order_relaxed);
    return *this;
  }
  operator std::int64_t() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

struct RunCounts {
  Count created;
  Count reactivated;
  Count deactivated;
  Count sessionsEnded;  // deactivated accounts whose sessions Jira ended
};

// The licence seats the creation pass may still take: creates and
// reactivations beyond them are held back (run_seats.hpp).
struct SeatBudget {
  std::once_flag read;  // the seats are read once, before the run's first create or reactivation
  // nullopt: no check (unlimited seats, or a dry run).
  std::optional<atlassian::LicenceSeats> seats;
  // Why the seats could not be read: every create and reactivation is held back.
  std::optional<Error> unread;
  std::atomic<std::int64_t> taken{0};  // seats asked for by this run so far
};

struct RunContext {
  RunContext(const config::GlobalConf& settings, RunServices& runServices, StepBook& steps,
             tools::StaffLists& staff)
      : g(settings), services(runServices), book(steps), lists(staff) {}

  const config::GlobalConf& g;
  RunServices& services;
  StepBook& book;
  tools::StaffLists& lists;
  RunCounts counts;
  // The site as its check before the first change found it; nullopt in a dry run.
  std::optional<atlassian::SiteInfo> site;
  SeatBudget seats;
  // Whether the line that this version cannot end sessions was logged.
  std::atomic<bool> sessionsLineTold = false;
  // The run's moment (seconds since the epoch) and day (YYYY-MM-DD): every
  // decision takes them from here, never from the clock.
  std::int64_t now = 0;
  std::string today;
  // Read by every worker before each step; set once, with the three fields
  // below it, under `stopping`.
  std::atomic<StopReason> stop = StopReason::kNone;
  int stopSignal = 0;
  std::string stoppedAt;  // the employee whose step was next when the run stopped
  std::optional<Error> stateFailure;
  std::optional<Error> lockFailure;  // why the state folder's lock no longer holds
  std::mutex stopping;
  // The workers' own directories after the first (which is services.directory),
  // made by the first pass that has more than one worker (run_workers.hpp).
  std::vector<std::unique_ptr<atlassian::Directory>> workerDirectories;
  bool noMoreDirectories = false;  // making one failed: the run goes on with those it has

  // The directory of the calling thread: a worker's own connection, or
  // services.directory on the run's own thread.
  atlassian::Directory& Directory();

  // Whether the run must stop before the next step of `login`: a stop
  // signal came, the run log can no longer be written, or the state
  // folder's lock file is no longer the one this run locked. Remembers why.
  bool Stopping(std::string_view login);
  // Records a failed save of the state: the run stops, since a step that is
  // not recorded before it is sent could be lost.
  void StateFailed(std::string_view login, Error error);
  // Records the failure of a step: logs its text as an error and adds the
  // employee to the closing error list.
  void StepFailed(const config::StaffInfo& employee, const Error& error);
  // Applies a book operation's result; false (and the run stopping) when the
  // state could not be saved.
  bool Saved(std::string_view login, Status saved);
};

}  // namespace staffsync::main

template <>
struct fmt::formatter<staffsync::main::Count> : fmt::formatter<std::int64_t> {
  template <typename FormatContext>
  auto format(const staffsync::main::Count& count, FormatContext& ctx) const {
    return fmt::formatter<std::int64_t>::format(static_cast<std::int64_t>(count), ctx);
  }
};
