// The directory read against the Jira sandbox at the versions whose listing
// differs: 9.4 (search, 1000 reachable), 10.1 (search, 100 reachable) and
// 10.3 (the cursor listing).
#include "atlassian/directory_read.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "jira_sandbox.hpp"

namespace staffsync::atlassian {
namespace {

using staffsync::testing::JiraSandbox;

// Splits a dotted version at each '.' and converts each piece with stoi. For "9.4.0", the pieces
// at offsets 0, 2 and 4 give {9, 4, 0}; the last piece reads up to the end because dot is npos. An
// empty string leaves VersionNumbers empty, which is how the "not known" case is built. A piece
// that is not a number makes stoi throw.
SiteInfo site(const std::string& version) {
  SiteInfo s;
  s.Version = version;
  std::size_t at = 0;
  while (at < version.size()) {
    const auto dot = version.find('.', at);
    s.VersionNumbers.push_back(std::stoi(version.substr(at, dot - at)));
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  return s;
}

// Throws on a failed connection, so the test fails there instead of continuing without a reader.
// The default limits are whatever ReadLimits{} holds.
JiraDirectoryReader reader(const JiraSandbox& sandbox, ReadLimits limits = {}) {
  auto jira = NewJiraConnection(sandbox.Url, "tok", std::chrono::seconds(30));
  if (!jira) throw std::runtime_error(jira.error().Text());
  return JiraDirectoryReader(std::move(*jira), limits);
}

// The recorded site requests as "METHOD target".
std::vector<std::string> requests(JiraSandbox& sandbox) {
  // Reads each recorded request's "method" and "target" fields as strings.
  std::vector<std::string> out;
  for (const auto& r : sandbox.Requests()) out.push_back(r["method"].get<std::string>() + " " + r["target"].get<std::string>());
  return out;
}

bool anyStartsWith(const std::vector<std::string>& lines, const std::string& start) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
}

class DirectoryReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both spellings of each proxy variable are unset before every test, whatever the environment
    // had set.
    for (const char* name : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) unsetenv(name);
  }
};

// 230 users under "a." (more than 10.1's 100 reachable, fewer than 9.x's
// 1000), an inactive one, a name with a blank, a name that is a prefix of
// others, and a Cyrillic name whose first letter no slice begins with (its
// e-mail address shows it).
nlohmann::json smallDirectory() {
  // Produces 230 users, a.user000 to a.user229, plus four special ones, so 234 in all.
  nlohmann::json users = nlohmann::json::array();
  for (int i = 0; i < 230; ++i) {
    const std::string name = fmt::format("a.user{:03}", i);
    users.push_back({{"name", name}, {"emailAddress", name + "@x.test"}, {"displayName", "User " + name}});
  }
  users.push_back({{"name", "a"}, {"emailAddress", "a@x.test"}, {"displayName", "A"}});
  users.push_back({{"name", "o'neil x"}, {"emailAddress", "oneil@x.test"}, {"displayName", "Neil O"}});
  users.push_back({{"name", "Ёжик"}, {"emailAddress", "ezhik@x.test"}, {"displayName", "Ёжик Колючий"}});
  users.push_back({{"name", "z.gone"}, {"emailAddress", "z@x.test"}, {"displayName", "Gone Z"}, {"active", false}});
  return users;
}

