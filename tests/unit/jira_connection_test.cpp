// The request layer against the Jira sandbox: what goes on the wire, status
// handling, redirects, HTTPS, proxies and connection reuse.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <thread>

#include "atlassian/connection.hpp"
#include "atlassian/error_reply.hpp"
#include "atlassian/proxy_address.hpp"
#include "atlassian/retry_policy.hpp"
#include "jira_sandbox.hpp"

namespace staffsync::atlassian {
namespace {

using staffsync::testing::JiraSandbox;
using staffsync::testing::RecordedHeader;
using staffsync::testing::Https;
using staffsync::testing::WithGroups;
using staffsync::testing::WithToken;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The failure's text for a message, "" when the exchange did not fail.
std::string failureText(const Exchange& e) { return e.Failure ? e.Failure->Text() : ""; }

const char* const kProxyVariables[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                       "NO_PROXY",   "no_proxy",   "ALL_PROXY",   "all_proxy",
                                       "SSL_CERT_FILE", "SSL_CERT_DIR"};

// Each test starts without proxy or certificate settings; a connection reads
// them when it sends its first request.
class JiraConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kProxyVariables) unsetenv(name);
  }
  void TearDown() override {
    for (const char* name : kProxyVariables) unsetenv(name);
  }

  static JiraConnection connect(const std::string& address, const std::string& token = "tok",
                                std::chrono::seconds timeout = kDefaultRequestTimeout) {
    auto connection = NewJiraConnection(address, token, timeout);
    EXPECT_TRUE(connection.has_value()) << address;
    return connection.has_value() ? std::move(*connection) : JiraConnection();
  }

  static Exchange get(JiraConnection& c, const std::string& path, bool expectRecord = true) {
    auto request = c.FormRequest("GET", path);
    if (!request) {
      ADD_FAILURE() << path << ": " << request.error().Text();
      return Exchange{std::nullopt, request.error()};
    }
    return c.SendRequest(*request, expectRecord);
  }
};

Headers headersOf(const nlohmann::json& request) {
  Headers out;
  for (const auto& pair : request["headers"]) out.emplace_back(pair[0], pair[1]);
  return out;
}

std::string hostOf(const JiraSandbox& s) { return "127.0.0.1:" + std::to_string(s.Port()); }

// The User-Agent of a recorded request, checked to name staffsync and a version.
std::string userAgentOf(const nlohmann::json& request) {
  const std::string agent = RecordedHeader(request, "User-Agent");
  EXPECT_TRUE(std::regex_match(agent, std::regex(R"(staffsync/\d+\.\d+\.\d+)"))) << agent;
  return agent;
}

// A port on which nothing listens.
int closedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

TEST_F(JiraConnectionTest, GetCarriesContentTypeAndTokenButNoBodyOrAccept) {
  JiraSandbox sandbox(WithToken("tok"));
  sandbox.SeedUser({{"name", "a.b"}});
  JiraConnection c = connect(sandbox.Url, "tok");
  const Exchange e = get(c, "/rest/api/2/user?username=a.b");
  ASSERT_TRUE(e.Ok()) << e.Failure->Text();
  EXPECT_EQ(e.Reply->Status, 200);
  EXPECT_EQ(e.Reply->StatusLine, "200 OK");

  const auto requests = sandbox.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["target"], "/rest/api/2/user?username=a.b");
  EXPECT_EQ(requests[0]["version"], "HTTP/1.1");
  EXPECT_EQ(headersOf(requests[0]), (Headers{{"Host", hostOf(sandbox)},
                                             {"User-Agent", userAgentOf(requests[0])},
                                             {"Content-Type", "application/json"},
                                             {"Authorization", "Bearer tok"}}));
  EXPECT_EQ(requests[0]["body_base64"], "");
}

TEST_F(JiraConnectionTest, PostAndPutCarryTheBodyAndItsLength) {
  JiraSandbox sandbox(WithToken("tok"));
  sandbox.SeedUser({{"name", "a.b"}});
  JiraConnection c = connect(sandbox.Url, "tok");
  User user;
  user.Name = "a.b";
  user.DisplayName = "Б <&>";
  user.Active = false;
  const std::string body = "{\"name\":\"a.b\",\"displayName\":\"Б \\u003c\\u0026\\u003e\",\"active\":false}\n";
  struct Case {
    const char* label;
    const char* method;
    const char* path;
  };
  for (const Case& k : {Case{"put", "PUT", "/rest/api/2/user?username=a.b"}, Case{"post", "POST", "/rest/api/2/user"}}) {
    auto request = c.FormRequest(k.method, k.path, user);
    ASSERT_TRUE(request.has_value()) << k.label;
    const Exchange e = c.SendRequest(*request, false);
    EXPECT_TRUE(e.Reply.has_value()) << k.label;
    const auto recorded = sandbox.Requests().back();
    EXPECT_EQ(recorded["method"], k.method) << k.label;
    EXPECT_EQ(recorded["target"], k.path) << k.label;
    EXPECT_EQ(recorded["body"], body) << k.label;
    EXPECT_EQ(headersOf(recorded), (Headers{{"Host", hostOf(sandbox)},
                                            {"User-Agent", userAgentOf(recorded)},
                                            {"Content-Type", "application/json"},
                                            {"Authorization", "Bearer tok"},
                                            {"Content-Length", std::to_string(body.size())}}))
        << k.label;
  }
}

TEST_F(JiraConnectionTest, SiteAddressFormsGiveTheSameRequestAddresses) {
  JiraSandbox sandbox;
  struct Case {
    const char* label;
    std::string suffix;
    std::string target;
  };
  const Case cases[] = {
      {"bare", "", "/rest/api/2/user?username=x"},
      {"final slash", "/", "/rest/api/2/user?username=x"},
      {"prefix", "/jira", "/jira/rest/api/2/user?username=x"},
      {"prefix, final slash", "/jira/", "/jira/rest/api/2/user?username=x"},
  };
  for (const auto& k : cases) {
    JiraConnection c = connect(sandbox.Url + k.suffix);
    get(c, "/rest/api/2/user?username=x");
    EXPECT_EQ(sandbox.Requests().back()["target"], k.target) << k.label;
  }
}

