// Secrets read from files, and the warning about files holding a secret that
// other accounts can read.
#include "main/secrets.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace staffsync::main {
namespace {

namespace fs = std::filesystem;

// Each test gets a new temporary folder: mkdtemp fills the XXXXXX in the pattern's own buffer, and
// TearDown removes the whole folder.
class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "staffsync-secrets-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Creates or overwrites the file with the given bytes, sets its mode (owner only by default),
  // and returns its path. The unnamed ofstream closes at the end of its statement, before chmod
  // runs.
  std::string write(const std::string& name, const std::string& bytes, mode_t mode = 0600) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), mode);
    return path;
  }

  fs::path dir_;
};

// A trailing LF, CR LF or lone CR is stripped, while spaces at either end and non-ASCII bytes stay
// in the secret.
TEST_F(SecretsTest, ReadSecretFileTakesTheFirstLine) {
  const struct {
    const char* label;
    std::string bytes;
    const char* want;
  } cases[] = {
      {"LF", "NjE2NzA5-token\n", "NjE2NzA5-token"},
      {"CR LF", "NjE2NzA5-token\r\n", "NjE2NzA5-token"},
      {"no line ending", "NjE2NzA5-token", "NjE2NzA5-token"},
      {"CR at the end of the file", "NjE2NzA5-token\r", "NjE2NzA5-token"},
      {"further lines ignored", "first\r\nsecond\n", "first"},
      {"blanks and UTF-8 kept", " пароль с пробелом \n", " пароль с пробелом "},
  };
  for (const auto& c : cases) {
    // Every case rewrites the same file name.
    auto read = ReadSecretFile(write("secret", c.bytes));
    ASSERT_TRUE(read.has_value()) << c.label << ": " << read.error().Text();
    EXPECT_EQ(*read, c.want) << c.label;
  }
}

// Each error text names the full path. A CR inside the line and a NUL both count as control
// characters. The 70000-byte case has no line ending and is longer than the 65536 limit.
TEST_F(SecretsTest, ReadSecretFileErrorsNameTheFile) {
  const std::string path = (dir_ / "secret").string();
  const struct {
    const char* label;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"empty file", "", "the first line of " + path + " is empty"},
      {"empty first line", "\nsecond\n", "the first line of " + path + " is empty"},
      {"CR LF only", "\r\n", "the first line of " + path + " is empty"},
      {"a line break inside", "tok\ren\n", "the first line of " + path + " holds a control character"},
      {"NUL", std::string("tok\0en", 6), "the first line of " + path + " holds a control character"},
      {"too long", std::string(70000, 'x'), "the first line of " + path + " is longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    write("secret", c.bytes);
    auto read = ReadSecretFile(path);
    ASSERT_FALSE(read.has_value()) << c.label;
    EXPECT_EQ(read.error().Text(), c.want) << c.label;
  }
  // A file that does not exist fails at open, and the message gives the path and the system's
  // reason.
  auto missing = ReadSecretFile((dir_ / "missing").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open " + (dir_ / "missing").string() + ": no such file or directory");
}

TEST_F(SecretsTest, ReadSecretFileTakesOnlyARegularFile) {
  // A FIFO without a writer would block the open, and a device would feed
  // endless bytes: each is refused at once, naming the file.
  const std::string fifo = (dir_ / "fifo").string();
  // The FIFO has no writer, so it tests that the refusal comes before any blocking open.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    const char* kind;
  } cases[] = {{fifo, "a FIFO"}, {dir_.string(), "a folder"}, {"/dev/zero", "a character device"}};
  for (const auto& c : cases) {
    auto read = ReadSecretFile(c.path);
    ASSERT_FALSE(read.has_value()) << c.kind;
    EXPECT_EQ(read.error().Text(),
              c.path + " is " + c.kind + ", not a regular file; give the file that holds the secret");
  }
  // Through a symbolic link, a regular file is read as before.
  fs::create_symlink(write("secret", "tok\n"), dir_ / "link");
  auto linked = ReadSecretFile((dir_ / "link").string());
  ASSERT_TRUE(linked.has_value()) << linked.error().Text();
  EXPECT_EQ(*linked, "tok");
}

