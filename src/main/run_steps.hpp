// The run's book of steps: every step that changes Jira or sends a mail is
// written into the state before it is sent (in flight), and its end (removed
// on success, pending with its failure otherwise) goes into the state with
// the next write, and into the run report. So a run killed at any moment
// loses at most the step in flight, and the next run can tell which step that
// was: a step that ended but whose end was not written yet is found in
// flight, and reading Jira settles it.
//
// The first write of a book is a snapshot of the whole state, later ones
// append the changed steps to the store's journal (a snapshot again when the
// store asks for one). What a power loss may not take is made durable before
// going on: the intent of a create, a reactivation or a welcome mail (none of
// them can be repeated blindly) before it is sent, and a welcome mail's end,
// whether it went out or failed, since no read can settle a mail. Group adds
// and deactivations are read first or checked again, so their records ride on
// the next sync.
//
// Every method may be called from several threads at once. When several
// threads wait for their records to be durable, one sync serves them all.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <string_view>
#include <vector>

#include "tools/error.hpp"
#include "tools/report/run_report.hpp"
#include "tools/state/run_state.hpp"

namespace staffsync::main {

class StepBook {
 public:
  // `store` nullptr: the state lives in memory only (a dry run saves nothing).
  // `now` gives seconds since the epoch for the failures' times.
  StepBook(tools::StateStore* store, tools::RunState& state, tools::RunReport& report,
           std::function<std::int64_t()> now);

  // The step is about to be sent: in flight, one attempt more; written
  // (durably for a create, a reactivation or a mail). Fails, before any
  // write, when the store no longer holds its lock.
  [[nodiscard]] Status Begin(const std::string& login, tools::StepKind step);
  // The step succeeded (or Jira already was as wanted): forgotten, `next`
  // planned, and reported with `outcome`; written with the next write (a
  // welcome mail durably at once).
  [[nodiscard]] Status Done(const std::string& login, tools::StepKind step, tools::StepOutcome outcome,
                            const std::vector<tools::StepKind>& next = {});
  // The step failed: pending, with its first and latest failure; reported
  // with the error's text and HTTP status; written with the next write (a
  // welcome mail durably at once).
  [[nodiscard]] Status Failed(const std::string& login, tools::StepKind step, const Error& error);
  // A step found in flight, left so by a run that ended while it was being
  // sent: pending, with a failure of unknown outcome whose text is `why`.
  void Interrupted(const std::string& login, tools::StepKind step, std::string_view why);
  // A remembered step whose row asks for it on a later day: it waits, and
  // its failures so far no longer count towards the retry span (the span
  // starts again with its next failure).
  void Wait(const std::string& login, tools::StepKind step);
  // A remembered step that is no longer wanted: forgotten and reported dropped.
  [[nodiscard]] Status Drop(const std::string& login, tools::StepKind step);
  // A step given up: kept as abandoned (until an administrator clears it)
  // and reported.
  [[nodiscard]] Status Abandon(const std::string& login, tools::StepKind step, std::string_view why);
  // Reports a step without touching the state (kNotNeeded, kAbandoned of an
  // earlier run, kNotTried).
  void Report(const std::string& login, tools::StepKind step, tools::StepOutcome outcome,
              std::string error = {}, long httpStatus = 0);

  // The entry, or nullptr. The pointer stays valid until the book changes
  // again; with several threads, only the thread that owns the login may use it.
  const tools::PendingStep* Find(std::string_view login, tools::StepKind step) const;
  bool IsAbandoned(std::string_view login, tools::StepKind step) const;
  // Writes a snapshot of the state as it is now (a no-op without a store).
  [[nodiscard]] Status Save();
  // Writes the changes since the last write, durably, when there are any.
  [[nodiscard]] Status SaveChanges();

  tools::RunState& State() { return state_; }
  std::int64_t Now() const { return now_(); }

 private:
  using Lock = std::unique_lock<std::mutex>;
  // All below with mutex_ held.
  tools::PendingStep& entry(const std::string& login, tools::StepKind step);
  void touched(const std::string& login, tools::StepKind step);
  void report(const std::string& login, tools::StepKind step, tools::StepOutcome outcome, std::string error = {},
              long httpStatus = 0);
  // Writes what changed: a snapshot when `snapshot`, when none was written
  // yet or the store asks for one, else the changed steps; then, when
  // `durable`, waits until a sync covers it (one thread syncs, the mutex
  // released meanwhile, for every write made until it began).
  Status write(Lock& lock, bool snapshot, bool durable);

  tools::StateStore* store_;
  tools::RunState& state_;
  tools::RunReport& report_;
  std::function<std::int64_t()> now_;

  mutable std::mutex mutex_;
  std::condition_variable synced_;
  std::vector<std::pair<std::string, tools::StepKind>> changed_;  // since the last write, in order
  std::unordered_set<std::string> changedKeys_;
  bool snapshotWritten_ = false;
  std::uint64_t writes_ = 0;   // writes made
  std::uint64_t durable_ = 0;  // writes known durable
  bool syncing_ = false;
};

}  // namespace staffsync::main