TEST_F(JiraConnectionTest, StatusOutside2xxFailsAndHandsTheAnswerBack) {
  JiraSandbox sandbox(WithToken("tok"));
  JiraConnection c = connect(sandbox.Url, "tok");
  const Exchange e = get(c, "/rest/api/2/user?username=nobody");
  ASSERT_TRUE(e.Reply.has_value());
  EXPECT_EQ(e.Failure->Text(), "request failed. Please analyze the request body for more details. Status code: 404");
  EXPECT_EQ(e.Reply->Status, 404);
  EXPECT_EQ(e.Reply->StatusLine, "404 Not Found");
  EXPECT_EQ(e.Reply->Header("content-type"), "application/json;charset=UTF-8");
  EXPECT_EQ(ErrorReplyText(e.Reply, *e.Failure),
            "The user named 'nobody' does not exist: request failed. Please analyze the request body for more "
            "details. Status code: 404");

  JiraConnection wrongToken = connect(sandbox.Url, "wrong");
  const Exchange denied = get(wrongToken, "/rest/api/2/user?username=nobody");
  // Jira answers a wrong token with its HTML page, folded whole on one line.
  const std::string deniedText = ErrorReplyText(denied.Reply, *denied.Failure);
  EXPECT_TRUE(deniedText.starts_with("401 Unauthorized: <!DOCTYPE html>")) << deniedText;
  EXPECT_TRUE(deniedText.ends_with("</html>\\n: request failed. Please analyze the request body for more details. "
                                   "Status code: 401"))
      << deniedText;
}

TEST_F(JiraConnectionTest, ExpectedRecordMustBeAJsonObject) {
  JiraSandbox sandbox;
  sandbox.AddFaults({{{"path", "^/rest/api/2/group/user$"}, {"status", 201}, {"content_type", "text/html"},
                      {"body", "<p>done</p>"}}});
  JiraConnection c = connect(sandbox.Url);
  auto request = c.FormRequest("POST", "/rest/api/2/group/user?groupname=g", GroupMember{"a"});
  const Exchange withRecord = c.SendRequest(*request, true);
  ASSERT_TRUE(withRecord.Failure.has_value());
  EXPECT_TRUE(withRecord.Failure->Text().starts_with("decoding the answer: parse error at line 1, column 1"))
      << withRecord.Failure->Text();
  EXPECT_EQ(ErrorReplyText(withRecord.Reply, *withRecord.Failure),
            withRecord.Failure->Text() + ": the answer's body was already read");

  const Exchange withoutRecord = c.SendRequest(*request, false);
  EXPECT_TRUE(withoutRecord.Ok()) << "no record expected: the body is not read";
}

TEST_F(JiraConnectionTest, RedirectsKeepTheTokenOnlyOnTheSiteHost) {
  JiraSandbox sandbox;
  const std::string port = std::to_string(sandbox.Port());
  const std::string elsewhere = "http://localhost:" + port;
  struct Case {
    const char* label;
    std::string site;  // the site address; the sandbox's when empty
    std::vector<nlohmann::json> rules;
    const char* method;
    std::size_t hops;  // requests that reach the sandbox
    std::string finalMethod;
    std::string finalTarget;
    bool finalBody;
    std::string finalAuthorization;
  };
  const std::string lookup = "/rest/api/2/user?username=a";
  const auto from = [](const std::string& path, const std::string& location, int status) {
    return nlohmann::json{{"path", "^" + path + "$"}, {"redirect", location}, {"status", status}};
  };
  const Case cases[] = {
      {"302 within the site", "", {from("/old", lookup, 302)}, "GET", 2, "GET", lookup, false, "Bearer tok"},
      {"302 to another host name", "", {from("/old", elsewhere + lookup, 302)}, "GET", 2, "GET", lookup, false,
       "<absent>"},
      {"another host and back to the site", "",
       {from("/old", elsewhere + "/hop", 302), from("/hop", "http://127.0.0.1:" + port + lookup, 302)}, "GET", 3,
       "GET", lookup, false, "Bearer tok"},
      {"site host written in capitals", "http://LocalHost:" + port, {from("/old", elsewhere + lookup, 302)}, "GET", 2,
       "GET", lookup, false, "Bearer tok"},
      {"307 repeats POST with its body", "", {from("/old", "/rest/api/2/user", 307)}, "POST", 2, "POST",
       "/rest/api/2/user", true, "Bearer tok"},
      {"308 to another host repeats PUT", "", {from("/old", elsewhere + lookup, 308)}, "PUT", 2, "PUT", lookup, true,
       "<absent>"},
  };
  User body;
  body.Name = "b";
  body.Active = true;
  for (const auto& k : cases) {
    sandbox.Reset();
    sandbox.SeedUser({{"name", "a"}});
    sandbox.AddFaults(k.rules);
    JiraConnection c = connect(k.site.empty() ? sandbox.Url : k.site, "tok");
    auto request = std::string(k.method) == "GET" ? c.FormRequest(k.method, "/old") : c.FormRequest(k.method, "/old", body);
    const Exchange e = c.SendRequest(*request, false);
    EXPECT_TRUE(e.Reply.has_value()) << k.label << ": " << failureText(e);
    const auto requests = sandbox.Requests();
    ASSERT_EQ(requests.size(), k.hops) << k.label;
    EXPECT_EQ(RecordedHeader(requests[0], "Authorization"), "Bearer tok") << k.label;
    const auto& last = requests.back();
    EXPECT_EQ(last["method"], k.finalMethod) << k.label;
    EXPECT_EQ(last["target"], k.finalTarget) << k.label;
    EXPECT_EQ(RecordedHeader(last, "Authorization"), k.finalAuthorization) << k.label;
    EXPECT_EQ(RecordedHeader(last, "Content-Type"), "application/json") << k.label;
    EXPECT_EQ(last["body"], k.finalBody ? EncodeJson(body) : "") << k.label;
    EXPECT_EQ(RecordedHeader(last, "Content-Length"),
              k.finalBody ? std::to_string(EncodeJson(body).size()) : "<absent>")
        << k.label;
  }
}

