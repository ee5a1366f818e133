// The command line as the user types it: accepted lines and the settings they
// give, rejected lines and their exact messages, and how the configuration
// file fills what the line left unset.
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/cli_parser.hpp"
#include "main/option_values.hpp"
#include "main/settings_model.hpp"

namespace staffsync::main {
namespace {

using Args = std::vector<std::string>;

// Every setting on one line each, so that a mismatch shows which one.
std::string dump(const config::Cli& c) {
  // Settings are compared through this text, so only the fields written here count: a field left
  // out can differ between the result and the expected settings without failing a test.
  const config::GlobalConf& g = c.Global;
  std::ostringstream o;
  o << "ConfigFile=" << c.ConfigFile << "\nUseVault=" << g.UseVault << "\nDryRun=" << g.DryRun
    << "\nDataFile=" << g.DataFile << "\nHost=" << g.Host << "\nToken=" << g.Token
    << "\nDepartmentsJira=";
  // A std::map prints in key order, so two maps with the same entries give the same text.
  for (const auto& [k, v] : g.DepartmentsJira) o << "[" << k << "=>" << v << "]";
  o << "\nDefaultGroups=" << g.ProcessUsers.DefaultGroups
    << "\nDisableAll=" << g.ProcessUsers.DisableAll << "\nCreateAll=" << g.ProcessUsers.CreateAll
    << "\nKeepAccounts=";
  for (const auto& a : g.ProcessUsers.KeepAccounts) o << "[" << a << "]";
  o << "\nKeepGroups=";
  for (const auto& a : g.ProcessUsers.KeepGroups) o << "[" << a << "]";
  o    << "\nSendEmailToNew=" << g.SendEmail.SendEmailToNew << "\nEmailFile=" << g.SendEmail.EmailFile
    << "\nImagesFolder=" << g.SendEmail.ImagesFolder << "\nFrom=" << g.SendEmail.From
    << "\nTo=" << g.SendEmail.To << "\nSubject=" << g.SendEmail.Subject
    << "\nPassword=" << g.SendEmail.Password << "\nSmtpHost=" << g.SendEmail.SmtpHost
    << "\nSmtpPort=" << g.SendEmail.SmtpPort << "\n";
  return o.str();
}

// Loader for lines that must not read a configuration file: any call fails the test, and it
// answers as though no file were there.
ConfigLoader noFileExpected() {
  return [](std::string_view path) -> Result<std::optional<ConfigResolver>> {
    ADD_FAILURE() << "configuration file read: " << path;
    return std::nullopt;
  };
}

// One accepted line. `change` turns a default Cli into the one the parse must give, so a case that
// expects only defaults passes a lambda that does nothing.
struct Accepted {
  const char* label;
  Args args;
  const char* command;
  std::function<void(config::Cli&)> change;  // applied to the defaults
};

// Every line here must parse to Run with the given command word and without opening a file, since
// each case passes a loader that fails when called.
TEST(CliParser, AcceptedLinesGiveTheseSettings) {
  const std::vector<Accepted> cases = {
      {"defaults", {"version"}, "version", [](config::Cli&) {}},
      {"top-level flag before the command", {"--dry-run", "process-users"}, "process-users",
       [](config::Cli& c) { c.Global.DryRun = true; }},
      {"top-level flag after the command", {"process-users", "--dry-run"}, "process-users",
       [](config::Cli& c) { c.Global.DryRun = true; }},
      {"truth word in mixed case", {"--dry-run=No", "version"}, "version", [](config::Cli&) {}},
      {"truth word yes", {"--dry-run=yes", "version"}, "version",
       [](config::Cli& c) { c.Global.DryRun = true; }},
      {"truth word 1 then 0, last wins", {"--dry-run=1", "--dry-run=0", "version"}, "version",
       [](config::Cli&) {}},
      {"command option after its word",
       {"process-users", "--default-groups", "a,b", "--create-all", "--disable-all=TRUE"},
       "process-users",
       [](config::Cli& c) {
         // Bare --create-all sets true, and --disable-all=TRUE shows that truth words match in any
         // case.
         c.Global.ProcessUsers.DefaultGroups = "a,b";
         c.Global.ProcessUsers.DisableAll = true;
         c.Global.ProcessUsers.CreateAll = true;
       }},
      {"lists are cut at commas, trimmed, empty pieces dropped, the last one given wins",
       {"process-users", "--keep-accounts= Bot ,,jira-svc,", "--keep-groups=x", "--keep-groups", "svc, ops"},
       "process-users",
       [](config::Cli& c) {
         // " Bot ,,jira-svc," is cut at commas, each piece is trimmed and the empty pieces are
         // dropped. The second --keep-groups replaces the first instead of adding to it.
         c.Global.ProcessUsers.KeepAccounts = {"Bot", "jira-svc"};
         c.Global.ProcessUsers.KeepGroups = {"svc", "ops"};
       }},
      {"value after = may start with a hyphen", {"send-email", "--subject=-x"}, "send-email",
       [](config::Cli& c) { c.Global.SendEmail.Subject = "-x"; }},
      {"value after = keeps further =", {"--token=a=b", "version"}, "version",
       [](config::Cli& c) { c.Global.Token = "a=b"; }},
      {"empty value after =", {"-j", "x", "--host=", "version"}, "version",
       [](config::Cli& c) { c.Global.Host = ""; }},
      {"negative port", {"send-email", "--smtp-port=-1"}, "send-email",
       [](config::Cli& c) { c.Global.SendEmail.SmtpPort = -1; }},
      {"port with plus sign and lowest value",
       {"send-email", "--smtp-port", "+587", "--smtp-port=-9223372036854775808"}, "send-email",
       [](config::Cli& c) { c.Global.SendEmail.SmtpPort = INT64_MIN; }},
      {"short forms, separate and joined",
       {"-f", "staff.csv", "-jhttp://j", "-t", "tok", "send-email", "-e", "m.htm", "-iimg"},
       "send-email",
       [](config::Cli& c) {
         c.Global.DataFile = "staff.csv";
         c.Global.Host = "http://j";
         c.Global.Token = "tok";
         c.Global.SendEmail.EmailFile = "m.htm";
         c.Global.SendEmail.ImagesFolder = "img";
       }},
      {"-c and --config-file are one option, last wins",
       {"-c", "a.yaml", "--config-file", "", "version"}, "version", [](config::Cli&) {}},
      {"map entries gathered over repeats, later key wins",
       {"--departments-jira", "a=b;c=d", "--departments-jira=e=f;a=c=x", "version"}, "version",
       [](config::Cli& c) {
         // Each entry is cut at its first =, so a=c=x gives key a and value c=x. That replaces
         // a=>b from the first repeat while c=>d stays, so repeats merge by key.
         c.Global.DepartmentsJira = {{"a", "c=x"}, {"c", "d"}, {"e", "f"}};
       }},
      {"map escapes", {"--departments-jira=k\\;1=v\\n;k2=\\", "version"}, "version",
       [](config::Cli& c) {
         c.Global.DepartmentsJira = {{"k;1", "v\\n"}, {"k2", "\\"}};
       }},
      {"same key twice in one value", {"--departments-jira=a=b;a=c", "version"}, "version",
       [](config::Cli& c) { c.Global.DepartmentsJira = {{"a", "c"}}; }},
      {"accepted without effect", {"--use-vault", "send-email", "--to", "x@y"}, "send-email",
       [](config::Cli& c) {
         // --use-vault and --to are stored as given, and the parse still succeeds.
         c.Global.UseVault = true;
         c.Global.SendEmail.To = "x@y";
       }},
      {"-- ends the options", {"--", "version"}, "version", [](config::Cli&) {}},
      {"--help=false asks no help", {"--help=false", "version"}, "version", [](config::Cli&) {}},
  };
  // Parses each line and compares the outcome kind, the command word and the dumped settings with
  // the defaults as changed by the case.
  for (const Accepted& c : cases) {
    ParseOutcome out = ParseCommandLine(c.args, noFileExpected());
    config::Cli want;
    c.change(want);
    EXPECT_EQ(out.kind, ParseOutcome::Kind::Run) << c.label << ": " << out.message;
    EXPECT_EQ(out.command, c.command) << c.label;
    EXPECT_EQ(dump(out.cli), dump(want)) << c.label;
  }
}

// Walks the whole option table and checks each option's kind against the alternative held by the
// FieldRef its accessor returns for a fresh Cli.
TEST(CliParser, EveryOptionKindMatchesItsField) {
  config::Cli cli;
  for (const OptionDef& o : Options()) {
    FieldRef f = o.field ? o.field(cli) : FieldRef{};
    bool match = false;
    switch (o.kind) {
      case OptionKind::Flag:
        // The only option allowed no field is the help flag, whose FieldRef stays default.
        match = std::holds_alternative<bool*>(f) || (!o.field && o.longName == "help");
        break;
      case OptionKind::Text: match = std::holds_alternative<std::string*>(f); break;
      case OptionKind::Integer: match = std::holds_alternative<std::int64_t*>(f); break;
      case OptionKind::Map:
        match = std::holds_alternative<std::map<std::string, std::string>*>(f);
        break;
      case OptionKind::List: match = std::holds_alternative<std::vector<std::string>*>(f); break;
    }
    EXPECT_TRUE(match) << o.longName;
  }
}

struct Rejected {
  const char* label;
  Args args;
  const char* message;
};

TEST(CliParser, RejectedLinesGiveTheseMessages) {
  // Each line must end in Error with exactly this message. An unknown flag or a bad value is
  // reported even when help is asked. Suggestions list names that share the typed prefix or lie
  // close by edit distance, in option order. The short forms of send-email join the suggestions
  // only after that word. Values of --token and --password are shown as eight asterisks. A truth
  // word is lower-cased in the message, Cyrillic too. A bad value is quoted with escapes for
  // quote, backslash, tab, control bytes, stray bytes and the non-breaking space.
  const std::vector<Rejected> cases = {
      {"no arguments", {}, "expected one of \"process-users\",  \"plan\",  \"send-email\",  \"status\",  \"version\""},
      {"options but no command", {"--dry-run"},
       "expected one of \"process-users\",  \"plan\",  \"send-email\",  \"status\",  \"version\""},
      {"commands have no short forms", {"-p"},
       "unknown flag -p, did you mean one of \"-h\", \"-c\", \"-f\", \"-j\", \"-t\"?"},
      {"short form known only after send-email", {"version", "-s"},
       "unknown flag -s, did you mean one of \"-h\", \"-c\", \"-f\", \"-j\", \"-t\"?"},
      {"send-email short forms join the list", {"send-email", "-x"},
       "unknown flag -x, did you mean one of \"-h\", \"-c\", \"-f\", \"-j\", \"-t\", \"-e\", "
       "\"-i\"?"},
      {"command option before its command", {"--default-groups=x", "process-users"},
       "unknown flag --default-groups"},
      {"send-email option in another command", {"process-users", "--smtp-port=1"},
       "unknown flag --smtp-port"},
      {"prefix suggestion", {"--dr", "version"}, "unknown flag --dr, did you mean \"--dry-run\"?"},
      {"edit distance suggestion", {"--hots", "version"},
       "unknown flag --hots, did you mean \"--host\"?"},
      {"prefix and distance matches, in option order", {"--d"},
       "unknown flag --d, did you mean one of \"-h\", \"-c\", \"--dry-run\", \"--data-file\", "
       "\"-f\", \"-j\", \"-t\", \"--departments-jira\"?"},
      {"one prefix match before the command", {"--de", "process-users"},
       "unknown flag --de, did you mean \"--departments-jira\"?"},
      {"several prefix matches after it", {"process-users", "--de"},
       "unknown flag --de, did you mean one of \"--departments-jira\", \"--default-groups\"?"},
      {"unknown flag with a value shows the name", {"--nothing-like-it=5", "version"},
       "unknown flag --nothing-like-it"},
      {"flag never takes the next word", {"--dry-run", "false"}, "unexpected argument false"},
      {"second command word", {"process-users", "send-email"}, "unexpected argument send-email"},
      {"misspelt command, prefix", {"proces"},
       "unexpected argument proces, did you mean \"process-users\"?"},
      {"misspelt command, distance", {"versoin"},
       "unexpected argument versoin, did you mean \"version\"?"},
      {"word after --", {"version", "--", "--dry-run"}, "unexpected argument --dry-run"},
      {"lone hyphen is a word", {"-"}, "unexpected argument -"},
      {"unknown flag wins over help", {"--help", "--bogus"}, "unknown flag --bogus"},
      {"bad value wins over help", {"--dry-run=maybe", "-h"},
       "--dry-run: bool value must be true, 1, yes, false, 0 or no but got \"maybe\""},
      {"truth word shown in lower case", {"--dry-run=ON"},
       "--dry-run: bool value must be true, 1, yes, false, 0 or no but got \"on\""},
      {"truth word lower case, Cyrillic", {"--dry-run=ДА"},
       "--dry-run: bool value must be true, 1, yes, false, 0 or no but got \"да\""},
      {"text at the end of the line", {"--token"},
       "--token: expected string value but got \"EOL\" (<EOL>)"},
      {"text before a short option", {"send-email", "--subject", "-x"},
       "--subject: expected string value but got \"-x\" (short flag); perhaps try "
       "--subject=\"-x\"?"},
      {"secret before a long option is masked", {"-t", "--dry-run"},
       "--token: expected string value but got \"********\" (long flag); perhaps try "
       "--token=\"********\"?"},
      {"secret that looks like an option is masked", {"-t", "-s3cr3t"},
       "--token: expected string value but got \"********\" (short flag); perhaps try "
       "--token=\"********\"?"},
      {"password is masked too", {"send-email", "--password", "-pw"},
       "--password: expected string value but got \"********\" (short flag); perhaps try "
       "--password=\"********\"?"},
      {"integer at the end of the line", {"send-email", "--smtp-port"},
       "--smtp-port: expected int value but got \"EOL\" (<EOL>)"},
      {"integer before a negative number", {"send-email", "--smtp-port", "-1"},
       "--smtp-port: expected int value but got \"-1\" (short flag); perhaps try "
       "--smtp-port=\"-1\"?"},
      {"integer with decimals", {"send-email", "--smtp-port=25.0"},
       "--smtp-port: expected a valid 64 bit int but got \"25.0\""},
      {"integer over 64 bits", {"send-email", "--smtp-port=9223372036854775808"},
       "--smtp-port: expected a valid 64 bit int but got \"9223372036854775808\""},
      {"integer empty", {"send-email", "--smtp-port="},
       "--smtp-port: expected a valid 64 bit int but got \"\""},
      {"map entry without =", {"--departments-jira=a=b;c"},
       "--departments-jira: expected \"<key>=<value>\" but got \"c\""},
      {"map at the end of the line", {"--departments-jira"},
       "--departments-jira: missing value, expecting \"<key>=<value>;...\""},
      {"value quoted with escapes", {"--dry-run=a\"b\\c\td\x01\x7f\xff\u00a0ж"},
       "--dry-run: bool value must be true, 1, yes, false, 0 or no but got "
       "\"a\\\"b\\\\c\\td\\x01\\x7f\\xff\\u00a0ж\""},
  };
  for (const Rejected& c : cases) {
    ParseOutcome out = ParseCommandLine(c.args, noFileExpected());
    EXPECT_EQ(out.kind, ParseOutcome::Kind::Error) << c.label;
    EXPECT_EQ(out.message, c.message) << c.label;
  }
}

// Help wins over running: the outcome names the command word wherever it stands on the line, or
// none. A missing command is then no error.
TEST(CliParser, HelpNamesTheCommandOnTheLine) {
  const struct {
    const char* label;
    Args args;
    const char* command;
  } cases[] = {
      {"--help alone", {"--help"}, ""},
      {"-h with top-level options", {"-t", "x", "-h"}, ""},
      {"-h after the command", {"process-users", "-h"}, "process-users"},
      {"-h before the command", {"-h", "send-email"}, "send-email"},
      {"help does not read the file", {"-c", "conf.yaml", "version", "--help"}, "version"},
      {"help without a command is no error", {"-h", "--dry-run"}, ""},
  };
  for (const auto& c : cases) {
    // The file named with -c is not read for help, since the loader here fails the test when
    // called.
    ParseOutcome out = ParseCommandLine(c.args, noFileExpected());
    EXPECT_EQ(out.kind, ParseOutcome::Kind::Help) << c.label << ": " << out.message;
    EXPECT_EQ(out.command, c.command) << c.label;
  }
}

// A configuration file that answers from a table ("process-users/default-groups"
// -> value) and records which options it was asked about, in order.
struct FakeFile {
  // Keys are the command word and the long option name joined by a slash. Top-level options have
  // no command word, so their keys start with the slash. A stored answer may be a value or a
  // failure.
  std::map<std::string, Result<std::optional<ConfigValue>>> answers;
  // Every lookup, in the order the parser made it, whether answered or not.
  std::vector<std::string> asked;
  // Each path passed to the loader, so a test can check the file is opened once.
  std::vector<std::string> opened;

