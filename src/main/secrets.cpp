/*
 * Reads secrets from the files named by --token-file and --password-file, and warns about files
 * holding a secret that other accounts can read. ReadSecretFile goes through readFirstLine, which
 * opens only regular files and stops reading early, then trims the line ending and rejects empty,
 * overlong or control-bearing lines; LoadSecretFiles uses it through fillFromFile for the token
 * and the mail password. The warnings start at ReadableSecretWarnings, which collects the
 * process's groups once and checks each candidate file in exposureOf. SecretFileExposure then
 * gives the verdict and the text from plain values, without touching the file system.
 */
#include "main/secrets.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "main/config_file.hpp"
#include "main/config_path.hpp"
#include "tools/files/private_files.hpp"
#include "tools/logger/run_log.hpp"
#include "tools/system_error.hpp"
#include "tools/text.hpp"

namespace staffsync::main {

namespace {

// Longest first line accepted, in bytes; reading stops once more than this many bytes are held, so
// a huge file is never read whole.
constexpr std::size_t kMaxSecretLine = 65536;
// The group the package makes for the service: the packaged configuration is
// root:staffsync 0640, which is how it should be, whoever runs the program.
constexpr const char* kServiceGroup = "staffsync";

// Names the type of a non-regular file for the error message; readFirstLine calls it only after
// S_ISREG has failed, and the last line covers any type not listed.
std::string_view fileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

// The file's bytes up to its first line feed (or its end), at most
// kMaxSecretLine + 1 of them. Only a regular file is read: a FIFO or a
// device would block start-up or feed it endless bytes. The open does not
// wait for a FIFO's writer.
Result<std::string> readFirstLine(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the type is checked on
  // the opened descriptor, so the file judged is the same file that is read.
  tools::FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.Valid()) return Fail(PosixError("open", path, errno));
  struct stat st {};
  if (::fstat(file.Get(), &st) != 0) return Fail(PosixError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return Fail(fmt::format("{} is {}, not a regular file; give the file that holds the secret", path,
                            fileKind(st.st_mode)));
  }
  std::string bytes;
  char buffer[4096];
  // Reads 4096-byte chunks until a line feed appears, more than kMaxSecretLine bytes are held, or
  // the file ends; a read interrupted by a signal is retried.
  while (bytes.size() <= kMaxSecretLine && bytes.find('\n') == std::string::npos) {
    const ssize_t n = ::read(file.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PosixError("read", path, errno));
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// Fills `secret` from `file` when the file is named; the two option names
// for the messages.
Status fillFromFile(std::string& secret, const std::string& file, std::string_view secretOption,
                    std::string_view fileOption, std::string_view what, std::string_view configKeys) {
  // No file named: the secret stays as it was given, empty or not.
  if (file.empty()) return {};
  // A secret that is already set while a file is also named is refused outright, not settled by
  // precedence.
  if (!secret.empty()) {
    return Fail(fmt::format("--{} and --{} both give {} (on the command line or as {} in the "
                            "configuration file); keep one of them",
                            secretOption, fileOption, what, configKeys));
  }
  auto read = ReadSecretFile(file);
  // The option's name goes in front of the reason, giving for example "--token-file: open ...".
  if (!read) return Fail(Error::Wrap("--" + std::string(fileOption) + ": %w", std::move(read.error())));
  secret = std::move(*read);
  return {};
}

// Falls back to the numeric id when no entry is found or the lookup fails; for example, gid 1234
// with no entry gives "1234".
std::string groupName(gid_t gid) {
  struct group entry {};
  struct group* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->gr_name;
  }
  return std::to_string(gid);
}

// The groups whose members may read a secret of this process: its own
// effective and supplementary groups, and the service's group.
std::vector<gid_t> ownGroups() {
  // getgroups(0, nullptr) only counts the supplementary groups and the second call fills them; a
  // repeat of the effective group does no harm, because membership is tested with find.
  std::vector<gid_t> groups{::getegid()};
  const int count = ::getgroups(0, nullptr);
  if (count > 0) {
    std::vector<gid_t> more(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, more.data());
    if (got > 0) groups.insert(groups.end(), more.begin(), more.begin() + got);
  }
  struct group entry {};
  struct group* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getgrnam_r(kServiceGroup, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    groups.push_back(found->gr_gid);
  }
  return groups;
}

// The warning for the file at `path` holding `what`, when others can read it.
std::optional<std::string> exposureOf(const std::string& path, std::string_view what,
                                      const std::vector<gid_t>& own) {
  struct stat st {};
  // A file that cannot be stat'ed gives no warning.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // A positive attribute size means an access ACL exists; a size of zero or an error (-1) counts
  // as no ACL.
  const bool acl = ::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) > 0;
  // The mask 07777 keeps the permission, setuid, setgid and sticky bits, which the warning prints
  // as four octal digits.
  return SecretFileExposure(path, what, {st.st_mode & 07777, st.st_gid, acl}, own, groupName(st.st_gid),
                            groupName(::getegid()));
}

// Whether the configuration holds a non-empty value for the option.
bool holds(const ConfigResolver& resolver, std::string_view commandPath, std::string_view option) {
  // A failed lookup, a missing value, a value without text or an empty text all count as not
  // holding the option.
  auto found = resolver(commandPath, option, OptionKind::Text);
  return found && *found && (*found)->text && !(*found)->text->empty();
}

}  // namespace