// Followed, a 301, 302 or 303 would turn a write into a GET whose 200 says
// nothing about the write (a login page in front of Jira, http sent to https).
TEST_F(JiraConnectionTest, AWriteIsNotTurnedIntoAGetByARedirect) {
  JiraSandbox sandbox;
  User body;
  body.Name = "b";
  for (const auto& [method, status] : {std::pair{"POST", 301}, std::pair{"PUT", 302}, std::pair{"POST", 303}}) {
    sandbox.Reset();
    sandbox.AddFaults({{{"path", "^/rest/api/2/user$"}, {"redirect", "/login.jsp?os_destination=x"},
                        {"status", status}}});
    JiraConnection c = connect(sandbox.Url);
    auto request = c.FormRequest(method, "/rest/api/2/user", body);
    const Exchange e = c.SendRequest(*request, false);
    const std::string label = std::string(method) + " " + std::to_string(status);
    ASSERT_TRUE(e.Failure.has_value()) << label;
    EXPECT_TRUE(e.Failure->Text().starts_with(std::string(method) + " " + sandbox.Url + "/rest/api/2/user: the site answered " +
                                       std::to_string(status) + " "))
        << e.Failure->Text();
    EXPECT_NE(e.Failure->Text().find("with a redirect to " + sandbox.Url + "/login.jsp?os_destination=x;"), std::string::npos)
        << e.Failure->Text();
    ASSERT_TRUE(e.Reply.has_value()) << label;
    EXPECT_EQ(e.Reply->Status, status);
    EXPECT_EQ(sandbox.Requests().size(), 1u) << label << ": the login page is not asked";
  }

  // Jira's login page in front of every REST call: a GET still follows it.
  sandbox.Reset();
  sandbox.AddFaults({{{"path", "^/rest/api/2/user$"}, {"redirect", "/rest/api/2/user?username=a"}, {"status", 302},
                      {"times", 1}}});
  sandbox.SeedUser({{"name", "a"}});
  JiraConnection c = connect(sandbox.Url);
  EXPECT_TRUE(get(c, "/rest/api/2/user").Ok());
}

TEST_F(JiraConnectionTest, NineRedirectsAreFollowedATenthEndsTheExchange) {
  JiraSandbox sandbox;
  sandbox.SeedUser({{"name", "a"}});
  JiraConnection c = connect(sandbox.Url);

  sandbox.AddFaults({{{"path", "^/rest/api/2/user$"}, {"redirect_chain", 9}, {"times", 1}}});
  const Exchange nine = get(c, "/rest/api/2/user?username=a");
  EXPECT_TRUE(nine.Ok()) << failureText(nine);
  EXPECT_EQ(sandbox.Requests().size(), 10u) << "nine redirects and the final request";

  sandbox.Reset();
  sandbox.SeedUser({{"name", "a"}});
  sandbox.AddFaults({{{"path", "^/rest/api/2/user$"}, {"redirect_chain", 10}, {"times", 1}}});
  const Exchange ten = get(c, "/rest/api/2/user?username=a");
  EXPECT_FALSE(ten.Reply.has_value());
  ASSERT_TRUE(ten.Failure.has_value());
  EXPECT_TRUE(ten.Failure->Text().starts_with("GET " + sandbox.Url + "/_sandbox/chain/1/302/rest/api/2/user?username=a: "))
      << ten.Failure->Text();
  EXPECT_TRUE(ten.Failure->Text().ends_with(": more than 9 redirects in a row; the last one pointed to " + sandbox.Url +
                                     "/_sandbox/chain/0/302/rest/api/2/user?username=a"))
      << ten.Failure->Text();
  EXPECT_EQ(sandbox.Requests().size(), 10u) << "the tenth redirect target is not requested";
  EXPECT_EQ(ErrorReplyText(ten.Reply, *ten.Failure), "No response returned: " + ten.Failure->Text());
}

TEST_F(JiraConnectionTest, HttpsWithATrustedAndAnUntrustedCertificate) {
  JiraSandbox sandbox(Https());
  sandbox.SeedUser({{"name", "a"}});

  JiraConnection untrusted = connect(sandbox.Url);
  const Exchange refused = get(untrusted, "/rest/api/2/user?username=a");
  EXPECT_FALSE(refused.Reply.has_value());
  ASSERT_TRUE(refused.Failure.has_value());
  EXPECT_NE(refused.Failure->Text().find("certificate"), std::string::npos) << refused.Failure->Text();
  EXPECT_TRUE(sandbox.Requests().empty());

  setenv("SSL_CERT_FILE", sandbox.CertPath.c_str(), 1);
  JiraConnection trusted = connect(sandbox.Url);
  for (int i = 0; i < 3; ++i) {
    const Exchange e = get(trusted, "/rest/api/2/user?username=a");
    EXPECT_TRUE(e.Ok()) << i << ": " << failureText(e);
  }
  const auto state = sandbox.State();
  EXPECT_EQ(state["connections"], 1);
  EXPECT_EQ(state["handshakes"], 1);
  EXPECT_EQ(state["requests"][0]["tls"], true);
}

TEST_F(JiraConnectionTest, OneConnectionServesEveryRequest) {
  JiraSandbox sandbox(WithGroups("g"));
  sandbox.SeedUser({{"name", "a"}});
  JiraConnection c = connect(sandbox.Url);
  for (int i = 0; i < 30; ++i) {
    get(c, "/rest/api/2/user?username=a");
    get(c, "/rest/api/2/user?username=missing");  // failures do not cost the connection
    auto add = c.FormRequest("POST", "/rest/api/2/group/user?groupname=g", GroupMember{"a"});
    c.SendRequest(*add, true);
  }
  const auto state = sandbox.State();
  EXPECT_EQ(state["requests"].size(), 90u);
  EXPECT_EQ(state["connections"], 1);
}

