// The welcome mail: composes the letter for one new employee and sends it.
#pragma once

#include <chrono>

#include "config/config.hpp"
#include "tools/clock.hpp"
#include "tools/email/smtp/connection.hpp"
#include "tools/error.hpp"

namespace staffsync::tools {

// No error means that the server accepted the message. Writes nothing to the
// run log; the caller logs the returned text. Reads the template
// (settings.SendEmail.EmailFile) and the six pictures of
// settings.SendEmail.ImagesFolder anew, opens one SMTP session to
// SmtpHost:SmtpPort, sends one message to employee.Email and ends the session.
// The session runs over TLS from the start on port 465, and is upgraded with
// STARTTLS before the login whenever the server offers it; the login name is
// the address part of From. Without TLS the password goes only as a CRAM-MD5
// digest, unless settings.SendEmail.AllowPlaintextAuth allows PLAIN and LOGIN.
// Failures:
//  - the template unreadable: the file system's error unchanged, nothing dialled;
//  - "не удалось создать почтовый клиент: <reason>" when the session cannot be opened;
//  - "failed to send email: <reason>" for a message that cannot be composed
//    (reported before any transaction command) or that the server refuses.
[[nodiscard]] Status SendEmail(config::GlobalConf settings, config::StaffInfo employee);

// What SendEmail takes from its surroundings; tests replace them.
struct MailEnvironment {
  const tools::Clock* Clock = &SystemClock();
  email::Dialer Dial = email::DialTcp;
  std::chrono::milliseconds ConnectTimeout{10'000};
  std::chrono::milliseconds SendTimeout{10'000};
  // TLS from the first byte on whatever port is set; port 465 always has it.
  bool ImplicitTls = false;
};

// SendEmail with the given surroundings.
[[nodiscard]] Status SendEmailWith(const config::GlobalConf& settings, const config::StaffInfo& employee,
                     const MailEnvironment& env);

}  // namespace staffsync::tools
