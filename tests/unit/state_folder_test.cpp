// The state folder: the state saved and read back, damaged files refused and
// left as they are, one holder of the lock at a time, a reader that creates
// nothing and takes no lock, and saves that a kill interrupted.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "file_checks.hpp"
#include "scratch_run_log.hpp"
#include "tools/state/state_file.hpp"
#include "tools/state/state_folder.hpp"

namespace staffsync::tools {
namespace {

namespace fs = std::filesystem;

using staffsync::testing::ModeOf;

// Returns the file's whole content as bytes, so the checks below can compare saved and damaged
// files byte for byte.
std::string read(const fs::path& p) { return staffsync::testing::ReadBytes(p); }

// Truncates or creates the file and writes the bytes in binary mode. The temporary stream is
// destroyed at the end of the statement, so the file is flushed and closed before the next line
// locks or reads the folder.
void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Lists only the direct children by name and sorts them, so a comparison with an expected vector
// does not depend on directory iteration order. This is how the tests prove that no temporary,
// backup or journal file was left behind.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Builds a state that fills every field: non-ASCII text, one step with both a first and a last
// failure, and one step in flight. The damaged-file cases search its encoding for text such as
// "412", "ivanov", "\"attempts\": 2" and "in-flight", so changing these values breaks those cases.
RunState sampleState() {
  RunState s;
  s.LastCompletedDay = "2025-01-30";
  s.WorkingEmployees = 412;
  s.Last = LastRun{1738292402, 1738292441, 2, "завершён с ошибками", "./logs/31-01-2025/06-00-02"};
  s.LastSuccess = 1738206039;
  PendingStep groups;
  groups.Login = "ivanov";
  groups.Step = StepKind::kOfficeGroups;
  groups.Attempts = 2;
  groups.First = StepFailure{1738206012, "ошибка добавления пользователя ivanov в группу office-north"};
  groups.Last = StepFailure{1738292420, "Status code: 503"};
  // The order matters: the groups step becomes steps[0] and the mail step becomes steps[1]. The
  // error paths expected in the damaged-file cases name them by those indices.
  s.Steps.push_back(groups);
  PendingStep mail;
  mail.Login = "petrova";
  mail.Step = StepKind::kWelcomeMail;
  mail.State = StepState::kInFlight;
  mail.Attempts = 1;
  s.Steps.push_back(mail);
  return s;
}

// The tests pass relative paths such as "state" but inspect dir_ / "state". They therefore rely on
// the scratch fixture running each test with dir_ as the working directory.
class StateFolderTest : public staffsync::testing::ScratchFolderTest {};

TEST_F(StateFolderTest, SavedStateReadsBackWhole) {
  // The scratch folder starts empty, so locking must create the state folder itself. Path is built
  // from the folder name exactly as it was given.
  auto folder = LockStateFolder("state");
  ASSERT_TRUE(folder.has_value()) << folder.error().Text();
  EXPECT_EQ((*folder)->Path(), "state/state.json");
  // A folder with no state.json loads successfully as nullopt, which is distinct from a load
  // error.
  auto none = (*folder)->Load();
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_EQ(*none, std::nullopt) << "no file yet: no state";

  ASSERT_TRUE((*folder)->Save(sampleState()));
  auto loaded = (*folder)->Load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_EQ(*loaded, sampleState());
  // The modes are checked only after a save, because the state file does not exist before one.
  EXPECT_EQ(ModeOf(dir_ / "state"), 0750u);
  EXPECT_EQ(ModeOf(dir_ / "state/state.json"), 0640u);
  EXPECT_EQ(ModeOf(dir_ / "state/lock"), 0640u);
  // Only the lock and the state file remain, so the save left no temporary file. No journal exists
  // because nothing was appended.
  EXPECT_EQ(entries(dir_ / "state"), (std::vector<std::string>{"lock", "state.json"}));

  RunState later = sampleState();
  later.Steps.pop_back();
  ASSERT_TRUE((*folder)->Save(later));
  // Destroying the holder releases the lock before the reader looks. The reader must return the
  // second save, which has only the groups step.
  folder->reset();
  auto snapshot = ReadStateFolder("state");
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().Text();
  EXPECT_EQ(snapshot->State, later);
  EXPECT_EQ(snapshot->StateFile, "state/state.json");
}

TEST_F(StateFolderTest, DamagedFilesAreRefusedAndLeftAsTheyAre) {
  // Each case edits the first occurrence of a fragment in a good encoding. If the fragment is
  // missing, the EXPECT_NE reports it and the unchanged good bytes are returned. That case then
  // fails loudly at ASSERT_FALSE instead of silently testing nothing.
  const std::string good = EncodeRunState(sampleState());
  auto edited = [&](const std::string& from, const std::string& to) {
    const std::size_t at = good.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? good : std::string(good).replace(at, from.size(), to);
  };
  struct Case {
    const char* label;
    std::string bytes;
    // What follows "не прочитать: " (in full, or its start where the JSON
    // parser's own wording follows).
    std::string what;
  };
  // Each `what` is matched as a prefix only. Example: "count past the bound" turns 412 into
  // 10000001, one past the 10000000 limit the message names. "count that overflows" shows that a
  // value beyond the 64-bit range is reported as written, not wrapped.
  const Case cases[] = {
      {"empty", "", "файл пуст"},
      {"blank", "\n \n", "файл пуст"},
      {"cut short", good.substr(0, good.size() / 2), "это не JSON: parse error at line "},
      {"not UTF-8", edited("ivanov", "iv\xff" "anov"), "это не JSON: parse error at line "},
      {"not an object", "[1, 2]\n", "это не объект JSON, а [1,2]"},
      {"another format", edited("\"staffsync-state\"", "\"other\""),
       "это не файл состояния staffsync: поле \"format\" должно быть \"staffsync-state\", а записано \"other\""},
      {"no format", "{\"version\": 2}", "это не файл состояния staffsync: поле \"format\" должно быть "
                                        "\"staffsync-state\", а его нет"},
      {"newer version", edited("\"version\": 2", "\"version\": 3"),
       "версия формата 3, а эта программа знает только версии 1 и 2: файл записан другой версией staffsync; "
       "запустите ту версию, что его записала"},
      {"version as text", edited("\"version\": 2", "\"version\": \"2\""),
       "поле \"version\": ожидается целое число, а записано \"2\""},
      {"no generation", edited("\"generation\": 0,", ""), "нет поля \"generation\""},
      {"negative generation", edited("\"generation\": 0", "\"generation\": -1"),
       "поле \"generation\": ожидается целое число от 0 до 10^15, а записано -1"},
      {"no steps", edited("\"steps\"", "\"stepz\""), "нет поля \"steps\""},
      {"impossible day", edited("2025-01-30\"", "2025-02-30\""),
       "поле \"lastCompletedDay\": ожидается день в форме YYYY-MM-DD, а записано \"2025-02-30\""},
      {"day as a number", edited("\"2025-01-30\"", "20250130"),
       "поле \"lastCompletedDay\": ожидается строка, а записано 20250130"},
      {"negative count", edited("412", "-3"),
       "поле \"workingEmployees\": ожидается целое число от 0 до 10000000 или null, а записано -3"},
      {"count past the bound", edited("412", "10000001"),
       "поле \"workingEmployees\": ожидается целое число от 0 до 10000000 или null, а записано 10000001"},
      {"count that overflows", edited("412", "9223372036854775807"),
       "поле \"workingEmployees\": ожидается целое число от 0 до 10000000 или null, а записано "
       "9223372036854775807"},
      {"attempts past the bound", edited("\"attempts\": 2", "\"attempts\": 10000001"),
       "поле \"steps[0].attempts\": ожидается целое число от 0 до 10000000, а записано 10000001"},
      {"unknown outcome not a flag", edited("\"unknownOutcome\": false", "\"unknownOutcome\": 0"),
       "поле \"steps[0].firstFailure.unknownOutcome\": ожидается true или false, а записано 0"},
      {"unknown step", edited("\"office-groups\"", "\"groups\""),
       "поле \"steps[0].step\": неизвестный шаг \"groups\" (известны create, reactivate, office-groups, "
       "default-groups, welcome-mail, deactivate, lookup, end-sessions)"},
      {"unknown step state", edited("\"in-flight\"", "\"done\""),
       "поле \"steps[1].state\": неизвестное состояние шага \"done\" (известны pending, in-flight, abandoned)"},
      {"attempts as text", edited("\"attempts\": 2", "\"attempts\": \"2\""),
       "поле \"steps[0].attempts\": ожидается целое число от 0 до 10000000, а записано \"2\""},
      {"attempts fractional", edited("\"attempts\": 2", "\"attempts\": 2.5"),
       "поле \"steps[0].attempts\": ожидается целое число от 0 до 10000000, а записано 2.5"},
      {"time without offset", edited("\"at\": \"" + good.substr(good.find("\"at\": \"") + 7, 25),
                                     "\"at\": \"2025-01-30T06:00:12"),
       "поле \"steps[0].firstFailure.at\": ожидается время в форме YYYY-MM-DDTHH:MM:SS+HH:MM, а записано "
       "\"2025-01-30T06:00:12\""},
      {"no login", edited("\"login\": \"ivanov\",", ""), "нет поля \"steps[0].login\""},
      {"same step twice", edited("\"login\": \"petrova\",\n      \"step\": \"welcome-mail\"",
                                 "\"login\": \"IVANOV\",\n      \"step\": \"office-groups\""),
       "поле \"steps[1]\": шаг office-groups сотрудника IVANOV записан второй раз"},
      {"last run cut", edited("\"outcome\"", "\"result\""), "нет поля \"lastRun.outcome\""},
      {"exit status out of range", edited("\"exitStatus\": 2", "\"exitStatus\": 300"),
       "поле \"lastRun.exitStatus\": ожидается целое число от 0 до 255, а записано 300"},
      {"time as a number", edited("\"lastSuccess\": \"", "\"lastSuccess\": 1738206039, \"x\": \""),
       "поле \"lastSuccess\": ожидается время в форме YYYY-MM-DDTHH:MM:SS+HH:MM, а записано 1738206039"},
  };
  // Every refusal, whatever its cause, must end with this same advice. So the advice is appended
  // after the specific reason.
  const std::string advice =
      ". Файл оставлен как есть: восстановите его из резервной копии или исправьте; чтобы начать заново, "
      "переименуйте его (например, в state.json.broken) - тогда следующий запуск поведёт себя как первый: без "
      "навёрстывания пропущенных дней и без повторов незавершённых шагов";
  // The folder is made first so that a damaged state.json can be written before the folder is ever
  // locked.
  staffsync::testing::MakeFolders(dir_ / "state");
  for (const Case& c : cases) {
    // Each round overwrites only state.json. The lock file from earlier rounds stays, which is why
    // the folder always lists exactly lock and state.json.
    write(dir_ / "state/state.json", c.bytes);
    const std::string prefix = "файл состояния state/state.json не прочитать: " + c.what;
    // Locking succeeds over any damaged content: damage is reported by Load, never by taking the
    // lock.
    auto folder = LockStateFolder("state");
    ASSERT_TRUE(folder.has_value()) << c.label << ": " << folder.error().Text();
    auto loaded = (*folder)->Load();
    ASSERT_FALSE(loaded.has_value()) << c.label;
    const std::string& text = loaded.error().Text();
    EXPECT_EQ(text.substr(0, prefix.size()), prefix) << c.label << ": " << text;
    EXPECT_TRUE(text.ends_with(advice)) << c.label << ": " << text;
    // The lock is released each round so that the next round can take it again. The reader takes
    // no lock either way.
    folder->reset();
    auto snapshot = ReadStateFolder("state");
    ASSERT_FALSE(snapshot.has_value()) << c.label;
    // The reader and the locked loader must produce identical text for the same damage.
    EXPECT_EQ(snapshot.error().Text(), text) << c.label << ": the reader refuses it alike";
    EXPECT_EQ(read(dir_ / "state/state.json"), c.bytes) << c.label << ": the file is left byte for byte";
    EXPECT_EQ(entries(dir_ / "state"), (std::vector<std::string>{"lock", "state.json"})) << c.label;
  }
}

// A folder in place of state.json is refused by its kind, before any parsing.
TEST_F(StateFolderTest, StateFileThatIsNoFileIsRefused) {
  staffsync::testing::MakeFolders(dir_ / "state/state.json");
  auto folder = LockStateFolder("state");
  ASSERT_TRUE(folder.has_value()) << folder.error().Text();
  auto loaded = (*folder)->Load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().Text().starts_with("файл состояния state/state.json не прочитать: это не обычный файл."))
      << loaded.error().Text();
  fs::remove(dir_ / "state/state.json");

