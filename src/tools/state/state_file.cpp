/*
 * Turns a RunState into the pretty JSON snapshot text and into one-line journal entries, and reads
 * both back. Decoding first tries ReadWellFormedState on the text; when that yields nothing, the
 * text is parsed in full and walked by decodeDocument. decodeDocument checks the format name and
 * version before any other field, then reads each field with small helpers whose errors name the
 * field's dotted path. ApplyJournal replays journal lines onto a decoded snapshot of the same
 * generation. It matches each step by its case-folded login and step kind, and records how many
 * journal bytes later appends may follow.
 */
#include "tools/state/state_file.hpp"

#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tools/state/state_stream.hpp"
#include "tools/state/state_time.hpp"
#include "tools/text.hpp"

namespace staffsync::tools {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// ---- writing ----

OrderedJson timeOrNull(const std::optional<std::int64_t>& t) {
  // An absent time is written as null. A present one is written in FormatStateTime's text, which
  // readTime turns back into seconds with ParseStateTime.
  return t ? OrderedJson(FormatStateTime(*t)) : OrderedJson(nullptr);
}

OrderedJson encodeFailure(const std::optional<StepFailure>& f) {
  // A step that never failed gets null here, which readFailure maps back to nullopt.
  if (!f) return nullptr;
  OrderedJson out = OrderedJson::object();
  out["at"] = FormatStateTime(f->At);
  out["error"] = f->Error;
  // Always written, although readFailure accepts its absence.
  out["unknownOutcome"] = f->UnknownOutcome;
  return out;
}

OrderedJson encodeLastRun(const std::optional<LastRun>& run) {
  if (!run) return nullptr;
  OrderedJson out = OrderedJson::object();
  out["started"] = FormatStateTime(run->Started);
  out["finished"] = FormatStateTime(run->Finished);
  out["exitStatus"] = run->ExitStatus;
  out["outcome"] = run->Outcome;
  out["logFolder"] = run->LogFolder;
  return out;
}

// Fills an existing object rather than making one, so EncodeJournalLine can put "generation" first
// and then the same fields a snapshot entry has. readStep reads both kinds of entry.
void addStep(OrderedJson& out, const PendingStep& s) {
  out["login"] = s.Login;
  out["step"] = StepName(s.Step);
  out["state"] = StepStateName(s.State);
  out["attempts"] = s.Attempts;
  out["firstFailure"] = encodeFailure(s.First);
  out["lastFailure"] = encodeFailure(s.Last);
}

OrderedJson encodeStep(const PendingStep& s) {
  OrderedJson out = OrderedJson::object();
  addStep(out, s);
  return out;
}

// ---- reading ----

// What a value is, for a message: the value itself, cut short when long.
std::string shown(const Json& value) {
  // Indent -1 gives a one-line dump. The replace handler substitutes invalid UTF-8 instead of
  // throwing, so a damaged value can still be quoted in a message.
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  // Past 60 characters the text keeps its first 57, stepping one CharLength at a time, plus "...".
  // A 70-character value thus shows as 60.
  if (CharCount(text) > 60) {
    std::size_t at = 0;
    for (int i = 0; i < 57; ++i) at += CharLength(std::string_view(text).substr(at));
    text = text.substr(0, at) + "...";
  }
  return text;
}

// No real count comes near it; a larger one was edited in by hand or is
// damage, and would overflow the arithmetic of the guards.
constexpr std::int64_t kMaxStateCount = 10'000'000;
// Message text for the bound kMaxStateCount; the two must stay in step.
constexpr std::string_view kCountExpected = "целое число от 0 до 10000000";
// 10^15, the bound the messages give as "до 10^15".
constexpr std::int64_t kMaxGeneration = 1'000'000'000'000'000;

std::string field(std::string_view path, std::string_view key) {
  // Builds the dotted path messages show: path "steps[2]" with key "step" gives "steps[2].step",
  // and an empty path gives the bare key, as for top-level fields and journal lines.
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

Error wrongValue(std::string_view name, std::string_view expected, const Json& got) {
  return Error(fmt::format("поле \"{}\": ожидается {}, а записано {}", name, expected, shown(got)));
}

// The member `key` of `object`; fails when it is missing.
Result<const Json*> member(const Json& object, std::string_view path, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) return Fail(fmt::format("нет поля \"{}\"", field(path, key)));
  return &*it;
}

Result<std::string> readText(const Json& object, std::string_view path, std::string_view key) {
  auto value = member(object, path, key);
  if (!value) return Fail(std::move(value.error()));
  if (!(*value)->is_string()) return Fail(wrongValue(field(path, key), "строка", **value));
  return (*value)->get<std::string>();
}

Result<std::int64_t> readInteger(const Json& object, std::string_view path, std::string_view key,
                                 std::int64_t min, std::int64_t max, std::string_view expected) {
  auto value = member(object, path, key);
  if (!value) return Fail(std::move(value.error()));
  const Json& v = **value;
  // nlohmann stores a non-negative parsed integer as unsigned, and is_number_integer is also true
  // for unsigned values, hence two branches. The unsigned value is compared to max before the
  // cast, so 18446744073709551615 fails instead of wrapping to -1. Floats such as 3.0 match
  // neither branch and fail; -5 takes the second branch and fails the min of 0.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(max)) {
    const auto n = static_cast<std::int64_t>(v.get<std::uint64_t>());
    if (n >= min) return n;
  } else if (v.is_number_integer() && !v.is_number_unsigned()) {
    const auto n = v.get<std::int64_t>();
    if (n >= min && n <= max) return n;
  }
  return Fail(wrongValue(field(path, key), expected, v));
}

