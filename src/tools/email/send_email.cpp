/*
 * Sends the welcome letter to one employee. The template is read first, so an unreadable template
 * fails before any connection. An SMTP session is then opened with the sender's address as login,
 * the Message is composed with the subject's placeholder filled in, and it is rendered and sent. A
 * single exit path quits the session whether sending succeeded or not.
 */
#include "tools/email/send_email.hpp"

#include <array>
#include <cstdint>
#include <string>

#include "tools/email/letter/address.hpp"
#include "tools/email/letter/mime.hpp"
#include "tools/email/smtp/host_name.hpp"
#include "tools/email/smtp/session.hpp"
#include "tools/files/files.hpp"
#include "tools/text.hpp"

namespace staffsync::tools {

namespace {

// The pictures of the welcome letter, in the order they are attached.
constexpr std::array<const char*, 6> kPictures = {"welcome.png", "quote.png",  "dorvan.png",
                                                  "telegram.png", "sign.png", "footer.png"};
// Replaced only in the subject, by the employee's name; the HTML body is sent as read.
constexpr std::string_view kUsernamePlaceholder = "%Username%";
// The smtps port: TLS from the first byte.
constexpr std::int64_t kImplicitTlsPort = 465;

}  // namespace

Status SendEmail(config::GlobalConf settings, config::StaffInfo employee) {
  // The default environment: the system clock, DialTcp, and 10-second timeouts.
  return SendEmailWith(settings, employee, MailEnvironment{});
}

Status SendEmailWith(const config::GlobalConf& settings, const config::StaffInfo& employee,
                     const MailEnvironment& env) {
  const config::SendEmail& mail = settings.SendEmail;

  auto html = tools::ReadWholeFile(mail.EmailFile);
  // The read error is returned unwrapped, before any connection is made.
  if (!html) return Fail(std::move(html.error()));

  email::SmtpSettings smtp;
  smtp.Host = mail.SmtpHost;
  smtp.Port = mail.SmtpPort;
  // Servers know the sender by its address: "Отдел кадров <hr@example.org>"
  // logs in as hr@example.org. A From that does not parse is reported when
  // the message is composed; until then it is tried as written.
  auto sender = email::ParseMailbox(mail.From);
  // When From does not parse, the whole text is used as the login name.
  smtp.User = sender ? sender->Address : mail.From;
  smtp.Password = mail.Password;
  smtp.HelloName = email::LocalHostName();
  // Port 465 always means TLS from the first byte; the environment can ask for it on any other
  // port.
  smtp.ImplicitTls = mail.SmtpPort == kImplicitTlsPort || env.ImplicitTls;
  smtp.AllowPlaintextAuth = mail.AllowPlaintextAuth;
  smtp.ConnectTimeout = env.ConnectTimeout;
  smtp.SendTimeout = env.SendTimeout;
  auto session = email::SmtpSession::Open(smtp, env.Dial);
  if (!session) {
    return Fail(Error::Wrap("не удалось создать почтовый клиент: %w", std::move(session.error())));
  }

  email::Message message;
  // The calls run in the order the composer expects, each skipping once an earlier one has failed.
  // An empty employee address adds no recipient and is reported at the check below.
  email::SetFrom(message, mail.From);
  email::AddTo(message, employee.Email);
  email::SetSubject(message, ReplaceAll(mail.Subject, kUsernamePlaceholder, employee.StaffName));
  email::SetBody(message, "text/html", std::move(*html));
  for (const char* picture : kPictures) {
    // A missing picture fails the whole letter through Message::Failure.
    email::AddInlineFile(message, mail.ImagesFolder + "/" + picture);
  }

  // The lambda gathers every exit, so the Quit below runs after a success or a failure alike.
  Status sent = [&]() -> Status {
    if (message.Failure) return Fail(*message.Failure);
    if (message.To.empty()) return Fail("Mail Error: No recipient specified");
    auto boundary = email::NewBoundary();
    if (!boundary) return Fail(std::move(boundary.error()));
    // The Message-ID takes its domain from the sender's address and falls back to the HELO name
    // when there is no sender or no domain.
    std::string_view domain = message.From ? email::DomainOf(message.From->Address) : std::string_view();
    auto messageId = email::NewMessageId(domain.empty() ? smtp.HelloName : domain);
    if (!messageId) return Fail(std::move(messageId.error()));
    message.MessageId = std::move(*messageId);
    std::string rendered = email::RenderMessage(message, *env.Clock, *boundary);
    std::vector<std::string> recipients;
    for (const email::Mailbox& box : message.To) recipients.push_back(box.Address);
    // With no sender the envelope is "MAIL FROM:<>".
    std::string from = message.From ? message.From->Address : std::string();
    return session->Send(from, recipients, rendered);
  }();
  // Quit does nothing if Send already closed the connection after a timeout.
  session->Quit();
  if (!sent) return Fail(Error::Wrap("failed to send email: %w", std::move(sent.error())));
  return {};
}

}  // namespace staffsync::tools
