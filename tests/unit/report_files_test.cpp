// The run report as its readers see it: run.json parsed back as JSON, the
// metrics parsed back with a small reader of the Prometheus text format.
#include "tools/report/report_files.hpp"
#include "tools/text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "scratch_run_log.hpp"

namespace staffsync::tools {

// The state's step names, where the build links them in; these otherwise.
__attribute__((weak)) std::string_view StepName(StepKind step) {
  switch (step) {
    case StepKind::kCreate: return "create";
    case StepKind::kReactivate: return "reactivate";
    case StepKind::kOfficeGroups: return "office-groups";
    case StepKind::kDefaultGroups: return "default-groups";
    case StepKind::kWelcomeMail: return "welcome-mail";
    case StepKind::kDeactivate: return "deactivate";
    case StepKind::kLookup: return "lookup";
    case StepKind::kEndSessions: return "end-sessions";
  }
  // Reached only by values outside the listed kinds.
  return "";
}

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Uses lstat, so a link reports its own mode rather than its target's. Only the permission and
// special bits are kept.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A run of an ordinary day: two hires (one mail failed), a leaver, one step
// whose answer was lost and was read back, one not tried.
RunReport dayReport() {
  // The counts are set by hand and do not follow from Steps. There are seven steps, spread over
  // five outcomes.
  RunReport r;
  r.Started = 1738292402;  // 2025-01-31 03:00:02 UTC
  r.Finished = 1738292409;
  r.DurationSeconds = 7.25;
  r.ExitStatus = 2;
  r.Outcome = "завершён с ошибками";
  r.LogFolder = "./logs/31-01-2025/06-00-02";
  r.Created = 2;
  r.Deactivated = 1;
  r.Errors = 1;
  r.Pending = 1;
  r.LastSuccess = 1738206009;
  r.Steps = {
      {"m.orlova", StepKind::kCreate, StepOutcome::kDone, "", 0},
      {"m.orlova", StepKind::kOfficeGroups, StepOutcome::kDone, "", 0},
      {"m.orlova", StepKind::kWelcomeMail, StepOutcome::kFailed, "Mail Error on Auth: 535 \"bad\"\nline", 0},
      {"d.kim", StepKind::kCreate, StepOutcome::kConfirmed, "", 0},
      {"d.kim", StepKind::kDefaultGroups, StepOutcome::kFailed, "Status code: 503", 503},
      {"i.sokolov", StepKind::kDeactivate, StepOutcome::kDone, "", 0},
      {"a.frolov", StepKind::kDeactivate, StepOutcome::kNotTried, "", 0},
  };
  return r;
}

class ReportFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldMask_ = ::umask(0);  // the widest umask: the modes must still be ours
    // Saves TZ so TearDown can restore it, or unset it if it was not set before.
    oldTz_ = std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
    ::setenv("TZ", "MSK-3", 1);  // a POSIX rule: no time-zone database needed
    ::tzset();
  }
  void TearDown() override {
    ::umask(oldMask_);
    if (oldTz_) {
      ::setenv("TZ", oldTz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Declared before `dir_` so it is built first: `dir_` is initialized from it.
  staffsync::testing::ScratchRunLog scratch_;  // a fresh working folder
  const fs::path dir_ = scratch_.Dir();
  mode_t oldMask_ = 0;
  std::optional<std::string> oldTz_;
};

TEST_F(ReportFilesTest, RunJsonReadsBack) {
  RunReport report = dayReport();
  // Adds an eighth step with bytes that are not valid UTF-8, which is why the JSON below counts 8
  // steps.
  report.Steps.push_back({"bad\xff\xfe", StepKind::kCreate, StepOutcome::kFailed, "ответ \xd0 обрезан", 400});
  const json doc = json::parse(RenderRunJson(report));

  EXPECT_EQ(doc["formatVersion"], 1);
  EXPECT_EQ(doc["command"], "process-users");
  EXPECT_EQ(doc["dryRun"], false);
  // Times are rendered in local time with the zone offset, which is why SetUp pins TZ to a fixed
  // rule.
  EXPECT_EQ(doc["started"], "2025-01-31T06:00:02+03:00");
  EXPECT_EQ(doc["finished"], "2025-01-31T06:00:09+03:00");
  EXPECT_EQ(doc["durationSeconds"], 7.25);
  EXPECT_EQ(doc["exitStatus"], 2);
  EXPECT_EQ(doc["outcome"], "завершён с ошибками");
  EXPECT_EQ(doc["logFolder"], "./logs/31-01-2025/06-00-02");
  EXPECT_EQ(doc["lastSuccess"], "2025-01-30T06:00:09+03:00");
  // Counts the report did not set read as 0, and "steps" is the length of Steps.
  EXPECT_EQ(doc["counts"], json::parse(R"({"created": 2, "reactivated": 0, "deactivated": 1, "sessionsEnded": 0, "errors": 1,
                                          "pending": 1, "abandoned": 0, "steps": 8})"));
  ASSERT_EQ(doc["steps"].size(), 8u);
  // An empty error and a zero HTTP status are both written as null.
  EXPECT_EQ(doc["steps"][0], json::parse(R"({"login": "m.orlova", "step": "create", "outcome": "done",
                                             "error": null, "httpStatus": null})"));
  EXPECT_EQ(doc["steps"][2]["error"], "Mail Error on Auth: 535 \"bad\"\nline");
  EXPECT_EQ(doc["steps"][3]["outcome"], "confirmed");
  EXPECT_EQ(doc["steps"][4], json::parse(R"({"login": "d.kim", "step": "default-groups", "outcome": "failed",
                                             "error": "Status code: 503", "httpStatus": 503})"));
  EXPECT_EQ(doc["steps"][6]["outcome"], "not-tried");
  // Each invalid byte becomes U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(doc["steps"][7]["login"], "bad\xef\xbf\xbd\xef\xbf\xbd") << "bytes that are not UTF-8 replaced";
  EXPECT_EQ(doc["steps"][7]["error"], "ответ \xef\xbf\xbd обрезан");

  // A default report has no last success, which reads back as null, and no steps, which read back
  // as an empty array.
  RunReport never;
  never.DryRun = true;
  const json empty = json::parse(RenderRunJson(never));
  EXPECT_TRUE(empty["lastSuccess"].is_null()) << "never succeeded";
  EXPECT_EQ(empty["steps"], json::array());
  EXPECT_EQ(empty["dryRun"], true);
}

// A reader that shows a value (jq -r, a dashboard) must not have it reorder
// its line or steer its terminal: every control character is a JSON escape
// in the file, and reads back as it was.
TEST_F(ReportFilesTest, RunJsonHoldsNoRawControlCharacter) {
  RunReport report;
  // Bidirectional control characters that could reorder a displayed line.
  const std::string login = "a\u202eb\u2066c\u2069\u200f";
  // Escape, DEL, NEL and the Unicode line separator, next to an ordinary LF.
  const std::string error = "x\x1b[2J\x7f\u0085\u2028y\nz";
  report.Steps.push_back({login, StepKind::kCreate, StepOutcome::kFailed, error, 500});
  const std::string text = RenderRunJson(report);
  for (const char* raw : {"\u202e", "\u2066", "\u2069", "\u200f", "\x1b", "\x7f", "\u0085", "\u2028"}) {
    EXPECT_EQ(text.find(raw), std::string::npos) << tools::EscapeControls(raw);
  }
  EXPECT_NE(text.find("a\\u202eb\\u2066c\\u2069\\u200f"), std::string::npos) << text;
  const json doc = json::parse(text);
  EXPECT_EQ(doc["steps"][0]["login"], login);
  EXPECT_EQ(doc["steps"][0]["error"], error);
}

TEST_F(ReportFilesTest, RunJsonIsPrivateAndNeverWrittenThroughALink) {
  const std::string folder = "./logs/31-01-2025/06-00-02";
  ASSERT_TRUE(WriteRunJson(folder, dayReport()));
  EXPECT_EQ(json::parse(read(dir_ / folder / "run.json"))["exitStatus"], 2);
  // Mode 0640 even though SetUp cleared the umask, so the writer sets the mode itself.
  EXPECT_EQ(modeOf(dir_ / folder / "run.json"), 0640u);

  // A link planted at run.json is replaced, not written through.
  fs::remove(dir_ / folder / "run.json");
  // A dangling link that points at "victim". If the file were written through the link, "victim"
  // would appear.
  fs::create_symlink(dir_ / "victim", dir_ / folder / "run.json");
  ASSERT_TRUE(WriteRunJson(folder, dayReport()));
  EXPECT_FALSE(fs::exists(dir_ / "victim"));
  EXPECT_FALSE(fs::is_symlink(dir_ / folder / "run.json"));

  // A link in place of the folder is refused.
  fs::create_directory(dir_ / "elsewhere");
  // The day's folder is a link. The error names it without the leading "./", and nothing appears
  // in the link's target.
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "logs/01-02-2025");
  auto refused = WriteRunJson("./logs/01-02-2025/06-00-00", dayReport());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "logs/01-02-2025: is a symbolic link, not a folder; staffsync does not follow it");
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

// A reader of the Prometheus text format, strict where the collector is:
// comments are HELP or TYPE, once per family and before its samples; a sample
// is a name, optional labels with escaped values, and a number.
struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

// Problems are collected rather than failing at once, so a test can print all of them together.
struct Exposition {
  std::vector<Sample> samples;
  std::map<std::string, std::string> types;
  std::map<std::string, std::string> helps;
  std::vector<std::string> problems;

  // Label maps must match exactly. A missing sample records a test failure and returns -1.
  double value(const std::string& name, const std::map<std::string, std::string>& labels = {}) const {
    for (const Sample& s : samples) {
      if (s.name == name && s.labels == labels) return s.value;
    }
    ADD_FAILURE() << "no sample " << name;
    return -1;
  }
};

// Reads one label value after its opening quote; false on a bad escape or no closing quote.
bool labelValue(const std::string& line, std::size_t& at, std::string& value) {
  while (at < line.size() && line[at] != '"') {
    if (line[at] == '\\') {
      if (++at == line.size()) return false;
      const char c = line[at];
      if (c == 'n') {
        value += '\n';
      } else if (c == '\\' || c == '"') {
        value += c;
      } else {
        return false;
      }
    } else {
      value += line[at];
    }
    ++at;
  }
  if (at == line.size()) return false;
  ++at;
  return true;
}

// Reads line by line. HELP and TYPE are kept per family, and `sampled` remembers which families
// already have samples, so that a late HELP or TYPE is caught.
Exposition parseExposition(const std::string& text) {
  Exposition e;
  const std::regex name("[a-zA-Z_:][a-zA-Z0-9_:]*");
  const std::regex labelName("[a-zA-Z_][a-zA-Z0-9_]*");
  std::set<std::string> sampled;
  if (text.empty() || text.back() != '\n') e.problems.push_back("no closing line feed");
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // When there is no further LF, `end` is npos and the line runs to the end of the text.
    const std::string line = text.substr(start, end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
      const std::string rest = line.substr(7);
      const std::size_t space = rest.find(' ');
      const std::string family = rest.substr(0, space);
      const std::string body = space == std::string::npos ? "" : rest.substr(space + 1);
      // The third character tells "# HELP" apart from "# TYPE".
      auto& seen = line[2] == 'H' ? e.helps : e.types;
      if (!std::regex_match(family, name)) e.problems.push_back("bad family name: " + line);
      if (seen.count(family)) e.problems.push_back("repeated: " + line);
      if (sampled.count(family)) e.problems.push_back("after its samples: " + line);
      if (line[2] == 'T' && body != "gauge" && body != "counter" && body != "untyped")
        e.problems.push_back("bad type: " + line);
      seen[family] = body;
      continue;
    }
    if (line.empty() || line[0] == '#') {
      e.problems.push_back("stray line: " + line);
      continue;
    }
    Sample s;
    // A sample name ends at "{" or at the space before its value.
    std::size_t at = line.find_first_of("{ ");
    s.name = line.substr(0, at);
    if (!std::regex_match(s.name, name)) e.problems.push_back("bad sample name: " + line);
    if (at != std::string::npos && line[at] == '{') {
      ++at;
      while (at < line.size() && line[at] != '}') {
        const std::size_t eq = line.find("=\"", at);
        if (eq == std::string::npos) break;
        const std::string label = line.substr(at, eq - at);
        if (!std::regex_match(label, labelName)) e.problems.push_back("bad label name: " + line);
        at = eq + 2;
        std::string value;
        if (!labelValue(line, at, value)) {
          e.problems.push_back("bad label value: " + line);
          break;
        }
        s.labels[label] = value;
        // A comma separates labels, and one before "}" is tolerated.
        if (at < line.size() && line[at] == ',') ++at;
      }
      if (at >= line.size() || line[at] != '}') {
        e.problems.push_back("unclosed labels: " + line);
        continue;
      }
      ++at;
    }
    if (at >= line.size() || line[at] != ' ') {
      e.problems.push_back("no value: " + line);
      continue;
    }
    const std::string number = line.substr(at + 1);
    char* rest = nullptr;
    s.value = std::strtod(number.c_str(), &rest);
    // strtod must consume the whole value. Any leftover text marks the line as bad.
    if (number.empty() || *rest != '\0') e.problems.push_back("bad value: " + line);
    // A sample's name must equal its family name exactly, so a suffixed name counts as having no
    // HELP or TYPE.
    if (!e.types.count(s.name)) e.problems.push_back("sample without TYPE: " + line);
    if (!e.helps.count(s.name)) e.problems.push_back("sample without HELP: " + line);
    sampled.insert(s.name);
    e.samples.push_back(std::move(s));
  }
  return e;
}

