// Fakes and a harness for the run's unit tests: a Jira directory that keeps
// its accounts and records every call, an in-memory state store that records
// every save (and can fail from the Nth on, as a killed process would stop
// saving), and one run on a fixed clock with a scratch run log.
#pragma once

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "main/process_users.hpp"
#include "scratch_run_log.hpp"
#include "tools/text.hpp"

namespace staffsync::testing {

// Accounts keyed by lower-case name. Calls are recorded as "lookup LOGIN",
// "create LOGIN", "update LOGIN active|inactive", "group LOGIN GROUPS",
// "sessions LOGIN" (only when the site's version can end them); a
// failure is answered for a call whose record is a key of `failures`. Its
// calls may come from several threads (the workers' directories of
// SharedDirectory); every call holds `mu`.
class FakeDirectory : public atlassian::Directory {
 public:
  std::recursive_mutex mu;
  std::map<std::string, atlassian::Account> accounts;
  std::map<std::string, Error> failures;
  std::vector<std::string> calls;
  // Logins whose writes answer as confirmed by a read-back (their answer lost).
  std::set<std::string> readBack;

  void Add(const std::string& login, bool active = true, std::vector<std::string> groups = {}) {
    accounts[tools::FoldCase(login)] = {tools::FoldCase(login), active, std::move(groups)};
  }

  atlassian::SiteInfo site{"9.12.2", {9, 12, 2}, "DataCenter", "https://jira.example.com", "svc-staffsync"};
  // The jira-software licence; unlimited unless a test sets the seats.
  atlassian::LicenceSeats seats{-1, -1, 0, true};
  std::optional<Error> seatsFailure;  // how reading the seats fails, when set
  int seatReads = 0;

  // Recorded as "site".
  Result<atlassian::SiteInfo> ProveSite() override {
    std::lock_guard lock(mu);
    if (auto f = call("site")) return Fail(*f);
    return site;
  }
  Result<std::optional<atlassian::Account>> LookupUser(const std::string& login) override {
    std::lock_guard lock(mu);
    if (auto f = call("lookup " + login)) return Fail(*f);
    auto it = accounts.find(tools::FoldCase(login));
    if (it == accounts.end()) return std::nullopt;
    return it->second;
  }
  Result<atlassian::Account> CreateUserWithNotification(const config::StaffInfo& user) override {
    std::lock_guard lock(mu);
    if (auto f = call("create " + user.AdLogin)) return Fail(*f);
    Add(user.AdLogin);
    return atlassian::Account{tools::FoldCase(user.AdLogin), true, {}, readBack.contains(user.AdLogin)};
  }
  Result<atlassian::Account> UpdateUser(const config::StaffInfo& user) override {
    std::lock_guard lock(mu);
    if (auto f = call("update " + user.AdLogin + (user.Active ? " active" : " inactive"))) return Fail(*f);
    auto& a = accounts.at(tools::FoldCase(user.AdLogin));
    a.Active = user.Active;
    return atlassian::Account{a.Name, a.Active, {}, readBack.contains(user.AdLogin)};
  }
  Status AddUserToGroup(const std::string& login, const std::string& groups,
                        const atlassian::Account*) override {
    std::lock_guard lock(mu);
    if (auto f = call("group " + login + " " + groups)) return Fail(*f);
    auto& a = accounts.at(tools::FoldCase(login));
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = groups.find(',', start);
      const std::string g = groups.substr(start, comma - start);
      if (!a.HasGroup(g)) a.Groups.push_back(g);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return {};
  }
  // Counted in `seatReads`, not recorded among the calls: it changes nothing.
  Result<atlassian::LicenceSeats> SoftwareSeats() override {
    std::lock_guard lock(mu);
    ++seatReads;
    if (seatsFailure) return Fail(*seatsFailure);
    return seats;
  }
  Result<bool> EndSessions(const atlassian::SiteInfo& asked, const std::string& login) override {
    std::lock_guard lock(mu);
    if (!asked.AtLeast(9, 11)) return false;
    if (auto f = call("sessions " + login)) return Fail(*f);
    return true;
  }

