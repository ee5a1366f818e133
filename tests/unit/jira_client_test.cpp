// The Jira directory client against the Jira sandbox: requests, log lines and
// error texts of the four operations.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "atlassian/client.hpp"
#include "atlassian/write_once.hpp"
#include "jira_sandbox.hpp"
#include "tools/clock.hpp"
#include "tools/logger/run_log.hpp"
#include "tools/text.hpp"
#include "scratch_run_log.hpp"

namespace staffsync::atlassian {
namespace {

using staffsync::testing::JiraSandbox;
using staffsync::testing::RecordedHeader;
using staffsync::testing::WithGroups;
using Lines = std::vector<std::string>;

// In these two words the last letter is the Latin "c" of the log lines.
const std::string kFormingPost = std::string("Формирование POST запро") + "c" + " по адресу ";
// The same wording as the POST lines, but for the line logged just before a POST goes out; the
// address follows the trailing space.
const std::string kSendingPost = std::string("Отправка POST запро") + "c" + " по адресу ";
// The PUT counterparts of the two POST texts, used by the update tests, where the address carries
// the "?username=" query.
const std::string kFormingPut = std::string("Формирование PUT запро") + "c" + " по адресу ";
const std::string kSendingPut = std::string("Отправка PUT запро") + "c" + " по адресу ";
// The fixed tail of a failure text for a refused request; the tests append the status code and,
// after ": ", whatever reason Jira gave.
const std::string kStatus = "request failed. Please analyze the request body for more details. Status code: ";

// Runs each test in a fresh folder with a run log on a fixed clock, and reads
// back the lines of its output log.
class JiraClientTest : public ::testing::Test {
 protected:
  // Clears the proxy variables so the client's requests reach the local sandbox directly instead
  // of going through any proxy the environment names.
  void SetUp() override {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) unsetenv(name);
  }

  // The output log's lines, each without the time stamp.
  Lines logLines() const {
    // Reads the output log under the folder named from the fixed clock's time. A missing file
    // yields no lines at all, which is what the "logs nothing" checks rely on.
    Lines lines;
    std::ifstream in(dir_ / "logs/31-01-2025/09-15-02/output.log");
    // Only the first occurrence of the stamp is cut out of each line; a line without it is kept
    // whole, so the expected lines start straight after the stamp.
    const std::string stamp = "2025/01/31 09:15:02 ";
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find(stamp);
      lines.push_back(at == std::string::npos ? line : line.substr(0, at) + line.substr(at + stamp.size()));
    }
    return lines;
  }

  // Builds a client through NewClient with a token and time limit that default to ones the sandbox
  // accepts, and throws when NewClient refuses, so a test whose setup is wrong fails with the
  // reason instead of going on with no client.
  static Client makeClient(const std::string& host, const std::string& token = "tok", std::int64_t timeout = 120) {
    config::GlobalConf g;
    g.Host = host;
    g.Token = token;
    g.RequestTimeout = timeout;
    auto client = NewClient(g);
    if (!client) throw std::runtime_error(host + ": " + client.error().Text());
    // Moves the client out of the successful result; the expected object is local and is not used
    // again.
    return std::move(*client);
  }

  // Fills only the four staff fields these tests vary; an empty e-mail or full name is how the
  // update tests check that blank fields are left out of the request body.
  static config::StaffInfo employee(std::string login, std::string email, std::string fullName, bool active) {
    config::StaffInfo s;
    s.AdLogin = std::move(login);
    s.Email = std::move(email);
    s.StaffFullName = std::move(fullName);
    s.Active = active;
    return s;
  }

  // Declared before dir_ on purpose: members are built in declaration order, and dir_ is read from
  // scratch_ as it is built.
  staffsync::testing::ScratchRunLog scratch_;
  const std::filesystem::path dir_ = scratch_.Dir();
};

// Three parts: an address whose port is out of range is refused before any request, a good address
// keeps its settings, and a time limit below one second is refused.
TEST_F(JiraClientTest, NewClientFailsOnABadAddressAndSendsNothing) {
  config::GlobalConf bad;
  bad.Host = "http://jira:99999";
  auto failed = NewClient(bad);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(),
            "the address \"http://jira:99999/\" does not parse: the port \"99999\" is not a number from 0 to 65535");

  // A client that is built without problems must send nothing and log nothing: construction alone
  // does not touch the site.
  JiraSandbox sandbox;
  config::GlobalConf g;
  g.Host = sandbox.Url;
  g.Token = "tok";
  g.DryRun = true;
  auto client = NewClient(g);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->Config.Host, sandbox.Url);
  EXPECT_TRUE(client->Config.DryRun) << "the settings are kept as a copy";
  Client moved = std::move(*client);  // the entry keeps it by value
  // The token is still readable through the moved-to client, so the settings travel with it.
  EXPECT_EQ(moved.Config.Token, "tok");
  EXPECT_TRUE(sandbox.Requests().empty());
  EXPECT_TRUE(logLines().empty());

  // Both zero and a negative value are refused, and the text quotes the number as given; 1 is the
  // smallest limit accepted.
  for (std::int64_t timeout : {0L, -5L}) {
    config::GlobalConf noTime;
    noTime.Host = sandbox.Url;
    noTime.RequestTimeout = timeout;
    auto refused = NewClient(noTime);
    ASSERT_FALSE(refused.has_value()) << timeout;
    EXPECT_EQ(refused.error().Text(), "предел времени запроса --request-timeout (requestTimeout) должен быть не "
                                      "меньше 1 секунды, а задано " + std::to_string(timeout));
  }
}

