/*
 * An SMTP client session over a Connection. Open dials, expects a 220 greeting, runs EHLO (HELO as
 * a fallback) to record the extensions, and logs in when a user is set and AUTH is offered. Send
 * then runs MAIL, RCPT and DATA with a dot-stuffed body, and Quit sends QUIT and drops the
 * connection. ReadReply gathers multi-line replies into a Reply. After Close, Send fails with
 * "connection closed" and Quit does nothing. Opening and login use the connect timeout; each Send
 * and QUIT use the send timeout.
 */
#include "tools/email/smtp.hpp"

#include <cctype>

#include "tools/email/smtp_auth.hpp"

namespace staffsync::tools::email {

namespace {

// Caps the lines of one reply, so an endless continuation ends in an error.
constexpr int kMaxReplyLines = 1000;
constexpr const char* kUnexpectedChallenge = "unexpected server challenge";

Deadline After(std::chrono::milliseconds span) { return std::chrono::steady_clock::now() + span; }

std::string Upper(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps bytes above 127 valid for toupper.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

Error ReplyError(const Reply& reply) { return Error(reply.Text()); }

}  // namespace

std::string Reply::Text() const {
  // Code 550 with the line "5.1.1 no such user" gives "550 5.1.1 no such user".
  std::string out = std::to_string(code);
  for (const std::string& line : lines) {
    out += ' ';
    out += line;
  }
  return out;
}

std::string DotStuff(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 64 + 8);
  bool lineStart = true;
  for (std::size_t i = 0; i < message.size(); ++i) {
    char c = message[i];
    // A dot at the start of a line is doubled, so ".sig" is sent as "..sig" and is never taken for
    // the end of data.
    if (lineStart && c == '.') out += '.';
    // A bare LF gains a CR in front of it; a CR that is already followed by LF is left as is.
    if (c == '\n' && (i == 0 || message[i - 1] != '\r')) out += '\r';
    out += c;
    lineStart = c == '\n';
  }
  // The terminating dot must stand on its own line. An empty message sends just ".\r\n".
  if (!lineStart) out += "\r\n";
  out += ".\r\n";
  return out;
}

SmtpSession::SmtpSession(SmtpSettings settings, std::unique_ptr<Connection> conn)
    : settings_(std::move(settings)), conn_(std::move(conn)) {}

SmtpSession::~SmtpSession() = default;

void SmtpSession::Close() { conn_.reset(); }

bool SmtpSession::HasExtension(std::string_view keyword) const {
  // Keywords are stored uppercased by Hello, so the lookup ignores case.
  return extensions_.contains(Upper(keyword));
}

Result<Reply> SmtpSession::ReadReply(Deadline deadline) {
  Reply reply;
  for (int n = 0; n < kMaxReplyLines; ++n) {
    auto line = conn_->ReadLine(deadline);
    if (!line) return std::unexpected(line.error());
    const std::string& s = *line;
    bool digits = s.size() >= 3 && std::isdigit(static_cast<unsigned char>(s[0])) &&
                  std::isdigit(static_cast<unsigned char>(s[1])) &&
                  std::isdigit(static_cast<unsigned char>(s[2]));
    // A line needs three digits and then a space, a dash or nothing at all.
    if (!digits || (s.size() > 3 && s[3] != ' ' && s[3] != '-')) {
      return Fail("malformed server reply: " + s);
    }
    int code = std::stoi(s.substr(0, 3));
    // Every line of one reply must carry the same code.
    if (n > 0 && code != reply.code) return Fail("malformed server reply: " + s);
    reply.code = code;
    // "250-SIZE 1000" keeps "SIZE 1000", while a bare "250" keeps an empty line.
    reply.lines.push_back(s.size() > 4 ? s.substr(4) : std::string());
    // A space or a bare code ends the reply; a dash means more lines follow.
    if (s.size() <= 3 || s[3] == ' ') return reply;
  }
  return Fail("server reply too long");
}

Result<Reply> SmtpSession::Command(std::string_view line, Deadline deadline) {
  std::string wire(line);
  wire += "\r\n";
  if (auto sent = conn_->Write(wire, deadline); !sent) return std::unexpected(sent.error());
  return ReadReply(deadline);
}

Status SmtpSession::Hello(Deadline deadline) {
  auto ehlo = Command("EHLO " + settings_.helloName, deadline);
  if (!ehlo) return std::unexpected(ehlo.error());
  if (ehlo->code == 250) {
    // The first EHLO line is the server's greeting text and is skipped. "AUTH PLAIN LOGIN" stores
    // "PLAIN LOGIN" under "AUTH".
    for (std::size_t i = 1; i < ehlo->lines.size(); ++i) {
      const std::string& line = ehlo->lines[i];
      std::size_t space = line.find(' ');
      std::string keyword = Upper(line.substr(0, space));
      extensions_[keyword] = space == std::string::npos ? std::string() : line.substr(space + 1);
    }
    return {};
  }
  // Any EHLO code other than 250 falls back to HELO, which leaves the extensions empty, so there
  // is no AUTH, SIZE or 8BITMIME.
  auto helo = Command("HELO " + settings_.helloName, deadline);
  if (!helo) return std::unexpected(helo.error());
  if (helo->code != 250) return Fail(ReplyError(*helo));
  return {};
}

Status SmtpSession::Authenticate() {
  // Open calls this only after HasExtension("AUTH"), so the entry exists.
  const std::string& params = extensions_["AUTH"];
  auto mechanism = ChooseAuthMechanism(params);
  if (!mechanism) {
    return Fail("Mail Error on determining auth type, " + params + " is not supported");
  }
  // One deadline covers the whole exchange.
  Deadline deadline = After(settings_.connectTimeout);
  auto reply = Command(AuthCommand(*mechanism, settings_.user, settings_.password), deadline);
  std::optional<Error> failure;
  for (int round = 0; reply && !failure; ++round) {
    // 235 means logged in, and 334 is a challenge for the next round; any other code ends the
    // exchange.
    if (reply->code == 235) return {};
    if (reply->code != 334) {
      failure = ReplyError(*reply);
      break;
    }
    // The first line of the reply is handed to AuthAnswer with the round number, which decides the
    // reply.
    std::string challenge = reply->lines.empty() ? std::string() : reply->lines.front();
    auto answer = AuthAnswer(*mechanism, round, challenge, settings_.user, settings_.password);
    if (!answer) {
      failure = Error(kUnexpectedChallenge);
      break;
    }
    reply = Command(*answer, deadline);
  }
  if (!reply) {
    // The stream itself failed: nothing more can be said on it.
    Close();
    return Fail(Error::Wrap("Mail Error on Auth: %w", std::move(reply.error())));
  }
  // The server broke the exchange off, or asked what the mechanism does not
  // expect: cancel it, then end the session.
  if (auto cancelled = Command("*", deadline); !cancelled) {
    Close();
  } else {
    Quit();
  }
  return Fail(Error::Wrap("Mail Error on Auth: %w", std::move(*failure)));
}

Result<SmtpSession> SmtpSession::Open(const SmtpSettings& settings, const Dialer& dial) {
  // This deadline covers the dial, the greeting and Hello; Authenticate sets its own.
  Deadline deadline = After(settings.connectTimeout);
  auto timedOut = [] { return Fail("Mail Error: SMTP Connection timed out"); };
  // The port is checked before dialling; anything outside 1 to 65535 is refused.
  if (settings.port < 1 || settings.port > 65535) {
    return Fail("Mail Error on dialing with encryption type None: invalid port " +
                std::to_string(settings.port));
  }
  auto conn = dial(settings.host, static_cast<int>(settings.port), deadline);
  if (!conn) {
    // A timeout at any opening step gives the same message.
    if (IsTimeout(conn.error())) return timedOut();
    return Fail("Mail Error on dialing with encryption type None: " + conn.error().Text());
  }
  // The session owns the connection. An early return destroys it and drops the connection; success
  // moves it out to the caller.
  SmtpSession session(settings, std::move(*conn));

  auto greeting = session.ReadReply(deadline);
  if (!greeting) {
    if (IsTimeout(greeting.error())) return timedOut();
    // After a failed read the session is dropped without QUIT, while a wrong code below still gets
    // a QUIT.
    return Fail(Error::Wrap("Mail Error on smtp dial: %w", std::move(greeting.error())));
  }
  if (greeting->code != 220) {
    session.Quit();
    return Fail(Error::Wrap("Mail Error on smtp dial: %w", ReplyError(*greeting)));
  }

  if (auto hello = session.Hello(deadline); !hello) {
    if (IsTimeout(hello.error())) return timedOut();
    session.Quit();
    return Fail(Error::Wrap("Mail Error on Hello: %w", std::move(hello.error())));
  }

  // With no user name, or no AUTH offered, the session is returned without logging in.
  if (!settings.user.empty() && session.HasExtension("AUTH")) {
    if (auto auth = session.Authenticate(); !auth) {
      // Authenticate may already have closed the connection, and then Quit returns at once.
      session.Quit();
      return std::unexpected(std::move(auth.error()));
    }
  }
  return session;
}

Status SmtpSession::Send(std::string_view from, const std::vector<std::string>& to,
                         std::string_view message) {
  if (!conn_) return Fail("connection closed");
  // One deadline covers the whole transaction.
  Deadline deadline = After(settings_.sendTimeout);
  auto fail = [&](Error error) -> Status {
    // A timeout closes the connection, so a later Quit sends nothing. Other errors leave it open
    // so QUIT can still go out.
    if (IsTimeout(error)) {
      Close();
      return Fail("Mail Error: SMTP Send timed out");
    }
    return Fail(std::move(error));
  };

  std::string mail = "MAIL FROM:<" + std::string(from) + ">";
  if (HasExtension("8BITMIME")) mail += " BODY=8BITMIME";
  if (HasExtension("SMTPUTF8")) mail += " SMTPUTF8";
  if (HasExtension("SIZE")) mail += " SIZE=" + std::to_string(message.size());
  auto reply = Command(mail, deadline);
  if (!reply) return fail(std::move(reply.error()));
  if (reply->code != 250) return fail(ReplyError(*reply));

  for (const std::string& rcpt : to) {
    reply = Command("RCPT TO:<" + rcpt + ">", deadline);
    if (!reply) return fail(std::move(reply.error()));
    // Any 25x reply is accepted, such as 250, or 251 for a forwarded address.
    if (reply->code / 10 != 25) return fail(ReplyError(*reply));
  }

  reply = Command("DATA", deadline);
  if (!reply) return fail(std::move(reply.error()));
  // 354 is the server's go-ahead for the message data.
  if (reply->code != 354) return fail(ReplyError(*reply));

  // The stuffed body and its terminating dot go out in one write.
  if (auto sent = conn_->Write(DotStuff(message), deadline); !sent) {
    return fail(std::move(sent.error()));
  }
  reply = ReadReply(deadline);
  if (!reply) return fail(std::move(reply.error()));
  if (reply->code != 250) return fail(ReplyError(*reply));
  return {};
}

void SmtpSession::Quit() {
  if (!conn_) return;
  (void)Command("QUIT", After(settings_.sendTimeout));
  Close();
}

}  // namespace staffsync::tools::email