  write(dir_ / "elsewhere.json", EncodeRunState(sampleState()));
  // The link points at a valid encoded state. The refusal must therefore come from the link itself
  // and not from the content behind it.
  fs::create_symlink(dir_ / "elsewhere.json", dir_ / "state/state.json");
  // The same holder is reused, so Load checks the file again on every call rather than remembering
  // the first result.
  loaded = (*folder)->Load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().Text().starts_with(
      "файл состояния state/state.json не прочитать: это символическая ссылка, а staffsync не читает через неё."))
      << loaded.error().Text();
}

TEST_F(StateFolderTest, OneHolderAtATime) {
  auto first = LockStateFolder("state");
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  // While the lock is held, the lock file records the holder's pid and its start time.
  const std::string pid = std::to_string(::getpid());
  EXPECT_TRUE(read(dir_ / "state/lock").starts_with("pid: " + pid + "\nstarted: ")) << read(dir_ / "state/lock");

  // A second open file description conflicts under flock even in this process.
  auto second = LockStateFolder("state");
  ASSERT_FALSE(second.has_value());
  // The error carries kind kLocked, so callers can tell a busy folder apart from other failures by
  // kind rather than by text.
  EXPECT_TRUE(second.error().Is(ErrorKind::kLocked));
  // The message quotes the pid and the start time read from the holder's lock file, and closes
  // with ")".
  const std::string expected =
      "папка состояния state занята: идёт другой запуск staffsync (процесс " + pid + ", начат ";
  EXPECT_EQ(second.error().Text().substr(0, expected.size()), expected) << second.error().Text();
  EXPECT_TRUE(second.error().Text().ends_with(")"));

  // The reader reports the current holder while the lock is held, using the same lock file, and
  // does not fail.
  auto seen = ReadStateFolder("state");
  ASSERT_TRUE(seen.has_value()) << seen.error().Text();
  ASSERT_TRUE(seen->Holder.has_value()) << "the reader sees the holder";
  EXPECT_EQ(seen->Holder->Pid, ::getpid());
  EXPECT_NE(seen->Holder->Started, 0);
  EXPECT_FALSE(LockStateFolder("state").has_value()) << "the reader took no lock and left none";

  // Releasing the lock leaves the lock file with the old pid text in it. The reader still reports
  // no holder, so holding is judged by the lock itself, not by the file's content.
  first->reset();
  seen = ReadStateFolder("state");
  ASSERT_TRUE(seen.has_value()) << seen.error().Text();
  EXPECT_EQ(seen->Holder, std::nullopt) << "a lock file left by an ended run holds nothing";
  auto third = LockStateFolder("state");
  ASSERT_TRUE(third.has_value()) << third.error().Text();
}

