// INTERIM implementations of the state folder and the run report writers,
// so that the run can be built and tried end to end before their own
// implementations land. Removed then.
#include "main/interim_contracts.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tools/report/report_files.hpp"
#include "tools/state/state_folder.hpp"
#include "tools/logger/run_log.hpp"
#include "tools/text.hpp"

namespace staffsync::tools {

namespace {
// The name of each StepKind in the state file and run report. StepName and ParseStepName search
// this table in both directions, so a kind without a row is written as "?" and is not parsed back.
constexpr std::pair<StepKind, std::string_view> kSteps[] = {
    {StepKind::kCreate, "create"},           {StepKind::kReactivate, "reactivate"},
    {StepKind::kOfficeGroups, "office-groups"}, {StepKind::kDefaultGroups, "default-groups"},
    {StepKind::kWelcomeMail, "welcome-mail"}, {StepKind::kDeactivate, "deactivate"}};
// State names, searched the same way by StepStateName and ParseStepStateName.
constexpr std::pair<StepState, std::string_view> kStates[] = {
    {StepState::kPending, "pending"}, {StepState::kInFlight, "in-flight"}, {StepState::kAbandoned, "abandoned"}};

// Writes format version 1. Optional fields are written only when set, so fromJson's contains
// checks read them back as empty.
nlohmann::json toJson(const RunState& s) {
  nlohmann::json j;
  j["version"] = 1;
  if (s.LastCompletedDay) j["lastCompletedDay"] = *s.LastCompletedDay;
  if (s.WorkingEmployees) j["workingEmployees"] = *s.WorkingEmployees;
  if (s.LastSuccess) j["lastSuccess"] = *s.LastSuccess;
  if (s.Last) {
    j["lastRun"] = {{"started", s.Last->Started}, {"finished", s.Last->Finished},
                    {"exitStatus", s.Last->ExitStatus}, {"outcome", s.Last->Outcome},
                    {"logFolder", s.Last->LogFolder}};
  }
  // steps is written even when empty, so every saved file has the array that fromJson iterates.
  j["steps"] = nlohmann::json::array();
  for (const auto& p : s.Steps) {
    nlohmann::json e = {{"login", p.Login}, {"step", StepName(p.Step)}, {"state", StepStateName(p.State)},
                        {"attempts", p.Attempts}};
    if (p.First) e["first"] = {{"at", p.First->At}, {"error", p.First->Error}};
    if (p.Last) e["last"] = {{"at", p.Last->At}, {"error", p.Last->Error}};
    j["steps"].push_back(e);
  }
  return j;
}

Result<RunState> fromJson(const std::string& text) {
  // With exceptions turned off, text that is not JSON parses to a discarded value, which is_object
  // rejects. A missing or different version is refused in the same way.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || j.value("version", 0) != 1) return Fail("damaged or unknown version");
  // A field of the wrong type throws from get, and the catch turns that into a "damaged" error
  // instead of a crash.
  try {
    RunState s;
    if (j.contains("lastCompletedDay")) s.LastCompletedDay = j["lastCompletedDay"].get<std::string>();
    if (j.contains("workingEmployees")) s.WorkingEmployees = j["workingEmployees"].get<std::int64_t>();
    if (j.contains("lastSuccess")) s.LastSuccess = j["lastSuccess"].get<std::int64_t>();
    if (j.contains("lastRun")) {
      const auto& l = j["lastRun"];
      s.Last = LastRun{l["started"].get<std::int64_t>(), l["finished"].get<std::int64_t>(),
                       l["exitStatus"].get<int>(), l["outcome"].get<std::string>(), l["logFolder"].get<std::string>()};
    }
    for (const auto& e : j["steps"]) {
      PendingStep p;
      p.Login = e["login"].get<std::string>();
      p.Step = *ParseStepName(e["step"].get<std::string>());
      p.State = *ParseStepStateName(e["state"].get<std::string>());
      p.Attempts = e["attempts"].get<int>();
      if (e.contains("first")) p.First = StepFailure{e["first"]["at"].get<std::int64_t>(), e["first"]["error"].get<std::string>()};
      if (e.contains("last")) p.Last = StepFailure{e["last"]["at"].get<std::int64_t>(), e["last"]["error"].get<std::string>()};
      s.Steps.push_back(p);
    }
    return s;
  } catch (const std::exception& e) {
    return Fail(std::string("damaged: ") + e.what());
  }
}

// A state file that cannot be opened, as before the first run, loads as no state rather than as an
// error. A file that opens but does not parse is an error naming its path.
Result<std::optional<RunState>> loadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::optional<RunState>{};
  std::stringstream ss;
  ss << in.rdbuf();
  auto s = fromJson(ss.str());
  if (!s) return Fail(fmt::format("файл состояния {} не читается: {}", path, s.error().Text()));
  return std::optional<RunState>(*s);
}

}  // namespace

