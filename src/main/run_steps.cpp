#include "main/run_steps.hpp"

#include <algorithm>
#include <utility>

#include "tools/text.hpp"

namespace staffsync::main {

using tools::PendingStep;
using tools::StepKind;
using tools::StepOutcome;
using tools::StepState;

namespace {

// Steps that cannot be repeated blindly: their intent is durable before
// they are sent.
bool intentMustBeDurable(StepKind step) {
  return step == StepKind::kCreate || step == StepKind::kReactivate || step == StepKind::kWelcomeMail;
}

Error cannotSave(Error error) { return Error::Wrap("не удалось сохранить состояние запуска: %w", std::move(error)); }

}  // namespace

StepBook::StepBook(tools::StateStore* store, tools::RunState& state, tools::RunReport& report,
                   std::function<std::int64_t()> now)
    : store_(store), state_(state), report_(report), now_(std::move(now)) {}

PendingStep& StepBook::entry(const std::string& login, StepKind step) {
  if (PendingStep* known = state_.Find(login, step)) return *known;
  PendingStep added;
  added.Login = login;
  added.Step = step;
  return state_.Add(std::move(added));
}

void StepBook::touched(const std::string& login, StepKind step) {
  std::string key = tools::FoldCase(login);
  key += '\0';
  key += static_cast<char>('0' + static_cast<int>(step));
  if (changedKeys_.insert(std::move(key)).second) changed_.emplace_back(login, step);
}

Status StepBook::write(Lock& lock, bool snapshot, bool durable) {
  if (store_ == nullptr) {
    changed_.clear();
    changedKeys_.clear();
    return {};
  }
  // Another run may own the folder now: write nothing over its state.
  if (auto held = store_->CheckLock(); !held) return Fail(std::move(held.error()));
  if (snapshot || !snapshotWritten_ || store_->WantsSnapshot()) {
    if (auto saved = store_->Save(state_); !saved) return Fail(cannotSave(std::move(saved.error())));
    snapshotWritten_ = true;
    changed_.clear();
    changedKeys_.clear();
    durable_ = ++writes_;
    synced_.notify_all();
    return {};
  }
  if (!changed_.empty()) {
    std::vector<tools::StepChange> changes;
    changes.reserve(changed_.size());
    for (const auto& [login, step] : changed_) {
      const PendingStep* now = state_.Find(login, step);
      changes.push_back({login, step, now != nullptr ? std::optional<PendingStep>(*now) : std::nullopt});
    }
    if (auto appended = store_->Append(changes); !appended) return Fail(cannotSave(std::move(appended.error())));
    changed_.clear();
    changedKeys_.clear();
    ++writes_;
  }
  if (!durable) return {};
  const std::uint64_t mine = writes_;
  while (durable_ < mine) {
    if (syncing_) {
      synced_.wait(lock);
      continue;
    }
    syncing_ = true;
    const std::uint64_t covered = writes_;
    lock.unlock();
    Status synced = store_->Sync();
    lock.lock();
    syncing_ = false;
    if (synced) durable_ = std::max(durable_, covered);
    synced_.notify_all();
    if (!synced) return Fail(cannotSave(std::move(synced.error())));
  }
  return {};
}

Status StepBook::Save() {
  Lock lock(mutex_);
  return write(lock, true, true);
}

Status StepBook::SaveChanges() {
  Lock lock(mutex_);
  return changed_.empty() ? Status{} : write(lock, false, true);
}

Status StepBook::Begin(const std::string& login, StepKind step) {
  Lock lock(mutex_);
  PendingStep& e = entry(login, step);
  e.State = StepState::kInFlight;
  ++e.Attempts;
  touched(login, step);
  return write(lock, false, intentMustBeDurable(step));
}

Status StepBook::Done(const std::string& login, StepKind step, StepOutcome outcome,
                      const std::vector<StepKind>& next) {
  Lock lock(mutex_);
  report(login, step, outcome);
  if (state_.Remove(login, step)) touched(login, step);
  for (StepKind n : next) {
    if (state_.Find(login, n) != nullptr) continue;
    entry(login, n);
    touched(login, n);
  }
  // A mail found in flight is sent again: once it went out, say so at once.
  return step == StepKind::kWelcomeMail ? write(lock, false, true) : Status{};
}

Status StepBook::Failed(const std::string& login, StepKind step, const Error& error) {
  Lock lock(mutex_);
  report(login, step, StepOutcome::kFailed, error.Text(), error.HttpStatus());
  PendingStep& e = entry(login, step);
  e.State = StepState::kPending;
  const tools::StepFailure failure{now_(), error.Text(), error.Is(ErrorKind::kUnknownOutcome)};
  if (!e.First) e.First = failure;
  e.Last = failure;
  touched(login, step);
  // A mail that failed is not in flight any more: a later run must not take
  // it for one that may have gone out.
  return step == StepKind::kWelcomeMail ? write(lock, false, true) : Status{};
}

void StepBook::Interrupted(const std::string& login, StepKind step, std::string_view why) {
  Lock lock(mutex_);
  PendingStep& e = entry(login, step);
  const tools::StepFailure failure{now_(), std::string(why), true};
  if (!e.First) e.First = failure;
  e.Last = failure;
  e.State = StepState::kPending;
  touched(login, step);
}

void StepBook::Wait(const std::string& login, StepKind step) {
  Lock lock(mutex_);
  PendingStep* e = state_.Find(login, step);
  if (e == nullptr || !e->First) return;
  e->First.reset();
  touched(login, step);
}

Status StepBook::Drop(const std::string& login, StepKind step) {
  Lock lock(mutex_);
  report(login, step, StepOutcome::kDropped);
  if (state_.Remove(login, step)) touched(login, step);
  return {};
}

Status StepBook::Abandon(const std::string& login, StepKind step, std::string_view why) {
  Lock lock(mutex_);
  PendingStep& e = entry(login, step);
  e.State = StepState::kAbandoned;
  report(login, step, StepOutcome::kAbandoned, std::string(why));
  touched(login, step);
  return {};
}

void StepBook::Report(const std::string& login, StepKind step, StepOutcome outcome, std::string error,
                      long httpStatus) {
  Lock lock(mutex_);
  report(login, step, outcome, std::move(error), httpStatus);
}

void StepBook::report(const std::string& login, StepKind step, StepOutcome outcome, std::string error,
                      long httpStatus) {
  report_.Steps.push_back({login, step, outcome, std::move(error), httpStatus});
}

const PendingStep* StepBook::Find(std::string_view login, StepKind step) const {
  Lock lock(mutex_);
  return state_.Find(login, step);
}

bool StepBook::IsAbandoned(std::string_view login, StepKind step) const {
  Lock lock(mutex_);
  const PendingStep* e = state_.Find(login, step);
  return e != nullptr && e->State == StepState::kAbandoned;
}

}  // namespace staffsync::main
