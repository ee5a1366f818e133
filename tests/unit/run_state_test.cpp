// The state record and its file format: step names, lookups as Jira compares
// user names, times in local time with the UTC offset, and the JSON text.
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tools/state/run_state.hpp"
#include "tools/state/state_file.hpp"
#include "tools/state/state_time.hpp"

namespace staffsync::tools {
namespace {

// Sets the process's time zone for one test.
class ZoneTest : public ::testing::Test {
 protected:
  // setenv with overwrite 1 replaces any TZ, and tzset makes the local-time functions use the new
  // zone at once.
  void UseZone(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // Restores the TZ seen when the fixture was built, or unsets it, and calls tzset again so later
  // tests don't inherit the zone.
  void TearDown() override {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Captured at construction, before any UseZone. getenv's pointer may be overwritten by a later
  // setenv, so the value is copied into a string.
  std::optional<std::string> old_ = std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

// Each listed kind must parse back from its own name. Names are lowercase with hyphens, such as
// "office-groups".
TEST(StepNames, EveryNameReadsBack) {
  for (StepKind k : {StepKind::kCreate, StepKind::kReactivate, StepKind::kOfficeGroups, StepKind::kDefaultGroups,
                     StepKind::kWelcomeMail, StepKind::kDeactivate}) {
    EXPECT_EQ(ParseStepName(StepName(k)), k) << StepName(k);
  }
  EXPECT_EQ(StepName(StepKind::kOfficeGroups), "office-groups");
  EXPECT_EQ(StepName(StepKind::kWelcomeMail), "welcome-mail");
  for (StepState s : {StepState::kPending, StepState::kInFlight, StepState::kAbandoned}) {
    EXPECT_EQ(ParseStepStateName(StepStateName(s)), s) << StepStateName(s);
  }
  EXPECT_EQ(StepStateName(StepState::kInFlight), "in-flight");
  // Parsing is exact. A different case, an underscore, a space or a partial name gives nullopt,
  // never a default kind or state.
  for (const char* bad : {"", "Create", "office_groups", "groups", "in flight"}) {
    EXPECT_EQ(ParseStepName(bad), std::nullopt) << bad;
    EXPECT_EQ(ParseStepStateName(bad), std::nullopt) << bad;
  }
}

// Two entries differ only in case but carry different steps, so a match needs both the login,
// compared without case, and the step kind.
TEST(RunStateSteps, FindAndRemoveCompareLoginsAsJiraDoes) {
  RunState state;
  for (auto [login, step] : {std::pair{"Ivanov", StepKind::kCreate}, std::pair{"Иванова", StepKind::kWelcomeMail},
                             std::pair{"ivanov", StepKind::kOfficeGroups}}) {
    PendingStep s;
    s.Login = login;
    s.Step = step;
    state.Steps.push_back(s);
  }
  ASSERT_NE(state.Find("IVANOV", StepKind::kCreate), nullptr);
  // The stored spelling "Ivanov" comes back, not the query's "IVANOV". Find returns a pointer into
  // Steps, as the identity check on the next line shows.
  EXPECT_EQ(state.Find("IVANOV", StepKind::kCreate)->Login, "Ivanov");
  EXPECT_EQ(state.Find("ivanov", StepKind::kOfficeGroups), &state.Steps[2]);
  ASSERT_NE(state.Find("иВАНОВА", StepKind::kWelcomeMail), nullptr) << "Cyrillic folds too";
  EXPECT_EQ(state.Find("ivanov", StepKind::kDeactivate), nullptr) << "another step";
  EXPECT_EQ(state.Find("ivanov2", StepKind::kCreate), nullptr);

  // Remove returns true only when it erased an entry, so a second call for the same pair returns
  // false.
  EXPECT_TRUE(state.Remove("iVanov", StepKind::kCreate));
  EXPECT_FALSE(state.Remove("ivanov", StepKind::kCreate));
  ASSERT_EQ(state.Steps.size(), 2u);
  EXPECT_EQ(state.Steps[0].Login, "Иванова") << "the order of the rest is kept";
  EXPECT_EQ(state.Steps[1].Step, StepKind::kOfficeGroups);
}

// Each case formats an epoch in the zone and parses the text back to the same epoch. A POSIX TZ
// sign is inverted: "MSK-3" is UTC+3, so 1738292402 reads 06:00:02+03:00 there and 22:00:02-05:00
// the previous day in EST.
TEST_F(ZoneTest, TimesAreLocalWithTheirOffsetAndReadBackExactly) {
  struct Case {
    const char* zone;
    std::int64_t at;
    const char* text;
  };
  const Case cases[] = {
      {"MSK-3", 1738292402, "2025-01-31T06:00:02+03:00"},
      {"EST5EDT,M3.2.0,M11.1.0", 1738292402, "2025-01-30T22:00:02-05:00"},
      {"EST5EDT,M3.2.0,M11.1.0", 1751342400, "2025-07-01T00:00:00-04:00"},  // summer time
      {"<+0530>-5:30", 0, "1970-01-01T05:30:00+05:30"},
      {"UTC0", 951782400, "2000-02-29T00:00:00+00:00"},
  };
  for (const Case& c : cases) {
    UseZone(c.zone);
    EXPECT_EQ(FormatStateTime(c.at), c.text) << c.zone;
    EXPECT_EQ(ParseStateTime(c.text), c.at) << c.zone;
  }
  UseZone("MSK-3");
  // ShowTime writes a space instead of "T" and puts a space before the offset.
  EXPECT_EQ(ShowTime(1738292402), "2025-01-31 06:00:02 +03:00");
  // Read in another zone, a time keeps its moment.
  UseZone("UTC0");
  // Parsing relies on the written offset, not the current zone. "Z" is accepted as UTC, so
  // 03:00:02Z is the same moment as 06:00:02+03:00.
  EXPECT_EQ(ParseStateTime("2025-01-31T06:00:02+03:00"), 1738292402);
  EXPECT_EQ(ParseStateTime("2025-01-31T03:00:02Z"), 1738292402);
}

TEST(StateTime, MalformedTimesAndDaysAreRefused) {
  // A state time needs "T", seconds, an offset with a colon, hours up to 23, minutes and seconds
  // up to 59, a real calendar day, a four-digit year and nothing after the offset.
  for (const char* bad : {"", "2025-01-31", "2025-01-31 06:00:02+03:00", "2025-01-31T06:00:02",
                          "2025-01-31T06:00+03:00",
                          "2025-01-31T24:00:00+03:00", "2025-01-31T06:60:00+03:00", "2025-01-31T06:00:60+03:00",
                          "2025-02-29T06:00:00+03:00", "2025-01-31T06:00:02+0300", "2025-01-31T06:00:02+03:00x",
                          "2025-1-31T06:00:02+03:00", "1738292402",
                          // Moments some zone would write with a year of other than four digits.
                          "0000-01-01T00:00:00+01:00", "9999-12-31T23:59:59-23:59"}) {
    EXPECT_EQ(ParseStateTime(bad), std::nullopt) << bad;
  }
  // 2024 and 2000 are leap years, while 1900 is not (a century year must divide by 400). The
  // format is strictly YYYY-MM-DD with no padding or trailing space.
  for (const char* day : {"2025-01-31", "2024-02-29", "2000-02-29", "1999-12-31"}) {
    EXPECT_TRUE(IsCalendarDay(day)) << day;
  }
  for (const char* bad : {"", "2025-02-29", "1900-02-29", "2025-13-01", "2025-00-10", "2025-01-00", "2025-01-32",
                          "25-01-31", "2025/01/31", "2025-01-31 ", "31-01-2025", "2025-01-3a"}) {
    EXPECT_FALSE(IsCalendarDay(bad)) << bad;
  }
}

// A state with every field set: what the daily run keeps after a bad day.
RunState fullState() {
  RunState s;
  s.LastCompletedDay = "2025-01-30";
  s.WorkingEmployees = 412;
  // Positional: started, finished, exit status, outcome text and log folder, in the order the JSON
  // shows them.
  s.Last = LastRun{1738292402, 1738292441, 2, "завершён с ошибками", "./logs/31-01-2025/06-00-02"};
  s.LastSuccess = 1738206039;
  // The second failure's error holds a quote and a newline, so the encoder must escape them as \"
  // and \n.
  s.Steps.push_back({"ivanov", StepKind::kOfficeGroups, StepState::kPending, 2,
                     StepFailure{1738206012, "ошибка добавления пользователя ivanov в группу office-north"},
                     StepFailure{1738292420, "Jira: \"busy\"\nStatus code: 503"}});
  s.Steps.push_back({"petrova", StepKind::kWelcomeMail, StepState::kInFlight, 1, std::nullopt, std::nullopt});
  // The third field of a StepFailure is unknownOutcome. Only this last failure sets it, and it is
  // written as true.
  s.Steps.push_back({"Сидоров", StepKind::kDeactivate, StepState::kAbandoned, 9,
                     StepFailure{1737600000, "Status code: 500"}, StepFailure{1738292430, "Status code: 500", true}});
  return s;
}

TEST_F(ZoneTest, TheFileReadsAsDocumentedAndBackExactly) {
  UseZone("MSK-3");
  const std::string text = EncodeRunState(fullState());
  // The encoding is compared byte for byte: two-space indent, fixed key order, times with the MSK
  // offset, generation 0 when none is given, and a trailing newline.
  EXPECT_EQ(text, R"({
  "format": "staffsync-state",
  "version": 2,
  "generation": 0,
  "lastCompletedDay": "2025-01-30",
  "workingEmployees": 412,
  "lastRun": {
    "started": "2025-01-31T06:00:02+03:00",
    "finished": "2025-01-31T06:00:41+03:00",
    "exitStatus": 2,
    "outcome": "завершён с ошибками",
    "logFolder": "./logs/31-01-2025/06-00-02"
  },
  "lastSuccess": "2025-01-30T06:00:39+03:00",
  "steps": [
    {
      "login": "ivanov",
      "step": "office-groups",
      "state": "pending",
      "attempts": 2,
      "firstFailure": {
        "at": "2025-01-30T06:00:12+03:00",
        "error": "ошибка добавления пользователя ivanov в группу office-north",
        "unknownOutcome": false
      },
      "lastFailure": {
        "at": "2025-01-31T06:00:20+03:00",
        "error": "Jira: \"busy\"\nStatus code: 503",
        "unknownOutcome": false
      }
    },
    {
      "login": "petrova",
      "step": "welcome-mail",
      "state": "in-flight",
      "attempts": 1,
      "firstFailure": null,
      "lastFailure": null
    },
    {
      "login": "Сидоров",
      "step": "deactivate",
      "state": "abandoned",
      "attempts": 9,
      "firstFailure": {
        "at": "2025-01-23T05:40:00+03:00",
        "error": "Status code: 500",
        "unknownOutcome": false
      },
      "lastFailure": {
        "at": "2025-01-31T06:00:30+03:00",
        "error": "Status code: 500",
        "unknownOutcome": true
      }
    }
  ]
}
)");
  auto back = DecodeRunState(text);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  // The decode must give a state equal to the original, so every field, including the failure
  // flags, survives the round trip.
  EXPECT_EQ(*back, fullState());

  // A state that has nothing yet (a first run refused before it went through).
  const std::string empty = EncodeRunState(RunState{});
  // Unset optionals are written as null and an empty step list as [], and the decode gives back a
  // default RunState.
  EXPECT_EQ(empty, R"({
  "format": "staffsync-state",
  "version": 2,
  "generation": 0,
  "lastCompletedDay": null,
  "workingEmployees": null,
  "lastRun": null,
  "lastSuccess": null,
  "steps": []
}
)");
  auto emptyBack = DecodeRunState(empty);
  ASSERT_TRUE(emptyBack.has_value()) << emptyBack.error().Text();
  EXPECT_EQ(*emptyBack, RunState{});
}

TEST(StateFile, FileOfThePreviousReleaseReads) {
  // Version 1: no generation, failures without "unknownOutcome".
  const std::string v1 = R"({"format": "staffsync-state", "version": 1, "lastCompletedDay": "2025-01-30",
    "workingEmployees": 3, "lastRun": null, "lastSuccess": null, "steps": [
    {"login": "h1", "step": "create", "state": "pending", "attempts": 1, "firstFailure": null,
     "lastFailure": {"at": "2025-01-31T03:00:02Z", "error": "Status code: 503"}},
    {"login": "h2", "step": "lookup", "state": "pending", "attempts": 0, "firstFailure": null, "lastFailure": null}]})";
  auto document = DecodeStateDocument(v1);
  ASSERT_TRUE(document.has_value()) << document.error().Text();
  EXPECT_EQ(document->Generation, 0);
  ASSERT_EQ(document->State.Steps.size(), 2u);
  EXPECT_EQ(document->State.Steps[0].Last, (StepFailure{1738292402, "Status code: 503", false}));
  // "lookup" parses as a step name here, although the round-trip list above does not include it.
  EXPECT_EQ(document->State.Steps[1].Step, StepKind::kLookup);
  // Encoding with generation 5 stores it. Decoding reads 5 back and leaves the state unchanged.
  const std::string again = EncodeRunState(document->State, 5);
  auto back = DecodeStateDocument(again);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->Generation, 5);
  EXPECT_EQ(back->State, document->State);
}