TEST_F(JiraConnectionTest, ExchangesThatEndWithoutAnAnswer) {
  JiraSandbox sandbox;
  sandbox.AddFaults({{{"path", "^/closed$"}, {"action", "close"}},
                     {{"path", "^/truncated$"}, {"action", "truncate"}, {"status", 200}, {"body", "{\"a\":"}}});
  const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort());
  struct Case {
    const char* label;
    std::string address;
    std::string path;
    std::string prefix;
    std::string contains;
  };
  const Case cases[] = {
      {"connection refused", refused, "/rest/api/2/user", "GET " + refused + "/rest/api/2/user: ",
       "Couldn't connect to server"},
      {"closed without answer", sandbox.Url, "/closed", "GET " + sandbox.Url + "/closed: ", "Empty reply from server"},
      {"body cut short", sandbox.Url, "/truncated", "GET " + sandbox.Url + "/truncated: ", "Transferred a partial file"},
      {"empty site address", "", "/rest/api/2/user", "GET /rest/api/2/user: ", "the address names no scheme"},
      {"no scheme", "jira.example.com", "/rest/api/2/user", "GET jira.example.com/rest/api/2/user: ",
       "the address names no scheme"},
      {"other scheme", "ftp://127.0.0.1/", "/rest/api/2/user", "GET ftp://127.0.0.1/rest/api/2/user: ",
       "the scheme \"ftp\" is neither http nor https"},
      {"no host", "http:/jira", "/rest/api/2/user", "GET http:/jira/rest/api/2/user: ", "the address names no host"},
      {"host does not resolve", "http://no-such-host.invalid", "/rest/api/2/user",
       "GET http://no-such-host.invalid/rest/api/2/user: ", "resolve"},
  };
  for (const auto& k : cases) {
    JiraConnection c = connect(k.address);
    const Exchange e = get(c, k.path);
    EXPECT_FALSE(e.Reply.has_value()) << k.label;
    ASSERT_TRUE(e.Failure.has_value()) << k.label;
    EXPECT_TRUE(e.Failure->Text().starts_with(k.prefix)) << k.label << ": " << e.Failure->Text();
    EXPECT_NE(e.Failure->Text().find(k.contains), std::string::npos) << k.label << ": " << e.Failure->Text();
    EXPECT_EQ(e.Failure->Text().find("tok"), std::string::npos) << k.label << ": the token stays out of the text";
  }
}

// No answer is held past 16 MiB: a larger body fails the exchange naming the
// cap (a body of exactly the cap is taken whole); a write met so may have been
// carried out.
TEST_F(JiraConnectionTest, AnswersAreCappedAt16MiB) {
  JiraSandbox sandbox;
  constexpr long kCap = 16L * 1024 * 1024;
  sandbox.AddFaults({{{"path", "^/exact$"}, {"action", "huge"}, {"size", kCap}},
                     {{"path", "^/over$"}, {"action", "huge"}, {"size", kCap + 1}},
                     {{"path", "^/endless$"}, {"action", "huge"}, {"size", 64 * kCap}}});
  JiraConnection c = connect(sandbox.Url);
  const Exchange exact = get(c, "/exact", /*expectRecord=*/false);
  ASSERT_TRUE(exact.Ok()) << failureText(exact);
  EXPECT_EQ(exact.Reply->Body.size(), static_cast<std::size_t>(kCap));
  const std::string cap = "the answer's body is larger than the 16 MiB staffsync accepts; it was not read further";
  for (const char* path : {"/over", "/endless"}) {
    const Exchange e = get(c, path, /*expectRecord=*/false);
    EXPECT_FALSE(e.Reply.has_value()) << path;
    EXPECT_EQ(failureText(e), "GET " + sandbox.Url + path + ": " + cap);
  }
  auto post = c.FormRequest("POST", "/endless", GroupMember{"a.b"});
  ASSERT_TRUE(post.has_value());
  const Exchange written = c.SendRequest(*post, /*expectRecord=*/true);
  ASSERT_TRUE(written.Failure.has_value());
  EXPECT_TRUE(written.Failure->Is(ErrorKind::kUnknownOutcome)) << failureText(written);
  EXPECT_NE(failureText(written).find(cap), std::string::npos) << failureText(written);
}

TEST_F(JiraConnectionTest, ATokenThatWouldBreakTheHeaderIsNotSent) {
  JiraSandbox sandbox;
  const std::string token = "secret\r\nX-Injected: yes";
  JiraConnection c = connect(sandbox.Url, token);
  const Exchange e = get(c, "/rest/api/2/user?username=a");
  EXPECT_FALSE(e.Reply.has_value());
  EXPECT_EQ(e.Failure->Text(),
            "GET " + sandbox.Url + "/rest/api/2/user?username=a: the token holds a control character and cannot be sent");
  EXPECT_TRUE(sandbox.Requests().empty());
}

