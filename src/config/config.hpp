// The settings records and the employee record that every package reads.
// Defaults are the in-class initialisers; the command line and the
// configuration file overwrite them (see main/settings_model.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <string>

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
};

// Options of the send-email command, which are also the welcome-mail settings.
struct SendEmail {
  bool SendEmailToNew = false;
  std::string EmailFile = "./data/email/draft.htm";
  std::string ImagesFolder = "./data/email/images";
  std::string From = build::kDefaultFrom;
  std::string To;  // reserved; has no effect
  std::string Subject = "Привет, коллега!";
  std::string Password;
  std::string SmtpHost = build::kDefaultSmtpHost;
  std::int64_t SmtpPort = 25;
};

struct GlobalConf {
  bool UseVault = false;  // reserved; has no effect
  bool DryRun = false;
  std::string DataFile = "./data/users_bramblecove.csv";
  std::string Host = build::kDefaultHost;
  std::string Token;
  // Office GUID -> Jira group text (may name several groups, comma-separated).
  std::map<std::string, std::string> DepartmentsJira;
  config::ProcessUsers ProcessUsers;
  config::SendEmail SendEmail;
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
