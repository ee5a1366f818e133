/*
 * Runs an SMTP client session over a Connection. Open dials, runs the TLS handshake at once when
 * ImplicitTls is set, reads the 220 greeting, sends EHLO (falling back to HELO), upgrades with
 * STARTTLS whenever it is offered and repeats EHLO, then authenticates. Send then runs MAIL, RCPT
 * and DATA, and Quit ends the session. Command writes one line and ReadReply gathers a reply that
 * may span several lines. extensions_ from the latest EHLO and tls_ steer both authentication and
 * the MAIL parameters. The connect steps share one ConnectTimeout deadline, authentication gets
 * its own, and each Send starts a new SendTimeout deadline.
 */
#include "tools/email/smtp/session.hpp"

#include <fmt/format.h>

#include <cctype>

#include "tools/email/letter/ascii.hpp"
#include "tools/email/smtp/auth.hpp"
#include "tools/text.hpp"

namespace staffsync::tools::email {

namespace {

// Bounds the lines of one reply; with ReadLine's 64 KiB per line, this caps the memory one reply
// can take.
constexpr int kMaxReplyLines = 1000;
constexpr const char* kUnexpectedChallenge = "unexpected server challenge";

Deadline after(std::chrono::milliseconds span) { return std::chrono::steady_clock::now() + span; }

// An error carrying the server's reply text, such as "550 5.1.1 mailbox unavailable".
Error replyError(const Reply& reply) { return Error(reply.Text()); }

}  // namespace

std::string Reply::Text() const {
  std::string out = std::to_string(Code);
  // The server's words are outside text: a bare line feed or an escape
  // sequence in them must not reach the log as it is.
  for (const std::string& line : Lines) {
    out += ' ';
    out += EscapeControls(line);
  }
  return out;
}

std::string DotStuff(std::string_view message) {
  std::string out;
  // Reserves room for the added CRs and dots, guessed at one per 64 bytes. The result is correct
  // whatever the guess.
  out.reserve(message.size() + message.size() / 64 + 8);
  bool lineStart = true;
  for (std::size_t i = 0; i < message.size(); ++i) {
    char c = message[i];
    // A leading dot is doubled so that the server does not read the line as the end of data.
    if (lineStart && c == '.') out += '.';
    // A lone LF gains a CR, and an existing CR LF is left as it is. For example, "a\n.b" becomes
    // "a\r\n..b\r\n.\r\n".
    if (c == '\n' && (i == 0 || message[i - 1] != '\r')) out += '\r';
    out += c;
    lineStart = c == '\n';
  }
  // A last line without a line end is closed first, so the ending dot stands on its own line; an
  // empty message gives just ".\r\n".
  if (!lineStart) out += "\r\n";
  out += ".\r\n";
  return out;
}

SmtpSession::SmtpSession(SmtpSettings settings, std::unique_ptr<Connection> conn)
    : settings_(std::move(settings)), conn_(std::move(conn)) {}

SmtpSession::~SmtpSession() = default;

// Dropping the connection closes the stream without any SMTP command. A null conn_ marks the
// session closed for Send and Quit.
void SmtpSession::Close() { conn_.reset(); }

bool SmtpSession::HasExtension(std::string_view keyword) const {
  // Keys are stored in capitals, so the lookup ignores the case of `keyword`.
  return extensions_.contains(UpperAscii(keyword));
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
    // Each line is three digits followed by nothing, by a space (last line) or by a hyphen (more
    // lines follow). For example, "250-host", "250-SIZE 100" and "250 AUTH PLAIN" form one reply
    // of three lines.
    if (!digits || (s.size() > 3 && s[3] != ' ' && s[3] != '-')) {
      return Fail("malformed server reply: " + EscapeControls(s));
    }
    int code = std::stoi(s.substr(0, 3));
    // Every line of one reply must carry the same code as the first.
    if (n > 0 && code != reply.Code) return Fail("malformed server reply: " + EscapeControls(s));
    reply.Code = code;
    // The text starts after the separator; a bare "250" contributes an empty line.
    reply.Lines.push_back(s.size() > 4 ? s.substr(4) : std::string());
    if (s.size() <= 3 || s[3] == ' ') return reply;
  }
  return Fail("server reply too long");
}

Result<Reply> SmtpSession::Command(std::string_view line, Deadline deadline) {
  std::string wire(line);
  wire += "\r\n";
  // A failed write returns its error without reading, so no reply is consumed for a command that
  // was never sent.
  if (auto sent = conn_->Write(wire, deadline); !sent) return std::unexpected(sent.error());
  return ReadReply(deadline);
}

