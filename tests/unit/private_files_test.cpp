// Private folders and files: made 0750/0640 whatever the umask, never through
// a symbolic link, and replaced atomically.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "file_checks.hpp"
#include "scratch_run_log.hpp"
#include "tools/files/private_files.hpp"

namespace staffsync::tools {
namespace {

namespace fs = std::filesystem;

using staffsync::testing::ModeOf;

// Reads the whole file through the shared test helper.
std::string read(const fs::path& p) { return staffsync::testing::ReadBytes(p); }

// The fixture supplies dir_; as the checks show, relative paths given to the functions land under
// it.
class PrivateFilesTest : public staffsync::testing::ScratchFolderTest {};

TEST_F(PrivateFilesTest, FoldersAndFilesAreMadePrivate) {
  // Each missing component of the three-level path is made with mode 0750.
  auto folder = OpenPrivateFolder("logs/17-12-2026/06-00-00");
  ASSERT_TRUE(folder.has_value()) << folder.error().Text();
  for (const char* made : {"logs", "logs/17-12-2026", "logs/17-12-2026/06-00-00"}) {
    EXPECT_EQ(ModeOf(dir_ / made), 0750u) << made;
  }
  // Takes the open folder, the file name inside it and the path used in messages; the new file
  // gets mode 0640.
  auto file = OpenPrivateAppend(*folder, "output.log", "logs/17-12-2026/06-00-00/output.log");
  ASSERT_TRUE(file.has_value()) << file.error().Text();
  ASSERT_EQ(::write(file->Get(), "a\n", 2), 2);
  EXPECT_EQ(ModeOf(dir_ / "logs/17-12-2026/06-00-00/output.log"), 0640u);

  // An existing folder is used as it is; a second open appends.
  ASSERT_EQ(::chmod((dir_ / "logs").c_str(), 0700), 0);
  auto again = OpenPrivateFolder("./logs/17-12-2026/06-00-00/");
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(ModeOf(dir_ / "logs"), 0700u);
  // Only the message path differs; the write still goes to the same file and appends, giving
  // "a\nb\n".
  auto more = OpenPrivateAppend(*again, "output.log", "output.log");
  ASSERT_TRUE(more.has_value());
  ASSERT_EQ(::write(more->Get(), "b\n", 2), 2);
  EXPECT_EQ(read(dir_ / "logs/17-12-2026/06-00-00/output.log"), "a\nb\n");
}

// A directory symlink in the path is refused, and nothing is made at its target.
TEST_F(PrivateFilesTest, SymbolicLinksAreRefused) {
  fs::create_directory(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "logs");
  auto viaLink = OpenPrivateFolder("logs/day");
  ASSERT_FALSE(viaLink.has_value());
  EXPECT_EQ(viaLink.error().Text(), "logs: is a symbolic link, not a folder; staffsync does not follow it");
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere/day"));

  fs::create_directory(dir_ / "state");
  // A symlink in the file's place, even a dangling one, is refused, and its target is not created.
  fs::create_symlink(dir_ / "elsewhere/target", dir_ / "state/output.log");
  auto folder = OpenPrivateFolder("state");
  ASSERT_TRUE(folder.has_value());
  auto file = OpenPrivateAppend(*folder, "output.log", "state/output.log");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().Text(), "open state/output.log: is a symbolic link; staffsync does not write through it");
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere/target"));

  // A plain file in the path makes the mkdir of that component fail with "file exists".
  std::ofstream(dir_ / "plain") << "x";
  auto notFolder = OpenPrivateFolder("plain/sub");
  ASSERT_FALSE(notFolder.has_value());
  EXPECT_EQ(notFolder.error().Text(), "mkdir plain: file exists");
}

// The first write finds a symlink at state.json and replaces the link itself, so "victim" is never
// created. The result is a regular 0640 file holding version 2, and the folder's single entry
// shows that no temporary file is left behind.
TEST_F(PrivateFilesTest, AtomicWriteReplacesTheFileAndLeavesNoTemporary) {
  auto folder = OpenPrivateFolder("state");
  ASSERT_TRUE(folder.has_value());
  fs::create_symlink(dir_ / "victim", dir_ / "state/state.json");
  ASSERT_TRUE(WriteFileAtomically(*folder, "state.json", "{\"version\": 1}\n", kPrivateFileMode, "state/state.json"));
  ASSERT_TRUE(WriteFileAtomically(*folder, "state.json", "{\"version\": 2}\n", kPrivateFileMode, "state/state.json"));
  EXPECT_EQ(read(dir_ / "state/state.json"), "{\"version\": 2}\n");
  EXPECT_FALSE(fs::is_symlink(dir_ / "state/state.json"));
  EXPECT_FALSE(fs::exists(dir_ / "victim"));
  EXPECT_EQ(ModeOf(dir_ / "state/state.json"), 0640u);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_ / "state")) ++entries;
  EXPECT_EQ(entries, 1);
}