TEST(RunState, LookupsStayRightThroughAddsRemovesAndDirectChanges) {
  RunState s;
  // Even i gets kCreate and odd i gets kDeactivate. So User10, User0 and User500 are creates and
  // User999 is a deactivation.
  for (int i = 0; i < 1000; ++i) {
    PendingStep p;
    p.Login = "User" + std::to_string(i);
    p.Step = i % 2 == 0 ? StepKind::kCreate : StepKind::kDeactivate;
    s.Add(p);
  }
  ASSERT_NE(s.Find("user10", StepKind::kCreate), nullptr);
  EXPECT_EQ(s.Find("user10", StepKind::kCreate)->Login, "User10");
  EXPECT_EQ(s.Find("user10", StepKind::kDeactivate), nullptr);
  // Removing from the front and the middle keeps the others found, in order.
  EXPECT_TRUE(s.Remove("USER0", StepKind::kCreate));
  EXPECT_TRUE(s.Remove("user500", StepKind::kCreate));
  EXPECT_FALSE(s.Remove("user500", StepKind::kCreate));
  EXPECT_EQ(s.Find("user500", StepKind::kCreate), nullptr);
  // With User0 removed, the front is User1, so removal shifts entries without reordering them.
  EXPECT_EQ(s.Steps.front().Login, "User1");
  ASSERT_NE(s.Find("User999", StepKind::kDeactivate), nullptr);
  EXPECT_EQ(s.Find("User999", StepKind::kDeactivate), &s.Steps.back());
  // Re-added after removal: found at its new place, the end.
  s.Add({"user500", StepKind::kCreate});
  EXPECT_EQ(s.Find("USER500", StepKind::kCreate), &s.Steps.back());
  // Appended behind the index's back, or the steps replaced whole.
  s.Steps.push_back({"extra", StepKind::kLookup});
  EXPECT_EQ(s.Find("EXTRA", StepKind::kLookup), &s.Steps.back());
  s.Steps = {{"a", StepKind::kCreate}, {"b", StepKind::kCreate}};
  EXPECT_EQ(s.Find("user10", StepKind::kCreate), nullptr);
  EXPECT_EQ(s.Find("B", StepKind::kCreate), &s.Steps[1]);
  // A copy finds its own entries.
  const RunState copy = s;
  // The copy's Find points into the copy's own Steps, not the original's.
  EXPECT_EQ(copy.Find("a", StepKind::kCreate), &copy.Steps[0]);
  EXPECT_EQ(copy, s);
}