  // The returned loader and resolver capture this, so the FakeFile must outlive every parse that
  // uses them.
  ConfigLoader Loader() {
    return [this](std::string_view path) -> Result<std::optional<ConfigResolver>> {
      opened.emplace_back(path);
      // Each lookup builds its key from the command word and the option name; the option kind is
      // not used.
      return ConfigResolver([this](std::string_view cmd, std::string_view name, OptionKind)
                                -> Result<std::optional<ConfigValue>> {
        std::string key = std::string(cmd) + "/" + std::string(name);
        asked.push_back(key);
        auto it = answers.find(key);
        // nullopt: the file leaves this option unset.
        if (it == answers.end()) return std::nullopt;
        return it->second;
      });
    };
  }
};

// A value given as text, with the map member left empty. Map values are built with a nullopt text
// and the entries instead.
ConfigValue text(std::string t) { return ConfigValue{std::move(t), {}}; }

// The file is asked only about options the line left unset, in option table order. Top-level
// options come first, then the command's own, then the send-email section for process-users and
// version. -j on the line drops /host from the first case, --to drops send-email/to from the
// second, and --config-file itself is never asked.
TEST(CliParser, FileIsOfferedUnsetOptionsInOrder) {
  const std::string top =
      "/help,/use-vault,/dry-run,/data-file,/host,/request-timeout,/token,/token-file,/departments-jira,/state-dir";
  const std::string mail =
      "send-email/send-email-to-new,send-email/send-email-to-reactivated,send-email/email-file,"
      "send-email/images-folder,send-email/from,send-email/to,send-email/subject,send-email/password,"
      "send-email/password-file,send-email/smtp-host,send-email/smtp-port,send-email/allow-plaintext-auth";
  const struct {
    const char* label;
    Args args;
    std::string asked;
  } cases[] = {
      {"process-users asks its own then the mail settings",
       {"-c", "f.yaml", "process-users", "-j", "http://cli"},
       "/help,/use-vault,/dry-run,/data-file,/request-timeout,/token,/token-file,/departments-jira,/state-dir,"
       "process-users/default-groups,process-users/disable-all,process-users/create-all,"
       "process-users/max-deactivations,process-users/catch-up-days,process-users/retry-days,"
       "process-users/max-staff-drop,process-users/metrics-file,process-users/keep-accounts,"
       "process-users/keep-groups,process-users/connections," +
           mail},
      {"send-email asks its own once", {"send-email", "--config-file=f.yaml", "--to=x"},
       top + "," +
           "send-email/send-email-to-new,send-email/send-email-to-reactivated,send-email/email-file,"
           "send-email/images-folder,send-email/from,send-email/subject,send-email/password,"
           "send-email/password-file,send-email/smtp-host,send-email/smtp-port,send-email/allow-plaintext-auth"},
      {"version asks the mail settings too", {"-cf.yaml", "version"}, top + "," + mail},
  };
  for (const auto& c : cases) {
    FakeFile file;
    ParseOutcome out = ParseCommandLine(c.args, file.Loader());
    EXPECT_EQ(out.kind, ParseOutcome::Kind::Run) << c.label << ": " << out.message;
    std::string asked;
    // Joins the asked keys with commas so that they compare as one string.
    for (const std::string& a : file.asked) asked += (asked.empty() ? "" : ",") + a;
    EXPECT_EQ(asked, c.asked) << c.label;
    // -c f.yaml, --config-file=f.yaml and -cf.yaml each open the named file exactly once.
    EXPECT_EQ(file.opened, std::vector<std::string>{"f.yaml"}) << c.label;
  }
}

// Values from the file are converted like typed ones: YES is a truth word and 587 an integer. A
// file value for /help is accepted and ignored.
TEST(CliParser, FileValuesFillWhatTheLineLeftUnset) {
  FakeFile file;
  file.answers = {
      {"/host", text("http://file")},
      {"/token", text("12345")},
      {"/dry-run", text("YES")},
      {"/help", text("true")},  // no effect
      {"/departments-jira", ConfigValue{std::nullopt, {{"g1", "jira-a"}, {"g2", "jira-b"}}}},
      {"process-users/create-all", text("true")},
      {"send-email/send-email-to-new", text("true")},
      {"send-email/smtp-port", text("587")},
      {"send-email/subject", text("Hi")},
  };
  // -j and --departments-jira come from the line, so the file's /host and /departments-jira
  // answers are never used.
  ParseOutcome out = ParseCommandLine(
      {"-c", "~/f.yaml", "-j", "http://cli", "process-users", "--departments-jira=x=y"},
      file.Loader());
  ASSERT_EQ(out.kind, ParseOutcome::Kind::Run) << out.message;
  config::Cli want;
  want.ConfigFile = "~/f.yaml";
  want.Global.Host = "http://cli";  // the command line wins
  want.Global.Token = "12345";
  want.Global.DryRun = true;
  want.Global.DepartmentsJira = {{"x", "y"}};  // replaced whole, not merged
  want.Global.ProcessUsers.CreateAll = true;
  want.Global.SendEmail.SendEmailToNew = true;
  want.Global.SendEmail.SmtpPort = 587;
  want.Global.SendEmail.Subject = "Hi";
  EXPECT_EQ(dump(out.cli), dump(want));

  // A map may also come from the file as text, cut into entries like a value typed on the line.
  FakeFile mapFile;
  mapFile.answers = {{"/departments-jira", text("a=b;c=d")}};
  out = ParseCommandLine({"-c", "f", "version"}, mapFile.Loader());
  EXPECT_EQ(out.cli.Global.DepartmentsJira, (std::map<std::string, std::string>{{"a", "b"}, {"c", "d"}}));
}

// File values fail with the same messages as typed ones, prefixed by the option's long name, and a
// reason given by the file keeps its text after that prefix. A file failure is reported before a
// missing command. send-email never asks the process-users section, so a bad value there goes
// unseen.
TEST(CliParser, FileFailuresAndWhenTheFileIsNotRead) {
  const struct {
    const char* label;
    Args args;
    std::map<std::string, Result<std::optional<ConfigValue>>> answers;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {"integer that does not convert", {"-c", "f", "version"},
       {{"send-email/smtp-port", text("25.5x")}},
       "--smtp-port: expected a valid 64 bit int but got \"25.5x\""},
      {"reason given by the file", {"-c", "f", "version"},
       {{"/token", Fail("expected a string but got an integer")}},
       "--token: expected a string but got an integer"},
      {"help key that is no truth word", {"-c", "f", "version"}, {{"/help", text("on")}},
       "--help: bool value must be true, 1, yes, false, 0 or no but got \"on\""},
      {"file fine but no command", {"-c", "f"}, {{"/token", text("t")}},
       "expected one of \"process-users\",  \"plan\",  \"send-email\",  \"status\",  \"version\""},
      {"file failure comes before the missing command", {"-c", "f"},
       {{"/dry-run", text("on")}},
       "--dry-run: bool value must be true, 1, yes, false, 0 or no but got \"on\""},
      {"processUsers section not consulted by send-email", {"-c", "f", "send-email"},
       {{"process-users/disable-all", text("bad")}}, nullptr},
  };
  for (const auto& c : cases) {
    FakeFile file;
    file.answers = c.answers;
    ParseOutcome out = ParseCommandLine(c.args, file.Loader());
    if (c.message) {
      EXPECT_EQ(out.kind, ParseOutcome::Kind::Error) << c.label;
      EXPECT_EQ(out.message, c.message) << c.label;
    } else {
      EXPECT_EQ(out.kind, ParseOutcome::Kind::Run) << c.label << ": " << out.message;
    }
  }

  // A failing loader ends the parse with its text as the whole message, newline included.
  ParseOutcome out = ParseCommandLine(
      {"-c", "missing.yaml", "version"},
      [](std::string_view) -> Result<std::optional<ConfigResolver>> {
        return Fail("yaml: line 3: mapping values are not allowed\nin this context");
      });
  EXPECT_EQ(out.kind, ParseOutcome::Kind::Error) << "loader failure";
  EXPECT_EQ(out.message, "yaml: line 3: mapping values are not allowed\nin this context")
      << "loader failure";

  // Lines that must not read a file: one with no -c, one with an empty --config-file=, and one
  // with an unknown flag after -c. None of them may come out as Help.
  for (const Args& args : {Args{"version"}, Args{"--config-file=", "version"},
                           Args{"-c", "f.yaml", "--bogus"}}) {
    ParseOutcome skipped = ParseCommandLine(args, noFileExpected());
    // The last argument labels the failing line.
    EXPECT_NE(skipped.kind, ParseOutcome::Kind::Help) << args.back();
  }
}

}  // namespace
}  // namespace staffsync::main