Result<std::int64_t> readTime(const Json& object, std::string_view path, std::string_view key) {
  auto value = member(object, path, key);
  if (!value) return Fail(std::move(value.error()));
  constexpr std::string_view kExpected = "время в форме YYYY-MM-DDTHH:MM:SS+HH:MM";
  if (!(*value)->is_string()) return Fail(wrongValue(field(path, key), kExpected, **value));
  // A string that ParseStateTime does not accept gets the same message as a non-string.
  const std::optional<std::int64_t> t = ParseStateTime((*value)->get_ref<const std::string&>());
  if (!t) return Fail(wrongValue(field(path, key), kExpected, **value));
  return *t;
}

// Whether the member `key` is null; fails when it is missing.
Result<bool> isNull(const Json& object, std::string_view path, std::string_view key) {
  // Tells a missing member (an error) from an explicit null. Callers check this first so that null
  // means "absent" and any other value goes to the typed reader.
  auto value = member(object, path, key);
  if (!value) return Fail(std::move(value.error()));
  return (*value)->is_null();
}

Result<const Json*> readObject(const Json& object, std::string_view path, std::string_view key,
                               std::string_view expected) {
  auto value = member(object, path, key);
  if (!value) return Fail(std::move(value.error()));
  if (!(*value)->is_object()) return Fail(wrongValue(field(path, key), expected, **value));
  return *value;
}