TEST_F(ReportFilesTest, MetricsReadBack) {
  const RunReport report = dayReport();
  const Exposition e = parseExposition(RenderMetrics(report));
  EXPECT_TRUE(e.problems.empty()) << ::testing::PrintToString(e.problems);

  for (const auto& [family, type] : e.types) {
    EXPECT_TRUE(family.starts_with("staffsync_")) << family;
    EXPECT_EQ(type, "gauge") << family << ": every figure is of the last run or the present state";
    EXPECT_FALSE(family.ends_with("_total")) << family << ": _total is for counters";
  }
  EXPECT_EQ(e.value("staffsync_last_run_timestamp_seconds"), 1738292409);
  EXPECT_EQ(e.value("staffsync_last_success_timestamp_seconds"), 1738206009);
  EXPECT_EQ(e.value("staffsync_last_run_duration_seconds"), 7.25);
  EXPECT_EQ(e.value("staffsync_last_run_exit_status"), 2);
  EXPECT_EQ(e.value("staffsync_last_run_dry_run"), 0);
  EXPECT_EQ(e.value("staffsync_last_run_errors"), 1);
  EXPECT_EQ(e.value("staffsync_pending_steps"), 1);
  EXPECT_EQ(e.value("staffsync_abandoned_steps"), 0);
  EXPECT_EQ(e.value("staffsync_last_run_steps", {{"step", "create"}, {"outcome", "done"}}), 1);
  EXPECT_EQ(e.value("staffsync_last_run_steps", {{"step", "create"}, {"outcome", "confirmed"}}), 1);
  EXPECT_EQ(e.value("staffsync_last_run_steps", {{"step", "default-groups"}, {"outcome", "failed"}}), 1);
  EXPECT_EQ(e.value("staffsync_last_run_steps", {{"step", "deactivate"}, {"outcome", "not-tried"}}), 1);
  // Step and outcome pairs that did not occur are still written, with the value 0.
  EXPECT_EQ(e.value("staffsync_last_run_steps", {{"step", "reactivate"}, {"outcome", "abandoned"}}), 0)
      << "series present with 0";

  double total = 0;
  std::size_t series = 0;
  for (const Sample& s : e.samples) {
    if (s.name != "staffsync_last_run_steps") continue;
    total += s.value;
    ++series;
  }
  EXPECT_EQ(total, static_cast<double>(report.Steps.size())) << "every step counted once";
  // The eight step kinds times seven outcomes give 56 series, and their values sum to the seven
  // steps of the report.
  EXPECT_EQ(series, 8u * 7u) << "each step with each outcome";
}

