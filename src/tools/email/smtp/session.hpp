// The SMTP client of the welcome mail: one session that greets, encrypts
// when it can, authenticates, sends one message and ends.
//
// Encryption: with `ImplicitTls` TLS starts right after the TCP connection
// (the smtps port, 465); otherwise the session begins in clear text and is
// upgraded with STARTTLS whenever the server offers it, before any login.
// Only a server that offers no STARTTLS (or whose offer someone on the way
// removed) sees the login and the message in clear text. There a password
// goes only as a CRAM-MD5 digest: PLAIN and LOGIN, which carry the password
// itself, need `AllowPlaintextAuth` (or an empty password).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/email/smtp/connection.hpp"
#include "tools/error.hpp"

namespace staffsync::tools::email {

struct SmtpSettings {
  std::string Host;
  std::int64_t Port = 25;
  std::string User;  // empty: no authentication
  std::string Password;
  std::string HelloName = "localhost";
  bool ImplicitTls = false;  // TLS from the first byte instead of STARTTLS
  // Whether PLAIN and LOGIN may carry the password over a session without TLS.
  bool AllowPlaintextAuth = false;
  // Bound of the connection (TCP connect, greeting, EHLO/HELO); the
  // authentication exchange gets the same bound again on its own.
  std::chrono::milliseconds ConnectTimeout{10'000};
  // Bound of the mail transaction (MAIL, RCPT, DATA, the message); QUIT gets
  // the same bound again.
  std::chrono::milliseconds SendTimeout{10'000};
};

// A server reply: the code and its text lines.
struct Reply {
  int Code = 0;
  std::vector<std::string> Lines;
  // "550 5.1.1 mailbox unavailable"; the lines of a longer reply joined by spaces,
  // their control characters escaped (EscapeControls).
  std::string Text() const;
};

// The message as DATA sends it: every line end CR LF, a dot doubled at the
// start of each line, ended by a line holding only ".".
std::string DotStuff(std::string_view message);

class SmtpSession {
 public:
  // Dials and opens the session: the TLS handshake first with
  // `ImplicitTls`, greeting (220), EHLO (250) or else HELO (250); STARTTLS
  // (220), the TLS handshake and EHLO again when the server lists STARTTLS;
  // then authentication when `settings.User` is not empty and the server
  // lists AUTH. Errors, ready for the caller's wrapping:
  //   "Mail Error on dialing with encryption type None: <reason>"
  //     ("SSL/TLS" in place of "None" with `ImplicitTls`; the reason may be
  //     the failed handshake or the certificate that did not verify)
  //   "Mail Error on smtp dial: <reply or reason>"
  //   "Mail Error on Hello: <reply or reason>"
  //   "Mail Error on STARTTLS: <reply, failed handshake or untrusted certificate>"
  //   "Mail Error: SMTP Connection timed out"
  //   "Mail Error on determining auth type, <AUTH parameters> is not supported"
  //   "Mail Error on Auth: <reply or unexpected server challenge>"
  //   "Mail Error on Auth: a password is set, but the server offers ..."
  //     (a user and a password are set and the server lists no AUTH)
  //   "Mail Error on Auth: the connection has no TLS ..." (a password is
  //     set, the session has no TLS, the server lists PLAIN or LOGIN but not
  //     CRAM-MD5, and `AllowPlaintextAuth` is off; the text names the
  //     setting that allows them)
  // Whatever fails, the connection is closed before Open returns: after QUIT
  // (preceded by "*" when a challenge was left unanswered), but without any
  // further command once a TLS handshake has failed.
  [[nodiscard]] static Result<SmtpSession> Open(const SmtpSettings& settings, const Dialer& dial);

  SmtpSession(SmtpSession&&) = default;
  SmtpSession& operator=(SmtpSession&&) = default;
  ~SmtpSession();  // closes the connection without QUIT if still open

  // Runs one mail transaction for `message`: MAIL FROM:<from> (with BODY=8BITMIME,
  // SMTPUTF8, SIZE=<bytes> as the server lists them), RCPT TO for each
  // recipient, DATA, the message. A rejection returns the reply's text; a
  // passed bound returns "Mail Error: SMTP Send timed out" and closes the
  // connection at once.
  [[nodiscard]] Status Send(std::string_view from, const std::vector<std::string>& to, std::string_view message);

  // Sends QUIT (its reply is not checked) and closes the connection; does
  // nothing when already closed.
  void Quit();

  bool HasExtension(std::string_view keyword) const;

 private:
  SmtpSession(SmtpSettings settings, std::unique_ptr<Connection> conn);
  [[nodiscard]] Result<Reply> Command(std::string_view line, Deadline deadline);
  [[nodiscard]] Result<Reply> ReadReply(Deadline deadline);
  [[nodiscard]] Status Hello(Deadline deadline);
  [[nodiscard]] Status Authenticate();
  [[nodiscard]] Status StartTls(Deadline deadline);
  void Close();

  SmtpSettings settings_;
  std::unique_ptr<Connection> conn_;
  std::map<std::string, std::string> extensions_;  // keyword in capitals -> parameters
  bool tls_ = false;  // the stream runs over TLS
};

}  // namespace staffsync::tools::email