 private:
  std::optional<Error> call(std::string what) {
    std::lock_guard lock(mu);
    calls.push_back(what);
    auto it = failures.find(what);
    if (it == failures.end()) return std::nullopt;
    return it->second;
  }
};

// A worker's own directory: the same accounts, calls and failures as the
// FakeDirectory it forwards to.
class SharedDirectory : public atlassian::Directory {
 public:
  explicit SharedDirectory(FakeDirectory& shared) : shared_(shared) {}
  Result<atlassian::SiteInfo> ProveSite() override { return shared_.ProveSite(); }
  Result<std::optional<atlassian::Account>> LookupUser(const std::string& login) override {
    return shared_.LookupUser(login);
  }
  Result<atlassian::Account> CreateUserWithNotification(const config::StaffInfo& user) override {
    return shared_.CreateUserWithNotification(user);
  }
  Result<atlassian::Account> UpdateUser(const config::StaffInfo& user) override { return shared_.UpdateUser(user); }
  Status AddUserToGroup(const std::string& login, const std::string& groups,
                        const atlassian::Account* known) override {
    return shared_.AddUserToGroup(login, groups, known);
  }
  Result<atlassian::LicenceSeats> SoftwareSeats() override { return shared_.SoftwareSeats(); }
  Result<bool> EndSessions(const atlassian::SiteInfo& site, const std::string& login) override {
    return shared_.EndSessions(site, login);
  }

 private:
  FakeDirectory& shared_;
};

// The state in memory. Every write (a snapshot or an append) is kept in
// `saves` as the state a reload would see after it; from write number
// `failFrom` on (1-based; 0: never) every write fails and nothing more is
// kept, as after a kill. `durable` is what a power loss would leave: the
// state as of the last snapshot or sync.
class FakeState : public tools::StateStore {
 public:
  std::optional<tools::RunState> saved;
  std::vector<tools::RunState> saves;
  std::optional<tools::RunState> durable;
  int snapshots = 0;
  int syncs = 0;
  std::optional<std::string> loadError;
  int failFrom = 0;
  // From check number `lockLostFrom` on (1-based; 0: never) CheckLock fails,
  // as after the lock file was removed.
  int lockLostFrom = 0;
  int lockChecks = 0;

  Result<std::optional<tools::RunState>> Load() override {
    if (loadError) return Fail(*loadError);
    return saved;
  }
  Status Save(const tools::RunState& state) override {
    if (failing()) return Fail("disk full");
    ++snapshots;
    saved = state;
    durable = state;
    saves.push_back(state);
    return {};
  }
  Status Append(const std::vector<tools::StepChange>& changes) override {
    if (failing()) return Fail("disk full");
    if (!saved) saved.emplace();
    for (const tools::StepChange& c : changes) {
      if (!c.Now) {
        saved->Remove(c.Login, c.Step);
      } else if (tools::PendingStep* known = saved->Find(c.Login, c.Step)) {
        *known = *c.Now;
      } else {
        saved->Add(*c.Now);
      }
    }
    saves.push_back(*saved);
    return {};
  }
  Status Sync() override {
    ++syncs;
    durable = saved;
    return {};
  }
  std::string Path() const override { return "state/state.json"; }
  Status CheckLock() override {
    ++lockChecks;
    if (lockLostFrom != 0 && lockChecks >= lockLostFrom) {
      return Fail(Error("файл блокировки state/lock заменён или удалён", ErrorKind::kLocked));
    }
    return {};
  }