// One sandbox serves every case, so its recorded requests pile up: one GET per case, six in all,
// checked after the loop.
TEST_F(JiraClientTest, LookupUser) {
  JiraSandbox sandbox(staffsync::testing::WithToken("tok"));
  sandbox.SeedUser({{"name", "a.b"}});
  sandbox.SeedUser({{"name", "и.петров"}});
  // The "(&|$)" after each login makes the rule match only that exact username value in the query,
  // so "gone" does not also catch a longer login that starts with it.
  sandbox.AddFaults({{{"path", "^/rest/api/2/user$"}, {"query", "username=gone(&|$)"}, {"status", 404},
                      {"content_type", "text/html"}, {"body", "<h1>Not here</h1>"}},
                     {{"path", "^/rest/api/2/user$"}, {"query", "username=odd(&|$)"}, {"status", 200},
                      {"content_type", "text/plain"}, {"body", "yes"}}});
  struct Case {
    const char* label;
    std::string token;
    std::string login;
    bool exists;
    std::string error;  // "" for none; a prefix when it ends in "..."
    std::string ending = "";  // with a prefix: how the text ends
  };
  // The 401 and the non-record 2xx cases check only how the text begins and ends, because their
  // middle carries a page or a parser message; the other failing case is compared in full after
  // {url} is filled in.
  const Case cases[] = {
      {"existing user", "tok", "a.b", true, ""},
      {"Cyrillic login", "tok", "и.петров", true, ""},
      {"404 from Jira", "tok", "nobody", false, ""},
      {"404 that is not Jira's", "tok", "gone", false,
       "GET {url}/rest/api/2/user?username=gone&expand=groups: the site answered 404 Not Found, but not with Jira's "
       "answer for an unknown user, so the account's absence is not proven (text/html, 17 bytes: <h1>Not here</h1>); "
       "a wrong context path in the site address, or a page of a proxy in front of Jira?"},
      {"401", "wrong", "a.b", false, "401 Unauthorized: <!DOCTYPE html>...", kStatus + "401"},
      {"2xx that is not a record", "tok", "odd", false, "decoding the answer: parse error at line 1, column 1...",
       ": the answer's body was already read"},
  };
  // A new client per case, because the token differs: the 401 case uses a token the sandbox does
  // not accept.
  for (const auto& k : cases) {
    Client client = makeClient(sandbox.Url, k.token);
    auto exists = client.LookupUser(k.login);
    if (k.error.empty()) {
      ASSERT_TRUE(exists.has_value()) << k.label << ": " << exists.error().Text();
      // The result is a value inside a value: the outer one says the lookup itself worked, the
      // inner one whether the account was found, so a Jira 404 for an unknown user is a success
      // holding nothing.
      EXPECT_EQ(exists->has_value(), k.exists) << k.label;
    } else {
      ASSERT_FALSE(exists.has_value()) << k.label;
      // A trailing "..." marks a prefix: for "401 Unauthorized: <!DOCTYPE html>..." the three dots
      // are cut off, the text must start with "401 Unauthorized: <!DOCTYPE html>" and end with
      // kStatus followed by "401".
      if (k.error.ends_with("...")) {
        EXPECT_TRUE(exists.error().Text().starts_with(k.error.substr(0, k.error.size() - 3))) << k.label << ": "
                                                                                               << exists.error().Text();
        EXPECT_TRUE(exists.error().Text().ends_with(k.ending)) << k.label << ": " << exists.error().Text();
      } else {
        // {url} stands for the sandbox address, which changes from run to run, so it is filled in
        // before the full comparison.
        EXPECT_EQ(exists.error().Text(), tools::ReplaceAll(k.error, "{url}", sandbox.Url)) << k.label;
      }
    }
  }
  const auto requests = sandbox.Requests();
  ASSERT_EQ(requests.size(), 6u);
  // The second request is the Cyrillic login: it is sent percent-encoded as UTF-8 bytes, followed
  // by "&expand=groups".
  EXPECT_EQ(requests[1]["target"],
            "/rest/api/2/user?username=%D0%B8.%D0%BF%D0%B5%D1%82%D1%80%D0%BE%D0%B2&expand=groups");
  EXPECT_EQ(requests[0]["method"], "GET");
  // The lookup writes no log lines in any of the six cases, whether it succeeds or fails.
  EXPECT_TRUE(logLines().empty()) << "the lookup logs nothing";

  // An empty host still makes a client, but the first request fails before anything is sent, with
  // "No response returned" in front of the path.
  Client unreachable = makeClient("");
  auto noAnswer = unreachable.LookupUser("a.b");
  ASSERT_FALSE(noAnswer.has_value());
  EXPECT_EQ(noAnswer.error().Text(),
            "No response returned: GET /rest/api/2/user?username=a.b&expand=groups: the address names no scheme; http "
            "or https is needed");
}

// Two creations succeed and a third with the same login is refused by the sandbox with a 400 that
// names the field and reason.
TEST_F(JiraClientTest, CreateUserWithNotification) {
  JiraSandbox sandbox;
  Client client = makeClient(sandbox.Url);
  auto created = client.CreateUserWithNotification(employee("a.petrov", "a.petrov@example.com", "Петров Антон", true));
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  EXPECT_EQ(created->Name, "a.petrov");

  auto escaped = client.CreateUserWithNotification(employee("o.x", "o.x@example.com", "Икс <O&X>", false));
  ASSERT_TRUE(escaped.has_value()) << escaped.error().Text();

  auto duplicate = client.CreateUserWithNotification(employee("a.petrov", "a.petrov@example.com", "Петров Антон", true));
  ASSERT_FALSE(duplicate.has_value());
  // The duplicate's text names the method and full address, then after "Ошибка: " the status tail
  // and Jira's field error in the form "username - reason".
  EXPECT_EQ(duplicate.error().Text(), "ошибка обработки POST запроса по адресу " + sandbox.Url +
                                          "/rest/api/2/user\nОшибка: " + kStatus +
                                          "400: username - A user with that username already exists.");

  const auto requests = sandbox.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["target"], "/rest/api/2/user");
  // The body of every creation asks for notification as the string "true", carries the staff's
  // active flag as a boolean, names the application key and ends with a newline.
  EXPECT_EQ(requests[0]["body"],
            "{\"name\":\"a.petrov\",\"notification\":\"true\",\"emailAddress\":\"a.petrov@example.com\","
            "\"displayName\":\"Петров Антон\",\"active\":true,\"applicationKeys\":[\"jira-software\"]}\n");
  EXPECT_EQ(requests[1]["body"],
            "{\"name\":\"o.x\",\"notification\":\"true\",\"emailAddress\":\"o.x@example.com\",\"displayName\":\"Икс \\u003cO\\u0026X\\u003e\","
            "\"active\":false,\"applicationKeys\":[\"jira-software\"]}\n");
  const std::string at = sandbox.Url + "/rest/api/2/user";
  // Each creation logs the same three lines, the refused duplicate included: the failure itself
  // adds no line, it is only returned as the error.
  EXPECT_EQ(logLines(), (Lines{
                            "[USER][Инфо]Создаём пользователя a.petrov",
                            "[USER][Инфо]" + kFormingPost + at,
                            "[USER][Инфо]" + kSendingPost + at,
                            "[USER][Инфо]Создаём пользователя o.x",
                            "[USER][Инфо]" + kFormingPost + at,
                            "[USER][Инфо]" + kSendingPost + at,
                            "[USER][Инфо]Создаём пользователя a.petrov",
                            "[USER][Инфо]" + kFormingPost + at,
                            "[USER][Инфо]" + kSendingPost + at,
                        }));
}

// The texts quote the host as it was configured, trailing slash and all, with the path added after
// it, while the request itself goes to the address without the doubled slash.
TEST_F(JiraClientTest, AddressInTextsIsTheConfiguredHostFollowedByThePath) {
  JiraSandbox sandbox;
  // The lambda's sandbox is destroyed as the lambda returns, so its port is one that nothing
  // listens on any more and the POST cannot connect.
  const int port = [] {
    JiraSandbox closed;
    return closed.Port();
  }();  // a port whose server has gone
  const std::string host = "http://127.0.0.1:" + std::to_string(port) + "/";
  Client client = makeClient(host);
  auto created = client.CreateUserWithNotification(employee("a", "", "A", true));
  ASSERT_FALSE(created.has_value());
  const std::string prefix = "ошибка обработки POST запроса по адресу " + host +
                             "/rest/api/2/user\nОшибка: POST http://127.0.0.1:" + std::to_string(port) +
                             "/rest/api/2/user: ";
  EXPECT_TRUE(created.error().Text().starts_with(prefix)) << created.error().Text();
  // The second line is the "forming" line, which shows the doubled slash from the configured host
  // as well.
  EXPECT_EQ(logLines()[1], "[USER][Инфо]" + kFormingPost + host + "/rest/api/2/user");
}