TEST_F(StateFolderTest, HolderThatWroteNothingIsStillNamedAsARun) {
  staffsync::testing::MakeFolders(dir_ / "state");
  auto first = LockStateFolder("state");
  ASSERT_TRUE(first.has_value());
  // The lock file is emptied while it is held. The lock survives, because it lives on the open
  // file, not in its bytes.
  write(dir_ / "state/lock", "");
  auto second = LockStateFolder("state");
  ASSERT_FALSE(second.has_value());
  // With nothing written in the lock file, the message still says another run holds the folder and
  // states that the pid and start time are missing.
  EXPECT_EQ(second.error().Text(),
            "папка состояния state занята: идёт другой запуск staffsync (процесс и время начала не записаны)");
}

TEST_F(StateFolderTest, ReaderCreatesNothing) {
  // A missing folder is not an error for the reader. It reports FolderExists false with no state
  // and no holder.
  auto missing = ReadStateFolder("state");
  ASSERT_TRUE(missing.has_value()) << missing.error().Text();
  EXPECT_FALSE(missing->FolderExists);
  EXPECT_EQ(missing->State, std::nullopt);
  EXPECT_EQ(missing->Holder, std::nullopt);
  // Missing parent folders also succeed. The empty listing of dir_ proves that neither "state" nor
  // "var" was created.
  auto nested = ReadStateFolder("var/lib/state");
  ASSERT_TRUE(nested.has_value()) << nested.error().Text();
  EXPECT_TRUE(entries(dir_).empty());

  staffsync::testing::MakeFolders(dir_ / "state");
  // A trailing slash is accepted, and the state file path still comes out as "state/state.json".
  auto emptyFolder = ReadStateFolder("state/");
  ASSERT_TRUE(emptyFolder.has_value()) << emptyFolder.error().Text();
  EXPECT_TRUE(emptyFolder->FolderExists);
  EXPECT_EQ(emptyFolder->State, std::nullopt);
  EXPECT_EQ(emptyFolder->StateFile, "state/state.json");
  // The reader leaves an existing empty folder empty: it creates no lock file.
  EXPECT_TRUE(entries(dir_ / "state").empty());
}

