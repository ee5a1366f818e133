/*
 * Gives each StepOutcome the fixed name that run.json and the metrics labels carry; a value
 * outside the enumerators falls out of the switch and reads "unknown".
 */
#include "tools/report/run_report.hpp"

namespace staffsync::tools {

std::string_view StepOutcomeName(StepOutcome outcome) {
  switch (outcome) {
    case StepOutcome::kDone: return "done";
    case StepOutcome::kConfirmed: return "confirmed";
    case StepOutcome::kNotNeeded: return "not-needed";
    case StepOutcome::kFailed: return "failed";
    case StepOutcome::kAbandoned: return "abandoned";
    case StepOutcome::kDropped: return "dropped";
    case StepOutcome::kNotTried: return "not-tried";
  }
  return "unknown";
}

}  // namespace staffsync::tools
