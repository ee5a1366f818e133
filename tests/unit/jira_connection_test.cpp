// The request layer against the Jira sandbox: what goes on the wire, status
// handling, redirects, HTTPS, proxies and connection reuse.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "atlassian/connection.hpp"
#include "atlassian/error_reply.hpp"
#include "jira_sandbox.hpp"

namespace staffsync::atlassian {
namespace {

using staffsync::testing::JiraSandbox;
using staffsync::testing::RecordedHeader;
using staffsync::testing::Https;
using staffsync::testing::WithGroups;
using staffsync::testing::WithToken;
using Headers = std::vector<std::pair<std::string, std::string>>;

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

  static JiraConnection connect(const std::string& address, const std::string& token = "tok") {
    auto connection = NewJiraConnection(address, token);
    EXPECT_TRUE(connection.has_value()) << address;
    return connection.has_value() ? std::move(*connection) : JiraConnection();
  }

  static Exchange get(JiraConnection& c, const std::string& path, bool expectRecord = true) {
    auto request = c.FormRequest("GET", path);
    EXPECT_TRUE(request.has_value());
    return c.SendRequest(*request, expectRecord);
  }
};

Headers headersOf(const nlohmann::json& request) {
  Headers out;
  for (const auto& pair : request["headers"]) out.emplace_back(pair[0], pair[1]);
  return out;
}

std::string hostOf(const JiraSandbox& s) { return "127.0.0.1:" + std::to_string(s.Port()); }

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
  ASSERT_TRUE(e.Ok()) << *e.Failure;
  EXPECT_EQ(e.Reply->Status, 200);
  EXPECT_EQ(e.Reply->StatusLine, "200 OK");

