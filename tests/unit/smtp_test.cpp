/*
 * Exercises the SMTP client: dot-stuffing of a message body, the choice and wording of AUTH
 * exchanges, the opening of a session against a scripted server, time-out detection and reply
 * parsing. Most session tests give SmtpSession::Open a Dialer lambda that builds a FakeConnection.
 * The fake appends every write and TLS handshake to a vector the test owns, and sets a test-owned
 * flag when it is destroyed. A test can therefore compare the exact command sequence and see
 * whether the session released the connection. Two tests instead dial a real loopback socket that
 * never answers, reaching the connect time-out through DialTcp and through SendEmailWith.
 */
#include "tools/email/smtp/session.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>

#include "tools/email/letter/base64.hpp"
#include "tools/email/send_email.hpp"
#include "tools/email/smtp/auth.hpp"

namespace staffsync::tools::email {
namespace {

using namespace std::chrono_literals;

// DotStuff turns each line end into CR LF and doubles a dot only at the start of a line ("c.d"
// keeps its one dot). It ends an open last line and appends the terminating ".\r\n". For example,
// ".a\r\n..b" becomes "..a\r\n...b".
TEST(Smtp, DotStuffing) {
  struct Case {
    const char* label;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {"leading dots doubled", ".a\r\n..b\r\nc.d\r\n", "..a\r\n...b\r\nc.d\r\n.\r\n"},
      {"bare LF sent as CR LF", "a\nb", "a\r\nb\r\n.\r\n"},
      {"dot after bare LF", "a\n.b\n", "a\r\n..b\r\n.\r\n"},
      {"missing final line end added", "a", "a\r\n.\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(DotStuff(c.in), c.want) << c.label;
}

// The first argument is the server's AUTH parameter list. With clear-text mechanisms allowed, the
// choice is PLAIN, then LOGIN, then CRAM-MD5, whatever order the server uses; with the second
// argument false only CRAM-MD5 is taken. Names match whole words regardless of case ("XPLAIN" is
// not PLAIN) and come back upper case. A list of unknown mechanisms, or an empty one, gives
// nullopt.
TEST(Smtp, AuthMechanismPreference) {
  struct Case {
    const char* params;
    std::optional<std::string> want;
    std::optional<std::string> wantWithoutClearPassword;
  };
  const Case cases[] = {
      {"LOGIN PLAIN", "PLAIN", std::nullopt},
      {"CRAM-MD5 LOGIN", "LOGIN", "CRAM-MD5"},
      {"PLAIN LOGIN CRAM-MD5", "PLAIN", "CRAM-MD5"},
      {"cram-md5", "CRAM-MD5", "CRAM-MD5"},
      {"XPLAIN LOGINX", std::nullopt, std::nullopt},
      {"GSSAPI XOAUTH2", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseAuthMechanism(c.params), c.want) << c.params;
    EXPECT_EQ(ChooseAuthMechanism(c.params, false), c.wantWithoutClearPassword) << c.params << ", no TLS";
  }
}

TEST(Smtp, AuthExchange) {
  // The explicit length 7 keeps both NUL bytes of the PLAIN response: NUL, user, NUL, password.
  // LOGIN puts the encoded user on the command line, and CRAM-MD5 sends the bare command and waits
  // for the server's challenge.
  EXPECT_EQ(AuthCommand("PLAIN", "tim", "pw"), "AUTH PLAIN " + Base64Encode(std::string("\0tim\0pw", 7)));
  EXPECT_EQ(AuthCommand("LOGIN", "tim", "pw"), "AUTH LOGIN dGlt");
  EXPECT_EQ(AuthCommand("CRAM-MD5", "tim", "pw"), "AUTH CRAM-MD5");
  // The worked example of RFC 2195.
  EXPECT_EQ(CramMd5Response("tim", "tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>"),
            "tim b913a602c7eda7a495b4e6e7334d3890");

  // AuthAnswer takes the mechanism, the step, the server's base64 challenge and the credentials.
  // It returns the base64 answer, or nullopt when the challenge gets none.
  EXPECT_EQ(AuthAnswer("LOGIN", 0, Base64Encode("Username:"), "tim", "pw"), Base64Encode("tim"));
  EXPECT_EQ(AuthAnswer("LOGIN", 1, Base64Encode("Password:"), "tim", "pw"), Base64Encode("pw"));
  // Prompts in other cases, as some servers send them.
  EXPECT_EQ(AuthAnswer("LOGIN", 0, Base64Encode("username:"), "tim", "pw"), Base64Encode("tim"));
  EXPECT_EQ(AuthAnswer("LOGIN", 1, Base64Encode("PASSWORD:"), "tim", "pw"), Base64Encode("pw"));
  // An unknown LOGIN prompt at step 0 gets no answer, so the prompt's text, not the step alone,
  // picks the user name. PLAIN never continues, CRAM-MD5 has no second step, and a challenge that
  // is not base64 is refused.
  EXPECT_EQ(AuthAnswer("LOGIN", 0, Base64Encode("Token:"), "tim", "pw"), std::nullopt);
  EXPECT_EQ(AuthAnswer("PLAIN", 0, Base64Encode("more?"), "tim", "pw"), std::nullopt);
  EXPECT_EQ(AuthAnswer("CRAM-MD5", 1, Base64Encode("again"), "tim", "pw"), std::nullopt);
  EXPECT_EQ(AuthAnswer("LOGIN", 0, "not base64!", "tim", "pw"), std::nullopt);
}

// A scripted server behind the connection interface: answers each write with
// the next reply; an empty reply stands for silence (a time-out). A TLS
// handshake is recorded in `sent` as "<TLS name>" and fails with
// `handshakeError` when that is set.
class FakeConnection : public Connection {
 public:
  // sent and closed belong to the test and must outlive the connection, since the destructor
  // writes through closed. An empty handshakeError makes StartTls succeed.
  FakeConnection(std::deque<std::string> replies, std::vector<std::string>* sent, bool* closed,
                 std::string handshakeError = "")
      : replies_(std::move(replies)), sent_(sent), closed_(closed),
        handshakeError_(std::move(handshakeError)) {}
  // The flag tells the test that the session let go of the connection.
  ~FakeConnection() override { *closed_ = true; }

  Status StartTls(const std::string& serverName, Deadline) override {
    // The handshake is recorded before it can fail, so a failed handshake still shows "<TLS ...>"
    // among the expected commands.
    sent_->push_back("<TLS " + serverName + ">");
    if (!handshakeError_.empty()) return Fail(handshakeError_);
    return {};
  }

  // Writes are recorded with their CR LF and always succeed; the test strips the line end before
  // comparing.
  Status Write(std::string_view data, Deadline) override {
    sent_->emplace_back(data);
    return {};
  }
  // Replies are consumed by reads, not by writes. A multi-line reply is split once into pending_
  // and handed out one line per call before the next reply is taken.
  Result<std::string> ReadLine(Deadline) override {
    if (pending_.empty()) {
      // An empty reply is never popped, so after the first time-out every later read times out
      // too. Running out of replies also times out.
      if (replies_.empty() || replies_.front().empty()) return Fail(TimeoutError());
      std::string reply = replies_.front();
      replies_.pop_front();
      std::size_t at = 0;
      // "250-mx\r\n250 AUTH PLAIN" yields "250-mx" and "250 AUTH PLAIN". On the last piece find
      // returns npos, substr takes the rest and at jumps to the end. A reply ending in CR LF
      // therefore adds no empty line.
      while (at < reply.size()) {
        std::size_t end = reply.find("\r\n", at);
        pending_.push_back(reply.substr(at, end - at));
        at = end == std::string::npos ? reply.size() : end + 2;
      }
    }
    // pending_ is non-empty here because a non-empty reply always yields at least one line.
    std::string line = pending_.front();
    pending_.pop_front();
    return line;
  }

 private:
  // Server replies not yet read, one string per reply, multi-line replies joined by CR LF.
  std::deque<std::string> replies_;
  // Lines of the current reply not yet returned by ReadLine.
  std::deque<std::string> pending_;
  std::vector<std::string>* sent_;
  bool* closed_;
  std::string handshakeError_;
};

// Each row a server and the settings; the session's commands (CR LF left
// off) and the outcome of opening it.
TEST(Smtp, EncryptionAndLoginWhenOpening) {
  // The defaults let most rows omit implicit TLS, the password and the plaintext switch.
  // allowPlaintextAuth comes last so that only the one row setting it has to spell out every field
  // before it.
  struct Case {
    const char* label;
    std::deque<std::string> replies;
    bool implicitTls = false;
    std::string password = "pw";
    std::string handshakeError;
    std::vector<std::string> want;
    std::string wantError;  // empty: the session opens
    bool allowPlaintextAuth = false;
  };
  // The PLAIN response holds 18 bytes: NUL, the 14-byte user, NUL and the 2-byte password. The row
  // with no password uses 16 for the same layout without it.
  const std::string plain = "AUTH PLAIN " + Base64Encode(std::string("\0hr@example.org\0pw", 18));
  const std::string challenge = "<1.2@mail.test>";
  // CRAM-MD5 answers with the user name and the digest keyed by the password over this challenge,
  // sent in base64.
  const std::string digest = Base64Encode(CramMd5Response("hr@example.org", "pw", challenge));
  const std::string noTls =
      "Mail Error on Auth: the connection has no TLS (the server offers no STARTTLS) and the server "
      "offers no CRAM-MD5 (AUTH PLAIN LOGIN): PLAIN and LOGIN would send the password in clear text; "
      "set sendEmail.allowPlaintextAuth (--allow-plaintext-auth) to allow them";
  // Across the rows: after STARTTLS, the second EHLO's AUTH list decides (LOGIN here, although
  // PLAIN was offered before). LOGIN sends the encoded user on the command line and again for the
  // user-name prompt. Without TLS only CRAM-MD5 carries a password, unless plaintext is allowed or
  // the password is empty. A refused or failed STARTTLS stops before any login, and a failed
  // handshake sends no QUIT. An unexpected 334 is cancelled with "*" before QUIT.
  const Case cases[] = {
      {"STARTTLS offered: upgrade, greet again, log in with what the second EHLO lists",
       {"220 hi", "250-mx\r\n250-STARTTLS\r\n250 AUTH PLAIN", "220 go ahead", "250-mx\r\n250 AUTH LOGIN",
        "334 " + Base64Encode("username:"), "334 " + Base64Encode("password:"), "235 ok"},
       false, "pw", "",
       {"EHLO mx.example.org", "STARTTLS", "<TLS mail.test>", "EHLO mx.example.org",
        "AUTH LOGIN " + Base64Encode("hr@example.org"), Base64Encode("hr@example.org"), Base64Encode("pw")},
       ""},
      {"implicit TLS: the handshake before the greeting, no STARTTLS",
       {"220 hi", "250-mx\r\n250 AUTH PLAIN", "235 ok"}, true, "pw", "",
       {"<TLS mail.test>", "EHLO mx.example.org", plain}, ""},
      {"STARTTLS done: PLAIN first, as the server lists it beside CRAM-MD5",
       {"220 hi", "250-mx\r\n250 STARTTLS", "220 go ahead", "250-mx\r\n250 AUTH CRAM-MD5 PLAIN", "235 ok"},
       false, "pw", "",
       {"EHLO mx.example.org", "STARTTLS", "<TLS mail.test>", "EHLO mx.example.org", plain}, ""},
      {"no TLS: CRAM-MD5 although PLAIN and LOGIN come first",
       {"220 hi", "250-mx\r\n250 AUTH PLAIN LOGIN CRAM-MD5", "334 " + Base64Encode(challenge), "235 ok"},
       false, "pw", "", {"EHLO mx.example.org", "AUTH CRAM-MD5", digest}, ""},
      {"no TLS, no CRAM-MD5: no password sent, session ended",
       {"220 hi", "250-mx\r\n250 AUTH PLAIN LOGIN", "221 bye"}, false, "pw", "",
       {"EHLO mx.example.org", "QUIT"}, noTls},
      {"no TLS, no password: PLAIN, which has nothing to hide",
       {"220 hi", "250-mx\r\n250 AUTH PLAIN LOGIN", "235 ok"}, false, "", "",
       {"EHLO mx.example.org", "AUTH PLAIN " + Base64Encode(std::string("\0hr@example.org\0", 16))}, ""},
      {"no TLS, plain-text login allowed: PLAIN",
       {"220 hi", "250-mx\r\n250 AUTH LOGIN PLAIN CRAM-MD5", "235 ok"}, false, "pw", "",
       {"EHLO mx.example.org", plain}, "", true},
      {"STARTTLS refused: no login, session ended",
       {"220 hi", "250-mx\r\n250-STARTTLS\r\n250 AUTH PLAIN", "454 4.7.0 TLS not available", "221 bye"},
       false, "pw", "",
       {"EHLO mx.example.org", "STARTTLS", "QUIT"},
       "Mail Error on STARTTLS: 454 4.7.0 TLS not available"},
      {"failed handshake: nothing more is sent",
       {"220 hi", "250-mx\r\n250-STARTTLS\r\n250 AUTH PLAIN", "220 go ahead"}, false, "pw",
       "certificate not trusted",
       {"EHLO mx.example.org", "STARTTLS", "<TLS mail.test>"},
       "Mail Error on STARTTLS: certificate not trusted"},
      {"implicit TLS handshake fails",
       {}, true, "pw", "certificate not trusted", {"<TLS mail.test>"},
       "Mail Error on dialing with encryption type SSL/TLS: certificate not trusted"},
      {"password set, neither STARTTLS nor AUTH: no unauthenticated mail",
       {"220 hi", "250-mx\r\n250 8BITMIME", "221 bye"}, false, "pw", "",
       {"EHLO mx.example.org", "QUIT"},
       "Mail Error on Auth: a password is set, but the server offers neither STARTTLS nor AUTH"},
      {"password set, no AUTH even after STARTTLS",
       {"220 hi", "250-mx\r\n250 STARTTLS", "220 go ahead", "250 mx", "221 bye"}, false, "pw", "",
       {"EHLO mx.example.org", "STARTTLS", "<TLS mail.test>", "EHLO mx.example.org", "QUIT"},
       "Mail Error on Auth: a password is set, but the server offers no AUTH"},
      {"no password and no AUTH: the session opens unauthenticated",
       {"220 hi", "250-mx\r\n250 8BITMIME"}, false, "", "", {"EHLO mx.example.org"}, ""},
      {"final refusal: QUIT without \"*\"",
       {"220 hi", "250-mx\r\n250 AUTH PLAIN", "535 5.7.8 bad credentials", "221 bye"}, true, "pw", "",
       {"<TLS mail.test>", "EHLO mx.example.org", plain, "QUIT"}, "Mail Error on Auth: 535 5.7.8 bad credentials"},
      {"unexpected challenge: \"*\" cancels it, then QUIT",
       {"220 hi", "250-mx\r\n250 AUTH PLAIN", "334 " + Base64Encode("what?"), "501 cancelled", "221 bye"},
       true, "pw", "",
       {"<TLS mail.test>", "EHLO mx.example.org", plain, "*", "QUIT"},
       "Mail Error on Auth: unexpected server challenge"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> sent;
    bool closed = false;
    // Each dial builds a fresh fake from a copy of this row's replies. Host, port and deadline are
    // ignored, and sent and closed are shared by reference.
    Dialer dial = [&](const std::string&, int, Deadline) -> Result<std::unique_ptr<Connection>> {
      return std::unique_ptr<Connection>(new FakeConnection(c.replies, &sent, &closed, c.handshakeError));
    };
    SmtpSettings settings;
    settings.Host = "mail.test";
    settings.User = "hr@example.org";
    settings.Password = c.password;
    settings.HelloName = "mx.example.org";
    settings.ImplicitTls = c.implicitTls;
    settings.AllowPlaintextAuth = c.allowPlaintextAuth;
    auto session = SmtpSession::Open(settings, dial);
    // The StartTls marker has no CR LF and is left as it is.
    for (std::string& line : sent) {
      if (line.ends_with("\r\n")) line.resize(line.size() - 2);
    }
    EXPECT_EQ(sent, c.want) << c.label;
    if (c.wantError.empty()) {
      // error() is read only when the assertion fails.
      EXPECT_TRUE(session.has_value()) << c.label << ": " << session.error().Text();
    } else {
      ASSERT_FALSE(session.has_value()) << c.label;
      EXPECT_EQ(session.error().Text(), c.wantError) << c.label;
      // Every failed open must have destroyed its connection, whether or not it sent QUIT first.
      EXPECT_TRUE(closed) << c.label;
    }
  }
}

// The script answers the greeting, EHLO and MAIL, then its empty reply makes the RCPT reply time
// out. MAIL FROM carries BODY=8BITMIME and SIZE because the EHLO reply lists both; SIZE=3 is the
// length of "x\r\n". The unset HelloName goes out as localhost.
TEST(Smtp, SendTimeOutClosesAtOnceWithoutQuit) {
  std::vector<std::string> sent;
  bool closed = false;
  Dialer dial = [&](const std::string&, int, Deadline) -> Result<std::unique_ptr<Connection>> {
    return std::unique_ptr<Connection>(new FakeConnection(
        {"220 hi", "250-peer\r\n250-SIZE 100\r\n250 8BITMIME", "250 ok", ""}, &sent, &closed));
  };
  SmtpSettings settings;
  settings.Host = "mail.test";
  auto session = SmtpSession::Open(settings, dial);
  ASSERT_TRUE(session.has_value()) << session.error().Text();
  auto status = session->Send("hr@example.com", {"ivan@example.com"}, "x\r\n");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text(), "Mail Error: SMTP Send timed out");
  // The connection is closed as soon as Send fails, with no QUIT sent.
  EXPECT_TRUE(closed);
  // Quit on a session whose connection is gone writes nothing, so sent holds no QUIT.
  session->Quit();
  EXPECT_EQ(sent, (std::vector<std::string>{"EHLO localhost\r\n",
                                            "MAIL FROM:<hr@example.com> BODY=8BITMIME SIZE=3\r\n",
                                            "RCPT TO:<ivan@example.com>\r\n"}));
}

// A time-out is known by its kind through any wrapping; a failure that merely
// reads like one (a server's own words) is not.
TEST(Smtp, TimeOutIsKnownByKindNotText) {
  // The kind survives two levels of Error::Wrap. The "%w" in the format marks where the cause's
  // text goes, as the third check shows.
  EXPECT_TRUE(IsTimeout(TimeoutError()));
  EXPECT_TRUE(IsTimeout(Error::Wrap("TLS handshake: %w", Error::Wrap("read: %w", TimeoutError()))));
  EXPECT_EQ(Error::Wrap("read: %w", TimeoutError()).Text(), "read: i/o timeout");
  // An Error built only from the time-out text is not a time-out, and neither is a wrapped error
  // of another kind.
  EXPECT_FALSE(IsTimeout(Error(std::string(kTimeoutText))));
  EXPECT_FALSE(IsTimeout(Error::Wrap("read: %w", Error("connection reset by peer"))));
}

// A loopback listener that never accepts: the TCP handshake completes in the
// kernel, and no greeting ever comes.
class SilentListener {
 public:
  // Binding to port 0 from the zeroed address lets the kernel choose a free port, which
  // getsockname reads back. listen without accept lets the kernel finish the TCP handshake and
  // queue the connection, so the client connects and then waits for a greeting.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // ADD_FAILURE records the failure without ending the test.
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(addr.sin_port);
  }
  // Closing the listening socket on destruction releases the port.
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(Smtp, StalledGreetingHitsTheConnectBoundOverRealSocket) {
  SilentListener listener;
  SmtpSettings settings;
  settings.Host = "127.0.0.1";
  settings.Port = listener.port();
  // The 200 ms connect bound also covers the wait for the greeting: the TCP connect succeeds, yet
  // the error names the connection.
  settings.ConnectTimeout = 200ms;
  auto session = SmtpSession::Open(settings, DialTcp);
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().Text(), "Mail Error: SMTP Connection timed out");
}

TEST(Smtp, SendEmailWrapsTheConnectTimeOut) {
  SilentListener listener;
  config::GlobalConf settings;
  settings.SendEmail.EmailFile = "/dev/null";
  settings.SendEmail.SmtpHost = "127.0.0.1";
  settings.SendEmail.SmtpPort = listener.port();
  config::StaffInfo employee;
  employee.Email = "ivan@example.com";
  MailEnvironment env;
  env.ConnectTimeout = 200ms;
  // SendEmailWith prefixes the session error with its own text and keeps the session error as the
  // cause.
  auto status = SendEmailWith(settings, employee, env);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text(), "не удалось создать почтовый клиент: Mail Error: SMTP Connection timed out");
  ASSERT_NE(status.error().Cause(), nullptr);
  EXPECT_EQ(status.error().Cause()->Text(), "Mail Error: SMTP Connection timed out");
}

// In each case the server refuses or garbles the greeting. A multi-line reply is joined into one
// line, with its code given once and its texts separated by blanks. A line whose code differs from
// the first is reported as malformed on its own.
TEST(Smtp, ReplyParsing) {
  std::vector<std::string> sent;
  bool closed = false;
  struct Case {
    const char* label;
    std::string greeting;
    std::string want;
  };
  const Case cases[] = {
      {"multi-line refusal joined", "554-no\r\n554 service", "Mail Error on smtp dial: 554 no service"},
      {"garbage", "hello there", "Mail Error on smtp dial: malformed server reply: hello there"},
      {"codes that change mid-reply", "220-a\r\n250 b", "Mail Error on smtp dial: malformed server reply: 250 b"},
      // The server's words reach the log: no line of their own, no escape
      // sequence for the terminal.
      {"controls escaped", "554-no\x1b[2J\r\n554 bad\x07\u202e", "Mail Error on smtp dial: 554 no\\x1b[2J bad\\x07\\u202e"},
      {"controls escaped in garbage", "he\x1b]0;x\x07llo", "Mail Error on smtp dial: malformed server reply: he\\x1b]0;x\\x07llo"},
  };
  for (const Case& c : cases) {
    Dialer dial = [&](const std::string&, int, Deadline) -> Result<std::unique_ptr<Connection>> {
      return std::unique_ptr<Connection>(new FakeConnection({c.greeting, "221 bye"}, &sent, &closed));
    };
    // Default settings are enough here because the fake ignores host and port.
    auto session = SmtpSession::Open(SmtpSettings{}, dial);
    ASSERT_FALSE(session.has_value()) << c.label;
    EXPECT_EQ(session.error().Text(), c.want) << c.label;
  }
}

}  // namespace
}  // namespace staffsync::tools::email