// Two deactivations succeed, and an unknown login is refused with Jira's 404 reason appended after
// the status tail.
TEST_F(JiraClientTest, UpdateUserDeactivates) {
  JiraSandbox sandbox;
  sandbox.SeedUser({{"name", "i.sokolov"}, {"active", true}});
  sandbox.SeedUser({{"name", "o'neil x"}, {"active", true}});
  Client client = makeClient(sandbox.Url);
  ASSERT_TRUE(client.UpdateUser(employee("i.sokolov", "i@x", "Соколов Игорь", false)).has_value());
  // A login with an apostrophe and a space, and an empty e-mail and name, which must be left out
  // of the body rather than sent blank.
  ASSERT_TRUE(client.UpdateUser(employee("o'neil x", "", "", false)).has_value());
  auto unknown = client.UpdateUser(employee("ghost", "", "", false));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "ошибка обработки PUT запроса по адресу " + sandbox.Url +
                                        "/rest/api/2/user?username=ghost\nОшибка: " + kStatus +
                                        "404: The user named 'ghost' does not exist");

  const auto state = sandbox.State();
  EXPECT_EQ(state["users"]["i.sokolov"]["active"], false);
  EXPECT_EQ(state["users"]["o'neil x"]["active"], false);
  const auto& requests = state["requests"];
  EXPECT_EQ(requests[0]["method"], "PUT");
  EXPECT_EQ(requests[0]["target"], "/rest/api/2/user?username=i.sokolov");
  EXPECT_EQ(requests[0]["body"], "{\"name\":\"i.sokolov\",\"emailAddress\":\"i@x\",\"displayName\":\"Соколов Игорь\","
                                 "\"active\":false}\n");
  // In the query the apostrophe becomes %27 and the space %20, while the body keeps the login as
  // it is.
  EXPECT_EQ(requests[1]["target"], "/rest/api/2/user?username=o%27neil%20x");
  EXPECT_EQ(requests[1]["body"], "{\"name\":\"o'neil x\",\"active\":false}\n");
  const std::string at = sandbox.Url + "/rest/api/2/user?username=";
  const Lines lines = logLines();
  // Three lines per update, the refused one included; lines three to five are those of the second
  // update and show the encoded address.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(Lines(lines.begin() + 3, lines.begin() + 6),
            (Lines{"[USER][Инфо]Модифицируем пользователя o'neil x", "[USER][Инфо]" + kFormingPut + at + "o%27neil%20x",
                   "[USER][Инфо]" + kSendingPut + at + "o%27neil%20x"}));
}

// Each case gets its own sandbox, so its requests are only that case's, while the run log carries
// on across cases and is read from the point where the case began.
TEST_F(JiraClientTest, AddUserToGroup) {
  const std::string page = "<html><body><h1>502 Bad Gateway</h1></body></html>";
  struct Case {
    const char* label;
    std::string groups;
    Lines targets;   // the group requests, in order
    Lines log;       // the [GROUP] lines
    std::string error;
  };
  // The group name is the only thing in the query; the user goes in the body, which every request
  // must carry as the same JSON object.
  const std::string q = "/rest/api/2/group/user?groupname=";
  // The log says "в группу" for a single name and "в группы" for several; the groups are tried in
  // order and the first refusal ends the step, so the groups after it are never asked for.
  const Case cases[] = {
      {"two groups", "g1,g2", {q + "g1", q + "g2"},
       {"[GROUP][Инфо]Добавляем пользователя a.b в группы g1,g2",
        "[GROUP][Инфо]Пользователь a.b успешно добавлен в группу g1",
        "[GROUP][Инфо]Пользователь a.b успешно добавлен в группу g2"},
       ""},
      {"blank after the comma stays", "g1, g2", {q + "g1", q + "%20g2"},
       {"[GROUP][Инфо]Добавляем пользователя a.b в группы g1, g2",
        "[GROUP][Инфо]Пользователь a.b успешно добавлен в группу g1"},
       "ошибка добавления пользователя a.b в группу  g2\nОшибка: No group with name ' g2' exists.: " + kStatus + "404"},
      {"empty list", "", {q},
       {"[GROUP][Инфо]Добавляем пользователя a.b в группу "},
       "ошибка добавления пользователя a.b в группу \nОшибка: Group name must not be empty.: " + kStatus + "400"},
      {"second of three fails", "g1,nope,g2", {q + "g1", q + "nope"},
       {"[GROUP][Инфо]Добавляем пользователя a.b в группы g1,nope,g2",
        "[GROUP][Инфо]Пользователь a.b успешно добавлен в группу g1"},
       "ошибка добавления пользователя a.b в группу nope\nОшибка: No group with name 'nope' exists.: " + kStatus + "404"},
      {"HTML error page", "broken", {q + "broken"},
       {"[GROUP][Инфо]Добавляем пользователя a.b в группу broken"},
       "ошибка добавления пользователя a.b в группу broken\nОшибка: 502 Bad Gateway: " + page + ": " + kStatus + "502"},
      {"encoded group name", "Отдел & Co", {q + "%D0%9E%D1%82%D0%B4%D0%B5%D0%BB%20%26%20Co"},
       {"[GROUP][Инфо]Добавляем пользователя a.b в группу Отдел & Co",
        "[GROUP][Инфо]Пользователь a.b успешно добавлен в группу Отдел & Co"},
       ""},
  };
  for (const auto& k : cases) {
    JiraSandbox sandbox(WithGroups("g1,g2"));
    sandbox.AddGroups({"Отдел & Co"});
    sandbox.SeedUser({{"name", "a.b"}});
    // A fault only for the "broken" group: a 502 with an HTML page, whose status line and whole
    // page appear in the error before the status tail.
    sandbox.AddFaults({{{"query", "groupname=broken"}, {"status", 502}, {"content_type", "text/html"}, {"body", page}}});
    // Counted before the client exists, so the slice taken after the call holds only this case's
    // [GROUP] lines.
    const std::size_t before = logLines().size();
    Client client = makeClient(sandbox.Url);
    auto added = client.AddUserToGroup("a.b", k.groups);
    if (k.error.empty()) {
      EXPECT_TRUE(added.has_value()) << k.label << ": " << added.error().Text();
    } else {
      ASSERT_FALSE(added.has_value()) << k.label;
      EXPECT_EQ(added.error().Text(), k.error) << k.label;
    }
    Lines targets;
    // Every group request, whatever its outcome, is a POST with the user in a JSON body and a JSON
    // content type.
    for (const auto& r : sandbox.Requests()) {
      targets.push_back(r["target"]);
      EXPECT_EQ(r["method"], "POST") << k.label;
      EXPECT_EQ(r["body"], "{\"name\":\"a.b\"}\n") << k.label;
      EXPECT_EQ(RecordedHeader(r, "Content-Type"), "application/json") << k.label;
    }
    EXPECT_EQ(targets, k.targets) << k.label;
    const Lines all = logLines();
    // The cast turns the unsigned count into a signed value for iterator arithmetic.
    EXPECT_EQ(Lines(all.begin() + static_cast<long>(before), all.end()), k.log) << k.label;
  }
}