TEST_F(StateFolderTest, SymbolicLinkInPlaceOfTheFolderIsRefused) {
  fs::create_directory(dir_ / "elsewhere");
  // The folder path is a link to a real directory. Both entry points must refuse it with the same
  // text and touch nothing in the target.
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "state");
  auto locked = LockStateFolder("state");
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().Text(),
            "не удалось открыть папку состояния state: state: is a symbolic link, not a folder; staffsync does not "
            "follow it");
  auto read = ReadStateFolder("state");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Text(), locked.error().Text());
  EXPECT_TRUE(entries(dir_ / "elsewhere").empty());
}

TEST_F(StateFolderTest, FilesRootWritesStayTheFolderOwners) {
  // Only root can give the folder to another owner, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  constexpr uid_t kOwner = 65534;  // nobody, as a stand-in for the service account
  constexpr gid_t kGroup = 65534;
  staffsync::testing::MakeFolders(dir_ / "state");
  // The folder is given away before locking. Every file root then creates inside it must take the
  // folder's owner and group, not root's.
  ASSERT_EQ(::chown((dir_ / "state").c_str(), kOwner, kGroup), 0);
  auto folder = LockStateFolder("state");
  ASSERT_TRUE(folder.has_value()) << folder.error().Text();
  ASSERT_TRUE((*folder)->Save(sampleState()));
  // This creates the journal. The second Save then rewrites and empties the journal, so the checks
  // below also cover a journal after a snapshot.
  ASSERT_TRUE((*folder)->Append({{"h1", StepKind::kCreate, PendingStep{"h1", StepKind::kCreate}}}));
  ASSERT_TRUE((*folder)->Save(sampleState()));
  for (const char* name : {"state/lock", "state/state.json", "state/state.journal"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, kOwner) << name;
    EXPECT_EQ(st.st_gid, kGroup) << name;
    // The mode is masked to the permission bits so that the file-type bits do not take part in the
    // comparison.
    EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
  }
}