// The journal's lines as the state folder writes them.
std::string line(std::int64_t generation, const PendingStep& step) {
  // A full step in the record means an upsert. The removal helper passes nullopt, which marks the
  // pair as removed.
  return EncodeJournalLine(generation, {step.Login, step.Step, step});
}
std::string removal(std::int64_t generation, std::string login, StepKind step) {
  return EncodeJournalLine(generation, {std::move(login), step, std::nullopt});
}

TEST(StateJournal, LinesApplyToTheSnapshot) {
  RunState base;
  base.Add({"h1", StepKind::kCreate, StepState::kInFlight, 1});
  base.Add({"h2", StepKind::kCreate, StepState::kPending, 2});
  // The login "H1" differs in case from the snapshot's "h1". The replay replaces that entry, and
  // its stored login becomes "H1", as expected shows.
  const PendingStep failed{"H1", StepKind::kCreate, StepState::kPending, 1, StepFailure{1, "boom", true},
                           StepFailure{1, "boom", true}};
  const PendingStep groups{"h1", StepKind::kOfficeGroups};
  const PendingStep mail{"h3", StepKind::kWelcomeMail, StepState::kInFlight, 1};
  // Four lines in generation 4: update h1, add h1's groups, remove h2, add h3's mail. expected is
  // built in the resulting order.
  const std::string good = line(4, failed) + line(4, groups) + removal(4, "h2", StepKind::kCreate) + line(4, mail);
  RunState expected;
  expected.Add(failed);
  expected.Add(groups);
  expected.Add(mail);

  struct Case {
    const char* label;
    std::string journal;
    RunState want;
    // KeptBytes is the length of the journal prefix made of whole valid lines. A torn or stale
    // tail is not counted in it.
    std::size_t kept;
    bool stale = false;
    bool torn = false;
  };
  // The first 30 bytes of a line, with no line feed, imitate a write cut short.
  const std::string torn = line(4, {"h9", StepKind::kCreate}).substr(0, 30);
  const Case cases[] = {
      {"whole", good, expected, good.size()},
      {"empty", "", base, 0},
      {"torn last line without its line feed", good + torn, expected, good.size(), false, true},
      {"torn last line that is no JSON", good + torn + "\n", expected, good.size(), false, true},
      {"zeros left by a power loss", good + std::string(40, '\0'), expected, good.size(), false, true},
      {"an older generation: written before the snapshot", line(3, failed) + line(3, groups), base, 0, true},
      {"older lines then this generation's", line(3, groups) + good, expected, line(3, groups).size() + good.size(),
       true},
      {"removal of a step never recorded", removal(4, "nobody", StepKind::kCreate), base,
       removal(4, "nobody", StepKind::kCreate).size()},
  };
  for (const Case& c : cases) {
    RunState state = base;
    auto replay = ApplyJournal(state, 4, c.journal);
    ASSERT_TRUE(replay.has_value()) << c.label << ": " << replay.error().Text();
    EXPECT_EQ(state, c.want) << c.label;
    EXPECT_EQ(replay->KeptBytes, c.kept) << c.label;
    EXPECT_EQ(replay->Stale, c.stale) << c.label;
    EXPECT_EQ(replay->Torn.has_value(), c.torn) << c.label;
    if (c.torn) {
      EXPECT_TRUE(replay->Torn->starts_with("строка 5 журнала оборвана")) << *replay->Torn;
    }
    // Find must agree with the replayed Steps, so the lookup index is rebuilt by ApplyJournal.
    EXPECT_EQ(state.Find("h3", StepKind::kWelcomeMail) != nullptr, c.want.Find("h3", StepKind::kWelcomeMail) != nullptr)
        << c.label << ": the index follows the replay";
  }
}

