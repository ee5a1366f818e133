// Secrets kept in files of their own (--token-file, --password-file), and the
// warning about files holding a secret that other accounts can read.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "tools/error.hpp"

namespace staffsync::main {

// The first line of the file at `path` without its line ending (LF or CR LF),
// read through the system (a relative path against the working directory,
// links followed: systemd hands credentials over that way). Fails with
// "open <path>: <reason>" (or read), "the first line of <path> is empty",
// "... is longer than 65536 bytes" or "... holds a control character" (a
// secret goes into a request header, where a line break would end it).
[[nodiscard]] Result<std::string> ReadSecretFile(const std::string& path);

// Fills `global.Token` from `TokenFile` and `global.SendEmail.Password` from
// `PasswordFile` when those are set, whether they came from the command line
// or from the configuration file. Fails, changing nothing, when a file cannot
// be used (the option's name in front: "--token-file: open ...") or when a
// secret is given both ways, where one of the two would be ignored silently
// ("--token and --token-file both give the token ...").
[[nodiscard]] Status LoadSecretFiles(config::GlobalConf& global);

// What the warning needs to know about one file.
struct FileAccess {
  mode_t Mode = 0;   // permission bits
  gid_t Group = 0;   // the file's group
  // The file carries an access ACL: its group bits are then the ACL's mask
  // (systemd grants the service's user read access to a credential so), not
  // what the file's group may do, and only the bits for others are judged.
  bool ExtendedAcl = false;
};

// Who else may read a file that holds `what` ("токен Jira"): nobody when the
// file is closed to others and its group is one of `ownGroups` (the groups of
// the account running staffsync, and the service's own group). Otherwise the
// warning text, naming the file, who can read it and the chmod/chown that
// fixes it; `groupName` names a group for it and `runGroup` is the group of
// the account running staffsync.
std::optional<std::string> SecretFileExposure(const std::string& path, std::string_view what,
                                              const FileAccess& access,
                                              const std::vector<gid_t>& ownGroups,
                                              const std::string& groupName,
                                              const std::string& runGroup);

// The warnings for this process: the configuration file when it holds the
// token or the mail password, and the token and password files, each when
// others can read it. A file that cannot be read again gives none.
std::vector<std::string> ReadableSecretWarnings(const config::Cli& cli);

// Logs each of ReadableSecretWarnings as an error line under "[CONFIG]".
void WarnAboutReadableSecrets(const config::Cli& cli);

}  // namespace staffsync::main
