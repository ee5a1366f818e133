// The settings records and the employee record that every package reads.
// Defaults are the in-class initialisers; the command line and the
// configuration file overwrite them (see main/settings_model.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "build_config.hpp"

namespace staffsync::config {

// Options of the process-users command.
struct ProcessUsers {
  std::string DefaultGroups = "confluence-users";
  bool DisableAll = false;
  bool CreateAll = false;
  // A run that would deactivate more accounts than this, or whose staff file
  // has nobody working, changes nothing and fails; 0 turns the check off.
  std::int64_t MaxDeactivations = 30;
  // A run whose last completed day is more than this many days before today
  // changes nothing and fails; up to that, the missed days are caught up.
  std::int64_t CatchUpDays = 31;
  // A failed step is retried by later runs for this many days after its
  // first failure, then abandoned (reported until an administrator clears it).
  std::int64_t RetryDays = 7;
  // A staff file whose working employees are fewer than the last completed
  // run's by more than this many per cent changes nothing and fails; 0 turns
  // the check off.
  std::int64_t MaxStaffDrop = 20;
  // node_exporter textfile-collector metrics of each run; empty: none.
  std::string MetricsFile;
  // Logins (service accounts) never reported as orphaned accounts, compared
  // as Jira compares user names.
  std::vector<std::string> KeepAccounts;
  // Groups whose members are never reported as orphaned accounts.
  std::vector<std::string> KeepGroups;
  // How many employees are handled at once, each worker over its own
  // connection to Jira; 1 to kMaxConnections.
  std::int64_t Connections = 1;
};

inline constexpr std::int64_t kMaxConnections = 16;

// Options of the send-email command, which are also the welcome-mail settings.
struct SendEmail {
  bool SendEmailToNew = false;
  // Whether an account made active again also gets the welcome mail.
  bool SendEmailToReactivated = false;
  std::string EmailFile = "./data/email/draft.htm";
  std::string ImagesFolder = "./data/email/images";
  std::string From = build::kDefaultFrom;
  std::string To;  // reserved; has no effect
  std::string Subject = "Привет, коллега!";
  std::string Password;
  // A file whose first line is the password (in place of Password).
  std::string PasswordFile;
  std::string SmtpHost = build::kDefaultSmtpHost;
  std::int64_t SmtpPort = 25;
  // Whether PLAIN or LOGIN may carry the password over a connection without
  // TLS; otherwise only CRAM-MD5 (a digest) is used there.
  bool AllowPlaintextAuth = false;
};

// Options of the status command.
struct StatusCommand {
  // A login whose abandoned steps are forgotten ("*": every login); empty: none.
  std::string Clear;
};

struct GlobalConf {
  bool UseVault = false;  // reserved; has no effect
  bool DryRun = false;
  std::string DataFile = "./data/users_bramblecove.csv";
  std::string Host = build::kDefaultHost;
  // The limit on one whole Jira exchange, the wait for the answer included, in seconds.
  std::int64_t RequestTimeout = 120;
  std::string Token;
  // A file whose first line is the token (in place of Token).
  std::string TokenFile;
  // Office GUID -> Jira group text (may name several groups, comma-separated).
  std::map<std::string, std::string> DepartmentsJira;
  // Where runs keep what they must remember (the last completed day, the
  // steps still to do) and their lock.
  std::string StateDir = "state";
  config::ProcessUsers ProcessUsers;
  config::SendEmail SendEmail;
  config::StatusCommand StatusCommand;
};

// The parsed command line: the configuration file's path as typed, and the
// settings embedded so that their options are top-level options.
struct Cli {
  std::string ConfigFile;
  GlobalConf Global;
};

// One employee as a run handles it; copied by value into the lists.
struct StaffInfo {
  std::string Department;     // mapped group text, or the trimmed office GUID
  std::string StaffFullName;  // surname, one space, first name
  std::string StaffName;      // first name
  std::string AdLogin;        // directory login = Jira user name
  std::string Email;
  bool Active = false;

  bool operator==(const StaffInfo&) const = default;
};

}  // namespace staffsync::config