// a.b is already in g1 and g3. A refused POST is followed by one lookup of the account, and a
// membership found there counts as added, so the list carries on to the next group.
TEST_F(JiraClientTest, AMemberAlreadyCountsAsAddedAndTheRestOfTheListIsTried) {
  JiraSandbox sandbox(WithGroups("g1,g2,g3,g4"));
  sandbox.SeedUser({{"name", "a.b"}, {"groups", {"g1", "g3"}}});
  Client client = makeClient(sandbox.Url);
  // Jira keeps group names in lower case and answers whatever case is asked.
  auto added = client.AddUserToGroup("a.b", "G1,g2,g3");
  ASSERT_TRUE(added.has_value()) << added.error().Text();
  // The names in the lines are the ones asked for, "G1" in upper case, even though the membership
  // found by the lookup is "g1".
  EXPECT_EQ(logLines(), (Lines{"[GROUP][Инфо]Добавляем пользователя a.b в группы G1,g2,g3",
                               "[GROUP][Инфо]Пользователь a.b уже состоит в группе G1",
                               "[GROUP][Инфо]Пользователь a.b успешно добавлен в группу g2",
                               "[GROUP][Инфо]Пользователь a.b уже состоит в группе g3"}));
  Lines asked;
  for (const auto& r : sandbox.Requests()) asked.push_back(r["method"].get<std::string>() + " " + r["target"].get<std::string>());
  // Each group that turned out to be held costs a POST and a GET; g2, really added, costs only the
  // POST.
  EXPECT_EQ(asked, (Lines{"POST /rest/api/2/group/user?groupname=G1", "GET /rest/api/2/user?username=a.b&expand=groups",
                          "POST /rest/api/2/group/user?groupname=g2", "POST /rest/api/2/group/user?groupname=g3",
                          "GET /rest/api/2/user?username=a.b&expand=groups"}));

  // A 400 for another reason stays a failure, and its reason is shown.
  sandbox.SetSwitches({{"read_only", true}});
  // g4 is the first group and is refused for the read-only reason, so the error names it and the
  // step fails.
  auto refused = client.AddUserToGroup("a.b", "g4,g1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "ошибка добавления пользователя a.b в группу g4\nОшибка: Cannot add user 'a.b' to "
                                    "group 'g4': the user directory is read-only.: " + kStatus + "400");
}

// With this switch the sandbox answers an update with 200 but leaves the account active; the
// client compares the record it gets back with what it asked for and fails.
TEST_F(JiraClientTest, ADeactivationThatJiraIgnoresFails) {
  JiraSandbox sandbox;
  sandbox.SeedUser({{"name", "i.sokolov"}, {"emailAddress", "i@example.com"}, {"displayName", "И"}, {"active", true}});
  sandbox.SetSwitches({{"jira_before_8_3", true}});
  Client client = makeClient(sandbox.Url);
  auto kept = client.UpdateUser(employee("i.sokolov", "i@example.com", "И", false));
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error().Text(), "ошибка обработки PUT запроса по адресу " + sandbox.Url +
                                     "/rest/api/2/user?username=i.sokolov\nОшибка: Jira answered 200 OK but kept the "
                                     "account i.sokolov active (Jira before 8.3 ignores the active flag of an update)");
  // Activating an active account succeeds; a reply without the user record does not.
  EXPECT_TRUE(client.UpdateUser(employee("i.sokolov", "i@example.com", "И", true)).has_value());
  // The fault has no count, so it covers every PUT from here on: each one gets a 204 with an empty
  // body.
  sandbox.AddFaults({{{"method", "PUT"}, {"status", 204}, {"body", ""}}});
  auto unconfirmed = client.UpdateUser(employee("i.sokolov", "i@example.com", "И", false));
  ASSERT_FALSE(unconfirmed.has_value());
  EXPECT_TRUE(unconfirmed.error().Text().ends_with("Jira answered 204 No Content without a user record (an empty body)"))
      << unconfirmed.error().Text();
  // The failure keeps the 204 as its HTTP status, though it is a 2xx.
  EXPECT_EQ(unconfirmed.error().HttpStatus(), 204);
}

// Every refusal of a create or update shows Jira's own reason after the status tail: a field
// error, a directory message, or for an HTML answer its status line and page.
TEST_F(JiraClientTest, CreateAndUpdateFailuresCarryJirasReason) {
  JiraSandbox sandbox;
  sandbox.SeedUser({{"name", "a.b"}, {"emailAddress", "a@example.com"}, {"displayName", "A"}});
  Client client = makeClient(sandbox.Url);
  const std::string post = "ошибка обработки POST запроса по адресу " + sandbox.Url + "/rest/api/2/user\nОшибка: ";
  auto noMail = client.CreateUserWithNotification(employee("n.m", "", "N", true));
  ASSERT_FALSE(noMail.has_value());
  EXPECT_EQ(noMail.error().Text(), post + kStatus + "400: email - You must specify a valid email address.");

  // Read-only makes the sandbox refuse the update with a 400 whose reason is a plain message, not
  // a field error.
  sandbox.SetSwitches({{"read_only", true}});
  auto readOnly = client.UpdateUser(employee("a.b", "a@example.com", "A", false));
  ASSERT_FALSE(readOnly.has_value());
  EXPECT_TRUE(readOnly.error().Text().ends_with(kStatus + "400: Cannot edit user, the user directory is read-only."))
      << readOnly.error().Text();

  sandbox.SetSwitches({{"read_only", false}});
  // A 500 with an HTML page: the text shows the status line and the page after the status tail.
  sandbox.AddFaults({{{"method", "POST"}, {"status", 500}, {"content_type", "text/html"}, {"body", "<h1>Oops</h1>"}}});
  auto page = client.CreateUserWithNotification(employee("n.m", "n@example.com", "N", true));
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().Text(), post + kStatus + "500: 500 Internal Server Error: <h1>Oops</h1>");
}

// The first POST gets a 429 asking to wait one second; the client waits, sends again, and the
// second attempt creates the user.
TEST_F(JiraClientTest, ARateLimitedCreateIsRetriedAndLogged) {
  JiraSandbox sandbox;
  sandbox.AddFaults({{{"method", "POST"}, {"status", 429}, {"headers", {{"Retry-After", "1"}}}, {"times", 1},
                      {"body", {{"errorMessages", {"Rate limit exceeded."}}}}}});
  Client client = makeClient(sandbox.Url);
  auto created = client.CreateUserWithNotification(employee("n.m", "n@example.com", "N", true));
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  const Lines lines = logLines();
  // Four lines: the three usual ones and, last, the retry line naming the status, the address, the
  // wait and the attempt out of four allowed.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "[USER][Инфо]Jira ответил 429 Too Many Requests на POST " + sandbox.Url +
                          "/rest/api/2/user; повторяем через 1 с (попытка 2 из 4)");
  // Only one user exists afterwards, so the rate-limited attempt created nothing of its own.
  EXPECT_EQ(sandbox.State()["users"].size(), 1u);
}

