// The run's metrics in the Prometheus text format, for node_exporter's
// textfile collector.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tools/files/private_files.hpp"
#include "tools/report/report_files.hpp"
#include "tools/system_error.hpp"

namespace staffsync::tools {

namespace {

// Seeds the step series in this order, crossed with kOutcomes: 8 steps times 7 outcomes gives 56
// series written on every run, 0 where nothing happened.
constexpr StepKind kSteps[] = {StepKind::kCreate,        StepKind::kReactivate,  StepKind::kOfficeGroups,
                               StepKind::kDefaultGroups, StepKind::kWelcomeMail, StepKind::kDeactivate,
                               StepKind::kLookup,        StepKind::kEndSessions};
constexpr StepOutcome kOutcomes[] = {StepOutcome::kDone,      StepOutcome::kConfirmed, StepOutcome::kNotNeeded,
                                     StepOutcome::kFailed,    StepOutcome::kAbandoned, StepOutcome::kDropped,
                                     StepOutcome::kNotTried};

// The metrics are read by another user's collector: readable by all, as the
// collector's own files are; they hold counts only.
constexpr mode_t kMetricsFileMode = 0644;

// A sample value: integers as they are, other numbers in the shortest form
// that reads back the same, and the text format's own words where a number is not finite.
std::string sampleValue(double value) {
  // fmt would print a NaN or an infinity as "nan" or "inf", which the text format does not read,
  // so these are spelled out first.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", value);
}

// HELP text: backslash and line feed escaped.
std::string helpText(std::string_view text) {
  // Only backslash and line feed are escaped here: a HELP text is not quoted, so a double quote
  // stays as it is, unlike in MetricsLabelValue.
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Building a Family writes its HELP and TYPE lines at once. A family therefore gets them once only
// when it is built once and its samples follow before the next one. It keeps a reference to `out`
// and a view of the name, so both must outlive it. The temporaries in RenderMetrics last to the
// end of their full expression, which covers the chained Sample call.
class Family {
 public:
  Family(std::string& out, std::string_view name, std::string_view help) : out_(out), name_(name) {
    out_ += fmt::format("# HELP {} {}\n# TYPE {} gauge\n", name, helpText(help), name);
  }
  void Sample(double value) { out_ += fmt::format("{} {}\n", name_, sampleValue(value)); }
  void Sample(std::int64_t value) { out_ += fmt::format("{} {}\n", name_, value); }
  // `labels` goes between the braces as given, so the caller must already have escaped its values;
  // the doubled braces in the format string print literal braces.
  void Sample(std::string_view labels, std::int64_t value) {
    out_ += fmt::format("{}{{{}}} {}\n", name_, labels, value);
  }

 private:
  std::string& out_;
  std::string_view name_;
};

}  // namespace

std::string MetricsLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string RenderMetrics(const RunReport& report) {
  std::string out;
  Family(out, "staffsync_last_run_timestamp_seconds", "When the last run ended, in seconds since the epoch.")
      .Sample(report.Finished);
  Family(out, "staffsync_last_success_timestamp_seconds",
         "When a run last ended with exit status 0, in seconds since the epoch; 0: never.")
      .Sample(report.LastSuccess);
  Family(out, "staffsync_last_run_duration_seconds", "How long the last run took, in seconds.")
      .Sample(report.DurationSeconds);
  // The int is wrapped as std::int64_t because an int converts equally well to double and to
  // std::int64_t, which would make the Sample call ambiguous.
  Family(out, "staffsync_last_run_exit_status",
         "Exit status of the last run: 0 clean, 1 refused before any change, 2 errors to look at, "
         "3 another run held the lock, 4 stopped early.")
      .Sample(std::int64_t{report.ExitStatus});
  Family(out, "staffsync_last_run_dry_run", "1 when the last run was a dry run, else 0.")
      .Sample(std::int64_t{report.DryRun ? 1 : 0});

  // Every step with every outcome, in the order of the run's work.
  using Key = std::pair<std::string_view, std::string_view>;
  std::vector<Key> order;
  std::map<Key, std::int64_t> steps;
  // std::map keeps its keys sorted, so `order` records each key when it is first created. Series
  // then come out in seeding order, not in alphabetical order.
  auto series = [&](Key key) -> std::int64_t& {
    auto [at, made] = steps.try_emplace(key, 0);
    if (made) order.push_back(key);
    return at->second;
  };
  for (StepKind step : kSteps) {
    for (StepOutcome outcome : kOutcomes) series({StepName(step), StepOutcomeName(outcome)});
  }
  // An entry whose step or outcome lies outside the tables gets a name the seeded series lack
  // ("unknown", or an empty step name). It then adds a series after the seeded ones.
  for (const StepEntry& entry : report.Steps) ++series({StepName(entry.Step), StepOutcomeName(entry.Outcome)});
  Family stepFamily(out, "staffsync_last_run_steps", "Steps of the last run, by step and outcome.");
  for (const Key& key : order) {
    stepFamily.Sample(fmt::format("step=\"{}\",outcome=\"{}\"", MetricsLabelValue(key.first),
                                  MetricsLabelValue(key.second)),
                      steps[key]);
  }

  Family(out, "staffsync_last_run_errors", "Entries of the last run's closing error list.").Sample(report.Errors);
  Family(out, "staffsync_pending_steps", "Failed steps left for later runs to retry.").Sample(report.Pending);
  Family(out, "staffsync_abandoned_steps",
         "Steps no longer retried (failed for longer than the retry span) until an administrator clears them.")
      .Sample(report.Abandoned);
  return out;
}

Status WriteMetricsFile(const std::string& path, const RunReport& report) {
  // Examples: "m.prom" gives folder "." and name "m.prom". "/m.prom" gives "/" and "m.prom".
  // "/var/x/" gives an empty name, which is refused with EISDIR.
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return Fail(PosixError("open", path, EISDIR));
  // Without O_NOFOLLOW, a symbolic link on the way to the folder is followed. O_DIRECTORY makes
  // the open fail when the path is not a folder.
  FileHandle dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid()) return Fail(PosixError("open", folder, errno));
  return WriteFileAtomically(dir, name, RenderMetrics(report), kMetricsFileMode, path);
}

}  // namespace staffsync::tools