Result<std::string> ReadSecretFile(const std::string& path) {
  auto bytes = readFirstLine(path);
  if (!bytes) return Fail(std::move(bytes.error()));
  std::string line = std::move(*bytes);
  // Example: the bytes "abc\r\nrest" become "abc\r", then "abc" on the next line.
  if (const std::size_t end = line.find('\n'); end != std::string::npos) line.resize(end);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // A 70000-byte file without a line feed stops being read past 65536 bytes and fails here; when a
  // line feed is found earlier, only the part before it counts.
  if (line.size() > kMaxSecretLine) {
    return Fail(fmt::format("the first line of {} is longer than {} bytes", path, kMaxSecretLine));
  }
  if (line.empty()) return Fail(fmt::format("the first line of {} is empty", path));
  for (unsigned char c : line) {
    // Tab is allowed; other bytes below 0x20 and DEL are refused, while bytes from 0x80 up (UTF-8)
    // pass because c is unsigned.
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return Fail(fmt::format("the first line of {} holds a control character", path));
    }
  }
  return line;
}

Status LoadSecretFiles(config::GlobalConf& global) {
  // Works on copies and writes them to global only after both files succeed, so a failure on the
  // password file also leaves an already read token out of global.
  std::string token = global.Token;
  std::string password = global.SendEmail.Password;
  if (auto filled = fillFromFile(token, global.TokenFile, "token", "token-file", "the token",
                                 "token and tokenFile");
      !filled) {
    return filled;
  }
  if (auto filled = fillFromFile(password, global.SendEmail.PasswordFile, "password", "password-file",
                                 "the mail password", "sendEmail.password and sendEmail.passwordFile");
      !filled) {
    return filled;
  }
  global.Token = std::move(token);
  global.SendEmail.Password = std::move(password);
  return {};
}

std::optional<std::string> SecretFileExposure(const std::string& path, std::string_view what,
                                              const FileAccess& access, const std::vector<gid_t>& ownGroups,
                                              const std::string& groupName, const std::string& runGroup) {
  // The others bit always counts. The group bit counts only without an access ACL and when the
  // file's group is not in ownGroups. Example: mode 0644 with group root, which is not in
  // ownGroups, sets both, and the fix becomes "chown :<runGroup> <path> && chmod o-rwx <path>".
  // Mode 0640 with the service's group gives nullopt.
  const bool others = (access.Mode & S_IROTH) != 0;
  const bool group = !access.ExtendedAcl && (access.Mode & S_IRGRP) != 0 &&
                     std::find(ownGroups.begin(), ownGroups.end(), access.Group) == ownGroups.end();
  if (!others && !group) return std::nullopt;
  std::string readers;
  std::vector<std::string> fixes;
  // ShellWord quotes the path so that the printed command can be pasted into a shell.
  const std::string word = tools::ShellWord(path);
  if (group) {
    readers = "участники группы " + groupName;
    fixes.push_back("chown :" + tools::ShellWord(runGroup) + " " + word);
  }
  if (others) {
    readers += group ? " и все пользователи" : "все пользователи";
    fixes.push_back("chmod o-rwx " + word);
  }
  // At least one of group and others is true here, so fixes holds one or two entries.
  std::string fix = fixes[0];
  if (fixes.size() > 1) fix += " && " + fixes[1];
  return fmt::format("Файл {} хранит {}, но его могут читать {} (права {:04o}); исправьте: {}", path, what,
                     readers, access.Mode, fix);
}

std::vector<std::string> ReadableSecretWarnings(const config::Cli& cli) {
  const std::vector<gid_t> own = ownGroups();
  std::vector<std::string> warnings;
  auto add = [&](const std::string& path, std::string_view what) {
    if (auto warning = exposureOf(path, what, own)) warnings.push_back(std::move(*warning));
  };
  // The configuration file is loaded again only to see whether it holds a secret; a load that
  // fails or yields nothing gives no warning for it.
  if (!cli.ConfigFile.empty()) {
    auto loaded = LoadConfigFile(cli.ConfigFile);
    if (loaded && *loaded) {
      const bool token = holds(**loaded, "", "token");
      const bool password = holds(**loaded, "send-email", "password");
      if (token || password) {
        // The phrase names whichever of the two secrets the file holds, or both.
        add(expandConfigPath(cli.ConfigFile),
            token && password ? "токен Jira и пароль почты" : token ? "токен Jira" : "пароль почты");
      }
    }
  }
  // A named secret file is checked whatever its content.
  if (!cli.Global.TokenFile.empty()) add(cli.Global.TokenFile, "токен Jira");
  if (!cli.Global.SendEmail.PasswordFile.empty()) add(cli.Global.SendEmail.PasswordFile, "пароль почты");
  return warnings;
}

void WarnAboutReadableSecrets(const config::Cli& cli) {
  for (const std::string& warning : ReadableSecretWarnings(cli)) {
    // Each warning is logged as an error line; nothing else is done about it here.
    tools::LogOutput(warning, "[CONFIG]", tools::kError);
  }
}

}  // namespace staffsync::main
