// The user operations: lookup, create (Jira notifies the new user), update.
#include <fmt/format.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "atlassian/account.hpp"
#include "atlassian/client.hpp"
#include "atlassian/error_reply.hpp"
#include "tools/logger/run_log.hpp"

namespace staffsync::atlassian {
namespace {

constexpr std::string_view kUserPrefix = "[USER]";
constexpr std::string_view kUserPath = "/rest/api/2/user";

void logUser(const std::string& text) { tools::LogOutput(text, kUserPrefix); }

// The create and update flow: forms and sends `method` with the user record,
// logging each step under "[USER]". A failure carries Jira's reason after
// the request layer's text.
// With `wantActive`, the record must show that active flag.
[[nodiscard]] Result<Account> writeUser(Client& client, std::string_view method, const std::string& path,
                                        const User& user, std::optional<bool> wantActive = std::nullopt) {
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
  auto account = DecodeAccount(exchange.Reply->Body);
  if (!account) {
    return Fail(fmt::format("ошибка обработки {} запроса по адресу {}{}\nОшибка: Jira answered {} without a user record: {}",
                            method, host, path, exchange.Reply->StatusLine, account.error().Text()));
  }
  if (wantActive && account->Active != *wantActive) {
    return Fail(fmt::format("ошибка обработки {} запроса по адресу {}{}\nОшибка: Jira answered {} but kept the account {} "
                            "{} (Jira before 8.3 ignores the active flag of an update)",
                            method, host, path, exchange.Reply->StatusLine, user.Name,
                            account->Active ? "active" : "inactive"));
  }
  return account;
}

}  // namespace

Result<std::optional<Account>> Client::LookupUser(const std::string& login) {
  const std::string path = std::string(kUserPath) + "?username=" + EncodeQueryValue(login) + "&expand=groups";
  auto request = Jira.FormRequest("GET", path);
  if (!request) return std::unexpected(std::move(request.error()));
  Exchange exchange = Jira.SendRequest(*request, /*expectRecord=*/true, logUser);
  // Jira, or anything on the way, answered 404: no such account.
  if (!exchange.Ok() && exchange.Reply && exchange.Reply->Status == 404) return std::nullopt;
  if (!exchange.Ok()) return Fail(ErrorReplyText(exchange.Reply, *exchange.Failure));
  auto account = DecodeAccount(exchange.Reply->Body);
  if (!account) return Fail(fmt::format("GET {}{}: {}", Config.Host, path, account.error().Text()));
  return std::optional<Account>(std::move(*account));
}

Result<Account> Client::CreateUserWithNotification(const config::StaffInfo& userData) {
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

Result<Account> Client::UpdateUser(const config::StaffInfo& userData) {
  logUser(fmt::format("Модифицируем пользователя {}", userData.AdLogin));
  const std::string path = std::string(kUserPath) + "?username=" + EncodeQueryValue(userData.AdLogin);
  User user;
  user.Name = userData.AdLogin;
  user.Active = userData.Active;
  user.EmailAddress = userData.Email;
  user.DisplayName = userData.StaffFullName;
  return writeUser(*this, "PUT", path, user, userData.Active);
}

}  // namespace staffsync::atlassian
