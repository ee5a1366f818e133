// The SMTP client of the welcome mail: one plain-TCP session that greets,
// authenticates when it can, sends one message and ends.
//
// Plain SMTP only: STARTTLS is never issued even when offered, so the
// password travels unencrypted whenever the server accepts AUTH.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/email/connection.hpp"
#include "tools/error.hpp"

namespace staffsync::tools::email {

struct SmtpSettings {
  std::string host;
  std::int64_t port = 25;
  std::string user;  // empty: no authentication
  std::string password;
  std::string helloName = "localhost";
  // Bound of the connection (TCP connect, greeting, EHLO/HELO); the
  // authentication exchange gets the same bound again on its own.
  std::chrono::milliseconds connectTimeout{10'000};
  // Bound of the mail transaction (MAIL, RCPT, DATA, the message); QUIT gets
  // the same bound again.
  std::chrono::milliseconds sendTimeout{10'000};
};

// A server reply: the code and its text lines.
struct Reply {
  int code = 0;
  std::vector<std::string> lines;
  // "550 5.1.1 mailbox unavailable"; the lines of a longer reply joined by spaces.
  std::string Text() const;
};

// The message as DATA sends it: every line end CR LF, a dot doubled at the
// start of each line, ended by a line holding only ".".
std::string DotStuff(std::string_view message);

class SmtpSession {
 public:
  // Dials and opens the session: greeting (220), EHLO (250) or else HELO
  // (250), then authentication when `settings.user` is not empty and the
  // server lists AUTH. Errors, ready for the caller's wrapping:
  //   "Mail Error on dialing with encryption type None: <reason>"
  //   "Mail Error on smtp dial: <reply or reason>"
  //   "Mail Error on Hello: <reply or reason>"
  //   "Mail Error: SMTP Connection timed out"
  //   "Mail Error on determining auth type, <AUTH parameters> is not supported"
  //   "Mail Error on Auth: <reply or unexpected server challenge>"
  // Whatever fails, the connection is closed before Open returns (after "*"
  // and QUIT when the server broke off authentication).
  static Result<SmtpSession> Open(const SmtpSettings& settings, const Dialer& dial);

  SmtpSession(SmtpSession&&) = default;
  SmtpSession& operator=(SmtpSession&&) = default;
  ~SmtpSession();  // closes the connection without QUIT if still open

  // Runs one mail transaction for `message`: MAIL FROM:<from> (with BODY=8BITMIME,
  // SMTPUTF8, SIZE=<bytes> as the server lists them), RCPT TO for each
  // recipient, DATA, the message. A rejection returns the reply's text; a
  // passed bound returns "Mail Error: SMTP Send timed out" and closes the
  // connection at once.
  Status Send(std::string_view from, const std::vector<std::string>& to, std::string_view message);

  // Sends QUIT (its reply is not checked) and closes the connection; does
  // nothing when already closed.
  void Quit();

  bool HasExtension(std::string_view keyword) const;

 private:
  SmtpSession(SmtpSettings settings, std::unique_ptr<Connection> conn);
  Result<Reply> Command(std::string_view line, Deadline deadline);
  Result<Reply> ReadReply(Deadline deadline);
  Status Hello(Deadline deadline);
  Status Authenticate();
  void Close();

  SmtpSettings settings_;
  std::unique_ptr<Connection> conn_;
  std::map<std::string, std::string> extensions_;  // keyword in capitals -> parameters
};

}  // namespace staffsync::tools::email