TEST(MetricsLabelValue, EscapesWhatTheFormatRequires) {
  const struct {
    const char* label;
    std::string raw;
    std::string want;
  } cases[] = {
      {"plain", "office-groups", "office-groups"},
      {"quote", "a\"b", "a\\\"b"},
      {"backslash", "a\\b", "a\\\\b"},
      {"line feed", "a\nb", "a\\nb"},
      {"UTF-8 as it is", "группа", "группа"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MetricsLabelValue(c.raw), c.want) << c.label;
    // Wraps the escaped value in a minimal exposition to prove it parses back to the raw text.
    const Exposition e = parseExposition("# HELP m h\n# TYPE m gauge\nm{l=\"" + MetricsLabelValue(c.raw) + "\"} 1\n");
    ASSERT_TRUE(e.problems.empty()) << c.label << ": " << ::testing::PrintToString(e.problems);
    EXPECT_EQ(e.samples.at(0).labels.at("l"), c.raw) << c.label << ": reads back";
  }
}

TEST_F(ReportFilesTest, MetricsFileIsReplacedAtomically) {
  ::umask(077);  // the collector still reads it
  fs::create_directory(dir_ / "collector");
  const std::string path = (dir_ / "collector/staffsync.prom").string();
  RunReport report = dayReport();
  ASSERT_TRUE(WriteMetricsFile(path, report));
  report.ExitStatus = 0;
  ASSERT_TRUE(WriteMetricsFile(path, report));
  EXPECT_EQ(parseExposition(read(path)).value("staffsync_last_run_exit_status"), 0);
  EXPECT_EQ(modeOf(path), 0644u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_ / "collector")) names.push_back(entry.path().filename());
  // The second write replaced the file, and no working file was left beside it.
  EXPECT_EQ(names, std::vector<std::string>{"staffsync.prom"}) << "no temporary file left";

  // A link at the file's place is replaced, never written through.
  fs::remove(path);
  // A dangling link at the target path. If the file were written through the link, "victim" would
  // be created.
  fs::create_symlink(dir_ / "victim", path);
  ASSERT_TRUE(WriteMetricsFile(path, report));
  EXPECT_FALSE(fs::exists(dir_ / "victim"));

  // A relative path lands in the working folder.
  ASSERT_TRUE(WriteMetricsFile("staffsync.prom", report));
  EXPECT_TRUE(fs::exists(dir_ / "staffsync.prom"));

  const struct {
    const char* label;
    std::string path;
    std::string want;
  } errors[] = {
      {"no such folder", (dir_ / "missing/staffsync.prom").string(),
       "open " + (dir_ / "missing").string() + ": no such file or directory"},
      {"a folder, not a file", (dir_ / "collector/").string(),
       "open " + (dir_ / "collector/").string() + ": is a directory"},
  };
  for (const auto& c : errors) {
    auto written = WriteMetricsFile(c.path, report);
    ASSERT_FALSE(written.has_value()) << c.label;
    EXPECT_EQ(written.error().Text(), c.want) << c.label;
  }
}

}  // namespace
}  // namespace staffsync::tools
