// run.json: the run as one JSON document in its log folder.
#include <cmath>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tools/clock.hpp"
#include "tools/files/private_files.hpp"
#include "tools/report/report_files.hpp"
#include "tools/text.hpp"

namespace staffsync::tools {

namespace {

using Json = nlohmann::ordered_json;

// RFC 3339 in local time with its offset: "2025-01-31T06:00:02+03:00".
std::string rfc3339(std::int64_t seconds) {
  const LocalTime t = ToLocalTime(static_cast<std::time_t>(seconds));
  const long offset = t.utcOffsetSeconds < 0 ? -t.utcOffsetSeconds : t.utcOffsetSeconds;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", t.year, t.month, t.day, t.hour,
                     t.minute, t.second, t.utcOffsetSeconds < 0 ? '-' : '+', offset / 3600,
                     offset / 60 % 60);
}

Json stepJson(const StepEntry& step) {
  Json entry;
  entry["login"] = step.Login;
  entry["step"] = StepName(step.Step);
  entry["outcome"] = StepOutcomeName(step.Outcome);
  entry["error"] = step.Error.empty() ? Json() : Json(step.Error);
  entry["httpStatus"] = step.HttpStatus == 0 ? Json() : Json(step.HttpStatus);
  return entry;
}

// `json` (valid UTF-8, as dump writes it with the replace handler) with DEL,
// the C1 controls and the bidirectional controls inside its strings written
// as \uXXXX; dump escapes the C0 controls itself. A reader that shows a value
// then cannot have its line reordered or its terminal steered.
std::string escapeControls(std::string json) {
  if (FirstControl(json, LineBreaks::kKeep) == std::string_view::npos) return json;
  std::string out;
  out.reserve(json.size() + 16);
  std::string_view rest = json;
  while (!rest.empty()) {
    std::uint32_t rune = 0;
    const std::size_t len = DecodeRune(rest, rune);
    if (len != 0 && rune != '\n' && IsControl(rune)) {
      out += "\\u";
      AppendHex(out, rune, 4);
    } else {
      out.append(rest.substr(0, len == 0 ? 1 : len));
    }
    rest.remove_prefix(len == 0 ? 1 : len);
  }
  return out;
}

}  // namespace

std::string RenderRunJson(const RunReport& report) {
  Json doc;
  doc["formatVersion"] = 1;
  doc["command"] = report.Command;
  doc["dryRun"] = report.DryRun;
  doc["started"] = rfc3339(report.Started);
  doc["finished"] = rfc3339(report.Finished);
  doc["durationSeconds"] = std::isfinite(report.DurationSeconds) ? report.DurationSeconds : 0.0;
  doc["exitStatus"] = report.ExitStatus;
  doc["outcome"] = report.Outcome;
  doc["logFolder"] = report.LogFolder;
  doc["lastSuccess"] = report.LastSuccess == 0 ? Json() : Json(rfc3339(report.LastSuccess));
  if (report.Site) {
    doc["site"] = {{"jiraVersion", report.Site->Version},
                   {"deploymentType", report.Site->DeploymentType},
                   {"caller", report.Site->Caller}};
  } else {
    doc["site"] = nullptr;
  }
  doc["counts"] = {{"created", report.Created},     {"reactivated", report.Reactivated},
                   {"deactivated", report.Deactivated}, {"sessionsEnded", report.SessionsEnded},
                   {"errors", report.Errors},
                   {"pending", report.Pending},     {"abandoned", report.Abandoned},
                   {"steps", report.Steps.size()}};
  Json steps = Json::array();
  for (const StepEntry& step : report.Steps) steps.push_back(stepJson(step));
  doc["steps"] = std::move(steps);
  // Texts from Jira or the staff file may hold bytes that are not UTF-8:
  // they become U+FFFD rather than failing the report.
  return escapeControls(doc.dump(2, ' ', false, Json::error_handler_t::replace)) + "\n";
}

Status WriteRunJson(const std::string& folder, const RunReport& report) {
  auto opened = OpenPrivateFolder(folder);
  if (!opened) return Fail(std::move(opened.error()));
  return WriteFileAtomically(*opened, "run.json", RenderRunJson(report), kPrivateFileMode, folder + "/run.json");
}

}  // namespace staffsync::tools