std::string_view StepName(StepKind step) {
  for (auto [k, n] : kSteps)
    if (k == step) return n;
  return "?";
}
std::optional<StepKind> ParseStepName(std::string_view name) {
  for (auto [k, n] : kSteps)
    if (n == name) return k;
  return std::nullopt;
}
std::string_view StepStateName(StepState state) {
  for (auto [k, n] : kStates)
    if (k == state) return n;
  return "?";
}
std::optional<StepState> ParseStepStateName(std::string_view name) {
  for (auto [k, n] : kStates)
    if (n == name) return k;
  return std::nullopt;
}
// Two failures are equal when both the time and the error text match.
bool operator==(const StepFailure& a, const StepFailure& b) { return a.At == b.At && a.Error == b.Error; }

// Logins match case-insensitively through EqualFold; the first entry for the login and step is
// returned.
PendingStep* RunState::Find(std::string_view login, StepKind step) {
  for (auto& s : Steps)
    if (s.Step == step && EqualFold(s.Login, login)) return &s;
  return nullptr;
}
const PendingStep* RunState::Find(std::string_view login, StepKind step) const {
  // Reuses the non-const search, which only reads.
  return const_cast<RunState*>(this)->Find(login, step);
}
// Removes only the first match and reports whether one was found.
bool RunState::Remove(std::string_view login, StepKind step) {
  for (auto it = Steps.begin(); it != Steps.end(); ++it) {
    if (it->Step == step && EqualFold(it->Login, login)) {
      Steps.erase(it);
      return true;
    }
  }
  return false;
}

// The result of mkdir is not checked: an existing folder is fine, and a folder that could not be
// made makes the open of the lock file fail.
Result<std::unique_ptr<StateFolder>> LockStateFolder(const std::string& dir) {
  ::mkdir(dir.c_str(), 0750);
  const std::string lock = dir + "/lock";
  // The lock is an flock on the lock file, held through the descriptor for the StateFolder's
  // lifetime. LOCK_NB makes a second run fail at once instead of waiting.
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return Fail(fmt::format("папка состояния {} недоступна", dir));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    char buf[128] = {};
    // The holder's note is read back into the kLocked error, which openState in entry.cpp turns
    // into exit status 3 with a single line on standard error.
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    return Fail(Error(fmt::format("другой запуск держит папку состояния {}: {}", dir,
                                  std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0)),
                      ErrorKind::kLocked));
  }
  // The holder writes its pid for a later run's message. Truncating first removes a longer note
  // left by an earlier holder.
  const std::string who = fmt::format("процесс {}", ::getpid());
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, who.data(), who.size(), 0) < 0) {
  }
  return std::unique_ptr<StateFolder>(new StateFolder(dir, fd));
}