TEST_F(StateFolderTest, InterruptedSaveLeavesTheLastGoodState) {
  {
    auto folder = LockStateFolder("state");
    ASSERT_TRUE(folder.has_value());
    ASSERT_TRUE((*folder)->Save(sampleState()));
  }
  // A save killed before its rename leaves its temporary file behind.
  RunState next = sampleState();
  next.LastCompletedDay = "2025-01-31";
  // A prefix of an encoding with a different day stands in the folder as a temporary file. If the
  // temporary file were ever read, the state equality checks would catch it.
  const std::string half = EncodeRunState(next).substr(0, 200);
  write(dir_ / "state/.state.json.0badc0de.tmp", half);

  auto snapshot = ReadStateFolder("state");
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().Text();
  // The reader ignores the leftover temporary file and returns the last completed save.
  EXPECT_EQ(snapshot->State, sampleState());
  auto folder = LockStateFolder("state");
  ASSERT_TRUE(folder.has_value());
  auto loaded = (*folder)->Load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_EQ(*loaded, sampleState());
  EXPECT_EQ(read(dir_ / "state/.state.json.0badc0de.tmp"), half) << "loading writes nothing";

  // The next save clears the leftover and leaves other files alone.
  write(dir_ / "state/notes.txt", "mine");
  ASSERT_TRUE((*folder)->Save(next));
  EXPECT_EQ(entries(dir_ / "state"), (std::vector<std::string>{"lock", "notes.txt", "state.json"}));
  loaded = (*folder)->Load();
  ASSERT_TRUE(loaded.has_value());
  // Load returns an expected holding an optional state, hence the double dereference to reach the
  // field.
  EXPECT_EQ((*loaded)->LastCompletedDay, "2025-01-31");
}