// Returns early with the error of a failed Result.
#define STAFFSYNC_TRY(var, expr)                 \
  auto var##Result = (expr);                     \
  if (!var##Result) return Fail(std::move(var##Result.error())); \
  auto var = std::move(*var##Result)

Result<std::optional<StepFailure>> readFailure(const Json& object, std::string_view path, std::string_view key) {
  // Null means the step has no such failure; any other non-object is refused with the expected
  // shape in the message.
  STAFFSYNC_TRY(null, isNull(object, path, key));
  if (null) return std::optional<StepFailure>();
  STAFFSYNC_TRY(failure, readObject(object, path, key, "объект {\"at\": ..., \"error\": ...} или null"));
  const std::string here = field(path, key);
  STAFFSYNC_TRY(at, readTime(*failure, here, "at"));
  STAFFSYNC_TRY(error, readText(*failure, here, "error"));
  // Absent in files written before outcomes were told apart: known.
  bool unknown = false;
  if (const auto it = failure->find("unknownOutcome"); it != failure->end()) {
    if (!it->is_boolean()) return Fail(wrongValue(field(here, "unknownOutcome"), "true или false", *it));
    unknown = it->get<bool>();
  }
  return std::optional<StepFailure>(StepFailure{at, std::move(error), unknown});
}

Result<std::optional<LastRun>> readLastRun(const Json& root) {
  STAFFSYNC_TRY(null, isNull(root, "", "lastRun"));
  if (null) return std::optional<LastRun>();
  // Fields are read in a fixed order, and the first bad one is the error reported.
  STAFFSYNC_TRY(object, readObject(root, "", "lastRun", "объект или null"));
  LastRun run;
  STAFFSYNC_TRY(started, readTime(*object, "lastRun", "started"));
  STAFFSYNC_TRY(finished, readTime(*object, "lastRun", "finished"));
  // Bounded to 0..255, so the cast to int below cannot overflow.
  STAFFSYNC_TRY(exitStatus, readInteger(*object, "lastRun", "exitStatus", 0, 255, "целое число от 0 до 255"));
  STAFFSYNC_TRY(outcome, readText(*object, "lastRun", "outcome"));
  STAFFSYNC_TRY(logFolder, readText(*object, "lastRun", "logFolder"));
  run.Started = started;
  run.Finished = finished;
  run.ExitStatus = static_cast<int>(exitStatus);
  run.Outcome = std::move(outcome);
  run.LogFolder = std::move(logFolder);
  return std::optional<LastRun>(std::move(run));
}

// Lists every StepKind in enum order, comma-separated, for the "known steps" part of an error
// message.
std::string stepNames() {
  std::string out;
  for (StepKind k : {StepKind::kCreate, StepKind::kReactivate, StepKind::kOfficeGroups, StepKind::kDefaultGroups,
                     StepKind::kWelcomeMail, StepKind::kDeactivate, StepKind::kLookup,
                     StepKind::kEndSessions}) {
    out += (out.empty() ? "" : ", ") + std::string(StepName(k));
  }
  return out;
}

// `path` is only for messages. Journal lines pass an empty one, so their errors name bare fields
// such as "login".
Result<PendingStep> readStep(const Json& entry, const std::string& path) {
  if (!entry.is_object()) return Fail(wrongValue(path, "объект шага", entry));
  PendingStep step;
  STAFFSYNC_TRY(login, readText(entry, path, "login"));
  // An empty login is refused even though it is a valid string.
  if (login.empty()) return Fail(fmt::format("поле \"{}\": пустой логин", field(path, "login")));
  STAFFSYNC_TRY(name, readText(entry, path, "step"));
  const std::optional<StepKind> kind = ParseStepName(name);
  if (!kind) {
    return Fail(fmt::format("поле \"{}\": неизвестный шаг {} (известны {})", field(path, "step"), Quote(name),
                            stepNames()));
  }
  STAFFSYNC_TRY(stateName, readText(entry, path, "state"));
  const std::optional<StepState> state = ParseStepStateName(stateName);
  if (!state) {
    return Fail(fmt::format("поле \"{}\": неизвестное состояние шага {} (известны pending, in-flight, abandoned)",
                            field(path, "state"), Quote(stateName)));
  }
  // The bound keeps the cast to int below within range.
  STAFFSYNC_TRY(attempts, readInteger(entry, path, "attempts", 0, kMaxStateCount, kCountExpected));
  STAFFSYNC_TRY(first, readFailure(entry, path, "firstFailure"));
  STAFFSYNC_TRY(last, readFailure(entry, path, "lastFailure"));
  step.Login = std::move(login);
  step.Step = *kind;
  step.State = *state;
  step.Attempts = static_cast<int>(attempts);
  step.First = std::move(first);
  step.Last = std::move(last);
  return step;
}

// The format name and version come first: a file of another version is
// reported as such, not as damaged.
Status checkFormat(const Json& root) {
  const auto format = root.find("format");
  if (format == root.end() || !format->is_string() || format->get_ref<const std::string&>() != kStateFormat) {
    return Fail(fmt::format("это не файл состояния staffsync: поле \"format\" должно быть \"{}\", а {}", kStateFormat,
                            format == root.end() ? std::string("его нет") : "записано " + shown(*format)));
  }
  const auto version = root.find("version");
  if (version == root.end() || !version->is_number_integer()) {
    return Fail(version == root.end() ? Error("нет поля \"version\"")
                                      : wrongValue("version", "целое число", *version));
  }
  // Only versions 1 and 2 are accepted; any other integer gets a message naming both and
  // suggesting the release that wrote the file.
  if (*version != kStateVersion && *version != kFirstStateVersion) {
    return Fail(fmt::format(
        "версия формата {}, а эта программа знает только версии {} и {}: файл записан другой версией "
        "staffsync; запустите ту версию, что его записала",
        version->dump(), kFirstStateVersion, kStateVersion));
  }
  return {};
}

Result<StateDocument> decodeDocument(const Json& root) {
  if (!root.is_object()) return Fail("это не объект JSON, а " + shown(root));
  if (auto ok = checkFormat(root); !ok) return Fail(std::move(ok.error()));
  StateDocument document;
  // Version 1 had no journal: its state is whole, generation 0.
  if (root.at("version") == kStateVersion) {
    STAFFSYNC_TRY(generation, readInteger(root, "", "generation", 0, kMaxGeneration,
                                          "целое число от 0 до 10^15"));
    document.Generation = generation;
  }
  RunState& state = document.State;
  STAFFSYNC_TRY(dayNull, isNull(root, "", "lastCompletedDay"));
  if (!dayNull) {
    STAFFSYNC_TRY(day, readText(root, "", "lastCompletedDay"));
    // A string that is not a calendar day is refused with the string itself quoted.
    if (!IsCalendarDay(day)) return Fail(wrongValue("lastCompletedDay", "день в форме YYYY-MM-DD", day));
    state.LastCompletedDay = std::move(day);
  }
  STAFFSYNC_TRY(workingNull, isNull(root, "", "workingEmployees"));
  if (!workingNull) {
    STAFFSYNC_TRY(working, readInteger(root, "", "workingEmployees", 0, kMaxStateCount,
                                       fmt::format("{} или null", kCountExpected)));
    state.WorkingEmployees = working;
  }
  STAFFSYNC_TRY(lastRun, readLastRun(root));
  state.Last = std::move(lastRun);
  STAFFSYNC_TRY(successNull, isNull(root, "", "lastSuccess"));
  if (!successNull) {
    STAFFSYNC_TRY(success, readTime(root, "", "lastSuccess"));
    state.LastSuccess = success;
  }
  STAFFSYNC_TRY(steps, member(root, "", "steps"));
  if (!steps->is_array()) return Fail(wrongValue("steps", "массив", *steps));
  for (std::size_t i = 0; i < steps->size(); ++i) {
    const std::string path = fmt::format("steps[{}]", i);
    STAFFSYNC_TRY(step, readStep((*steps)[i], path));
    // Find compares logins as Jira compares user names, so "H1" and "h1" with the same step count
    // as a repeat. The whole file is then refused, not merged.
    if (state.Find(step.Login, step.Step) != nullptr) {
      return Fail(fmt::format("поле \"{}\": шаг {} сотрудника {} записан второй раз", path, StepName(step.Step),
                              step.Login));
    }
    state.Add(std::move(step));
  }
  return document;
}

#undef STAFFSYNC_TRY

// nlohmann's message without its "[json.exception.x.y] " tag.
std::string parserMessage(const std::exception& e) {
  // Strips a tag such as "[json.exception.parse_error.101] " so that only nlohmann's readable
  // message remains; text without the tag is returned unchanged.
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (const std::size_t end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

}  // namespace

// ordered_json keeps insertion order, so "format", "version" and "generation" lead the file, the
// fields checkFormat and decodeDocument read first. The two-space indent and trailing line feed
// make the pretty form the header describes.
std::string EncodeRunState(const RunState& state, std::int64_t generation) {
  OrderedJson doc = OrderedJson::object();
  doc["format"] = kStateFormat;
  doc["version"] = kStateVersion;
  doc["generation"] = generation;
  doc["lastCompletedDay"] = state.LastCompletedDay ? OrderedJson(*state.LastCompletedDay) : OrderedJson(nullptr);
  doc["workingEmployees"] = state.WorkingEmployees ? OrderedJson(*state.WorkingEmployees) : OrderedJson(nullptr);
  doc["lastRun"] = encodeLastRun(state.Last);
  doc["lastSuccess"] = timeOrNull(state.LastSuccess);
  doc["steps"] = OrderedJson::array();
  for (const PendingStep& s : state.Steps) doc["steps"].push_back(encodeStep(s));
  return doc.dump(2, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

Result<StateDocument> DecodeStateDocument(std::string_view text) {
  // Text that is only spaces, tabs and line ends counts as empty.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail("файл пуст");
  // The common case, read without a document in memory; anything unusual is
  // read again below, which says what is wrong.
  if (auto document = ReadWellFormedState(text)) return std::move(*document);
  Json root;
  try {
    // Parse errors throw; they are caught and reported as "это не JSON".
    root = Json::parse(text);
  } catch (const std::exception& e) {
    return Fail("это не JSON: " + parserMessage(e));
  }
  return decodeDocument(root);
}

// Drops the generation; StateFolder uses DecodeStateDocument when it needs it.
Result<RunState> DecodeRunState(std::string_view text) {
  auto document = DecodeStateDocument(text);
  if (!document) return Fail(std::move(document.error()));
  return std::move(document->State);
}

// Dumped compact on one line, so each change is exactly one line, which is how ApplyJournal splits
// the journal. A removal carries only the generation, login, step and "removed".
std::string EncodeJournalLine(std::int64_t generation, const StepChange& change) {
  OrderedJson line = OrderedJson::object();
  line["generation"] = generation;
  if (change.Now) {
    addStep(line, *change.Now);
  } else {
    line["login"] = change.Login;
    line["step"] = StepName(change.Step);
    line["removed"] = true;
  }
  return line.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

Result<JournalReplay> ApplyJournal(RunState& state, std::int64_t generation, std::string_view text) {
  JournalReplay replay;
  // Positions of the steps by key; removed steps are compacted away at the end.
  std::unordered_map<std::string, std::size_t> at;
  at.reserve(state.Steps.size());
  // The case-folded login, a NUL, then the step's digit, '0' to '7'. The NUL keeps the login apart
  // from the step digit.
  auto keyOf = [](std::string_view login, StepKind step) {
    std::string key = FoldCase(login);
    key += '\0';
    key += static_cast<char>('0' + static_cast<int>(step));
    return key;
  };
  for (std::size_t i = 0; i < state.Steps.size(); ++i) at.emplace(keyOf(state.Steps[i].Login, state.Steps[i].Step), i);
  // Removals are only flagged during the replay. Erasing at once would shift the positions stored
  // in `at`; the flags are compacted away at the end.
  std::vector<bool> removed(state.Steps.size(), false);
  bool current = false;  // a line of this generation was seen

  std::size_t lineNo = 0;
  for (std::size_t from = 0; from < text.size();) {
    ++lineNo;
    const std::size_t nl = text.find('\n', from);
    // True for the final line, with or without its line feed. Only that line may be cut short
    // without failing the load.
    const bool last = nl == std::string_view::npos || nl + 1 == text.size();
    const std::string_view line = text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
    // On the final line it sets Torn and returns a success, which the callers turn into a break.
    // On an earlier line it returns a failure. A torn line does not advance `from` or KeptBytes,
    // so the next append cuts it off.
    auto torn = [&](std::string_view why) -> Result<JournalReplay> {
      if (last) {
        replay.Torn = fmt::format("строка {} журнала оборвана ({}): запись прервана, строка пропущена", lineNo, why);
        return replay;
      }
      return Fail(fmt::format("строка {} журнала: {}", lineNo, why));
    };
    if (nl == std::string_view::npos) {
      auto r = torn("нет конца строки");
      if (!r) return r;
      break;
    }
    Json parsed;
    try {
      parsed = Json::parse(line);
    } catch (const std::exception& e) {
      auto r = torn("это не JSON: " + parserMessage(e));
      if (!r || !replay.Torn) return r;
      break;
    }
    const std::string path = fmt::format("строка {} журнала", lineNo);
    auto fail = [&](const Error& e) -> Result<JournalReplay> {
      return Fail(fmt::format("{}: {}", path, e.Text()));
    };
    if (!parsed.is_object()) {
      auto r = torn("это не объект JSON");
      if (!r || !replay.Torn) return r;
      break;
    }
    // A complete JSON object with a bad generation is damage, even on the last line; only
    // unreadable or unfinished lines count as torn.
    auto g = readInteger(parsed, "", "generation", 0, kMaxGeneration, "целое число от 0 до 10^15");
    if (!g) return fail(g.error());
    if (*g > generation) {
      return Fail(fmt::format("{}: поколение {} новее файла состояния (поколение {}): журнал не от этого файла",
                              path, *g, generation));
    }
    from = nl + 1;
    // Generations may only rise through the journal. An older line after a current one fails the
    // load; older lines before any current line are skipped.
    if (*g < generation) {
      // Left by a run that ended between writing a snapshot and emptying
      // the journal: the snapshot already holds it.
      if (current) return Fail(fmt::format("{}: поколение {} старше строк перед ней", path, *g));
      replay.Stale = true;
      continue;
    }
    current = true;
    const auto gone = parsed.find("removed");
    if (gone != parsed.end()) {
      // "removed" must be exactly true. Removing a step the state does not hold is ignored.
      if (*gone != true) return fail(wrongValue("removed", "true", *gone));
      auto login = readText(parsed, "", "login");
      if (!login) return fail(login.error());
      auto name = readText(parsed, "", "step");
      if (!name) return fail(name.error());
      const std::optional<StepKind> kind = ParseStepName(*name);
      if (!kind) return Fail(fmt::format("{}: неизвестный шаг {}", path, Quote(*name)));
      const auto it = at.find(keyOf(*login, *kind));
      if (it != at.end()) {
        removed[it->second] = true;
        at.erase(it);
      }
    } else {
      auto step = readStep(parsed, "");
      if (!step) return fail(step.error());
      std::string key = keyOf(step->Login, step->Step);
      const auto it = at.find(key);
      // An existing step is replaced in place and keeps its position. A new one is appended, so a
      // step that is removed and later added again moves to the end.
      if (it != at.end()) {
        state.Steps[it->second] = std::move(*step);
      } else {
        at.emplace(std::move(key), state.Steps.size());
        state.Steps.push_back(std::move(*step));
        removed.push_back(false);
      }
    }
    replay.KeptBytes = from;
  }
  // A journal holding only older-generation lines is cut whole at the next append.
  if (!current) replay.KeptBytes = 0;
  // Stable compaction: surviving steps keep their relative order.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < state.Steps.size(); ++i) {
    if (removed[i]) continue;
    if (kept != i) state.Steps[kept] = std::move(state.Steps[i]);
    ++kept;
  }
  state.Steps.resize(kept);
  // The entries were overwritten and erased in place without telling the index, so any numbering
  // it built during the replay is discarded.
  state.Index = StepIndex();
  return replay;
}

}  // namespace staffsync::tools