TEST_F(DirectoryReadTest, ListsEveryUserOnceByTheMethodOfTheVersion) {
  struct Case {
    std::string version;    // the site's
    std::string known;      // the version the reader is told ("": not known)
    std::string method;     // the requests' start
    std::string notSent;    // a request that must not go out
    std::string splitSlice;  // a request that shows the full slice "a" split ("" when none)
  };
  // Each case gives the method expected for the version, a request that must never be sent, and
  // whether the slice "a." has to be split.
  const Case cases[] = {
      {"9.4.0", "9.4.0", "GET /rest/api/2/user/search?username=", "GET /rest/api/2/user/list", ""},
      {"10.1.0", "10.1.0", "GET /rest/api/2/user/search?username=", "GET /rest/api/2/user/list",
       "GET /rest/api/2/user/search?username=a.&"},
      {"10.3.0", "10.3.0", "GET /rest/api/2/user/list?maxResults=2000", "GET /rest/api/2/user/search", ""},
      // Not knowing the version, a slice of 100 counts as full: a site that
      // caps there is still listed whole.
      {"10.1.0", "", "GET /rest/api/2/user/search?username=", "GET /rest/api/2/user/list",
       "GET /rest/api/2/user/search?username=a.&"},
  };
  // A single sandbox serves all cases. Reset clears it before each case is seeded.
  JiraSandbox sandbox;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " known as \"" + c.known + "\"");
    sandbox.Reset();
    sandbox.SeedUser(smallDirectory());
    sandbox.SetSwitches({{"version", c.version}});
    auto r = reader(sandbox);
    // The reader is told c.known, not the site's version. An empty string gives no version numbers
    // at all.
    auto users = r.ListUsers(site(c.known));
    ASSERT_TRUE(users.has_value()) << users.error().Text();

    std::multiset<std::string> names;
    for (const auto& u : *users) names.insert(u.Name);
    // 234 is the 230 numbered users plus "a", "o'neil x", the Cyrillic name and the inactive one.
    EXPECT_EQ(names.size(), 234u);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << "each user once";
    // The Cyrillic name is expected in lower case, as the listed names carry it.
    for (const char* name : {"a", "a.user000", "a.user229", "o'neil x", "ёжик", "z.gone"}) {
      EXPECT_EQ(names.count(name), 1u) << name;
    }
    const auto gone = std::find_if(users->begin(), users->end(), [](const auto& u) { return u.Name == "z.gone"; });
    ASSERT_NE(gone, users->end());
    EXPECT_FALSE(gone->Active);

    const auto sent = requests(sandbox);
    // Every request the sandbox saw must be counted by RequestsSent. Each one uses the version's
    // listing method or is a single-user lookup by name.
    EXPECT_EQ(sent.size(), r.RequestsSent());
    EXPECT_TRUE(std::all_of(sent.begin(), sent.end(), [&](const std::string& l) {
      return l.starts_with(c.method) || l.starts_with("GET /rest/api/2/user?username=");
    })) << sent.front();
    EXPECT_FALSE(anyStartsWith(sent, c.notSent));
    if (!c.splitSlice.empty()) {
      EXPECT_TRUE(anyStartsWith(sent, c.splitSlice)) << "the full slice \"a\" is split";
    } else {
      EXPECT_FALSE(anyStartsWith(sent, "GET /rest/api/2/user/search?username=a.&")) << "no slice is split";
    }
  }
}

TEST_F(DirectoryReadTest, TheCursorListingFollowsEveryPage) {
  JiraSandbox sandbox;
  sandbox.SetSwitches({{"version", "10.3.0"}});
  // With pages of 2000, the 4500 users take three pages (2000, 2000 and 500), and 4500/7 gives 642
  // inactive users.
  sandbox.Seed(4500, 7);
  auto r = reader(sandbox);
  auto users = r.ListUsers(site("10.3.0"));
  ASSERT_TRUE(users.has_value()) << users.error().Text();
  std::set<std::string> keys;
  std::size_t inactive = 0;
  for (const auto& u : *users) {
    keys.insert(u.Key);
    inactive += u.Active ? 0 : 1;
  }
  EXPECT_EQ(users->size(), 4500u);
  EXPECT_EQ(keys.size(), 4500u);
  EXPECT_EQ(inactive, 4500u / 7);
  EXPECT_EQ(r.RequestsSent(), 3u) << "pages of 2000";
}