// The writes whose answer is lost: Jira is read back, and a write it does not
// show carried out is sent once more, never twice.
TEST_F(JiraClientTest, AWriteWhoseAnswerIsLostLandsExactlyOnce) {
  const std::string at = "/rest/api/2/user";
  struct Case {
    const char* label;
    const char* op;                 // "create", "deactivate", "group"
    std::vector<nlohmann::json> rules;
    std::int64_t timeout;
    int writes;                     // that reach the sandbox
    bool ok;
    bool applied;                   // the directory afterwards shows the write
    std::string line;               // an information line the step logs ("" for none)
    std::string ending;             // of the error text
  };
  // A rule with no count closes the connection on every matching request, the re-send included;
  // that is the "lost twice" cases.
  const nlohmann::json lose = {{"action", "close"}};
  // Adds the method and path to a rule so each case lists only what it changes.
  const auto on = [](const char* method, const char* path, nlohmann::json rule) {
    rule["method"] = method;
    rule["path"] = path;
    return rule;
  };
  const std::string confirmedCreate =
      "[USER][Инфо]Пользователь n.m создан: ответ Jira на POST запрос не получен, чтение из Jira это подтвердило";
  const std::string confirmedGroup = "[GROUP][Инфо]Пользователь a.b добавлен в группу g1: ответ Jira не получен, "
                                     "чтение из Jira это подтвердило";
  const std::string twice = "; this was the one re-send after reading Jira back showed the request not carried out, "
                            "and Jira still does not show it carried out";
  // With apply_first the sandbox carries out the write before it closes the connection or delays
  // the answer, so the read-back finds it done and no second write is sent; without it the write
  // is lost, the read-back finds nothing and the one re-send follows.
  const Case cases[] = {
      {"create applied, answer lost", "create",
       {on("POST", "^/rest/api/2/user$", {{"apply_first", true}, {"action", "close"}, {"times", 1}})}, 120, 1, true,
       true, confirmedCreate, ""},
      {"create applied, answer too late", "create",
       {on("POST", "^/rest/api/2/user$", {{"apply_first", true}, {"delay", 3}, {"action", "pass"}, {"times", 1}})}, 1,
       1, true, true, confirmedCreate, ""},
      {"create not applied, sent once more", "create",
       {on("POST", "^/rest/api/2/user$", {{"action", "close"}, {"times", 1}})}, 120, 2, true, true,
       "[USER][Инфо]Ответ на POST запрос по адресу {url}/rest/api/2/user не получен, а чтение из Jira показало, что он "
       "не выполнен: отправляем его ещё раз",
       ""},
      {"create lost twice", "create", {on("POST", "^/rest/api/2/user$", lose)}, 120, 2, false, false, "", twice},
      {"create lost, read-back fails", "create",
       {on("POST", "^/rest/api/2/user$", lose),
        on("GET", "^/rest/api/2/user$", {{"status", 500}, {"content_type", "text/plain"}, {"body", "down"}})},
       120, 1, false, false, "",
       "; reading Jira back to settle it failed as well: 500 Internal Server Error: down: " + kStatus + "500"},
      {"deactivation applied, answer lost", "deactivate",
       {on("PUT", "^/rest/api/2/user$", {{"apply_first", true}, {"action", "close"}, {"times", 1}})}, 120, 1, true,
       true,
       "[USER][Инфо]Пользователь a.b деактивирован: ответ Jira на PUT запрос не получен, чтение из Jira это "
       "подтвердило",
       ""},
      {"deactivation not applied, sent once more", "deactivate",
       {on("PUT", "^/rest/api/2/user$", {{"action", "reset"}, {"status", 200}, {"body", "{\"na"}, {"times", 1}})},
       120, 2, true, true, "", ""},
      {"deactivation lost twice", "deactivate", {on("PUT", "^/rest/api/2/user$", lose)}, 120, 2, false, false, "",
       twice},
      {"group add applied, answer lost", "group",
       {on("POST", "^/rest/api/2/group/user$", {{"apply_first", true}, {"action", "close"}, {"times", 1}})}, 120, 1,
       true, true, confirmedGroup, ""},
      {"group add not applied, sent once more", "group",
       {on("POST", "^/rest/api/2/group/user$", {{"action", "close"}, {"times", 1}})}, 120, 2, true, true,
       "[GROUP][Инфо]Пользователь a.b успешно добавлен в группу g1", ""},
      {"group add lost twice", "group", {on("POST", "^/rest/api/2/group/user$", lose)}, 120, 2, false, false, "",
       twice},
  };
  for (const auto& k : cases) {
    JiraSandbox sandbox(WithGroups("g1"));
    sandbox.SeedUser({{"name", "a.b"}, {"emailAddress", "a@example.com"}, {"displayName", "A"}});
    sandbox.AddFaults(k.rules);
    // The time limit is per case, so only the "too late" case runs with one second.
    Client client = makeClient(sandbox.Url, "tok", k.timeout);
    const std::size_t before = logLines().size();
    const std::string op = k.op;
    // Only a write that the read-back settled says so.
    const bool byReadBack = k.line.find("чтение из Jira это подтвердило") != std::string::npos;
    // Starts as success and is overwritten only by a failure, so the check below covers all three
    // operations the same way.
    Status done;
    if (op == "create") {
      auto created = client.CreateUserWithNotification(employee("n.m", "n@example.com", "N", true));
      if (created) {
        EXPECT_EQ(created->Name, "n.m") << k.label;
        EXPECT_EQ(created->ConfirmedByReadBack, byReadBack) << k.label;
      } else {
        done = std::unexpected(created.error());
      }
    } else if (op == "deactivate") {
      auto updated = client.UpdateUser(employee("a.b", "a@example.com", "A", false));
      if (updated) {
        EXPECT_FALSE(updated->Active) << k.label;
        EXPECT_EQ(updated->ConfirmedByReadBack, byReadBack) << k.label;
      } else {
        done = std::unexpected(updated.error());
      }
    } else {
      done = client.AddUserToGroup("a.b", "g1");
    }
    // A lost outcome that cannot be settled must be of the unknown-outcome kind, with the text
    // ending in the re-send note or the failed read-back.
    ASSERT_EQ(done.has_value(), k.ok) << k.label << ": " << (done ? "" : done.error().Text());
    if (!k.ok) {
      EXPECT_TRUE(done.error().Is(ErrorKind::kUnknownOutcome)) << k.label;
      EXPECT_TRUE(done.error().Text().ends_with(k.ending)) << k.label << ": " << done.error().Text();
    }
    const auto state = sandbox.State();
    int writes = 0;
    // Every request that is not a GET is a write; the comparison gives 0 or 1 to add up.
    for (const auto& r : state["requests"]) writes += r["method"] != "GET";
    EXPECT_EQ(writes, k.writes) << k.label;
    // What "applied" means per operation: the new user exists, a.b is inactive, or g1 holds a.b
    // and no one else.
    const bool applied = op == "create"       ? state["users"].contains("n.m")
                         : op == "deactivate" ? state["users"]["a.b"]["active"] == false
                                              : state["groups"]["g1"] == nlohmann::json::array({"a.b"});
    EXPECT_EQ(applied, k.applied) << k.label;
    if (!k.line.empty()) {
      const std::string line = tools::ReplaceAll(k.line, "{url}", sandbox.Url);
      const Lines all = logLines();
      // The expected line must be among this case's lines; other lines may come before or after
      // it.
      EXPECT_NE(std::find(all.begin() + static_cast<long>(before), all.end(), line), all.end()) << k.label << ": "
                                                                                              << line;
    }
  }
}

// A front end that answers a write with 200 and its own page: nothing was
// done, and the step fails naming what came back.
TEST_F(JiraClientTest, A2xxWithoutAUserRecordIsAFailure) {
  // A POST gets a login page and a PUT a maintenance page, both with 200: nothing was done, and
  // the answer itself came, so it is a failure rather than an unknown outcome.
  JiraSandbox sandbox;
  sandbox.SeedUser({{"name", "a.b"}, {"emailAddress", "a@example.com"}, {"displayName", "A"}});
  sandbox.AddFaults({{{"method", "POST"}, {"path", "^/rest/api/2/user$"}, {"page", "login"}},
                     {{"method", "PUT"}, {"path", "^/rest/api/2/user$"}, {"page", "maintenance"}}});
  Client client = makeClient(sandbox.Url);
  auto created = client.CreateUserWithNotification(employee("n.m", "n@example.com", "N", true));
  ASSERT_FALSE(created.has_value());
  // The text gives the content type, the byte count and the start of the page, cut off and ended
  // with "…".
  EXPECT_EQ(created.error().Text(),
            "ошибка обработки POST запроса по адресу " + sandbox.Url +
                "/rest/api/2/user\nОшибка: Jira answered 200 OK without a user record (text/html;charset=UTF-8, 344 "
                "bytes: <!DOCTYPE html> <html lang=\"en\"> <head><title>Log in - Jira</title></head> <body "
                "id=\"jira\" class=\"aui-layout aui-style-d…)");
  EXPECT_EQ(created.error().HttpStatus(), 200);
  auto updated = client.UpdateUser(employee("a.b", "a@example.com", "A", false));
  ASSERT_FALSE(updated.has_value());
  EXPECT_NE(updated.error().Text().find("Ошибка: Jira answered 200 OK without a user record (text/html;charset=UTF-8, "),
            std::string::npos)
      << updated.error().Text();
  EXPECT_NE(updated.error().Text().find("Jira is down for maintenance"), std::string::npos) << updated.error().Text();
  const auto state = sandbox.State();
  EXPECT_FALSE(state["users"].contains("n.m"));
  EXPECT_EQ(state["users"]["a.b"]["active"], true);
  // Only the two writes were recorded: a 2xx without a record is a definite failure, so no
  // read-back follows.
  EXPECT_EQ(state["requests"].size(), 2u) << "nothing is read back: the answer came";
}