// Unlike a torn last line, damage before the last line, a newer generation, generations going
// backwards, a missing field, an unknown step or attempts over 10000000 fail the whole replay.
// Each error names its line number.
TEST(StateJournal, DamageBeforeTheLastLineOrFromTheFutureIsRefused) {
  const PendingStep groups{"h1", StepKind::kOfficeGroups};
  const std::string ok = line(4, groups);
  struct Case {
    const char* label;
    std::string journal;
    std::string error;
  };
  const Case cases[] = {
      {"garbage before a good line", "{oops\n" + ok, "строка 1 журнала: это не JSON: "},
      {"a newer generation", ok + line(5, groups),
       "строка 2 журнала: поколение 5 новее файла состояния (поколение 4): журнал не от этого файла"},
      {"an older line after this generation's", ok + line(3, groups) + ok,
       "строка 2 журнала: поколение 3 старше строк перед ней"},
      {"no generation", "{\"login\":\"h1\"}\n" + ok, "строка 1 журнала: нет поля \"generation\""},
      {"an unknown step", R"({"generation":4,"login":"h1","step":"x","removed":true})" "\n" + ok,
       "строка 1 журнала: неизвестный шаг \"x\""},
      {"attempts past the bound",
       R"({"generation":4,"login":"h1","step":"create","state":"pending","attempts":10000001,"firstFailure":null,"lastFailure":null})"
       "\n",
       "строка 1 журнала: поле \"attempts\": ожидается целое число от 0 до 10000000, а записано 10000001"},
  };
  for (const Case& c : cases) {
    RunState state;
    auto replay = ApplyJournal(state, 4, c.journal);
    ASSERT_FALSE(replay.has_value()) << c.label;
    EXPECT_TRUE(replay.error().Text().starts_with(c.error)) << c.label << ": " << replay.error().Text();
  }
}

}  // namespace
}  // namespace staffsync::tools
