// What a daily run remembers from one run to the next: the last day whose run
// went through, the working staff it saw, the last run, and the steps still to
// do. A plain record; state_folder.hpp keeps it on disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/error.hpp"

namespace staffsync::tools {

// One step of the work for one employee.
// kLookup stands for a lookup that failed before anything was known of the
// account: it keeps the employee among the retries without claiming that a
// create is owed.
enum class StepKind { kCreate, kReactivate, kOfficeGroups, kDefaultGroups, kWelcomeMail, kDeactivate, kLookup };

// "create", "reactivate", "office-groups", "default-groups", "welcome-mail",
// "deactivate", "lookup": the names the state file, the run report and
// `status` use.
std::string_view StepName(StepKind step);
// The step of that name, or nullopt.
std::optional<StepKind> ParseStepName(std::string_view name);

// Where a remembered step stands.
enum class StepState {
  kPending,    // failed; later runs retry it
  kInFlight,   // being sent when the run that recorded it ended: its outcome is unknown
  kAbandoned,  // failed for longer than the retry span: no longer tried, reported until cleared
};

std::string_view StepStateName(StepState state);  // "pending", "in-flight", "abandoned"
std::optional<StepState> ParseStepStateName(std::string_view name);

struct StepFailure {
  std::int64_t At = 0;  // seconds since the epoch
  std::string Error;    // the error text as the run log has it
  // The step went out and no answer told whether it was carried out (an
  // error of kind kUnknownOutcome, or a run that ended with it in flight).
  bool UnknownOutcome = false;
};

// Declared before PendingStep, whose defaulted == compares its failures.
bool operator==(const StepFailure& a, const StepFailure& b);

struct PendingStep {
  std::string Login;  // as the staff file writes it
  StepKind Step = StepKind::kCreate;
  StepState State = StepState::kPending;
  int Attempts = 0;  // attempts made so far, the one in flight included
  std::optional<StepFailure> First;  // the first failure; none for a step that never failed
  std::optional<StepFailure> Last;   // the latest failure

  bool operator==(const PendingStep&) const = default;
};

// The last run, as `status` shows it.
struct LastRun {
  std::int64_t Started = 0;
  std::int64_t Finished = 0;
  int ExitStatus = 0;
  std::string Outcome;    // one line: "завершён без ошибок", "остановлен сигналом", ...
  std::string LogFolder;  // "./logs/DD-MM-YYYY/HH-MM-SS"

  bool operator==(const LastRun&) const = default;
};

struct RunState {
  // The day (YYYY-MM-DD) of the last run that went through every employee,
  // whatever single steps failed.
  std::optional<std::string> LastCompletedDay;
  // Rows with the status "Работает" (mapped or not) in that run's staff file.
  std::optional<std::int64_t> WorkingEmployees;
  std::optional<LastRun> Last;
  // When a run last ended with exit status 0.
  std::optional<std::int64_t> LastSuccess;
  // In the order they were first recorded; at most one entry per login and step.
  std::vector<PendingStep> Steps;

  // The entry for `login` (compared as Jira compares user names) and `step`,
  // or nullptr.
  PendingStep* Find(std::string_view login, StepKind step);
  const PendingStep* Find(std::string_view login, StepKind step) const;
  // Removes that entry; false when there was none.
  bool Remove(std::string_view login, StepKind step);

  bool operator==(const RunState&) const = default;
};

// Keeps the state between runs. One real implementation (StateFolder); tests
// use an in-memory fake that records every save.
class StateStore {
 public:
  virtual ~StateStore() = default;
  // The state as last saved; nullopt when nothing was ever saved. Fails,
  // naming the file and what to do, when the file cannot be read, is damaged
  // or has a version this program does not know.
  [[nodiscard]] virtual Result<std::optional<RunState>> Load() = 0;
  // Replaces the saved state as a whole, atomically: after a crash at any
  // moment the file holds either the old or the new state.
  [[nodiscard]] virtual Status Save(const RunState& state) = 0;
  // The state file's path, for messages.
  virtual std::string Path() const = 0;
  // Whether this store still holds the folder's lock: the file it locked is
  // still the one at the lock's path (a clean-up script may have removed or
  // replaced it, letting a second run take a lock of its own). Fails with an
  // error of kind kLocked naming the lock file when it is not.
  [[nodiscard]] virtual Status CheckLock() { return {}; }
};

}  // namespace staffsync::tools