// Groups the account already has (as a lookup found it) are not asked for
// again; names compare as Jira compares them, in every alphabet.
TEST_F(JiraClientTest, GroupsTheAccountHasAreNotAskedForAgain) {
  // The account found by a lookup is passed along, so groups it already has are skipped; only a
  // group it lacks costs a POST.
  JiraSandbox sandbox(WithGroups("разработчики,jira-software-users,Ωmega"));
  sandbox.SeedUser({{"name", "a.b"}, {"groups", {"разработчики", "jira-software-users"}}});
  Client client = makeClient(sandbox.Url);
  auto found = client.LookupUser("a.b");
  ASSERT_TRUE(found.has_value() && found->has_value());
  // The account is read from the lookup result, which must stay alive while the reference is used.
  const Account& known = **found;
  // Reset drops the recorded requests and the users, so the account is seeded again in the same
  // groups before the calls with the known account.
  sandbox.Reset();
  sandbox.SeedUser({{"name", "a.b"}, {"groups", {"разработчики", "jira-software-users"}}});
  const std::size_t before = logLines().size();
  // Both names differ from the stored ones only in case, so the call sends nothing and logs each
  // as already held.
  ASSERT_TRUE(client.AddUserToGroup("a.b", "Разработчики,JIRA-Software-Users", &known).has_value());
  EXPECT_TRUE(sandbox.Requests().empty()) << "an account in step costs no group request";
  // Ωmega is a group of the sandbox but not of the account, so it is asked for, in the case given,
  // and percent-encoded.
  ASSERT_TRUE(client.AddUserToGroup("a.b", "Разработчики,ΩMEGA", &known).has_value());
  Lines asked;
  for (const auto& r : sandbox.Requests()) asked.push_back(r["method"].get<std::string>() + " " + r["target"].get<std::string>());
  EXPECT_EQ(asked, (Lines{"POST /rest/api/2/group/user?groupname=%CE%A9MEGA"}));
  const Lines all = logLines();
  EXPECT_EQ(Lines(all.begin() + static_cast<long>(before), all.end()),
            (Lines{"[GROUP][Инфо]Добавляем пользователя a.b в группы Разработчики,JIRA-Software-Users",
                   "[GROUP][Инфо]Пользователь a.b уже состоит в группе Разработчики",
                   "[GROUP][Инфо]Пользователь a.b уже состоит в группе JIRA-Software-Users",
                   "[GROUP][Инфо]Добавляем пользователя a.b в группы Разработчики,ΩMEGA",
                   "[GROUP][Инфо]Пользователь a.b уже состоит в группе Разработчики",
                   "[GROUP][Инфо]Пользователь a.b успешно добавлен в группу ΩMEGA"}));

  // Without what the account has, Jira's 400 is checked against its groups,
  // Cyrillic names in another case included.
  sandbox.Reset();
  sandbox.SeedUser({{"name", "a.b"}, {"groups", {"разработчики"}}});
  // No account is passed here, so the POST goes out and the 400 is checked against the account's
  // groups read back from Jira, where the Cyrillic name in another case still counts as held.
  ASSERT_TRUE(client.AddUserToGroup("a.b", "РАЗРАБОТЧИКИ").has_value());
  EXPECT_EQ(logLines().back(), "[GROUP][Инфо]Пользователь a.b уже состоит в группе РАЗРАБОТЧИКИ");
}

// Failures keep the HTTP status of the answer that caused them: 401 for a refused token, on a
// lookup and on a group add alike.
TEST_F(JiraClientTest, FailuresCarryTheHttpStatusAndALoginPageIsNamed) {
  JiraSandbox sandbox(staffsync::testing::WithToken("tok"));
  Client wrong = makeClient(sandbox.Url, "wrong");
  auto denied = wrong.LookupUser("a.b");
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().HttpStatus(), 401);
  auto group = wrong.AddUserToGroup("a.b", "g");
  ASSERT_FALSE(group.has_value());
  EXPECT_EQ(group.error().HttpStatus(), 401);

  sandbox.SetSwitches({{"login_redirect", true}});
  Client client = makeClient(sandbox.Url);
  // The lookup follows the redirect to the login page; the error names that page's address and its
  // 200, which is the status it keeps.
  auto redirected = client.LookupUser("a.b");
  ASSERT_FALSE(redirected.has_value());
  EXPECT_EQ(redirected.error().Text(),
            "GET " + sandbox.Url + "/rest/api/2/user?username=a.b&expand=groups: the site sent the request on to a "
            "login page, " + sandbox.Url + "/login.jsp?permissionViolation=true&os_destination=%2Frest%2Fapi%2F2%2Fuser"
            "%3Fusername%3Da.b%26expand%3Dgroups, which answered 200 OK with an HTML page instead of Jira's user record "
            "(a single sign-on layer in front of Jira?)");
  EXPECT_EQ(redirected.error().HttpStatus(), 200);
  // A write meeting the redirect: its status line is named once, with no
  // dangling ": " after it.
  auto created = client.CreateUserWithNotification(employee("n.m", "n@example.com", "N", true));
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(created.error().Text().ends_with("or whether a login page stands in front of Jira)"))
      << created.error().Text();
  // The write stops at the redirect itself, so its status is the 302 and not the login page's 200.
  EXPECT_EQ(created.error().HttpStatus(), 302);
}


