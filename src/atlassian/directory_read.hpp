// Reading the Jira directory as a whole: every user (active and inactive),
// the members of given groups, the licence seats of Jira Software, and the
// ending of a user's sessions. Read-only but for EndSessions. The run and
// the reports take the read through DirectoryReader, so that tests can put
// a fake in its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "atlassian/connection.hpp"
#include "atlassian/directory.hpp"
#include "tools/directory_report/directory_report.hpp"
#include "tools/error.hpp"

namespace staffsync::atlassian {

// One user as Jira lists it.
struct DirectoryUser {
  std::string Key;   // Jira's key of the user; the name when Jira gives none
  std::string Name;  // the user name, as Jira keeps it
  std::string EmailAddress;
  std::string DisplayName;
  bool Active = true;
};


// What one read of the directory found.
struct DirectoryView {
  // Every user once (by key, compared as Jira compares names), in the order found.
  std::vector<DirectoryUser> Users;
  // Group name as asked -> the names of its members, active and inactive.
  std::map<std::string, std::vector<std::string>> Members;
  // The groups asked for that Jira does not know (404), in the order asked.
  std::vector<std::string> MissingGroups;
  LicenceSeats Seats;
};

// The bounds of one read.
struct ReadLimits {
  // Requests a reader may send in all; the next one fails the read. Each
  // request is bounded in time by the connection's own limit. Search slices
  // in Jira 10.0 to 10.2 (100 users reachable per search) take some 28,000
  // requests for 50,000 users, since a slice also matches e-mail addresses
  // and display names; the cursor listing takes 25.
  std::size_t MaxRequests = 100000;
};

// The directory reads of a run. Every method fails as a whole: no partial
// listing comes back.
class DirectoryReader {
 public:
  virtual ~DirectoryReader() = default;

  // Every user, active and inactive, each once: from Jira 10.3 by
  // GET /rest/api/2/user/list (a cursor, pages of 2000); before it by
  // GET /rest/api/2/user/search over user-name prefix slices, a slice that
  // comes back full (1000 users up to Jira 9, 100 in 10.0 to 10.2, 100 when
  // the version is not known) split into longer prefixes.
  [[nodiscard]] virtual Result<std::vector<DirectoryUser>> ListUsers(const SiteInfo& site) = 0;

  // The names of the members of `group`, active and inactive, each once, by
  // GET /rest/api/2/group/member in pages of 50; nullopt when Jira knows no
  // such group (404).
  [[nodiscard]] virtual Result<std::optional<std::vector<std::string>>> GroupMembers(const std::string& group) = 0;

  // The seats of the jira-software application role. Fails when Jira lists
  // no such role.
  [[nodiscard]] virtual Result<LicenceSeats> SoftwareSeats() = 0;

  // Ends every session of `username` across the cluster, by
  // DELETE /rest/api/2/user/session/{username}: true once Jira confirmed it;
  // false, with nothing sent, when the site's version (before 9.11) cannot.
  [[nodiscard]] virtual Result<bool> EndSessions(const SiteInfo& site, const std::string& username) = 0;
};

// The reader of a real site, over the request layer.
class JiraDirectoryReader final : public DirectoryReader {
 public:
  explicit JiraDirectoryReader(JiraConnection jira, ReadLimits limits = {})
      : jira_(std::move(jira)), limits_(limits) {}

  [[nodiscard]] Result<std::vector<DirectoryUser>> ListUsers(const SiteInfo& site) override;
  [[nodiscard]] Result<std::optional<std::vector<std::string>>> GroupMembers(const std::string& group) override;
  [[nodiscard]] Result<LicenceSeats> SoftwareSeats() override;
  [[nodiscard]] Result<bool> EndSessions(const SiteInfo& site, const std::string& username) override;

  // The requests sent so far.
  std::size_t RequestsSent() const { return sent_; }

 private:
  // Sends one request within the limits. The failure text carries the
  // request layer's failure with Jira's reason folded in; an answer of
  // status `absent` (0: none) comes back as nullopt instead.
  Result<std::optional<Answer>> send(std::string_view method, const std::string& path, long absent = 0);
  // GET `path` and its body as JSON; nullopt for an answer of status `absent`.
  Result<std::optional<nlohmann::json>> getJson(const std::string& path, long absent = 0);
  Result<std::vector<DirectoryUser>> listByCursor();
  // Asks for `ask` users per search; a slice that gives `fullAt` or more is split.
  Result<std::vector<DirectoryUser>> listBySlices(std::size_t ask, std::size_t fullAt);

  JiraConnection jira_;
  ReadLimits limits_;
  std::size_t sent_ = 0;
};

// One user of a listing's page: "name" (text) and "active" (truth value)
// must be there; "key", "emailAddress" and "displayName" are read when they
// are texts.
[[nodiscard]] Result<DirectoryUser> DecodeDirectoryUser(const nlohmann::json& value);

// The search slices' reach on a site: how many users one search can give at
// most (1000 up to Jira 9, 100 from 10.0); 0 when the site lists by cursor.
std::size_t SearchCap(const SiteInfo& site);

// Reads every user, the members of each group of `groups` (each asked once,
// names compared as Jira compares them) and the seats. The first failure
// fails the read, naming what was being read.
[[nodiscard]] Result<DirectoryView> ReadDirectory(DirectoryReader& reader, const SiteInfo& site,
                                                  const std::vector<std::string>& groups);

// What the directory reports read of one read: the accounts, the members
// of the groups read, the seats, and the token's own account from `site`.
tools::DirectoryFacts FactsOf(const DirectoryView& view, const SiteInfo& site);

}  // namespace staffsync::atlassian