// Another user who can write into the state folder could swap the state or
// the lock: such a folder is refused, with the fix, and left as it is.
TEST_F(StateFolderTest, FolderOpenToOthersIsRefused) {
  fs::create_directory(dir_ / "state");
  // chmod sets 0777 explicitly, because create_directory is subject to the umask.
  ASSERT_EQ(::chmod((dir_ / "state").c_str(), 0777), 0);
  auto folder = LockStateFolder("state");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().Text(),
            "не удалось открыть папку состояния state: папка state открыта на запись всем пользователям (права "
            "0777): другой пользователь может подменить её файлы, staffsync её не использует; исправьте: chmod "
            "o-w state");
  // The refusal comes before the lock file is created, so the folder is left exactly as found.
  EXPECT_FALSE(fs::exists(dir_ / "state/lock"));
}

// Turns each step into a change of the form login, step kind, new value. A present value adds or
// replaces that step; a nullopt value, used below, removes it.
std::vector<StepChange> changesOf(const std::vector<PendingStep>& steps) {
  std::vector<StepChange> out;
  for (const PendingStep& s : steps) out.push_back({s.Login, s.Step, s});
  return out;
}

TEST_F(StateFolderTest, JournalCarriesTheChangesBetweenSnapshots) {
  auto folder = LockStateFolder("state");
  ASSERT_TRUE(folder.has_value()) << folder.error().Text();
  ASSERT_TRUE((*folder)->Load().has_value());
  ASSERT_TRUE((*folder)->Save(sampleState()));
  // The first save on a fresh folder writes generation 1, and the next save below writes 2. Each
  // save therefore raises the generation by one.
  EXPECT_NE(read(dir_ / "state/state.json").find("\"generation\": 1,"), std::string::npos);

  RunState want = sampleState();
  // want is kept in memory alongside the appends, as the state the folder must yield once the
  // journal is replayed.
  want.Steps[1].State = StepState::kPending;
  want.Steps[1].Last = StepFailure{1738292500, "refused", true};
  const PendingStep create{"h1", StepKind::kCreate, StepState::kInFlight, 1};
  want.Add(create);
  // The journal holds one line per change, not per call. Two changes here plus the removal below
  // make the 3 newlines counted.
  ASSERT_TRUE((*folder)->Append(changesOf({want.Steps[1], create})));
  ASSERT_TRUE((*folder)->Sync());
  want.Remove("ivanov", StepKind::kOfficeGroups);
  // The removal names "IVANOV" while the step was stored as "ivanov", yet the replayed state
  // equals want. Logins are therefore matched without regard to case.
  ASSERT_TRUE((*folder)->Append({{"IVANOV", StepKind::kOfficeGroups, std::nullopt}}));
  const std::string journal = read(dir_ / "state/state.journal");
  EXPECT_EQ(std::count(journal.begin(), journal.end(), '\n'), 3);
  EXPECT_EQ(ModeOf(dir_ / "state/state.journal"), 0640u);
  // Appends never touch the snapshot: it stays the generation-1 encoding.
  EXPECT_EQ(read(dir_ / "state/state.json"), EncodeRunState(sampleState(), 1)) << "appends leave the snapshot";

  auto seen = ReadStateFolder("state");
  ASSERT_TRUE(seen.has_value()) << seen.error().Text();
  // The reader replays the journal over the snapshot in the same way as Load, with no warnings for
  // a clean journal.
  EXPECT_EQ(seen->State, want);
  EXPECT_TRUE(seen->Warnings.empty());
  auto loaded = (*folder)->Load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_EQ(*loaded, want);

  // A snapshot takes the changes in and empties the journal.
  ASSERT_TRUE((*folder)->Save(want));
  EXPECT_EQ(read(dir_ / "state/state.journal"), "");
  EXPECT_EQ(read(dir_ / "state/state.json"), EncodeRunState(want, 2));
  folder->reset();
  folder = LockStateFolder("state");
  ASSERT_TRUE(folder.has_value());
  loaded = (*folder)->Load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_EQ(*loaded, want);
}

