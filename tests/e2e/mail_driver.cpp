// Test driver for the welcome mail: calls SendEmail once with the settings
// given on the command line and prints "OK" or the returned error text.
//
//   mail_driver --smtp-host H --smtp-port P [--from F] [--password W]
//               [--subject S] [--email-file E] [--images-folder I]
//               [--email ADDRESS] [--name FIRST_NAME]
//               [--connect-timeout-ms N] [--send-timeout-ms N]
//               [--implicit-tls 1] [--allow-plaintext-auth 1]
//
// Exit status 0 when the server accepted the message, 1 on a returned
// error, 2 on bad arguments.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/email/send_email.hpp"

int main(int argc, char** argv) {
  staffsync::config::GlobalConf settings;
  staffsync::config::StaffInfo employee;
  employee.StaffName = "Иван";
  employee.Email = "ivan@example.com";
  staffsync::tools::MailEnvironment env;
  auto& mail = settings.SendEmail;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view key = argv[i];
    std::string value = argv[i + 1];
    if (key == "--smtp-host") mail.SmtpHost = value;
    else if (key == "--smtp-port") mail.SmtpPort = std::atoll(value.c_str());
    else if (key == "--from") mail.From = value;
    else if (key == "--password") mail.Password = value;
    else if (key == "--subject") mail.Subject = value;
    else if (key == "--email-file") mail.EmailFile = value;
    else if (key == "--images-folder") mail.ImagesFolder = value;
    else if (key == "--email") employee.Email = value;
    else if (key == "--name") employee.StaffName = value;
    else if (key == "--connect-timeout-ms") env.ConnectTimeout = std::chrono::milliseconds(std::atoll(value.c_str()));
    else if (key == "--send-timeout-ms") env.SendTimeout = std::chrono::milliseconds(std::atoll(value.c_str()));
    else if (key == "--implicit-tls") env.ImplicitTls = value == "1";
    else if (key == "--allow-plaintext-auth") mail.AllowPlaintextAuth = value == "1";
    else {
      std::fprintf(stderr, "mail_driver: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (argc % 2 == 0) {
    std::fprintf(stderr, "mail_driver: option without a value\n");
    return 2;
  }
  auto status = staffsync::tools::SendEmailWith(settings, employee, env);
  if (!status) {
    std::printf("%s\n", status.error().Text().c_str());
    return 1;
  }
  std::printf("OK\n");
  return 0;
}