// FolderAccessFault judges a folder from its mode, its owner's uid, the running uid and a
// uid-to-name lookup, returning nullopt when the folder may be used. Any write bit for others
// refuses it, whatever the group bits or sticky bit, and the mode is printed as four octal digits
// (01777 gives "1777"). An owner other than the running user refuses it too, except when root
// runs.
TEST(FolderAccessFault, RefusesFoldersOpenToOthersOrOfAnotherUser) {
  // uid 1001 is shown as "staffsync"; any other uid as "u" followed by the number, e.g. "u1002".
  auto name = [](uid_t uid) { return uid == 1001 ? std::string("staffsync") : "u" + std::to_string(uid); };
  const std::string openToAll =
      "папка logs открыта на запись всем пользователям (права {}): другой пользователь может подменить её "
      "файлы, staffsync её не использует; исправьте: chmod o-w logs";
  const struct {
    const char* label;
    FolderAccess access;
    uid_t runAs;
    std::string want;  // empty: used
  } cases[] = {
      {"ours, 0750", {0750, 1001}, 1001, ""},
      {"ours, writable by the group", {0770, 1001}, 1001, ""},
      {"ours, 0777", {0777, 1001}, 1001, fmt::format(fmt::runtime(openToAll), "0777")},
      {"ours, sticky and open to all", {01777, 1001}, 1001, fmt::format(fmt::runtime(openToAll), "1777")},
      {"writable by others only", {0702, 1001}, 1001, fmt::format(fmt::runtime(openToAll), "0702")},
      {"another user's",
       {0750, 1001},
       1002,
       "папка logs принадлежит пользователю staffsync, а staffsync запущен от u1002: staffsync не использует "
       "чужую папку; исправьте: chown -R u1002 logs (или запускайте staffsync от staffsync)"},
      // An administrator's sudo in the service account's folder.
      {"the service's folder, root runs", {0750, 1001}, 0, ""},
      {"open to all, root runs", {0777, 1001}, 0, fmt::format(fmt::runtime(openToAll), "0777")},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> got = FolderAccessFault("logs", c.access, c.runAs, name);
    EXPECT_EQ(got.value_or(""), c.want) << c.label;
  }
  // A path with a space is quoted in the suggested command, so it can be pasted as it is.
  EXPECT_TRUE(FolderAccessFault("my logs", {0777, 0}, 0, name).value_or("").ends_with("chmod o-w 'my logs'"))
      << "the fix is a command to paste";
}

TEST_F(PrivateFilesTest, ACheckedFolderOpenToAllIsRefused) {
  ASSERT_TRUE(OpenPrivateFolder("logs/17-12-2026"));
  ASSERT_EQ(::chmod((dir_ / "logs/17-12-2026").c_str(), 0777), 0);
  // With 3 the last three components are checked, so logs/17-12-2026 (now 0777) is refused before
  // 06-00-00 is made.
  auto refused = OpenPrivateFolder("./logs/17-12-2026/06-00-00", 3);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "папка logs/17-12-2026 открыта на запись всем пользователям (права 0777): другой пользователь может "
            "подменить её файлы, staffsync её не использует; исправьте: chmod o-w logs/17-12-2026");
  EXPECT_FALSE(fs::exists(dir_ / "logs/17-12-2026/06-00-00")) << "nothing is made past the refused folder";
  // Only the components asked for are checked: a state folder's parent may
  // be anything the system has.
  ASSERT_EQ(::chmod((dir_ / "logs").c_str(), 0777), 0);
  // With 1 only the last component, state, is checked: logs at 0777 passes, and state is made 0750
  // and accepted.
  EXPECT_TRUE(OpenPrivateFolder("logs/17-12-2026/state", 1));
  ASSERT_EQ(::chmod((dir_ / "logs/17-12-2026/state").c_str(), 0757), 0);
  // state at 0757 has the others' write bit, so the check on the last component refuses it.
  EXPECT_FALSE(OpenPrivateFolder("logs/17-12-2026/state", 1));
  EXPECT_TRUE(OpenPrivateFolder("logs/17-12-2026/state")) << "unchecked, as before";
}

}  // namespace
}  // namespace staffsync::tools