  const auto requests = sandbox.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["target"], "/rest/api/2/user?username=a.b");
  EXPECT_EQ(requests[0]["version"], "HTTP/1.1");
  EXPECT_EQ(headersOf(requests[0]), (Headers{{"Host", hostOf(sandbox)},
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
  EXPECT_EQ(*e.Failure, "request failed. Please analyze the request body for more details. Status code: 404");
  EXPECT_EQ(e.Reply->Status, 404);
  EXPECT_EQ(e.Reply->StatusLine, "404 Not Found");
  EXPECT_EQ(e.Reply->Header("content-type"), "application/json;charset=UTF-8");
  EXPECT_EQ(ErrorReplyText(e.Reply, *e.Failure),
            "The user named 'nobody' does not exist: request failed. Please analyze the request body for more "
            "details. Status code: 404");

  JiraConnection wrongToken = connect(sandbox.Url, "wrong");
  const Exchange denied = get(wrongToken, "/rest/api/2/user?username=nobody");
  // Jira answers a wrong token with its HTML page, folded whole.
  const std::string deniedText = ErrorReplyText(denied.Reply, *denied.Failure);
  EXPECT_TRUE(deniedText.starts_with("401 Unauthorized: <!DOCTYPE html>")) << deniedText;
  EXPECT_TRUE(deniedText.ends_with("</html>\n: request failed. Please analyze the request body for more details. "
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
  EXPECT_TRUE(withRecord.Failure->starts_with("decoding the answer: parse error at line 1, column 1"))
      << *withRecord.Failure;
  EXPECT_EQ(ErrorReplyText(withRecord.Reply, *withRecord.Failure),
            *withRecord.Failure + ": read on closed response body");

  const Exchange withoutRecord = c.SendRequest(*request, false);
  EXPECT_TRUE(withoutRecord.Ok()) << "no record expected: the body is not read";
}

TEST_F(JiraConnectionTest, RedirectsKeepTheTokenOnlyOnTheSiteHost) {
  JiraSandbox sandbox;
  sandbox.SeedUser({{"name", "a"}});
  const std::string elsewhere = "http://localhost:" + std::to_string(sandbox.Port());
  struct Case {
    const char* label;
    nlohmann::json rule;
    const char* method;
    std::string path;
    std::string finalMethod;
    std::string finalTarget;
    bool finalBody;
    std::string finalAuthorization;
  };
  const std::string lookup = "/rest/api/2/user?username=a";
  const Case cases[] = {
      {"302 within the site", {{"redirect", lookup}, {"status", 302}}, "GET", "/old", "GET", lookup, false,
       "Bearer tok"},
      {"302 to another host name", {{"redirect", elsewhere + lookup}, {"status", 302}}, "GET", "/old", "GET", lookup,
       false, "<absent>"},
      {"301 turns POST into GET", {{"redirect", lookup}, {"status", 301}}, "POST", "/old", "GET", lookup, false,
       "Bearer tok"},
      {"303 turns PUT into GET", {{"redirect", lookup}, {"status", 303}}, "PUT", "/old", "GET", lookup, false,
       "Bearer tok"},
      {"307 repeats POST with its body", {{"redirect", "/rest/api/2/user"}, {"status", 307}}, "POST", "/old", "POST",
       "/rest/api/2/user", true, "Bearer tok"},
      {"308 to another host repeats PUT", {{"redirect", elsewhere + "/rest/api/2/user?username=a"}, {"status", 308}},
       "PUT", "/old", "PUT", "/rest/api/2/user?username=a", true, "<absent>"},
  };
  User body;
  body.Name = "b";
  body.Active = true;
  for (const auto& k : cases) {
    sandbox.Reset();
    sandbox.SeedUser({{"name", "a"}});
    nlohmann::json rule = k.rule;
    rule["path"] = "^/old$";
    sandbox.AddFaults({rule});
    JiraConnection c = connect(sandbox.Url, "tok");
    auto request = std::string(k.method) == "GET" ? c.FormRequest(k.method, k.path) : c.FormRequest(k.method, k.path, body);
    const Exchange e = c.SendRequest(*request, false);
    EXPECT_TRUE(e.Reply.has_value()) << k.label;
    const auto requests = sandbox.Requests();
    ASSERT_EQ(requests.size(), 2u) << k.label;
    EXPECT_EQ(RecordedHeader(requests[0], "Authorization"), "Bearer tok") << k.label;
    EXPECT_EQ(requests[1]["method"], k.finalMethod) << k.label;
    EXPECT_EQ(requests[1]["target"], k.finalTarget) << k.label;
    EXPECT_EQ(RecordedHeader(requests[1], "Authorization"), k.finalAuthorization) << k.label;
    EXPECT_EQ(RecordedHeader(requests[1], "Content-Type"), "application/json") << k.label;
    EXPECT_EQ(requests[1]["body"], k.finalBody ? EncodeJson(body) : "") << k.label;
    EXPECT_EQ(RecordedHeader(requests[1], "Content-Length"),
              k.finalBody ? std::to_string(EncodeJson(body).size()) : "<absent>")
        << k.label;
  }
}

TEST_F(JiraConnectionTest, NineRedirectsAreFollowedATenthEndsTheExchange) {
  JiraSandbox sandbox;
  sandbox.SeedUser({{"name", "a"}});
  JiraConnection c = connect(sandbox.Url);

  sandbox.AddFaults({{{"path", "^/rest/api/2/user$"}, {"redirect_chain", 9}, {"times", 1}}});
  const Exchange nine = get(c, "/rest/api/2/user?username=a");
  EXPECT_TRUE(nine.Ok()) << nine.Failure.value_or("");
  EXPECT_EQ(sandbox.Requests().size(), 10u) << "nine redirects and the final request";

  sandbox.Reset();
  sandbox.SeedUser({{"name", "a"}});
  sandbox.AddFaults({{{"path", "^/rest/api/2/user$"}, {"redirect_chain", 10}, {"times", 1}}});
  const Exchange ten = get(c, "/rest/api/2/user?username=a");
  EXPECT_FALSE(ten.Reply.has_value());
  ASSERT_TRUE(ten.Failure.has_value());
  EXPECT_TRUE(ten.Failure->starts_with("Get \"" + sandbox.Url + "/_sandbox/chain/0/302/rest/api/2/user?username=a\": "))
      << *ten.Failure;
  EXPECT_TRUE(ten.Failure->ends_with(": stopped after 10 redirects")) << *ten.Failure;
  EXPECT_EQ(sandbox.Requests().size(), 10u) << "the tenth redirect target is not requested";
  EXPECT_EQ(ErrorReplyText(ten.Reply, *ten.Failure), "No response returned: " + *ten.Failure);
}

TEST_F(JiraConnectionTest, HttpsWithATrustedAndAnUntrustedCertificate) {
  JiraSandbox sandbox(Https());
  sandbox.SeedUser({{"name", "a"}});

  JiraConnection untrusted = connect(sandbox.Url);
  const Exchange refused = get(untrusted, "/rest/api/2/user?username=a");
  EXPECT_FALSE(refused.Reply.has_value());
  ASSERT_TRUE(refused.Failure.has_value());
  EXPECT_NE(refused.Failure->find("certificate"), std::string::npos) << *refused.Failure;
  EXPECT_TRUE(sandbox.Requests().empty());

  setenv("SSL_CERT_FILE", sandbox.CertPath.c_str(), 1);
  JiraConnection trusted = connect(sandbox.Url);
  for (int i = 0; i < 3; ++i) {
    const Exchange e = get(trusted, "/rest/api/2/user?username=a");
    EXPECT_TRUE(e.Ok()) << i << ": " << e.Failure.value_or("");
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
      {"connection refused", refused, "/rest/api/2/user", "Get \"" + refused + "/rest/api/2/user\": ",
       "Couldn't connect to server"},
      {"closed without answer", sandbox.Url, "/closed", "Get \"" + sandbox.Url + "/closed\": ",
       "Empty reply from server"},
      {"body cut short", sandbox.Url, "/truncated", "Get \"" + sandbox.Url + "/truncated\": ", "Transferred a partial file"},
      {"empty site address", "", "/rest/api/2/user", "Get \"/rest/api/2/user\": ", "unsupported protocol scheme \"\""},
      {"no scheme", "jira.example.com", "/rest/api/2/user", "Get \"jira.example.com/rest/api/2/user\": ",
       "unsupported protocol scheme \"\""},
      {"other scheme", "ftp://127.0.0.1/", "/rest/api/2/user", "Get \"ftp://127.0.0.1/rest/api/2/user\": ",
       "unsupported protocol scheme \"ftp\""},
      {"no host", "http:/jira", "/rest/api/2/user", "Get \"http:/jira/rest/api/2/user\": ", "no Host in request URL"},
      {"host does not resolve", "http://no-such-host.invalid", "/rest/api/2/user",
       "Get \"http://no-such-host.invalid/rest/api/2/user\": ", "resolve"},
  };
  for (const auto& k : cases) {
    JiraConnection c = connect(k.address);
    const Exchange e = get(c, k.path);
    EXPECT_FALSE(e.Reply.has_value()) << k.label;
    ASSERT_TRUE(e.Failure.has_value()) << k.label;
    EXPECT_TRUE(e.Failure->starts_with(k.prefix)) << k.label << ": " << *e.Failure;
    EXPECT_NE(e.Failure->find(k.contains), std::string::npos) << k.label << ": " << *e.Failure;
    EXPECT_EQ(e.Failure->find("tok"), std::string::npos) << k.label << ": the token stays out of the text";
  }
}

TEST_F(JiraConnectionTest, ATokenThatWouldBreakTheHeaderIsNotSent) {
  JiraSandbox sandbox;
  const std::string token = "secret\r\nX-Injected: yes";
  JiraConnection c = connect(sandbox.Url, token);
  const Exchange e = get(c, "/rest/api/2/user?username=a");
  EXPECT_FALSE(e.Reply.has_value());
  EXPECT_EQ(*e.Failure, "Get \"" + sandbox.Url + "/rest/api/2/user?username=a\": invalid header field value for "
                        "\"Authorization\"");
  EXPECT_TRUE(sandbox.Requests().empty());
}

// A forwarding HTTP proxy on loopback: one connection at a time, each request
// sent on to its origin with "Connection: close" and the answer relayed back.
class ForwardingProxy {
 public:
  ForwardingProxy() {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_, 4);
    socklen_t len = sizeof addr;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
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
    EXPECT_TRUE(e.Ok()) << k.label << ": " << e.Failure.value_or("");
    if (k.proxied) ++expectedLines;
    const auto lines = proxy.RequestLines();
    ASSERT_EQ(lines.size(), expectedLines) << k.label;
    if (k.proxied) {
      EXPECT_EQ(lines.back(), "GET " + target + " HTTP/1.1") << k.label;
    }
    EXPECT_EQ(RecordedHeader(sandbox.Requests().back(), "Authorization"), "Bearer tok") << k.label;
  }
}

}  // namespace
}  // namespace staffsync::atlassian