// A listening socket on a free loopback port; `port` receives its number.
int listenOnLoopback(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(fd, 4);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// A forwarding HTTP proxy on loopback: one connection at a time, each request
// sent on to its origin with "Connection: close" and the answer relayed back.
class ForwardingProxy {
 public:
  ForwardingProxy() {
    listen_ = listenOnLoopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ForwardingProxy() {
    shutdown(listen_, SHUT_RDWR);
    close(listen_);
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> RequestLines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void serve() {
    for (int served = 0; served < 16; ++served) {
      const int client = accept(listen_, nullptr, nullptr);
      if (client < 0) return;
      relay(client);
      close(client);
    }
  }

  static bool sendAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  void relay(int client) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t headEnd = head.find("\r\n\r\n") + 4;
    std::string body = head.substr(headEnd);
    head.resize(headEnd);
    const std::string requestLine = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard lock(mu_);
      lines_.push_back(requestLine);
    }
    // "GET http://127.0.0.1:PORT/path HTTP/1.1"
    const auto sp1 = requestLine.find(' ');
    const auto sp2 = requestLine.rfind(' ');
    const std::string target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    const auto hostStart = target.find("://") + 3;
    const auto pathStart = target.find('/', hostStart);
    const std::string authority = target.substr(hostStart, pathStart - hostStart);
    const int port = std::stoi(authority.substr(authority.rfind(':') + 1));
    std::size_t length = 0;
    std::string headers;
    for (std::size_t pos = head.find("\r\n") + 2; pos + 2 < head.size();) {
      const auto end = head.find("\r\n", pos);
      const std::string line = head.substr(pos, end - pos);
      pos = end + 2;
      if (strncasecmp(line.c_str(), "Proxy-Connection:", 17) == 0 || strncasecmp(line.c_str(), "Connection:", 11) == 0) {
        continue;
      }
      if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0) length = std::stoul(line.substr(15));
      headers += line + "\r\n";
    }
    while (body.size() < length) {
      const ssize_t n = recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      body.append(buffer, static_cast<std::size_t>(n));
    }
    const int origin = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(origin, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        sendAll(origin, requestLine.substr(0, sp1 + 1) + target.substr(pathStart) + requestLine.substr(sp2) + "\r\n" +
                            headers + "Connection: close\r\n\r\n" + body)) {
      ssize_t n;
      while ((n = recv(origin, buffer, sizeof buffer, 0)) > 0) {
        if (!sendAll(client, std::string(buffer, static_cast<std::size_t>(n)))) break;
      }
    }
    close(origin);
  }

  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(JiraConnectionTest, ProxyFromTheEnvironment) {
  JiraSandbox sandbox;
  sandbox.SeedUser({{"name", "a"}});
  const std::string target = sandbox.Url + "/rest/api/2/user?username=a";
  struct Case {
    const char* label;
    std::vector<std::pair<const char*, std::string>> env;
    bool proxied;
  };
  ForwardingProxy proxy;
  const Case cases[] = {
      {"upper case", {{"HTTP_PROXY", proxy.Url()}}, true},
      {"lower case", {{"http_proxy", proxy.Url()}}, true},
      {"https proxy does not serve http", {{"HTTPS_PROXY", proxy.Url()}}, false},
      {"NO_PROXY names the host", {{"HTTP_PROXY", proxy.Url()}, {"NO_PROXY", "example.com,127.0.0.1"}}, false},
      {"no_proxy star", {{"http_proxy", proxy.Url()}, {"no_proxy", "*"}}, false},
  };
  std::size_t expectedLines = 0;
  for (const auto& k : cases) {
    for (const char* name : kProxyVariables) unsetenv(name);
    for (const auto& [name, value] : k.env) setenv(name, value.c_str(), 1);
    JiraConnection c = connect(sandbox.Url);
    const Exchange e = get(c, "/rest/api/2/user?username=a");
    EXPECT_TRUE(e.Ok()) << k.label << ": " << failureText(e);
    if (k.proxied) ++expectedLines;
    const auto lines = proxy.RequestLines();
    ASSERT_EQ(lines.size(), expectedLines) << k.label;
    if (k.proxied) {
      EXPECT_EQ(lines.back(), "GET " + target + " HTTP/1.1") << k.label;
    }
    EXPECT_EQ(RecordedHeader(sandbox.Requests().back(), "Authorization"), "Bearer tok") << k.label;
  }
}

TEST_F(JiraConnectionTest, MalformedProxyAddressIsNeverShownWithItsCredentials) {
  JiraSandbox sandbox;
  const int port = closedPort();
  struct Case {
    const char* label;
    std::string proxy;
    std::string shown;  // how the failure names the proxy
  };
  const Case cases[] = {
      {"bad syntax", "http://proxyuser:s3cr%65t@[127.0.0.1:" + std::to_string(port),
       "http://[127.0.0.1:" + std::to_string(port)},
      {"unknown scheme", "bogus://proxyuser:s3cret@127.0.0.1:" + std::to_string(port),
       "bogus://127.0.0.1:" + std::to_string(port)},
      {"proxy down", "http://proxyuser:s3cret@127.0.0.1:" + std::to_string(port),
       "http://127.0.0.1:" + std::to_string(port)},
  };
  for (const auto& k : cases) {
    setenv("HTTP_PROXY", k.proxy.c_str(), 1);
    unsetenv("NO_PROXY");
    JiraConnection c = connect(sandbox.Url);
    const Exchange e = get(c, "/rest/api/2/user?username=a");
    ASSERT_TRUE(e.Failure.has_value()) << k.label;
    const std::string text = ErrorReplyText(e.Reply, *e.Failure);
    for (const char* secret : {"proxyuser", "s3cret", "s3cr%65t"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << k.label << ": " << text;
    }
    EXPECT_NE(text.find("proxy " + k.shown), std::string::npos) << k.label << ": " << text;
  }
  EXPECT_TRUE(sandbox.Requests().empty());

  // libcurl reads "*" among other names as a name and uses the proxy, whose
  // malformed address it quotes whole: hidden all the same.
  setenv("HTTP_PROXY", cases[0].proxy.c_str(), 1);
  setenv("NO_PROXY", "*,example.org", 1);
  JiraConnection c = connect(sandbox.Url);
  const Exchange e = get(c, "/rest/api/2/user?username=a");
  ASSERT_TRUE(e.Failure.has_value());
  const std::string text = ErrorReplyText(e.Reply, *e.Failure);
  for (const char* secret : {"proxyuser", "s3cret", "s3cr%65t"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
  EXPECT_NE(text.find(cases[0].shown), std::string::npos) << text;
}

TEST(ProxyAddress, CredentialsAreHiddenAndNoProxyIsRead) {
  EXPECT_EQ(ProxyWithoutCredentials("http://u:p@h:3128"), "http://h:3128");
  EXPECT_EQ(ProxyWithoutCredentials("http://u:p@ss@h:3128"), "http://h:3128");
  EXPECT_EQ(ProxyWithoutCredentials("u:p@h:3128"), "h:3128");
  EXPECT_EQ(ProxyWithoutCredentials("http://h:3128"), "http://h:3128");
  // The host name holds the user name: only the credentials go.
  EXPECT_EQ(HideProxyCredentials("cannot reach http://proxy:pw@proxy.corp:8080 (user proxy, password pw)",
                                 "http://proxy:pw@proxy.corp:8080"),
            "cannot reach http://proxy.corp:8080 (user ***, password ***)");
  EXPECT_EQ(HideProxyCredentials("in 'http://a:%70w@h'", "http://a:%70w@h"), "in 'http://h'");
  EXPECT_EQ(HideProxyCredentials("secret pw", "http://a:%70w@h"), "secret ***");
  EXPECT_EQ(HideProxyCredentials("no credentials here", "http://h:1"), "no credentials here");

  EXPECT_TRUE(ProxyExempt("jira.example.com", "example.com"));
  EXPECT_TRUE(ProxyExempt("Jira.Example.com", " .example.com"));
  EXPECT_TRUE(ProxyExempt("127.0.0.1", "x, 127.0.0.1"));
  EXPECT_TRUE(ProxyExempt("anything", "*"));
  // As libcurl reads it: "*" among other names is just a name.
  EXPECT_FALSE(ProxyExempt("anything", "*,example.org"));
  EXPECT_TRUE(ProxyExempt("jira.example.org", "*,example.org"));
  EXPECT_TRUE(ProxyExempt("jira.example.org", "intranet example.org"));
  EXPECT_FALSE(ProxyExempt("badexample.com", "example.com"));
  EXPECT_FALSE(ProxyExempt("jira", ""));
}

TEST(RetryPolicy, RetryAfterInSecondsOrAsAnHttpDate) {
  const std::time_t now = 1'700'000'000;  // Tue, 14 Nov 2023 22:13:20 GMT
  EXPECT_EQ(RetryAfterWait("5", now), std::chrono::seconds(5));
  EXPECT_EQ(RetryAfterWait(" 0 ", now), std::chrono::seconds(0));
  EXPECT_EQ(RetryAfterWait("Tue, 14 Nov 2023 22:13:32 GMT", now), std::chrono::seconds(12));
  EXPECT_EQ(RetryAfterWait("Tuesday, 14-Nov-23 22:14:20 GMT", now), std::chrono::seconds(60));
  EXPECT_EQ(RetryAfterWait("Tue, 14 Nov 2023 22:00:00 GMT", now), std::chrono::seconds(0)) << "a date passed";
  EXPECT_GT(RetryAfterWait("99999999999999999999", now), kMaxWait);
  EXPECT_EQ(RetryAfterWait("", now), kDefaultWait);
  EXPECT_EQ(RetryAfterWait("soon", now), kDefaultWait);
  EXPECT_EQ(RetryAfterWait("-3", now), kDefaultWait);
  EXPECT_TRUE(RetriedStatus(429));
  EXPECT_TRUE(RetriedStatus(503));
  for (long status : {500L, 502L, 504L, 408L, 400L}) EXPECT_FALSE(RetriedStatus(status)) << status;
}

TEST_F(JiraConnectionTest, BusyJiraIsAskedAgainWithinTheBound) {
  JiraSandbox sandbox;
  sandbox.SeedUser({{"name", "a"}});
  struct Case {
    const char* label;
    nlohmann::json rule;  // on the lookup, "times" set by `busy`
    int busy;             // busy answers before the site answers
    std::vector<long> waits;
    bool ok;
    std::string ending;  // of the failure
  };
  const auto busyWith = [](int status, const char* retryAfter) {
    nlohmann::json rule = {{"path", "^/rest/api/2/user$"}, {"status", status}, {"body", {{"errorMessages", {"busy"}}}}};
    if (retryAfter != nullptr) rule["headers"] = {{"Retry-After", retryAfter}};
    return rule;
  };
  const Case cases[] = {
      {"429 twice, then the answer", busyWith(429, "1"), 2, {1, 1}, true, ""},
      {"503 without Retry-After", busyWith(503, nullptr), 1, {2}, true, ""},
      {"429 past the last retry", busyWith(429, "3"), 4, {3, 3, 3}, false,
       "Status code: 429; still 429 after 3 further attempts (Jira asked to wait 3 s)"},
      {"a wait past the bound", busyWith(429, "31"), 1, {}, false,
       "Status code: 429; not asked again: Jira asked to wait 31 s, longer than the 30 s staffsync waits"},
      {"500 is not asked again", busyWith(500, "1"), 1, {}, false, "Status code: 500"},
  };
  for (const auto& k : cases) {
    sandbox.Reset();
    sandbox.SeedUser({{"name", "a"}});
    nlohmann::json rule = k.rule;
    rule["times"] = k.busy;
    sandbox.AddFaults({rule});
    JiraConnection c = connect(sandbox.Url);
    std::vector<long> waits;
    c.SetSleep([&](std::chrono::seconds wait) { waits.push_back(static_cast<long>(wait.count())); });
    std::vector<std::string> notices;
    auto request = c.FormRequest("GET", "/rest/api/2/user?username=a");
    ASSERT_TRUE(request.has_value()) << k.label;
    const Exchange e = c.SendRequest(*request, true, [&](const std::string& text) { notices.push_back(text); });
    // Stop at the first broken expectation: what follows reads the failure.
    ASSERT_EQ(e.Ok(), k.ok) << k.label << ": " << failureText(e);
    if (!k.ok) {
      EXPECT_TRUE(e.Failure->Text().ends_with(k.ending)) << k.label << ": " << e.Failure->Text();
      EXPECT_EQ(e.Failure->HttpStatus(), k.rule["status"].get<long>()) << k.label;
    }
    EXPECT_EQ(waits, k.waits) << k.label;
    ASSERT_EQ(notices.size(), k.waits.size()) << k.label;
    if (!notices.empty()) {
      EXPECT_NE(notices[0].find(" на GET " + sandbox.Url + "/rest/api/2/user?username=a; повторяем через "),
                std::string::npos)
          << notices[0];
      EXPECT_TRUE(notices.back().ends_with("(попытка " + std::to_string(k.waits.size() + 1) + " из 4)")) << notices.back();
    }
    EXPECT_EQ(sandbox.Requests().size(), k.waits.size() + 1) << k.label;
  }
}

// libcurl would send a request again on a new connection when a kept-alive
// one closes after the request went out and before any answer; a write must
// not reach Jira twice.
TEST_F(JiraConnectionTest, AWriteCutOffOnAReusedConnectionIsNotSentAgain) {
  JiraSandbox sandbox(WithGroups("g"));
  sandbox.SeedUser({{"name", "a"}});
  sandbox.AddFaults({{{"method", "POST"}, {"path", "^/rest/api/2/group/user$"}, {"action", "close"}}});
  JiraConnection c = connect(sandbox.Url);
  ASSERT_TRUE(get(c, "/rest/api/2/user?username=a").Ok());  // opens the connection that the POST reuses
  auto add = c.FormRequest("POST", "/rest/api/2/group/user?groupname=g", GroupMember{"a"});
  const Exchange e = c.SendRequest(*add, true);
  EXPECT_FALSE(e.Reply.has_value());
  ASSERT_TRUE(e.Failure.has_value());
  EXPECT_EQ(e.Failure->Text(), "POST " + sandbox.Url +
                            "/rest/api/2/group/user?groupname=g: the connection closed after the request was sent and "
                            "before any answer; the request was not sent again, so whether Jira carried it out is "
                            "unknown");
  EXPECT_TRUE(e.Failure->Is(ErrorKind::kUnknownOutcome));
  EXPECT_FALSE(e.Failure->Is(ErrorKind::kTimeout));
  const auto requests = sandbox.Requests();
  ASSERT_EQ(requests.size(), 2u) << "the POST arrives once";
  EXPECT_EQ(requests[1]["method"], "POST");
  EXPECT_EQ(requests[0]["connection"], requests[1]["connection"]);

  // A GET is harmless to repeat, and libcurl still does.
  sandbox.Reset();
  sandbox.SeedUser({{"name", "a"}});
  sandbox.AddFaults({{{"method", "GET"}, {"path", "^/rest/api/2/user$"}, {"query", "username=b$"},
                      {"action", "close"}, {"times", 1}}});
  ASSERT_TRUE(get(c, "/rest/api/2/user?username=a").Ok());
  const Exchange again = get(c, "/rest/api/2/user?username=b");
  ASSERT_TRUE(again.Reply.has_value()) << failureText(again);
  EXPECT_EQ(again.Reply->Status, 404);
}

// A listener on loopback that accepts connections, reads what comes and
// never answers: a hung application server, or a load balancer that holds
// the socket.
class SilentListener {
 public:
  SilentListener() {
    listen_ = listenOnLoopback(port_);
    thread_ = std::thread([this] {
      std::vector<int> held;
      for (int client; (client = accept(listen_, nullptr, nullptr)) >= 0;) {
        char buffer[4096];
        const ssize_t n = recv(client, buffer, sizeof buffer, 0);
        if (n > 0) received_ += static_cast<int>(n);
        held.push_back(client);
      }
      for (int fd : held) close(fd);
    });
  }
  ~SilentListener() {
    shutdown(listen_, SHUT_RDWR);
    close(listen_);
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Received() const { return received_; }

 private:
  int listen_ = -1;
  int port_ = 0;
  std::atomic<int> received_{0};
  std::thread thread_;
};

TEST_F(JiraConnectionTest, ASiteThatNeverAnswersEndsTheRequestWithinItsTimeLimit) {
  SilentListener silent;
  JiraConnection c = connect(silent.Url(), "tok", std::chrono::seconds(1));
  struct Case {
    const char* label;
    const char* method;
    bool unknownOutcome;
  };
  User body;
  body.Name = "a";
  for (const Case& k : {Case{"lookup", "GET", false}, Case{"create", "POST", true}, Case{"update", "PUT", true}}) {
    auto request = std::string(k.method) == "GET" ? c.FormRequest(k.method, "/rest/api/2/user?username=a")
                                                  : c.FormRequest(k.method, "/rest/api/2/user?username=a", body);
    ASSERT_TRUE(request.has_value()) << k.label;
    const auto started = std::chrono::steady_clock::now();
    const Exchange e = c.SendRequest(*request, true);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(e.Reply.has_value()) << k.label;
    ASSERT_TRUE(e.Failure.has_value()) << k.label;
    const std::string limit = std::string(k.method) + " " + silent.Url() +
                              "/rest/api/2/user?username=a: the request did not complete within its time limit of 1 s "
                              "(--request-timeout)";
    EXPECT_EQ(e.Failure->Text(),
              k.unknownOutcome ? limit + "; the request had gone out, so whether Jira carried it out is unknown" : limit)
        << k.label;
    EXPECT_TRUE(e.Failure->Is(ErrorKind::kTimeout)) << k.label;
    EXPECT_EQ(e.Failure->Is(ErrorKind::kUnknownOutcome), k.unknownOutcome) << k.label;
    EXPECT_EQ(e.Failure->Kind(), k.unknownOutcome ? ErrorKind::kUnknownOutcome : ErrorKind::kTimeout) << k.label;
    EXPECT_EQ(ErrorReplyText(e.Reply, *e.Failure), "No response returned: " + e.Failure->Text()) << k.label;
    // Far below the connection set-up limit of 30 s: the whole request is bounded.
    EXPECT_LT(took, std::chrono::seconds(15)) << k.label;
  }
  EXPECT_GT(silent.Received(), 0) << "the requests went out";
}

// A wait that Jira asks of one connection holds back the run's others; the
// connection that met it does not wait twice.
TEST_F(JiraConnectionTest, BusyAnswerHoldsBackTheOtherConnections) {
  JiraSandbox sandbox;
  sandbox.SeedUser({{"name", "a"}});
  sandbox.AddFaults({{{"path", "^/rest/api/2/user$"}, {"status", 429}, {"headers", {{"Retry-After", "2"}}},
                      {"times", 1}, {"body", {{"errorMessages", {"Rate limit exceeded."}}}}}});
  auto gate = std::make_shared<RateGate>();
  JiraConnection busy = connect(sandbox.Url);
  JiraConnection other = connect(sandbox.Url);
  busy.SetGate(gate);
  other.SetGate(gate);
  std::vector<long> busyWaits, otherWaits;
  busy.SetSleep([&](std::chrono::seconds wait) { busyWaits.push_back(static_cast<long>(wait.count())); });
  other.SetSleep([&](std::chrono::seconds wait) { otherWaits.push_back(static_cast<long>(wait.count())); });

  EXPECT_TRUE(get(busy, "/rest/api/2/user?username=a").Ok());
  EXPECT_EQ(busyWaits, std::vector<long>{2}) << "the retry's own wait, once";
  // The sleeps were recorded, not slept: the gate's time is still ahead.
  EXPECT_TRUE(get(other, "/rest/api/2/user?username=a").Ok());
  EXPECT_EQ(otherWaits, std::vector<long>{2}) << "held back until the wait asked of the first";

  JiraConnection alone = connect(sandbox.Url);
  std::vector<long> aloneWaits;
  alone.SetSleep([&](std::chrono::seconds wait) { aloneWaits.push_back(static_cast<long>(wait.count())); });
  EXPECT_TRUE(get(alone, "/rest/api/2/user?username=a").Ok());
  EXPECT_TRUE(aloneWaits.empty()) << "a connection without the gate";
}

TEST_F(JiraConnectionTest, RetriesStayWithinTheTimeLimit) {
  JiraSandbox sandbox;
  sandbox.SeedUser({{"name", "a"}});
  sandbox.AddFaults({{{"path", "^/rest/api/2/user$"}, {"status", 429}, {"headers", {{"Retry-After", "5"}}},
                      {"body", {{"errorMessages", {"Rate limit exceeded."}}}}}});
  JiraConnection c = connect(sandbox.Url, "tok", std::chrono::seconds(3));
  std::vector<long> waits;
  c.SetSleep([&](std::chrono::seconds wait) { waits.push_back(static_cast<long>(wait.count())); });
  const Exchange e = get(c, "/rest/api/2/user?username=a");
  ASSERT_TRUE(e.Failure.has_value());
  EXPECT_TRUE(e.Failure->Text().ends_with("Status code: 429; not asked again: Jira asked to wait 5 s, and the "
                                          "request's time limit of 3 s (--request-timeout) would pass first"))
      << e.Failure->Text();
  EXPECT_EQ(e.Failure->HttpStatus(), 429);
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(sandbox.Requests().size(), 1u);
}

// The token never travels unencrypted once the site asked for TLS, and goes
// only to the site's host: over its own scheme and port, or over https.
TEST_F(JiraConnectionTest, TheTokenGoesOnlyWhereTheSiteSendsItSafely) {
  JiraSandbox secure(Https());
  JiraSandbox plain;
  JiraSandbox otherPlain;
  setenv("SSL_CERT_FILE", secure.CertPath.c_str(), 1);
  const std::string lookup = "/rest/api/2/user?username=a";
  User body;
  body.Name = "a";
  struct Case {
    const char* label;
    JiraSandbox* site;
    int status;
    std::string location;
    const char* method;
    JiraSandbox* reached;  // where the redirect leads; nullptr: refused
    std::string authorization;
  };
  const Case cases[] = {
      {"https to http on the same host, GET", &secure, 302, plain.Url + lookup, "GET", nullptr, ""},
      {"https to http on the same host, POST", &secure, 307, plain.Url + lookup, "POST", nullptr, ""},
      {"https to http, another host name", &secure, 302,
       "http://localhost:" + std::to_string(plain.Port()) + lookup, "GET", nullptr, ""},
      {"http site to https on its host", &plain, 302, secure.Url + lookup, "GET", &secure, "Bearer tok"},
      {"http site to another port over http", &plain, 307, otherPlain.Url + lookup, "PUT", &otherPlain, "<absent>"},
  };
  for (const auto& k : cases) {
    for (JiraSandbox* s : {&secure, &plain, &otherPlain}) {
      s->Reset();
      s->SeedUser({{"name", "a"}});
    }
    k.site->AddFaults({{{"path", "^/old$"}, {"redirect", k.location}, {"status", k.status}}});
    JiraConnection c = connect(k.site->Url, "tok");
    auto request = std::string(k.method) == "GET" ? c.FormRequest(k.method, "/old") : c.FormRequest(k.method, "/old", body);
    ASSERT_TRUE(request.has_value()) << k.label;
    const Exchange e = c.SendRequest(*request, false);
    EXPECT_EQ(RecordedHeader(k.site->Requests().at(0), "Authorization"), "Bearer tok") << k.label;
    if (k.reached == nullptr) {
      ASSERT_TRUE(e.Failure.has_value()) << k.label;
      EXPECT_EQ(e.Failure->Text(), std::string(k.method) + " " + k.site->Url + "/old: the site answered " +
                                       std::to_string(k.status) + (k.status == 302 ? " Found" : " Temporary Redirect") +
                                       " with a redirect to " + k.location +
                                       "; a request is not followed from https to http, where it and the token "
                                       "would travel unencrypted")
          << k.label;
      ASSERT_TRUE(e.Reply.has_value()) << k.label;
      EXPECT_EQ(e.Failure->HttpStatus(), k.status) << k.label;
      EXPECT_TRUE(plain.Requests().empty()) << k.label << ": the http listener gets nothing";
    } else {
      ASSERT_TRUE(e.Ok()) << k.label << ": " << failureText(e);
      const auto requests = k.reached->Requests();
      ASSERT_EQ(requests.size(), 1u) << k.label;
      EXPECT_EQ(requests[0]["method"], k.method) << k.label;
      EXPECT_EQ(RecordedHeader(requests[0], "Authorization"), k.authorization) << k.label;
    }
  }
}

}  // namespace
}  // namespace staffsync::atlassian