// Only Jira's own reply proves that an account does not exist: its JSON error
// reply naming the login, in whatever language the calling account reads.
// Any other 404 is a failed lookup that says why.
TEST_F(JiraClientTest, A404MeansAbsentOnlyWhenJiraNamesTheLogin) {
  JiraSandbox sandbox;
  // A 404 fault for one login; the "&" after it in the query keeps "ann" from matching a request
  // for a longer login.
  const auto reply = [](const std::string& login, const nlohmann::json& body, const char* type = "application/json") {
    return nlohmann::json{{"method", "GET"}, {"path", "^/rest/api/2/user$"}, {"query", "username=" + login + "&"},
                          {"status", 404}, {"content_type", type}, {"body", body}};
  };
  // Jira's JSON error shape: a list of messages and an empty object of field errors.
  const auto messages = [](std::vector<std::string> texts) {
    return nlohmann::json{{"errorMessages", texts}, {"errors", nlohmann::json::object()}};
  };
  sandbox.AddFaults({
      reply("ru", messages({"Пользователь 'ru' не существует"})),
      reply("de", messages({"Der Benutzer \u00ab" "De" "\u00bb existiert nicht"})),
      reply("other", messages({"The user named 'someone.else' does not exist"})),
      reply("ann", messages({"The user named 'anna' does not exist"})),
      reply("j", messages({"Either the 'username' or the 'key' query parameters need to be provided"})),
      reply("flat", nlohmann::json{{"errorMessages", "The user named 'flat' does not exist"}}),
      reply("html", "<html><body>The user named 'html' does not exist</body></html>", "text/html"),
      reply("empty", "", "text/plain"),
  });
  struct Case {
    const char* login;
    bool absent;
    std::string described;  // how the failure begins to describe the body
  };
  // Absent only when the message names exactly the login asked, in any wording or case: "ann"
  // against "anna" or a message naming another login does not count, nor does a flat string, an
  // HTML page or an empty body.
  const Case cases[] = {
      {"nobody", true, ""},  // the sandbox's own answer, as Jira words it in English
      {"ru", true, ""},
      {"de", true, ""},      // named in another case, between guillemets
      {"other", false, "application/json, "},
      {"ann", false, "application/json, "},
      {"j", false, "application/json, "},
      {"flat", false, "application/json, "},
      {"html", false, "text/html, 62 bytes: <html><body>The user named 'html' does not exist</body></html>"},
      {"empty", false, "an empty body"},
  };
  Client client = makeClient(sandbox.Url);
  for (const auto& k : cases) {
    auto found = client.LookupUser(k.login);
    if (k.absent) {
      ASSERT_TRUE(found.has_value()) << k.login << ": " << found.error().Text();
      EXPECT_FALSE(found->has_value()) << k.login;
      continue;
    }
    ASSERT_FALSE(found.has_value()) << k.login;
    EXPECT_EQ(found.error().HttpStatus(), 404) << k.login;
    const std::string& text = found.error().Text();
    // Every other 404 is a failure whose text names the request, says the absence is not proven,
    // describes the body and ends with the two likely causes.
    EXPECT_TRUE(text.starts_with("GET " + sandbox.Url + "/rest/api/2/user?username=" + k.login +
                                 "&expand=groups: the site answered 404 Not Found, but not with Jira's answer for an "
                                 "unknown user, so the account's absence is not proven (" + k.described))
        << text;
    EXPECT_TRUE(text.ends_with("); a wrong context path in the site address, or a page of a proxy in front of Jira?"))
        << text;
  }
}

// A cache in front of Jira that ignores the query string answers every
// request with one user's record: no step is settled by it.
TEST_F(JiraClientTest, ARecordOfAnotherUserSettlesNothing) {
  // The switch makes the sandbox answer with one fixed user's record, whatever username was asked.
  const std::string other = "Jira answered with the record of 'someone.else' for 'l1'";
  {
    JiraSandbox sandbox;
    sandbox.SeedUser({{"name", "someone.else"}, {"active", false}});
    sandbox.SeedUser({{"name", "l1"}, {"emailAddress", "l1@example.com"}, {"displayName", "L"}});
    Client client = makeClient(sandbox.Url);
    // Before the switch, a lookup in another case finds l1, since the sandbox compares logins the
    // way Jira does.
    auto same = client.LookupUser("L1");
    ASSERT_TRUE(same.has_value() && same->has_value()) << "names compare as Jira compares them";
    sandbox.SetSwitches({{"foreign_record", "someone.else"}});

    auto found = client.LookupUser("l1");
    ASSERT_FALSE(found.has_value());
    EXPECT_TRUE(found.error().Text().starts_with("GET " + sandbox.Url + "/rest/api/2/user?username=l1&expand=groups: " +
                                                 other))
        << found.error().Text();
    auto updated = client.UpdateUser(employee("l1", "l1@example.com", "L", false));
    ASSERT_FALSE(updated.has_value());
    // The foreign record is a definite answer, so the update fails outright rather than as an
    // unknown outcome.
    EXPECT_FALSE(updated.error().Is(ErrorKind::kUnknownOutcome));
    EXPECT_NE(updated.error().Text().find("?username=l1\nОшибка: " + other), std::string::npos)
        << updated.error().Text();

    // A lost answer read back through the cache: nothing is settled, nothing
    // is sent again.
    sandbox.AddFaults({{{"method", "PUT"}, {"path", "^/rest/api/2/user$"}, {"action", "close"}}});
    // The PUT's connection is closed and the read-back gets the foreign record again, so the
    // outcome stays unknown and nothing is sent a second time.
    auto lost = client.UpdateUser(employee("l1", "l1@example.com", "L", false));
    ASSERT_FALSE(lost.has_value());
    EXPECT_TRUE(lost.error().Is(ErrorKind::kUnknownOutcome));
    EXPECT_NE(lost.error().Text().find("reading Jira back to settle it failed as well: GET " + sandbox.Url +
                                       "/rest/api/2/user?username=l1&expand=groups: " + other),
              std::string::npos)
        << lost.error().Text();
    const auto state = sandbox.State();
    EXPECT_EQ(state["users"]["l1"]["active"], true);
    int puts = 0;
    for (const auto& r : state["requests"]) puts += r["method"] == "PUT";
    // Two PUTs: the refused update and the lost one, with no re-send after the read-back.
    EXPECT_EQ(puts, 2) << "the update, then the one whose answer was lost; no re-send";
  }
  {
    JiraSandbox sandbox;
    const nlohmann::json record = {{"name", "someone.else"}, {"active", true}};
    // A creation answered 201 with another user's record fails, keeping the 201 as its status.
    sandbox.AddFaults({{{"method", "POST"}, {"path", "^/rest/api/2/user$"}, {"status", 201}, {"body", record}}});
    Client client = makeClient(sandbox.Url);
    auto created = client.CreateUserWithNotification(employee("l1", "l1@example.com", "L", true));
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().HttpStatus(), 201);
    EXPECT_NE(created.error().Text().find("/rest/api/2/user\nОшибка: " + other), std::string::npos)
        << created.error().Text();
  }
}