TEST_F(StateFolderTest, JournalThatOutgrowsTheSnapshotAsksForOne) {
  auto folder = LockStateFolder("state");
  ASSERT_TRUE(folder.has_value());
  ASSERT_TRUE((*folder)->Load().has_value());
  ASSERT_TRUE((*folder)->Save(sampleState()));
  EXPECT_FALSE((*folder)->WantsSnapshot());
  PendingStep step{"h1", StepKind::kCreate, StepState::kPending, 1};
  // A 1000-character failure text makes each line over 1 KB. The threshold is then reached in
  // about a thousand appends.
  step.Last = StepFailure{1738292500, std::string(1000, 'x')};
  while (!(*folder)->WantsSnapshot()) {
    ASSERT_TRUE((*folder)->Append(changesOf({step})));
    // The 4 MiB bound stops the loop if WantsSnapshot never turns true.
    ASSERT_LT(fs::file_size(dir_ / "state/state.journal"), 4u << 20) << "never asked for a snapshot";
  }
  // The request for a snapshot must not come before the journal passes 1 MiB.
  EXPECT_GT(fs::file_size(dir_ / "state/state.journal"), 1u << 20) << "not before 1 MiB";
  ASSERT_TRUE((*folder)->Save(sampleState()));
  // A save empties the journal, so the request goes away.
  EXPECT_FALSE((*folder)->WantsSnapshot());
}

