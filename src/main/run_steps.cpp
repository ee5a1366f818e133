/*
 * Records each step's life in the RunState entries and its end in the run report. Changes only set
 * unsaved_. Begin saves at once, and Done saves at once for a welcome mail. Every other change
 * waits for SaveChanges. Each public method takes the recursive mutex, so Done can call Report and
 * SaveChanges while it already holds it.
 */
#include "main/run_steps.hpp"

#include <utility>

namespace staffsync::main {

using tools::PendingStep;
using tools::StepKind;
using tools::StepOutcome;
using tools::StepState;

StepBook::StepBook(tools::StateStore* store, tools::RunState& state, tools::RunReport& report,
                   std::function<std::int64_t()> now)
    : store_(store), state_(state), report_(report), now_(std::move(now)) {}

// This returns the existing entry for the login and step, or appends a new one. The reference
// points into Steps, so a later append may move it. Use it before calling entry again.
PendingStep& StepBook::entry(const std::string& login, StepKind step) {
  if (PendingStep* known = state_.Find(login, step)) return *known;
  PendingStep added;
  added.Login = login;
  added.Step = step;
  state_.Steps.push_back(std::move(added));
  return state_.Steps.back();
}

Status StepBook::Save() {
  std::lock_guard lock(mu_);
  // Without a store nothing is written and unsaved_ is left as it was.
  if (store_ == nullptr) return {};
  if (auto saved = store_->Save(state_); !saved) {
    return Fail(Error::Wrap("не удалось сохранить состояние запуска: %w", std::move(saved.error())));
  }
  // unsaved_ is cleared only after a successful write, so a failed save keeps the changes for the
  // next SaveChanges.
  unsaved_ = false;
  return {};
}

Status StepBook::SaveChanges() {
  std::lock_guard lock(mu_);
  return unsaved_ ? Save() : Status{};
}

Status StepBook::Begin(const std::string& login, StepKind step) {
  std::lock_guard lock(mu_);
  PendingStep& e = entry(login, step);
  e.State = StepState::kInFlight;
  // Attempts counts every send, including one whose end is never recorded.
  ++e.Attempts;
  // The save comes before the send, so a run killed mid-step leaves this entry in flight for the
  // next run.
  return Save();
}

Status StepBook::Done(const std::string& login, StepKind step, StepOutcome outcome,
                      const std::vector<StepKind>& next) {
  std::lock_guard lock(mu_);
  Report(login, step, outcome);
  // changed stays false when no entry existed, and a follow-up step already known is not added
  // twice.
  bool changed = state_.Remove(login, step);
  for (StepKind n : next) {
    if (state_.Find(login, n) != nullptr) continue;
    entry(login, n);
    changed = true;
  }
  unsaved_ = unsaved_ || changed;
  // A mail found in flight is sent again: once it went out, say so at once.
  return step == StepKind::kWelcomeMail ? SaveChanges() : Status{};
}

Status StepBook::Failed(const std::string& login, StepKind step, const Error& error) {
  std::lock_guard lock(mu_);
  Report(login, step, StepOutcome::kFailed, error.Text(), error.HttpStatus());
  PendingStep& e = entry(login, step);
  e.State = StepState::kPending;
  // The flag is set only for errors of kind kUnknownOutcome.
  const tools::StepFailure failure{now_(), error.Text(), error.Is(ErrorKind::kUnknownOutcome)};
  // First keeps the earliest failure; Last is overwritten on every failure.
  if (!e.First) e.First = failure;
  e.Last = failure;
  unsaved_ = true;
  return {};
}

void StepBook::Interrupted(const std::string& login, StepKind step, std::string_view why) {
  std::lock_guard lock(mu_);
  PendingStep& e = entry(login, step);
  // An interrupted step always counts as an unknown outcome and, unlike Failed, adds nothing to
  // the report.
  const tools::StepFailure failure{now_(), std::string(why), true};
  if (!e.First) e.First = failure;
  e.Last = failure;
  e.State = StepState::kPending;
  unsaved_ = true;
}

Status StepBook::Drop(const std::string& login, StepKind step) {
  std::lock_guard lock(mu_);
  Report(login, step, StepOutcome::kDropped);
  // The drop is reported even when no entry existed.
  if (state_.Remove(login, step)) unsaved_ = true;
  return {};
}

Status StepBook::Abandon(const std::string& login, StepKind step, std::string_view why) {
  std::lock_guard lock(mu_);
  PendingStep& e = entry(login, step);
  // The entry is kept, not removed, so later runs still see it as abandoned.
  e.State = StepState::kAbandoned;
  Report(login, step, StepOutcome::kAbandoned, std::string(why));
  unsaved_ = true;
  return {};
}

void StepBook::Report(const std::string& login, StepKind step, StepOutcome outcome, std::string error,
                      long httpStatus) {
  std::lock_guard lock(mu_);
  report_.Steps.push_back({login, step, outcome, std::move(error), httpStatus});
}

const PendingStep* StepBook::Find(std::string_view login, StepKind step) const {
  std::lock_guard lock(mu_);
  return state_.Find(login, step);
}

bool StepBook::IsAbandoned(std::string_view login, StepKind step) const {
  std::lock_guard lock(mu_);
  const PendingStep* e = state_.Find(login, step);
  return e != nullptr && e->State == StepState::kAbandoned;
}

}  // namespace staffsync::main