Status SmtpSession::Hello(Deadline deadline) {
  auto ehlo = Command("EHLO " + settings_.HelloName, deadline);
  if (!ehlo) return std::unexpected(ehlo.error());
  // Cleared on each call, so the EHLO after STARTTLS replaces the list the server gave before TLS.
  extensions_.clear();
  if (ehlo->Code == 250) {
    // The first line is the server's greeting text, not an extension. A line "auth PLAIN LOGIN" is
    // stored as "AUTH" -> "PLAIN LOGIN".
    for (std::size_t i = 1; i < ehlo->Lines.size(); ++i) {
      const std::string& line = ehlo->Lines[i];
      std::size_t space = line.find(' ');
      std::string keyword = UpperAscii(line.substr(0, space));
      extensions_[keyword] = space == std::string::npos ? std::string() : line.substr(space + 1);
    }
    return {};
  }
  // A non-250 EHLO falls back to HELO, which leaves extensions_ empty. An EHLO that failed in
  // transport is not retried.
  auto helo = Command("HELO " + settings_.HelloName, deadline);
  if (!helo) return std::unexpected(helo.error());
  if (helo->Code != 250) return Fail(replyError(*helo));
  return {};
}

Status SmtpSession::Authenticate() {
  // Open calls this only when AUTH is listed, so operator[] finds the key rather than adding it.
  const std::string& params = extensions_["AUTH"];
  // Without TLS anyone on the way reads what PLAIN and LOGIN send, the
  // password included; CRAM-MD5 sends only a digest of it. An empty
  // password has nothing to hide.
  const bool passwordInClear = tls_ || settings_.AllowPlaintextAuth || settings_.Password.empty();
  auto mechanism = ChooseAuthMechanism(params, passwordInClear);
  // Tells a server that offers only PLAIN or LOGIN, refused here for lack of TLS, apart from one
  // that offers nothing this client knows.
  if (!mechanism && !passwordInClear && ChooseAuthMechanism(params)) {
    return Fail(fmt::format("Mail Error on Auth: the connection has no TLS (the server offers no STARTTLS) "
                            "and the server offers no CRAM-MD5 (AUTH {}): PLAIN and LOGIN would send the "
                            "password in clear text; set sendEmail.allowPlaintextAuth "
                            "(--allow-plaintext-auth) to allow them",
                            params));
  }
  if (!mechanism) {
    return Fail("Mail Error on determining auth type, " + params + " is not supported");
  }
  // A fresh ConnectTimeout span covers the whole exchange, every round included.
  Deadline deadline = after(settings_.ConnectTimeout);
  auto reply = Command(AuthCommand(*mechanism, settings_.User, settings_.Password), deadline);
  std::optional<Error> failure;
  bool challengePending = false;  // a 334 that is still waiting for its answer
  // `round` counts the challenges answered. The loop ends at 235 (success), at any other code, at
  // a challenge with no answer, or when a command fails.
  for (int round = 0; reply && !failure; ++round) {
    if (reply->Code == 235) return {};
    if (reply->Code != 334) {
      failure = replyError(*reply);
      break;
    }
    std::string challenge = reply->Lines.empty() ? std::string() : reply->Lines.front();
    auto answer = AuthAnswer(*mechanism, round, challenge, settings_.User, settings_.Password);
    if (!answer) {
      failure = Error(kUnexpectedChallenge);
      challengePending = true;
      break;
    }
    reply = Command(*answer, deadline);
  }
  if (!reply) {
    // The stream itself failed: nothing more can be said on it.
    Close();
    return Fail(Error::Wrap("Mail Error on Auth: %w", std::move(reply.error())));
  }
  // Only an open challenge is answered with "*" to cancel it; after a final
  // reply the exchange is over and "*" would be an unknown command.
  if (challengePending) {
    if (auto cancelled = Command("*", deadline); !cancelled) Close();
  }
  // QUIT follows a refused login. Open's own Quit afterwards then does nothing, because the
  // connection is already closed.
  Quit();
  return Fail(Error::Wrap("Mail Error on Auth: %w", std::move(*failure)));
}

Status SmtpSession::StartTls(Deadline deadline) {
  auto reply = Command("STARTTLS", deadline);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Only 220 lets the handshake start; any other reply leaves the stream in clear text, and Open
  // then ends the session.
  if (reply->Code != 220) return Fail(replyError(*reply));
  if (auto handshake = conn_->StartTls(settings_.Host, deadline); !handshake) {
    // Nothing more may cross this stream: not even QUIT goes out in clear text.
    Close();
    return std::unexpected(std::move(handshake.error()));
  }
  tls_ = true;
  return {};
}

