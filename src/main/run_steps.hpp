// The run's book of steps: every step that changes Jira or sends a mail is
// written into the state before it is sent (in flight), and its end (removed
// on success, pending with its failure otherwise) goes into the state with
// the next save, and into the run report. So a run killed at any moment loses
// at most the step in flight, and the next run can tell which step that was:
// a step that ended but whose end was not saved yet is found in flight, and
// reading Jira settles it. Only a welcome mail, which no read can settle, has
// its end saved at once.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tools/error.hpp"
#include "tools/report/run_report.hpp"
#include "tools/state/run_state.hpp"

namespace staffsync::main {

// Its methods may be called from several threads at once.
class StepBook {
 public:
  // `store` nullptr: the state lives in memory only (a dry run saves nothing).
  // `now` gives seconds since the epoch for the failures' times.
  StepBook(tools::StateStore* store, tools::RunState& state, tools::RunReport& report,
           std::function<std::int64_t()> now);

  // The step is about to be sent: in flight, one attempt more; saved.
  [[nodiscard]] Status Begin(const std::string& login, tools::StepKind step);
  // The step succeeded (or Jira already was as wanted): forgotten, `next`
  // planned, and reported with `outcome`; saved with the next save (a welcome
  // mail at once).
  [[nodiscard]] Status Done(const std::string& login, tools::StepKind step, tools::StepOutcome outcome,
                            const std::vector<tools::StepKind>& next = {});
  // The step failed: pending, with its first and latest failure; reported
  // with the error's text and HTTP status; saved with the next save.
  [[nodiscard]] Status Failed(const std::string& login, tools::StepKind step, const Error& error);
  // A step found in flight, left so by a run that ended while it was being
  // sent: pending, with a failure of unknown outcome whose text is `why`.
  void Interrupted(const std::string& login, tools::StepKind step, std::string_view why);
  // A remembered step that is no longer wanted: forgotten and reported dropped.
  [[nodiscard]] Status Drop(const std::string& login, tools::StepKind step);
  // A step given up: kept as abandoned (until an administrator clears it)
  // and reported.
  [[nodiscard]] Status Abandon(const std::string& login, tools::StepKind step, std::string_view why);
  // Reports a step without touching the state (kNotNeeded, kAbandoned of an
  // earlier run, kNotTried).
  void Report(const std::string& login, tools::StepKind step, tools::StepOutcome outcome,
              std::string error = {}, long httpStatus = 0);

  const tools::PendingStep* Find(std::string_view login, tools::StepKind step) const;
  bool IsAbandoned(std::string_view login, tools::StepKind step) const;
  // Writes the state as it is now (a no-op without a store).
  [[nodiscard]] Status Save();
  // Writes the state when it changed since the last save.
  [[nodiscard]] Status SaveChanges();

  tools::RunState& State() { return state_; }
  std::int64_t Now() const { return now_(); }

 private:
  tools::PendingStep& entry(const std::string& login, tools::StepKind step);

  tools::StateStore* store_;
  tools::RunState& state_;
  tools::RunReport& report_;
  std::function<std::int64_t()> now_;
  bool unsaved_ = false;
  // Held by every method; recursive, since methods call one another.
  mutable std::recursive_mutex mu_;
};

}  // namespace staffsync::main