TEST_F(DirectoryReadTest, GroupMembersArePagedByFiftyWithTheInactiveOnes) {
  JiraSandbox sandbox;
  nlohmann::json users = nlohmann::json::array();
  for (int i = 0; i < 120; ++i) {
    // Every tenth member (i = 0, 10, …, 110) is inactive, 12 in all, and each belongs to
    // "Office-A".
    users.push_back({{"name", fmt::format("m{:03}", i)}, {"emailAddress", "m@x.test"}, {"displayName", "M"},
                     {"active", i % 10 != 0}, {"groups", {"Office-A"}}});
  }
  sandbox.SeedUser(users);
  auto r = reader(sandbox);
  // Asked as "OFFICE-a" while seeded as "Office-A", the group is still found. The name is sent
  // exactly as given.
  auto members = r.GroupMembers("OFFICE-a");
  ASSERT_TRUE(members.has_value()) << members.error().Text();
  ASSERT_TRUE(members->has_value());
  EXPECT_EQ((*members)->size(), 120u);
  EXPECT_EQ((*members)->front(), "m000") << "inactive members are listed";
  // 120 members at 50 per page take three requests, at startAt 0, 50 and 100.
  EXPECT_EQ(requests(sandbox),
            (std::vector<std::string>{
                "GET /rest/api/2/group/member?groupname=OFFICE-a&includeInactiveUsers=true&startAt=0&maxResults=50",
                "GET /rest/api/2/group/member?groupname=OFFICE-a&includeInactiveUsers=true&startAt=50&maxResults=50",
                "GET /rest/api/2/group/member?groupname=OFFICE-a&includeInactiveUsers=true&startAt=100&maxResults=50"}));

  auto unknown = r.GroupMembers("no-such-group");
  ASSERT_TRUE(unknown.has_value()) << unknown.error().Text();
  // The outer value holds success and the inner one is empty: an unknown group is not a failure.
  EXPECT_FALSE(unknown->has_value()) << "Jira's 404 for an unknown group";
}

TEST_F(DirectoryReadTest, SeatsOfJiraSoftwareCountOnlyActiveUsers) {
  JiraSandbox sandbox;
  sandbox.SeedUser(nlohmann::json::array({{{"name", "a"}, {"active", true}},
                                          {{"name", "b"}, {"active", true}},
                                          {{"name", "c"}, {"active", false}}}));
  auto r = reader(sandbox);
  auto unlimited = r.SoftwareSeats();
  ASSERT_TRUE(unlimited.has_value()) << unlimited.error().Text();
  EXPECT_TRUE(unlimited->Unlimited);

  // The same reader asks again after the switch changes. With 2 seats and two active users, Used
  // is 2 and Remaining 0; the inactive user is not counted.
  sandbox.SetSwitches({{"seats", 2}});
  auto full = r.SoftwareSeats();
  ASSERT_TRUE(full.has_value()) << full.error().Text();
  EXPECT_FALSE(full->Unlimited);
  EXPECT_EQ(full->Seats, 2);
  EXPECT_EQ(full->Used, 2);
  EXPECT_EQ(full->Remaining, 0);
}

