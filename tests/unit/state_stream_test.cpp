// The streaming reader of the state file against the full one: the same
// document for every file both read, and no file accepted that the full
// reader refuses.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/state/state_file.hpp"
#include "tools/state/state_stream.hpp"

namespace staffsync::tools {
namespace {

// Every hand-built text here opens with this prefix; readTheFullWay finds its format member to
// double it, and document() builds on it.
constexpr std::string_view kHead = R"({"format": "staffsync-state",)";

// The same text with "format" given twice: the streaming reader passes it
// to the full reader, which keeps the last value.
std::string readTheFullWay(std::string text) {
  // The copy is inserted right after the first, so the text has the member twice with one value
  // and still decodes to the same state; the text must contain exactly this spelling, which kHead
  // and the texts in this test carry.
  constexpr std::string_view kFormat = R"("format": "staffsync-state",)";
  text.insert(text.find(kFormat) + kFormat.size(), kFormat);
  return text;
}

// A state that reaches awkward corners: an error with quotes, a newline and a tab, Cyrillic text,
// a step with no first failure, an empty error, both values of the last StepFailure field, and
// 10'000'000 attempts, which is accepted while 10000001 is refused below.
RunState busyState() {
  RunState s;
  s.LastCompletedDay = "2025-01-30";
  s.WorkingEmployees = 412;
  s.Last = LastRun{1738292402, 1738292441, 2, "завершён с ошибками", "./logs/31-01-2025/06-00-02"};
  s.LastSuccess = 1738206039;
  s.Add({"ivanov", StepKind::kOfficeGroups, StepState::kPending, 2,
         StepFailure{1738206012, "ошибка \"группа\"\n\tStatus code: 404", false},
         StepFailure{1738292420, "Status code: 503", true}});
  s.Add({"petrova", StepKind::kWelcomeMail, StepState::kInFlight, 1});
  s.Add({"Сидоров", StepKind::kDeactivate, StepState::kAbandoned, 10'000'000, std::nullopt,
         StepFailure{1738292430, "", false}});
  return s;
}

// For each text the streaming reader takes, both readers must agree on generation and state.
TEST(StateStream, ReadsWhatTheFullReaderReads) {
  // The third text is version 1, whose generation object is ignored; it has a null day, times with
  // Z and with an offset, exit status 255, and unknown members at every level, one holding its own
  // "login", which must be skipped whole.
  const std::vector<std::pair<const char*, std::string>> texts = {
      {"as written", EncodeRunState(busyState(), 1'000'000'000'000'000)},
      {"nothing yet", EncodeRunState(RunState{}, 0)},
      {"version 1, its generation ignored, unknown members everywhere",
       std::string(kHead) + R"( "version": 1, "generation": {"a": [1, {"b": []}]}, "x": [[{}]],
        "lastCompletedDay": null, "workingEmployees": 0, "lastSuccess": "2025-01-31T03:00:02Z",
        "lastRun": {"started": "2025-01-31T03:00:02Z", "finished": "2025-01-31T03:00:09-01:30", "exitStatus": 255,
                    "outcome": "", "logFolder": "l", "more": {"x": null}},
        "steps": [{"y": {"login": 5}, "login": "h1", "step": "lookup", "state": "pending", "attempts": 0,
                   "firstFailure": {"at": "2025-01-31T03:00:02Z", "error": "e", "z": [true]},
                   "lastFailure": null, "removed": true}], "tail": "t"})"},
  };
  for (const auto& [label, text] : texts) {
    const auto fast = ReadWellFormedState(text);
    ASSERT_TRUE(fast.has_value()) << label;
    // The doubled format alone turns the streaming reader away, so the decode below comes from the
    // full reader and the comparison really sets one reader against the other.
    ASSERT_FALSE(ReadWellFormedState(readTheFullWay(text)).has_value()) << label;
    auto full = DecodeStateDocument(readTheFullWay(text));
    ASSERT_TRUE(full.has_value()) << label << ": " << full.error().Text();
    EXPECT_EQ(fast->Generation, full->Generation) << label;
    EXPECT_EQ(fast->State, full->State) << label;
  }
  // Beyond agreement, the encoded state reads back equal to the one written, so encoder and
  // streaming reader round-trip.
  EXPECT_EQ(ReadWellFormedState(texts[0].second)->State, busyState());

  // A good text that the streaming reader leaves to the full one.
  std::string escaped = EncodeRunState(busyState(), 1);
  escaped.replace(escaped.find("petrova"), 7, R"(p\u0435trova)");
  EXPECT_FALSE(ReadWellFormedState(escaped).has_value()) << "a \\u escape is left to the full reader";
  auto full = DecodeStateDocument(escaped);
  ASSERT_TRUE(full.has_value()) << full.error().Text();
  // Steps[1] is the second step added in busyState, so this also checks that step order survives
  // decoding.
  EXPECT_EQ(full->State.Steps[1].Login, "p\u0435trova");
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// A state file of generation 1 with no steps, `changed` members replaced
// (an empty value leaves the member out).
std::string document(const Fields& changed) {
  // The defaults form a minimal version 2 document; version 2 needs a generation, as the first
  // damaged case shows.
  Fields fields = {{"version", "2"},         {"generation", "1"}, {"lastCompletedDay", "null"},
                   {"workingEmployees", "null"}, {"lastRun", "null"}, {"lastSuccess", "null"},
                   {"steps", "[]"}};
  for (const auto& [key, value] : changed) {
    for (auto& field : fields) {
      // A key not among the defaults is dropped, so changed can only replace or remove listed
      // members.
      if (field.first == key) field.second = value;
    }
  }
  std::string text(kHead);
  for (const auto& [key, value] : fields) {
    if (!value.empty()) text += " \"" + key + "\": " + value + ",";
  }
  // Overwrites the last member's trailing comma; document({}) ends `"steps": [],`, which becomes
  // `"steps": []}`.
  text.back() = '}';
  return text;
}

// Each is refused by the full reader; the streaming reader must hand it on.
TEST(StateStream, LeavesEveryDamagedFileToTheFullReader) {
  // A step both readers accept; the helpers below each damage one spot in it.
  const std::string step = R"({"login": "h1", "step": "create", "state": "pending", "attempts": 1,
                               "firstFailure": null, "lastFailure": null})";
  auto withStep = [&](const std::string& from, const std::string& to) {
    std::string s = step;
    // Only the first occurrence of from is replaced, and from must occur in step.
    s.replace(s.find(from), from.size(), to);
    return document({{"steps", "[" + s + "]"}});
  };
  auto withFailure = [&](const std::string& failure) {
    return withStep(R"("lastFailure": null)", R"("lastFailure": )" + failure);
  };
  auto withLastRun = [&](const std::string& exitStatus, const std::string& folder) {
    return document({{"lastRun", R"({"started": "2025-01-31T03:00:02Z", "finished": "2025-01-31T03:00:02Z",
                                     "exitStatus": )" + exitStatus + R"(, "outcome": "")" + folder + "}"}});
  };
  // A harmless change must still read, so each case below is refused for its one damage and not
  // for the fixture.
  ASSERT_TRUE(ReadWellFormedState(withStep("h1", "h2")).has_value()) << "the fixture itself reads";
  // Exit status 255 and an empty folder are legal, so 256 and a missing folder are the only damage
  // in those cases.
  ASSERT_TRUE(ReadWellFormedState(withLastRun("255", R"(, "logFolder": "")")).has_value());
  // Each text differs from a readable one in one way; H1 duplicates h1 because logins are compared
  // without regard to case, and the bounds tested lie just past 10^15 for the generation and
  // 10'000'000 for attempts.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no generation in version 2", document({{"generation", ""}})},
      {"generation past its bound", document({{"generation", "1000000000000001"}})},
      {"generation an object in version 2", document({{"generation", "{}"}})},
      {"version 3", document({{"version", "3"}})},
      {"version 2.0", document({{"version", "2.0"}})},
      {"no version", document({{"version", ""}})},
      {"no lastSuccess", document({{"lastSuccess", ""}})},
      {"steps an object", document({{"steps", "{}"}})},
      {"a step a string", document({{"steps", R"(["h1"])"}})},
      {"the same step twice as Jira compares logins",
       document({{"steps", "[" + step + ", " + R"({"login": "H1", "step": "create", "state": "pending",
                                                   "attempts": 1, "firstFailure": null, "lastFailure": null}])"}})},
      {"attempts negative", withStep(R"("attempts": 1)", R"("attempts": -1)")},
      {"attempts a float", withStep(R"("attempts": 1)", R"("attempts": 1.0)")},
      {"attempts past its bound", withStep(R"("attempts": 1)", R"("attempts": 10000001)")},
      {"an empty login", withStep(R"("h1")", R"("")")},
      {"an unknown step", withStep(R"("create")", R"("creat")")},
      {"an unknown state", withStep(R"("pending")", R"("done")")},
      {"no lastFailure", withStep(R"(, "lastFailure": null)", "")},
      {"a failure without error", withFailure(R"({"at": "2025-01-31T03:00:02Z"})")},
      {"unknownOutcome a string", withFailure(R"({"at": "2025-01-31T03:00:02Z", "error": "e", "unknownOutcome": "y"})")},
      {"a time in another form", withFailure(R"({"at": "2025-01-31 03:00:02", "error": "e"})")},
      {"a failure as a string", withFailure(R"("e")")},
      {"a day that is not one", document({{"lastCompletedDay", R"("2025-02-30")"}})},
      {"working staff negative", document({{"workingEmployees", "-3"}})},
      {"exit status 256", withLastRun("256", R"(, "logFolder": "")")},
      {"lastRun without its folder", withLastRun("0", "")},
      {"text after the document", document({}) + " {}"},
      {"cut short", document({}).substr(0, 60)},
      {"a comma before the end", document({{"steps", R"([{"login": "h1", "step": "lookup", "state": "pending",
          "attempts": 0, "firstFailure": null, "lastFailure": null},])"}})},
      {"a comma before the object's end", document({}).substr(0, document({}).size() - 1) + ",}"},
      {"a member without a value", document({{"lastSuccess", ""}}).substr(0, document({}).size() - 1) +
                                       R"(, "lastSuccess"})"},
      {"a number with a leading zero", document({{"workingEmployees", "012"}})},
      {"a number past 64 bits", document({{"workingEmployees", "123456789012345678901"}})},
      {"a bare word", document({{"lastSuccess", "nul"}})},
      {"a control character in a string", withStep("h1", "h\x01")},
      {"an unknown escape", withStep("h1", R"(h\x)")},
      {"an overlong UTF-8 form", withStep("h1", "h\xC0\xAF")},
      {"a UTF-8 surrogate", withStep("h1", "h\xED\xA0\x80")},
      {"a UTF-8 sequence cut short", withStep("h1", "h\xD0")},
      {"a byte that starts no UTF-8 sequence", withStep("h1", "h\xFF")},
      {"an unclosed string", document({}).substr(0, 30)},
      {"another format", R"({"format": "other", "version": 2})"},
      {"an array", "[]"},
  };
  for (const auto& [label, text] : cases) {
    // Checking both keeps the table honest: a text the full reader accepts would fail here instead
    // of passing as a damaged file.
    EXPECT_FALSE(ReadWellFormedState(text).has_value()) << label;
    EXPECT_FALSE(DecodeStateDocument(text).has_value()) << label;
  }
}

}  // namespace
}  // namespace staffsync::tools