Result<SmtpSession> SmtpSession::Open(const SmtpSettings& settings, const Dialer& dial) {
  // One deadline covers dialing, TLS, the greeting, EHLO and STARTTLS together.
  Deadline deadline = after(settings.ConnectTimeout);
  auto timedOut = [] { return Fail("Mail Error: SMTP Connection timed out"); };
  const std::string dialError = fmt::format("Mail Error on dialing with encryption type {}: ",
                                            settings.ImplicitTls ? "SSL/TLS" : "None");
  // The range is checked before the cast to int, since Port is 64-bit.
  if (settings.Port < 1 || settings.Port > 65535) {
    return Fail(dialError + "invalid port " + std::to_string(settings.Port));
  }
  auto conn = dial(settings.Host, static_cast<int>(settings.Port), deadline);
  if (!conn) {
    if (IsTimeout(conn.error())) return timedOut();
    return Fail(dialError + conn.error().Text());
  }
  SmtpSession session(settings, std::move(*conn));
  if (settings.ImplicitTls) {
    // With implicit TLS the handshake comes before the greeting, which then arrives encrypted.
    if (auto handshake = session.conn_->StartTls(settings.Host, deadline); !handshake) {
      // On these time-out returns no QUIT is sent; destroying the session closes the connection.
      if (IsTimeout(handshake.error())) return timedOut();
      return Fail(dialError + handshake.error().Text());
    }
    session.tls_ = true;
  }

  auto greeting = session.ReadReply(deadline);
  if (!greeting) {
    if (IsTimeout(greeting.error())) return timedOut();
    return Fail(Error::Wrap("Mail Error on smtp dial: %w", std::move(greeting.error())));
  }
  if (greeting->Code != 220) {
    session.Quit();
    return Fail(Error::Wrap("Mail Error on smtp dial: %w", replyError(*greeting)));
  }

  if (auto hello = session.Hello(deadline); !hello) {
    if (IsTimeout(hello.error())) return timedOut();
    session.Quit();
    return Fail(Error::Wrap("Mail Error on Hello: %w", std::move(hello.error())));
  }

  // Whenever the server offers it, the rest of the session (the login
  // included) goes over TLS; a server that offers it and then fails it ends
  // the session rather than falling back to clear text.
  if (!session.tls_ && session.HasExtension("STARTTLS")) {
    if (auto upgraded = session.StartTls(deadline); !upgraded) {
      if (IsTimeout(upgraded.error())) return timedOut();
      session.Quit();
      return Fail(Error::Wrap("Mail Error on STARTTLS: %w", std::move(upgraded.error())));
    }
    // EHLO is sent again over TLS, since the server may list other extensions, AUTH among them,
    // once the stream is encrypted.
    if (auto hello = session.Hello(deadline); !hello) {
      if (IsTimeout(hello.error())) return timedOut();
      session.Quit();
      return Fail(Error::Wrap("Mail Error on Hello: %w", std::move(hello.error())));
    }
  }

  // A user with an empty password and no AUTH on offer goes ahead without logging in.
  if (!settings.User.empty() && session.HasExtension("AUTH")) {
    if (auto auth = session.Authenticate(); !auth) {
      session.Quit();
      return std::unexpected(std::move(auth.error()));
    }
  } else if (!settings.User.empty() && !settings.Password.empty()) {
    // Sending without the login that the password is meant for would only
    // fail later with a refusal that does not say why.
    session.Quit();
    return Fail(fmt::format("Mail Error on Auth: a password is set, but the server offers {}",
                            session.tls_ ? "no AUTH" : "neither STARTTLS nor AUTH"));
  }
  return session;
}

Status SmtpSession::Send(std::string_view from, const std::vector<std::string>& to,
                         std::string_view message) {
  if (!conn_) return Fail("connection closed");
  // Every Send starts its own deadline, so one session can send several messages, each bounded by
  // SendTimeout.
  Deadline deadline = after(settings_.SendTimeout);
  auto fail = [&](Error error) -> Status {
    // After a time-out the server's place in the exchange is unknown, so the connection is dropped
    // instead of reused.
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
  if (reply->Code != 250) return fail(replyError(*reply));

  for (const std::string& rcpt : to) {
    reply = Command("RCPT TO:<" + rcpt + ">", deadline);
    if (!reply) return fail(std::move(reply.error()));
    // Any code from 250 to 259 accepts a recipient, so 251 also passes; the first refusal ends the
    // transaction.
    if (reply->Code / 10 != 25) return fail(replyError(*reply));
  }

  reply = Command("DATA", deadline);
  if (!reply) return fail(std::move(reply.error()));
  if (reply->Code != 354) return fail(replyError(*reply));

  // The dot-stuffed message carries its own ending line, after which the server sends its final
  // reply.
  if (auto sent = conn_->Write(DotStuff(message), deadline); !sent) {
    return fail(std::move(sent.error()));
  }
  reply = ReadReply(deadline);
  if (!reply) return fail(std::move(reply.error()));
  if (reply->Code != 250) return fail(replyError(*reply));
  return {};
}

void SmtpSession::Quit() {
  if (!conn_) return;
  (void)Command("QUIT", after(settings_.SendTimeout));
  Close();
}

}  // namespace staffsync::tools::email