TEST_F(DirectoryReadTest, SessionsEndFromJira911AndAreNotAskedBefore) {
  JiraSandbox sandbox;
  for (const std::string version : {"9.11.0", "9.4.0"}) {
    SCOPED_TRACE(version);
    sandbox.Reset();
    sandbox.SeedUser({{"name", "o'neil x"}, {"active", false}});
    sandbox.SetSwitches({{"version", version}});
    auto r = reader(sandbox);
    // For 9.11 one DELETE is sent, with the quote encoded as %27 and the blank as %20. For 9.4 the
    // call returns false and no request goes out.
    auto ended = r.EndSessions(site(version), "o'neil x");
    ASSERT_TRUE(ended.has_value()) << ended.error().Text();
    const bool can = version == "9.11.0";
    EXPECT_EQ(*ended, can);
    EXPECT_EQ(requests(sandbox), can ? std::vector<std::string>{"DELETE /rest/api/2/user/session/o%27neil%20x"}
                                     : std::vector<std::string>{});
    EXPECT_EQ(sandbox.State()["sessions_ended"].size(), can ? 1u : 0u);
  }
  // A site older than it says (or a proxy): Jira's 404 is a failure, not success.
  sandbox.SetSwitches({{"version", "9.4.0"}});
  // The reader is told 9.11 while the site acts as 9.4. The 404 comes back as an error that keeps
  // its HTTP status.
  auto r = reader(sandbox);
  auto refused = r.EndSessions(site("9.11.0"), "o'neil x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().HttpStatus(), 404);
}

// Any page that fails fails the whole read: nothing of a half-read directory
// comes back.
TEST_F(DirectoryReadTest, AFailedPageFailsTheWholeRead) {
  struct Case {
    std::string label;
    std::string version;
    nlohmann::json fault;
    std::string expected;  // a part of the error text
  };
  // Each fault is matched by a path pattern and a part of the query. It answers with a status, a
  // closed connection, or a login page in place of JSON.
  const Case cases[] = {
      {"second cursor page", "10.3.0",
       {{"path", "^/rest/api/2/user/list$"}, {"query", "cursor="}, {"status", 500}, {"body", "<h1>Down</h1>"},
        {"content_type", "text/html"}},
       "reading the users of the directory: 500"},
      {"one search slice", "10.1.0",
       {{"path", "^/rest/api/2/user/search$"}, {"query", "username=m&"}, {"status", 503}, {"action", "close"}},
       "reading the users of the directory: "},
      {"a page that is not JSON", "9.4.0",
       {{"path", "^/rest/api/2/user/search$"}, {"query", "username=b&"}, {"status", 200}, {"page", "login"}},
       "with a body that is not JSON"},
      {"group members", "10.3.0",
       {{"path", "^/rest/api/2/group/member$"}, {"query", "startAt=50"}, {"status", 500}},
       "reading the members of the group g: "},
      {"seats", "10.3.0", {{"path", "^/rest/api/2/applicationrole$"}, {"status", 403}}, "reading the licence seats: "},
  };
  JiraSandbox sandbox(staffsync::testing::WithGroups("g"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    sandbox.Reset();
    // 4500 users make the cursor listing reach a second page, and 60 members of g make the group
    // listing reach startAt=50, so each fault lands on a page after the first.
    sandbox.Seed(4500);
    nlohmann::json members = nlohmann::json::array();
    for (int i = 0; i < 60; ++i) members.push_back({{"name", fmt::format("g{}", i)}, {"groups", {"g"}}});
    sandbox.SeedUser(members);
    sandbox.SetSwitches({{"version", c.version}});
    sandbox.AddFaults(nlohmann::json::array({c.fault}));
    auto r = reader(sandbox);
    auto view = ReadDirectory(r, site(c.version), {"g"});
    ASSERT_FALSE(view.has_value());
    // Only a part of the text is compared: the read's prefix, or the reason a body was refused.
    EXPECT_NE(view.error().Text().find(c.expected), std::string::npos) << view.error().Text();
  }
}

TEST_F(DirectoryReadTest, TheReadIsBoundedByItsRequestCount) {
  JiraSandbox sandbox;
  sandbox.SeedUser(smallDirectory());
  sandbox.SetSwitches({{"version", "10.1.0"}});
  // Listing 234 users at 10.1, where 100 are reachable per slice, needs more than 20 requests. The
  // reader stops after sending exactly 20 and returns an error instead of a partial list.
  auto r = reader(sandbox, ReadLimits{.MaxRequests = 20});
  auto users = r.ListUsers(site("10.1.0"));
  ASSERT_FALSE(users.has_value());
  EXPECT_EQ(users.error().Text(), "the read needs more than 20 requests, the limit of one read; nothing of it is used");
  EXPECT_EQ(requests(sandbox).size(), 20u);
}

TEST_F(DirectoryReadTest, ReadDirectoryAsksEachGroupOnceAndNamesTheMissingOnes) {
  JiraSandbox sandbox(staffsync::testing::WithGroups("office-a"));
  sandbox.SeedUser(nlohmann::json::array({{{"name", "a"}, {"groups", {"office-a"}}}, {{"name", "b"}}}));
  sandbox.SetSwitches({{"version", "10.3.0"}, {"seats", 5}});
  auto r = reader(sandbox);
  // "office-a" and "Office-A" differ only in case and are asked once, under the first spelling.
  // "no-such" gets a 404 and is named as missing. Five seats less two active users leave 3.
  auto view = ReadDirectory(r, site("10.3.0"), {"office-a", "Office-A", "no-such"});
  ASSERT_TRUE(view.has_value()) << view.error().Text();
  EXPECT_EQ(view->Users.size(), 2u);
  EXPECT_EQ(view->Members.size(), 1u);
  EXPECT_EQ(view->Members["office-a"], std::vector<std::string>{"a"});
  EXPECT_EQ(view->MissingGroups, std::vector<std::string>{"no-such"});
  EXPECT_EQ(view->Seats.Remaining, 3);
  EXPECT_EQ(r.RequestsSent(), 4u) << "one list page, one group page, one 404, the roles";
}

}  // namespace
}  // namespace staffsync::atlassian
