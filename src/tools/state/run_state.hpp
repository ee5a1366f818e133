// What a daily run remembers from one run to the next: the last day whose run
// went through, the working staff it saw, the last run, and the steps still to
// do. A plain record; state_folder.hpp keeps it on disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/error.hpp"

namespace staffsync::tools {

// One step of the work for one employee.
// kLookup stands for a lookup that failed before anything was known of the
// account: it keeps the employee among the retries without claiming that a
// create is owed.
// kEndSessions ends the open sessions of an account just deactivated.
enum class StepKind {
  kCreate,
  kReactivate,
  kOfficeGroups,
  kDefaultGroups,
  kWelcomeMail,
  kDeactivate,
  kLookup,
  kEndSessions
};

// "create", "reactivate", "office-groups", "default-groups", "welcome-mail",
// "deactivate", "lookup", "end-sessions": the names the state file, the run report and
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
  std::optional<StepFailure> First = std::nullopt;  // the first failure; none for a step that never failed
  std::optional<StepFailure> Last = std::nullopt;   // the latest failure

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

// Finds RunState's steps by (login as Jira compares it, step) without
// scanning: each entry gets a number in the order it was added, and the
// steps, kept in that order, are found by binary search on the number. Kept
// beside the steps, never compared, rebuilt when the steps were replaced or
// grown behind its back. Not safe for concurrent use, like the steps.
class StepIndex {
 public:
  StepIndex() = default;
  StepIndex(const StepIndex&) {}  // a copy indexes its own steps afresh
  StepIndex(StepIndex&& other) noexcept;
  StepIndex& operator=(const StepIndex&);
  StepIndex& operator=(StepIndex&& other) noexcept;
  bool operator==(const StepIndex&) const { return true; }

  // The position of the entry in `steps`, or npos.
  std::size_t Find(const std::vector<PendingStep>& steps, std::string_view login, StepKind step);
  // Records the entry just appended to `steps`.
  void Added(const std::vector<PendingStep>& steps);
  // Forgets the entry at `at`, about to be erased from `steps`.
  void Erasing(const std::vector<PendingStep>& steps, std::size_t at);

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

 private:
  void catchUp(const std::vector<PendingStep>& steps);
  void clear();
  std::unordered_map<std::string, std::uint64_t> numberOf_;  // key -> number
  std::vector<std::uint64_t> numbers_;                       // beside the steps, increasing
  std::uint64_t next_ = 0;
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
  // Appends `step`, whose login and step have no entry yet; returns it.
  PendingStep& Add(PendingStep step);

  bool operator==(const RunState&) const = default;

  // Steps may also be changed directly (appended, replaced as a whole); the
  // index notices. The lookups above are O(1) apart from such a change.
  mutable StepIndex Index;
};

// One step's change since the last snapshot: the step as it is now, or
// nullopt when it was removed.
struct StepChange {
  std::string Login;
  StepKind Step = StepKind::kCreate;
  std::optional<PendingStep> Now;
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
  // What the last Load noticed without refusing the state (a last journal
  // line cut short), one line each, for the run log.
  virtual std::vector<std::string> LoadWarnings() const { return {}; }
  // Writes a snapshot of the whole state, atomically and durably: after a
  // crash at any moment the store holds either the old or the new state.
  // The changes appended before are part of it.
  [[nodiscard]] virtual Status Save(const RunState& state) = 0;
  // Appends changes of single steps made since the last Save or Append.
  // Written at once (a killed process loses none of them), durable only
  // after the next Sync or Save.
  [[nodiscard]] virtual Status Append(const std::vector<StepChange>& changes) = 0;
  // Makes every change appended so far durable. May run while another
  // thread appends.
  [[nodiscard]] virtual Status Sync() { return {}; }
  // Whether the appended changes have grown so that the next write should
  // rather be a Save.
  virtual bool WantsSnapshot() const { return false; }
  // The state file's path, for messages.
  virtual std::string Path() const = 0;
  // Whether this store still holds the folder's lock: the file it locked is
  // still the one at the lock's path (a clean-up script may have removed or
  // replaced it, letting a second run take a lock of its own). Fails with an
  // error of kind kLocked naming the lock file when it is not.
  [[nodiscard]] virtual Status CheckLock() { return {}; }
};

}  // namespace staffsync::tools