// Both files are read and their line endings stripped. When no file is given, the typed token
// stays as it was.
TEST_F(SecretsTest, LoadSecretFilesFillsTheSettings) {
  config::GlobalConf global;
  global.TokenFile = write("token", "from-file\r\n");
  global.SendEmail.PasswordFile = write("password", "mail-secret\n");
  ASSERT_TRUE(LoadSecretFiles(global));
  EXPECT_EQ(global.Token, "from-file");
  EXPECT_EQ(global.SendEmail.Password, "mail-secret");

  config::GlobalConf none;
  none.Token = "given";
  ASSERT_TRUE(LoadSecretFiles(none));
  EXPECT_EQ(none.Token, "given") << "no file, the setting as it was";
}

// A value given both typed and as a file is refused. A read failure is prefixed with the name of
// its option.
TEST_F(SecretsTest, LoadSecretFilesErrors) {
  const std::string token = write("token", "from-file\n");
  const std::string empty = write("empty", "\n");
  const struct {
    const char* label;
    config::GlobalConf global;
    std::string want;
  } cases[] = {
      {"token both ways", [&] {
         config::GlobalConf g;
         g.Token = "typed";
         g.TokenFile = token;
         return g;
       }(),
       "--token and --token-file both give the token (on the command line or as token and tokenFile "
       "in the configuration file); keep one of them"},
      {"password both ways", [&] {
         config::GlobalConf g;
         g.SendEmail.Password = "typed";
         g.SendEmail.PasswordFile = token;
         return g;
       }(),
       "--password and --password-file both give the mail password (on the command line or as "
       "sendEmail.password and sendEmail.passwordFile in the configuration file); keep one of them"},
      {"unreadable token file", [&] {
         config::GlobalConf g;
         g.TokenFile = (dir_ / "missing").string();
         return g;
       }(),
       "--token-file: open " + (dir_ / "missing").string() + ": no such file or directory"},
      {"empty password file, the token already read", [&] {
         config::GlobalConf g;
         g.TokenFile = token;
         g.SendEmail.PasswordFile = empty;
         return g;
       }(),
       "--password-file: the first line of " + empty + " is empty"},
  };
  for (const auto& c : cases) {
    // A copy is loaded, so c.global remains for the comparison after the failure.
    config::GlobalConf global = c.global;
    auto loaded = LoadSecretFiles(global);
    ASSERT_FALSE(loaded.has_value()) << c.label;
    EXPECT_EQ(loaded.error().Text(), c.want) << c.label;
    EXPECT_EQ(global.Token, c.global.Token) << c.label << ": nothing changed";
    EXPECT_EQ(global.SendEmail.Password, c.global.SendEmail.Password) << c.label;
  }
}