TEST_F(StateFolderTest, JournalLeftByAKillIsReadAsItCan) {
  const PendingStep create{"h1", StepKind::kCreate, StepState::kInFlight, 1};
  const PendingStep mail{"h1", StepKind::kWelcomeMail, StepState::kInFlight, 1};
  // Both lines are tagged with generation 3. Against a snapshot of generation 3 they apply,
  // against 4 they are stale and skipped, and against 2 they are refused as damage.
  const std::string lineCreate = EncodeJournalLine(3, {"h1", StepKind::kCreate, create});
  const std::string lineMail = EncodeJournalLine(3, {"h1", StepKind::kWelcomeMail, mail});
  RunState withCreate = sampleState();
  withCreate.Add(create);
  struct Case {
    const char* label;
    std::int64_t snapshotGeneration;
    std::string journal;
    std::optional<RunState> want;  // nullopt: refused
    bool warned = false;
  };
  const Case cases[] = {
      {"torn last line: skipped with a warning", 3, lineCreate + lineMail.substr(0, 25), withCreate, true},
      // Killed between the snapshot's rename and the journal's emptying.
      {"journal older than the snapshot: stale, skipped", 4, lineCreate + lineMail, sampleState()},
      {"journal newer than the snapshot: damage", 2, lineCreate, std::nullopt},
      {"no snapshot: the journal is not read", -1, lineCreate + "{oops\n" + lineMail, std::nullopt},
      {"damage before the last line", 3, lineCreate.substr(0, 25) + "\n" + lineMail, std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh folder. The previous holder was destroyed at the end of the
    // last round, so the lock is free.
    fs::remove_all(dir_ / "state");
    testing::MakeFolders(dir_ / "state");
    if (c.snapshotGeneration < 0) {
      // state.json renamed away to start afresh: the journal goes with it.
      write(dir_ / "state/state.journal", c.journal);
      auto folder = LockStateFolder("state");
      ASSERT_TRUE(folder.has_value());
      auto loaded = (*folder)->Load();
      ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
      EXPECT_EQ(*loaded, std::nullopt);
      continue;
    }
    write(dir_ / "state/state.json", EncodeRunState(sampleState(), c.snapshotGeneration));
    write(dir_ / "state/state.journal", c.journal);
    auto folder = LockStateFolder("state");
    ASSERT_TRUE(folder.has_value()) << c.label;
    auto loaded = (*folder)->Load();
    // The reader runs while this holder has the lock. It succeeds because it takes no lock.
    auto seen = ReadStateFolder("state");
    if (!c.want) {
      ASSERT_FALSE(loaded.has_value()) << c.label;
      EXPECT_TRUE(loaded.error().Text().starts_with("файл состояния state/state.json не прочитать: журнал "
                                                    "state/state.journal: строка "))
          << c.label << ": " << loaded.error().Text();
      ASSERT_FALSE(seen.has_value()) << c.label;
      EXPECT_EQ(read(dir_ / "state/state.journal"), c.journal) << c.label << ": left as it is";
      continue;
    }
    ASSERT_TRUE(loaded.has_value()) << c.label << ": " << loaded.error().Text();
    EXPECT_EQ(*loaded, c.want) << c.label;
    ASSERT_TRUE(seen.has_value()) << c.label;
    EXPECT_EQ(seen->State, c.want) << c.label;
    EXPECT_EQ((*folder)->LoadWarnings().size(), c.warned ? 1u : 0u) << c.label;
    // The reader reports the same warnings as the locked loader.
    EXPECT_EQ(seen->Warnings, (*folder)->LoadWarnings()) << c.label;
    EXPECT_EQ(read(dir_ / "state/state.journal"), c.journal) << c.label << ": loading writes nothing";

    // The next append first cuts what was skipped, so that its line reads.
    const PendingStep groups{"h1", StepKind::kOfficeGroups};
    ASSERT_TRUE((*folder)->Append(changesOf({groups}))) << c.label;
    RunState next = *c.want;
    next.Add(groups);
    auto again = (*folder)->Load();
    ASSERT_TRUE(again.has_value()) << c.label << ": " << again.error().Text();
    EXPECT_EQ(*again, next) << c.label;
    // The reload sees a clean journal, so the earlier warning is gone.
    EXPECT_TRUE((*folder)->LoadWarnings().empty()) << c.label;
  }
}

TEST_F(StateFolderTest, LockRemovedOrReplacedIsNoLongerHeld) {
  for (const char* how : {"removed", "replaced", "replaced by a link to it"}) {
    fs::remove_all(dir_ / "state");
    // The folder is removed each round, and locking recreates it with a new lock file.
    auto folder = LockStateFolder("state");
    ASSERT_TRUE(folder.has_value()) << folder.error().Text();
    // CheckLock succeeds while the file at the lock path is the one this holder locked.
    EXPECT_TRUE((*folder)->CheckLock());
    const std::string other = (dir_ / "other-lock").string();
    write(other, "");
    // Three ways the path can stop being the held file: the file is unlinked, another file is
    // renamed over it, or the file is moved away and a link to it is put in its place. Even the
    // link to the very file still locked is refused.
    if (std::string_view(how) == "removed") {
      fs::remove(dir_ / "state/lock");
    } else if (std::string_view(how) == "replaced") {
      fs::rename(other, dir_ / "state/lock");
    } else {
      fs::rename(dir_ / "state/lock", other);
      fs::create_symlink(other, dir_ / "state/lock");
    }
    auto held = (*folder)->CheckLock();
    ASSERT_FALSE(held.has_value()) << how;
    EXPECT_TRUE(held.error().Is(ErrorKind::kLocked)) << how;
    EXPECT_NE(held.error().Text().find("state/lock"), std::string::npos) << held.error().Text();
    // For the link case no second lock is tried, because what locking does with a link at the lock
    // path is not what this test checks.
    if (std::string_view(how) != "replaced by a link to it") {
      // A second run can now take the folder: the first must stop writing.
      auto second = LockStateFolder("state");
      EXPECT_TRUE(second.has_value()) << how;
    }
  }
}

}  // namespace
}  // namespace staffsync::tools