// The checks of the site before a run's first change, and what each refusal
// names: the address asked and what came back.
TEST_F(JiraClientTest, ProveSite) {
  JiraSandbox sandbox(staffsync::testing::WithToken("tok"));
  const std::string info = sandbox.Url + "/rest/api/2/serverInfo";
  const std::string myself = sandbox.Url + "/rest/api/2/myself";
  // A case names the error pieces that must all appear, so a text may carry a page or a parser
  // message between them; a case with no status expects 0.
  struct Case {
    const char* label;
    nlohmann::json switches;
    std::vector<nlohmann::json> faults;
    std::string host;   // "" for the sandbox's address
    std::string token = "tok";
    std::int64_t timeout = 120;
    std::string error;  // "" for success; else pieces that must all appear, separated by "|"
    long status = 0;
  };
  // The lambda's sandbox is gone once it returns, so its address reaches no server.
  const std::string closed = [] {
    // A port nothing listens on: taken and given back.
    JiraSandbox gone;
    return gone.Url;
  }();
  // Each refusal names the address asked and what came back; the site is asked for its server
  // information first and the token's own account second, and a refusal of either stops the check.
  const Case cases[] = {
      {"Jira", {}, {}, "", "tok", 120, ""},
      {"Jira under its context path", {{"context_path", "/jira"}}, {}, sandbox.Url + "/jira", "tok", 120, ""},
      {"a wrong context path", {{"context_path", "/jira"}}, {}, "", "tok", 120,
       "GET " + info + ": the site answered 404 Not Found with text/html, |<html> <head><title>404 Not "
       "Found</title></head>|instead of Jira's server information; a wrong context path in the site address, or a "
       "page of a proxy in front of Jira?",
       404},
      {"a login page", {{"login_redirect", true}}, {}, "", "tok", 120,
       "GET " + info + ": the site answered 200 OK with text/html;charset=UTF-8, 344 bytes: <!DOCTYPE html>|instead "
       "of Jira's server information; the request was sent on to " + sandbox.Url + "/login.jsp?permissionViolation",
       200},
      {"a maintenance page", {}, {{{"path", "."}, {"page", "maintenance"}}}, "", "tok", 120,
       "GET " + info + ": the site answered 200 OK with text/html;charset=UTF-8|Jira is down for maintenance|instead "
       "of Jira's server information",
       200},
      {"a token Jira refuses", {}, {}, "", "wrong", 120,
       "GET " + info + ": the site answered 401 Unauthorized with text/html;charset=UTF-8|<title>Unauthorized "
       "(401)</title>|Jira refused the token",
       401},
      {"a token without rights to itself", {}, {{{"path", "myself"}, {"status", 403}, {"body", "{}"}}}, "", "tok", 120,
       "GET " + myself + ": the site answered 403 Forbidden with application/json;charset=UTF-8, 2 bytes: {} "
       "instead of the user record of the token's account; Jira refused the token",
       403},
      {"JSON that is not serverInfo", {}, {{{"path", "serverInfo"}, {"status", 200}, {"body", {{"ok", true}}}}}, "",
       "tok", 120,
       "GET " + info + ": the site answered with a JSON object that is not Jira's server information: it lacks "
       "\"version\" or \"versionNumbers\""},
      {"no site at all", {}, {}, closed, "tok", 120,
       "the site cannot be reached: GET " + closed + "/rest/api/2/serverInfo: |Couldn't connect to server"},
      {"a site that never answers", {}, {{{"path", "serverInfo"}, {"delay", 3}, {"action", "pass"}}}, "", "tok", 1,
       "the site cannot be reached: GET " + info + ": the request did not complete within its time limit of 1 s"},
  };
  for (const auto& k : cases) {
    // Reset between cases, so faults and switches from one case do not carry into the next and the
    // request list is only that case's.
    sandbox.Reset();
    sandbox.AddFaults(k.faults);
    if (!k.switches.empty()) sandbox.SetSwitches(k.switches);
    // The context-path case sets the host with "/jira" added; the case with the wrong context path
    // keeps the plain address and meets a 404.
    Client client = makeClient(k.host.empty() ? sandbox.Url : k.host, k.token, k.timeout);
    auto site = client.ProveSite();
    if (k.error.empty()) {
      ASSERT_TRUE(site.has_value()) << k.label << ": " << site.error().Text();
      // The sandbox reports these values by default, and the caller is the account of the default
      // token.
      EXPECT_EQ(site->Version, "9.12.2") << k.label;
      EXPECT_EQ(site->VersionNumbers, (std::vector<int>{9, 12, 2})) << k.label;
      EXPECT_EQ(site->DeploymentType, "DataCenter") << k.label;
      EXPECT_EQ(site->BaseUrl, k.host.empty() ? sandbox.Url : k.host) << k.label;
      EXPECT_EQ(site->Caller, "admin") << k.label;
      std::vector<std::string> asked;
      for (const auto& r : sandbox.Requests()) asked.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
      const std::string prefix = k.host.empty() ? "" : "/jira";
      // A successful check asks for exactly two paths, in this order, under the context path when
      // one is set.
      EXPECT_EQ(asked, (std::vector<std::string>{"GET " + prefix + "/rest/api/2/serverInfo",
                                                 "GET " + prefix + "/rest/api/2/myself"}))
          << k.label;
      continue;
    }
    ASSERT_FALSE(site.has_value()) << k.label;
    const std::string text = site.error().Text();
    std::size_t from = 0;
    // Splits the expected text at each "|": for "a|b" the pieces are "a" and "b", and the loop
    // ends once no bar is left after the last piece.
    for (std::size_t bar; from != std::string::npos; from = bar == std::string::npos ? bar : bar + 1) {
      bar = k.error.find('|', from);
      const std::string piece = k.error.substr(from, bar == std::string::npos ? std::string::npos : bar - from);
      EXPECT_NE(text.find(piece), std::string::npos) << k.label << ": «" << piece << "» not in «" << text << "»";
    }
    EXPECT_EQ(site.error().HttpStatus(), k.status) << k.label << ": " << text;
  }

  // The version as Jira reports it, and the token's own account.
  sandbox.Reset();
  // A version switch and a token with its own account name show that the values come from the
  // site's answers.
  sandbox.SetSwitches({{"version", "10.3.1"}});
  sandbox.AddTokens({{{"token", "svc-token"}, {"admin", true}, {"name", "svc-staffsync"}}});
  auto named = makeClient(sandbox.Url, "svc-token").ProveSite();
  ASSERT_TRUE(named.has_value()) << named.error().Text();
  EXPECT_EQ(named->Version, "10.3.1");
  EXPECT_EQ(named->VersionNumbers, (std::vector<int>{10, 3, 1}));
  // AtLeast compares against the version numbers: 10.3.1 is at least 10.3.
  EXPECT_TRUE(named->AtLeast(10, 3));
  EXPECT_EQ(named->Caller, "svc-staffsync");
  // Neither the failing nor the passing checks log anything.
  EXPECT_TRUE(logLines().empty()) << "the check logs nothing";
}

// A write whose one re-send is answered with a failure is read back once
// more: the first write may have landed while the re-send was on its way.
TEST(SendExactlyOnce, AFailedReSendIsReadBackOnceMore) {
  // The first send loses its answer, an outcome the step cannot know.
  const auto lostExchange = [] {
    return Exchange{std::nullopt, Error("POST x: connection closed", ErrorKind::kUnknownOutcome)};
  };
  // The re-send gets a definite refusal: a 400 reply along with the error.
  const auto refusedExchange = [] {
    Answer answer;
    answer.Status = 400;
    answer.StatusLine = "400 Bad Request";
    return Exchange{answer, Error("Status code: 400").WithHttpStatus(400)};
  };
  for (const bool landed : {true, false}) {
    int sends = 0;
    int readBacks = 0;
    WriteSteps steps;
    // The flag tells the re-send apart from the first send, so the two exchanges differ.
    steps.Send = [&](bool again) {
      ++sends;
      return again ? refusedExchange() : lostExchange();
    };
    steps.ReadBack = [&]() -> Result<std::optional<Account>> {
      ++readBacks;
      // The first read-back never shows the account, which is what triggers the re-send; the
      // second shows it only when the first write is taken to have landed.
      if (readBacks == 1 || !landed) return std::optional<Account>();
      return std::optional<Account>(Account{"n.m", true, {}});
    };
    steps.Shows = [](const Account&) { return true; };
    // Two sends and two read-backs in both runs: after the refused re-send the account is read
    // back once more, and a found account turns the refusal into a confirmation.
    WriteOutcome outcome = SendExactlyOnce(steps);
    EXPECT_EQ(sends, 2) << landed;
    EXPECT_EQ(readBacks, 2) << landed;
    EXPECT_EQ(outcome.Confirmed.has_value(), landed);
    // Neither run is left unsettled: either the second read-back confirms the write or the
    // re-send's refusal stands as the last answer.
    EXPECT_FALSE(outcome.Unsettled.has_value()) << landed;
    if (!landed) {
      ASSERT_TRUE(outcome.Last.Reply.has_value());
      EXPECT_EQ(outcome.Last.Reply->Status, 400) << "the re-send's own failure stands";
    }
  }
}

}  // namespace
}  // namespace staffsync::atlassian