 private:
  bool failing() const { return failFrom != 0 && static_cast<int>(saves.size()) + 1 >= failFrom; }
};

struct Person {
  std::string login;
  std::string status = "Работает";
  std::string hired = "2020-01-10";
  std::string dismissed = "";
  std::string office = "g-1";
};

inline std::string StaffFile(const std::vector<Person>& people) {
  std::string text = "Фамилия;Имя;AD_UserID;Email;Офис_минус_1_GUID;СтатусРабота;ДатаПриёма;ДатаУвольнения\n";
  for (const Person& p : people) {
    text += "Ф;И;" + p.login + ";" + p.login + "@example.com;" + p.office + ";" + p.status + ";" + p.hired +
            ";" + p.dismissed + "\n";
  }
  return text;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The "[USERS]" lines of a log, without tags and stamps, errors marked "! ".
inline std::vector<std::string> UsersLines(const std::string& log) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t nl = log.find('\n', at);
    if (nl == std::string::npos) nl = log.size();
    std::string line = log.substr(at, nl - at);
    at = nl + 1;
    const std::string info = "[USERS][Инфо]", error = "[USERS][Ошибка]";
    // The stamp "YYYY/MM/DD HH:MM:SS " is 20 bytes.
    if (line.starts_with(info)) {
      out.push_back(line.substr(info.size() + 20));
    } else if (line.starts_with(error)) {
      out.push_back("! " + line.substr(error.size() + 20));
    } else if ((!line.starts_with("[") || line.starts_with("[{") || line == "[]") && !out.empty()) {
      out.back() += "\n" + line;  // the rest of a multi-line entry
    }
  }
  return out;
}

// One run on a fixed clock (2025-06-15 09:00 unless moved) in a scratch
// folder whose staff file holds `people`.
struct RunHarness {
  tools::LocalTime now{2025, 6, 15, 9, 0, 0};
  config::Cli cli;
  FakeDirectory directory;
  FakeState state;
  bool withState = true;
  std::vector<std::string> mails;
  std::function<Status(const config::StaffInfo&)> mailAnswer = [](const config::StaffInfo&) -> Status {
    return {};
  };
  std::function<int()> signal = [] { return 0; };
  std::optional<tools::RunReport> report;
  // How writing the report answers; the report is kept only when it succeeds.
  std::function<Status(const tools::RunReport&)> reportAnswer = [](const tools::RunReport&) -> Status {
    return {};
  };
  // When set, the run's clock in place of the fixed one.
  const tools::Clock* movingClock = nullptr;
  int directoriesMade = 0;  // by the run's newDirectory

  RunHarness() {
    config::GlobalConf& g = cli.Global;
    g.DataFile = "staff.csv";
    g.Token = "token";
    g.ProcessUsers.DefaultGroups = "all-staff";
    g.DepartmentsJira = {{"g-1", "grp-a,grp-b"}};
  }

  struct Ran {
    main::RunOutcome outcome;
    main::RunResult result;
    std::vector<std::string> lines;  // "[USERS]" lines
    std::string log;                 // output.log
  };

  Ran Go(const std::vector<Person>& people) {
    ScratchRunLog log(now);
    std::ofstream(log.Dir() / "staff.csv") << StaffFile(people);
    tools::FixedClock fixed(now);
    const tools::Clock& clock = movingClock ? *movingClock : fixed;
    main::RunServices services{
        .directory = directory,
        .welcomeMail = [&](const config::GlobalConf&, const config::StaffInfo& e) -> Status {
          std::lock_guard lock(directory.mu);
          directory.calls.push_back("mail " + e.AdLogin);
          Status sent = mailAnswer(e);
          if (sent) mails.push_back(e.AdLogin);
          return sent;
        },
        .clock = clock,
        .state = withState ? &state : nullptr,
        .stopSignal = signal,
        .writeReport = [&](const tools::RunReport& r) -> Status {
          Status written = reportAnswer(r);
          if (written) report = r;
          return written;
        },
        .logFolder = log.LogFolder(),
        .started = std::nullopt,
        .newDirectory = [&]() -> Result<std::unique_ptr<atlassian::Directory>> {
          ++directoriesMade;
          return std::make_unique<SharedDirectory>(directory);
        },
    };
    const main::RunResult result = main::processUsers(cli, services);
    std::string text = ReadFile(log.LogFolder() + "/output.log");
    return {result.outcome, result, UsersLines(text), text};
  }
};

// The logins of the printed closing error list ("{Department Ф И login ...}").
inline std::string ErrorLogins(const std::string& errorList) {
  std::string logins;
  for (std::size_t at = errorList.find('{'); at != std::string::npos; at = errorList.find('{', at + 1)) {
    std::size_t login = at;
    for (int field = 0; field < 4; ++field) login = errorList.find(' ', login) + 1;
    if (!logins.empty()) logins += " ";
    logins += errorList.substr(login, errorList.find(' ', login) - login);
  }
  return logins;
}

}  // namespace staffsync::testing
