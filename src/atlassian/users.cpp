// The user operations: lookup, create (Jira notifies the new user), update.
#include <fmt/format.h>

#include "atlassian/client.hpp"
#include "atlassian/error_reply.hpp"
#include "tools/logger/run_log.hpp"

namespace staffsync::atlassian {
namespace {

constexpr std::string_view kUserPrefix = "[USER]";
constexpr std::string_view kUserPath = "/rest/api/2/user";

}  // namespace

Result<bool> Client::UserExists(const std::string& login) {
  const std::string path = std::string(kUserPath) + "?username=" + EncodeQueryValue(login);
  auto request = Jira.FormRequest("GET", path);
  if (!request) return std::unexpected(std::move(request.error()));
  Exchange exchange = Jira.SendRequest(*request, /*expectRecord=*/true);
  if (exchange.Ok()) return true;
  // Jira, or anything on the way, answered 404: no such account.
  if (exchange.Reply && exchange.Reply->Status == 404) return false;
  return Fail(ErrorReplyText(exchange.Reply, *exchange.Failure));
}

Result<Answer> Client::CreateUserWithNotification(const config::StaffInfo& userData) {
  tools::LogOutput(fmt::format("Создаём пользователя {}", userData.AdLogin), kUserPrefix);
  User user;
  user.Name = userData.AdLogin;
  user.Notification = "true";
  user.EmailAddress = userData.Email;
  user.DisplayName = userData.StaffFullName;
  user.Active = userData.Active;
  user.ApplicationKeys = {"jira-software"};

  const std::string path(kUserPath);
  // The last letter of "запроc" in these two lines is a Latin "c".
  tools::LogOutput(fmt::format("Формирование POST запроc по адресу {}{}", Config.Host, path), kUserPrefix);
  auto request = Jira.FormRequest("POST", path, user);
  if (!request) {
    return Fail(fmt::format("ошибка формирования POST запроса по адресу {}{}\nОшибка: {}", Config.Host, path,
                            request.error().Text()));
  }
  tools::LogOutput(fmt::format("Отправка POST запроc по адресу {}{}", Config.Host, path), kUserPrefix);
  Exchange exchange = Jira.SendRequest(*request, /*expectRecord=*/false);
  if (!exchange.Ok()) {
    return Fail(fmt::format("ошибка обработки POST запроса по адресу {}{}\nОшибка: {}", Config.Host, path,
                            *exchange.Failure));
  }
  return std::move(*exchange.Reply);
}

Result<Answer> Client::UpdateUser(const config::StaffInfo& userData) {
  tools::LogOutput(fmt::format("Модифицируем пользователя {}", userData.AdLogin), kUserPrefix);
  const std::string path = std::string(kUserPath) + "?username=" + EncodeQueryValue(userData.AdLogin);
  User user;
  user.Name = userData.AdLogin;
  user.Active = userData.Active;
  user.EmailAddress = userData.Email;
  user.DisplayName = userData.StaffFullName;

  // The last letter of "запроc" in these two lines is a Latin "c".
  tools::LogOutput(fmt::format("Формирование PUT запроc по адресу {}{}", Config.Host, path), kUserPrefix);
  auto request = Jira.FormRequest("PUT", path, user);
  if (!request) {
    return Fail(fmt::format("ошибка формирования PUT запроса по адресу {}{}\nОшибка: {}", Config.Host, path,
                            request.error().Text()));
  }
  tools::LogOutput(fmt::format("Отправка PUT запроc по адресу {}{}", Config.Host, path), kUserPrefix);
  Exchange exchange = Jira.SendRequest(*request, /*expectRecord=*/false);
  if (!exchange.Ok()) {
    return Fail(fmt::format("ошибка обработки PUT запроса по адресу {}{}\nОшибка: {}", Config.Host, path,
                            *exchange.Failure));
  }
  return std::move(*exchange.Reply);
}

}  // namespace staffsync::atlassian
