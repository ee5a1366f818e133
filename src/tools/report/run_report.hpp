// The machine-readable account of one run: what the run did, step by step,
// and how it ended. The run fills the record; report_files.hpp writes it out
// as run.json and as metrics.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/state/run_state.hpp"

namespace staffsync::tools {

// How one step of one employee ended in this run.
enum class StepOutcome {
  kDone,       // carried out; Jira (or the mail server) confirmed it
  kConfirmed,  // its answer was lost, and reading Jira back showed it carried out
  kNotNeeded,  // Jira already was as wanted (already a member, already inactive, absent)
  kFailed,     // failed; remembered as pending for later runs
  kAbandoned,  // failed for longer than the retry span; no longer tried
  kDropped,    // a remembered step that the staff file no longer asks for
  kNotTried,   // not started: the run stopped early
};

// "done", "confirmed", "not-needed", "failed", "abandoned", "dropped", "not-tried".
std::string_view StepOutcomeName(StepOutcome outcome);

struct StepEntry {
  std::string Login;
  StepKind Step = StepKind::kCreate;
  StepOutcome Outcome = StepOutcome::kDone;
  std::string Error;    // the error text, for kFailed and kAbandoned
  long HttpStatus = 0;  // the HTTP status of the answer, where there was one
};

// The Jira site as the run's check before its first change found it.
struct SiteSummary {
  std::string Version;         // "9.12.2"
  std::string DeploymentType;  // "Server", "DataCenter", or "" when Jira names none
  std::string Caller;          // the token's account
};

struct RunReport {
  std::string Command = "process-users";
  bool DryRun = false;
  std::int64_t Started = 0;   // seconds since the epoch
  std::int64_t Finished = 0;
  double DurationSeconds = 0;  // measured on a monotonic clock
  int ExitStatus = 0;
  std::string Outcome;    // the one line the state's LastRun keeps
  std::string LogFolder;  // "./logs/DD-MM-YYYY/HH-MM-SS"
  // The closing counts, as the run log's summary gives them.
  std::int64_t Created = 0;
  std::int64_t Reactivated = 0;
  std::int64_t SessionsEnded = 0;  // deactivated accounts whose sessions Jira ended
  std::int64_t Deactivated = 0;
  std::int64_t Errors = 0;  // entries of the closing error list
  std::int64_t Pending = 0;    // steps left pending for later runs
  std::int64_t Abandoned = 0;  // abandoned steps, this run's and earlier ones
  std::vector<StepEntry> Steps;  // in the order they ran
  // When a run last ended with exit status 0 (this one included); 0: never.
  std::int64_t LastSuccess = 0;
  // The site as checked before the first change; none for a dry run and for a
  // run that ended before the check or was refused by it.
  std::optional<SiteSummary> Site;
};

}  // namespace staffsync::tools
