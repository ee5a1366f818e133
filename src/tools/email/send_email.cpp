#include "tools/email/send_email.hpp"

#include <array>
#include <cstdint>
#include <string>

#include "tools/email/address.hpp"
#include "tools/email/host_name.hpp"
#include "tools/email/mime.hpp"
#include "tools/email/smtp.hpp"
#include "tools/files/files.hpp"

namespace staffsync::tools {

namespace {

// The pictures of the welcome letter, in the order they are attached.
constexpr std::array<const char*, 6> kPictures = {"welcome.png", "quote.png",  "dorvan.png",
                                                  "telegram.png", "sign.png", "footer.png"};
constexpr std::string_view kUsernamePlaceholder = "%Username%";
// The smtps port: TLS from the first byte.
constexpr std::int64_t kImplicitTlsPort = 465;

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

}  // namespace

Status SendEmail(config::GlobalConf settings, config::StaffInfo employee) {
  return SendEmailWith(settings, employee, MailEnvironment{});
}

Status SendEmailWith(const config::GlobalConf& settings, const config::StaffInfo& employee,
                     const MailEnvironment& env) {
  const config::SendEmail& mail = settings.SendEmail;

  auto html = tools::ReadWholeFile(mail.EmailFile);
  if (!html) return Fail(std::move(html.error()));

  email::SmtpSettings smtp;
  smtp.host = mail.SmtpHost;
  smtp.port = mail.SmtpPort;
  // Servers know the sender by its address: "Отдел кадров <hr@example.org>"
  // logs in as hr@example.org. A From that does not parse is reported when
  // the message is composed; until then it is tried as written.
  auto sender = email::ParseMailbox(mail.From);
  smtp.user = sender ? sender->address : mail.From;
  smtp.password = mail.Password;
  smtp.helloName = email::LocalHostName();
  smtp.implicitTls = mail.SmtpPort == kImplicitTlsPort || env.implicitTls;
  smtp.connectTimeout = env.connectTimeout;
  smtp.sendTimeout = env.sendTimeout;
  auto session = email::SmtpSession::Open(smtp, env.dial);
  if (!session) {
    return Fail(Error::Wrap("не удалось создать почтовый клиент: %w", std::move(session.error())));
  }

  email::Message message;
  email::SetFrom(message, mail.From);
  email::AddTo(message, employee.Email);
  email::SetSubject(message, replaceAll(mail.Subject, kUsernamePlaceholder, employee.StaffName));
  email::SetBody(message, "text/html", std::move(*html));
  for (const char* picture : kPictures) {
    email::AddInlineFile(message, mail.ImagesFolder + "/" + picture);
  }

  Status sent = [&]() -> Status {
    if (message.error) return Fail(*message.error);
    if (message.to.empty()) return Fail("Mail Error: No recipient specified");
    auto boundary = email::NewBoundary();
    if (!boundary) return Fail(std::move(boundary.error()));
    std::string_view domain = message.from ? email::DomainOf(message.from->address) : std::string_view();
    auto messageId = email::NewMessageId(domain.empty() ? smtp.helloName : domain);
    if (!messageId) return Fail(std::move(messageId.error()));
    message.messageId = std::move(*messageId);
    std::string rendered = email::RenderMessage(message, *env.clock, *boundary);
    std::vector<std::string> recipients;
    for (const email::Mailbox& box : message.to) recipients.push_back(box.address);
    std::string from = message.from ? message.from->address : std::string();
    return session->Send(from, recipients, rendered);
  }();
  session->Quit();
  if (!sent) return Fail(Error::Wrap("failed to send email: %w", std::move(sent.error())));
  return {};
}

}  // namespace staffsync::tools
