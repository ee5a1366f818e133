// The user operations: lookup, create (Jira notifies the new user), update.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "atlassian/client.hpp"
#include "atlassian/error_reply.hpp"
#include "tools/logger/run_log.hpp"

namespace staffsync::atlassian {
namespace {

constexpr std::string_view kUserPrefix = "[USER]";
constexpr std::string_view kUserPath = "/rest/api/2/user";

void logUser(const std::string& text) { tools::LogOutput(text, kUserPrefix); }

// True when the body of an update's answer is a user record whose "active"
// is true. Jira before 8.3 ignores "active" in an update and answers 200
// with the record unchanged.
bool showsActive(const Answer& answer) {
  const auto doc = nlohmann::json::parse(answer.Body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return false;
  const auto it = doc.find("active");
  return it != doc.end() && it->is_boolean() && it->get<bool>();
}

// The create and update flow: forms and sends `method` with the user record,
// logging each step under "[USER]". A failure carries Jira's reason after
// the request layer's text.
[[nodiscard]] Result<Answer> writeUser(Client& client, std::string_view method, const std::string& path,
                                       const User& user) {
  const std::string& host = client.Config.Host;
  // The last letter of "запроc" in these two lines is a Latin "c".
  logUser(fmt::format("Формирование {} запроc по адресу {}{}", method, host, path));
  auto request = client.Jira.FormRequest(method, path, user);
  if (!request) {
    return Fail(fmt::format("ошибка формирования {} запроса по адресу {}{}\nОшибка: {}", method, host, path,
                            request.error().Text()));
  }
  logUser(fmt::format("Отправка {} запроc по адресу {}{}", method, host, path));
  Exchange exchange = client.Jira.SendRequest(*request, /*expectRecord=*/false, logUser);
  if (!exchange.Ok()) {
    std::string text = fmt::format("ошибка обработки {} запроса по адресу {}{}\nОшибка: {}", method, host, path,
                                   exchange.Failure->Text());
    if (exchange.Reply) {
      if (auto reason = JiraReason(*exchange.Reply)) text += ": " + *reason;
    }
    return Fail(std::move(text));
  }
  return std::move(*exchange.Reply);
}

}  // namespace

Result<bool> Client::UserExists(const std::string& login) {
  const std::string path = std::string(kUserPath) + "?username=" + EncodeQueryValue(login);
  auto request = Jira.FormRequest("GET", path);
  if (!request) return std::unexpected(std::move(request.error()));
  Exchange exchange = Jira.SendRequest(*request, /*expectRecord=*/true, logUser);
  if (exchange.Ok()) return true;
  // Jira, or anything on the way, answered 404: no such account.
  if (exchange.Reply && exchange.Reply->Status == 404) return false;
  return Fail(ErrorReplyText(exchange.Reply, *exchange.Failure));
}

Result<Answer> Client::CreateUserWithNotification(const config::StaffInfo& userData) {
  logUser(fmt::format("Создаём пользователя {}", userData.AdLogin));
  User user;
  user.Name = userData.AdLogin;
  user.Notification = "true";
  user.EmailAddress = userData.Email;
  user.DisplayName = userData.StaffFullName;
  user.Active = userData.Active;
  user.ApplicationKeys = {"jira-software"};
  return writeUser(*this, "POST", std::string(kUserPath), user);
}

Result<Answer> Client::UpdateUser(const config::StaffInfo& userData) {
  logUser(fmt::format("Модифицируем пользователя {}", userData.AdLogin));
  const std::string path = std::string(kUserPath) + "?username=" + EncodeQueryValue(userData.AdLogin);
  User user;
  user.Name = userData.AdLogin;
  user.Active = userData.Active;
  user.EmailAddress = userData.Email;
  user.DisplayName = userData.StaffFullName;
  auto answer = writeUser(*this, "PUT", path, user);
  if (answer && !userData.Active && showsActive(*answer)) {
    return Fail(fmt::format("ошибка обработки PUT запроса по адресу {}{}\nОшибка: Jira answered {} but kept the "
                            "account {} active (Jira before 8.3 ignores the active flag of an update)",
                            Config.Host, path, answer->StatusLine, userData.AdLogin));
  }
  return answer;
}

}  // namespace staffsync::atlassian