StateFolder::StateFolder(std::string dir, int lockFd) : dir_(std::move(dir)), lockFd_(lockFd) {}
// Closing the descriptor releases the flock, so destroying the StateFolder ends the lock.
StateFolder::~StateFolder() {
  if (lockFd_ >= 0) ::close(lockFd_);
}
Result<std::optional<RunState>> StateFolder::Load() { return loadFile(Path()); }
Status StateFolder::Save(const RunState& state) {
  // Writes a temporary file, syncs it, then renames it over state.json, so a reader finds either
  // the old file or the new one whole, not a partial write.
  const std::string tmp = dir_ + "/state.json.tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << toJson(state).dump(2) << "\n";
    out.flush();
    if (!out) return Fail(fmt::format("не удалось записать {}", tmp));
  }
  int fd = ::open(tmp.c_str(), O_RDONLY);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  if (std::rename(tmp.c_str(), Path().c_str()) != 0) return Fail(fmt::format("не удалось записать {}", Path()));
  return {};
}
std::string StateFolder::Path() const { return dir_ + "/state.json"; }

// Reads without taking the lock, for a dry run. FolderExists records whether the folder is there,
// a missing state file leaves State empty, and Holder is not filled.
Result<StateSnapshot> ReadStateFolder(const std::string& dir) {
  StateSnapshot snapshot;
  snapshot.StateFile = dir + "/state.json";
  struct stat st {};
  snapshot.FolderExists = ::stat(dir.c_str(), &st) == 0;
  auto loaded = loadFile(snapshot.StateFile);
  if (!loaded) return Fail(loaded.error());
  snapshot.State = *loaded;
  return snapshot;
}

// True only when this run's output.log exists and is not empty.
bool RunLogWrote() {
  struct stat st {};
  return ::stat((DefaultRunLog().Folder() + "/output.log").c_str(), &st) == 0 && st.st_size > 0;
}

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
  return "?";
}

// Writes the counts and each step's outcome as run.json in the run's log folder, directly rather
// than through a temporary file.
Status WriteRunJson(const std::string& folder, const RunReport& r) {
  nlohmann::json j = {{"exitStatus", r.ExitStatus}, {"dryRun", r.DryRun}, {"outcome", r.Outcome},
                      {"counts", {{"created", r.Created}, {"reactivated", r.Reactivated},
                                  {"deactivated", r.Deactivated}, {"errors", r.Errors},
                                  {"pending", r.Pending}, {"abandoned", r.Abandoned}}}};
  j["steps"] = nlohmann::json::array();
  for (const auto& s : r.Steps) {
    j["steps"].push_back({{"login", s.Login}, {"step", StepName(s.Step)}, {"outcome", StepOutcomeName(s.Outcome)},
                          {"error", s.Error}, {"httpStatus", s.HttpStatus}});
  }
  std::ofstream out(folder + "/run.json");
  out << j.dump(2) << "\n";
  if (!out) return Fail("run.json не записан");
  return {};
}

// Written to path.tmp and renamed over path, so a reader of the metrics file sees a finished set
// of lines.
Status WriteMetricsFile(const std::string& path, const RunReport& r) {
  std::ofstream out(path + ".tmp");
  out << "staffsync_last_run_exit_status " << r.ExitStatus << "\n"
      << "staffsync_last_run_errors " << r.Errors << "\n"
      << "staffsync_pending_steps " << r.Pending << "\n"
      << "staffsync_abandoned_steps " << r.Abandoned << "\n";
  // Steps are counted per step and outcome pair, and the map orders the lines by step name and
  // then outcome. Two failed creates and one done give create/done 1 and create/failed 2.
  std::map<std::pair<std::string_view, std::string_view>, int> steps;
  for (const auto& s : r.Steps) ++steps[{StepName(s.Step), StepOutcomeName(s.Outcome)}];
  for (const auto& [k, n] : steps) {
    out << "staffsync_last_run_steps{step=\"" << k.first << "\",outcome=\"" << k.second << "\"} " << n << "\n";
  }
  out.close();
  std::rename((path + ".tmp").c_str(), path.c_str());
  return {};
}

}  // namespace staffsync::tools