// Runs on given stat data alone: the mode, the file's group, an ACL flag, the process's groups, a
// name for the foreign group, and the service group for the chown hint. Read bits for others give
// a chmod hint. A group that is not among the process's groups, with its read bit set, gives a
// chown hint. When both apply, the hints are joined by &&.
TEST(SecretFileExposure, WarnsWhenOthersCanRead) {
  const gid_t own = 120;      // the group the service runs as
  const gid_t foreign = 4;    // adm
  const std::string path = "/etc/staffsync/config.yaml";
  const struct {
    const char* label;
    std::string path;
    mode_t mode;
    gid_t group;
    std::string want;  // empty: no warning
    // With an ACL, the group bits are read as its mask, so they raise no warning, but read bits
    // for others still do.
    bool acl = false;
  } cases[] = {
      {"packaged: 0640, own group", path, 0640, own, ""},
      {"owner only", path, 0600, foreign, ""},
      {"group may write, still only the own group", path, 0660, own, ""},
      {"world-readable", path, 0644, own,
       "Файл /etc/staffsync/config.yaml хранит токен Jira, но его могут читать все пользователи "
       "(права 0644); исправьте: chmod o-rwx /etc/staffsync/config.yaml"},
      {"others only", path, 0604, own,
       "Файл /etc/staffsync/config.yaml хранит токен Jira, но его могут читать все пользователи "
       "(права 0604); исправьте: chmod o-rwx /etc/staffsync/config.yaml"},
      {"another group", path, 0640, foreign,
       "Файл /etc/staffsync/config.yaml хранит токен Jira, но его могут читать участники группы adm "
       "(права 0640); исправьте: chown :staffsync /etc/staffsync/config.yaml"},
      {"another group and everyone", path, 0644, foreign,
       "Файл /etc/staffsync/config.yaml хранит токен Jira, но его могут читать участники группы adm и "
       "все пользователи (права 0644); исправьте: chown :staffsync /etc/staffsync/config.yaml && "
       "chmod o-rwx /etc/staffsync/config.yaml"},
      {"an ACL's mask in the group bits (a systemd credential)", "/run/credentials/staffsync.service/token",
       0440, 0, "", true},
      {"an ACL, and others may read", path, 0644, foreign,
       "Файл /etc/staffsync/config.yaml хранит токен Jira, но его могут читать все пользователи "
       "(права 0644); исправьте: chmod o-rwx /etc/staffsync/config.yaml",
       true},
      {"a path the shell would split", "/srv/my conf's.yaml", 0644, own,
       "Файл /srv/my conf's.yaml хранит токен Jira, но его могут читать все пользователи (права 0644); "
       "исправьте: chmod o-rwx '/srv/my conf'\\''s.yaml'"},
  };
  for (const auto& c : cases) {
    auto warning = SecretFileExposure(c.path, "токен Jira", {c.mode, c.group, c.acl}, {own}, "adm", "staffsync");
    EXPECT_EQ(warning.value_or(""), c.want) << c.label;
  }
}

// Reads the configuration file to see whether it holds a secret, and checks its permissions on
// disk.
TEST_F(SecretsTest, ReadableSecretWarningsLooksAtTheFilesHoldingSecrets) {
  config::Cli cli;
  cli.ConfigFile = write("config.yaml", "token: \"in-the-file\"\n", 0644);
  auto warnings = ReadableSecretWarnings(cli);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Файл " + cli.ConfigFile + " хранит токен Jira, но его могут читать "))
      << warnings[0];

  ::chmod(cli.ConfigFile.c_str(), 0640);  // the group of this process: fine
  EXPECT_TRUE(ReadableSecretWarnings(cli).empty());

  cli.ConfigFile = write("both.yaml", "token: t\nsendEmail:\n  password: p\n", 0604);
  warnings = ReadableSecretWarnings(cli);
  ASSERT_EQ(warnings.size(), 1u);
  // One file holding both the token and the password gives one warning that names both.
  EXPECT_NE(warnings[0].find(" хранит токен Jira и пароль почты, "), std::string::npos) << warnings[0];

  cli.ConfigFile = write("none.yaml", "token: \"\"\ntokenFile: /run/credentials/token\n", 0644);
  // An empty token alongside tokenFile means the configuration file holds no secret, so even 0644
  // goes unreported.
  EXPECT_TRUE(ReadableSecretWarnings(cli).empty()) << "no secret in the file";

  cli.Global.TokenFile = write("token", "t\n", 0644);
  cli.Global.SendEmail.PasswordFile = write("password", "p\n", 0600);
  // Only the token file, at 0644, is reported. The password file at 0600 and the configuration
  // file without a secret add nothing.
  warnings = ReadableSecretWarnings(cli);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Файл " + cli.Global.TokenFile + " хранит токен Jira, ")) << warnings[0];
}

}  // namespace
}  // namespace staffsync::main
