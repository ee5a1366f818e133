// The user operations: lookup, create (Jira notifies the new user), update.
#include <fmt/format.h>

#include <optional>

#include "atlassian/account.hpp"
#include "atlassian/client.hpp"
#include "atlassian/error_reply.hpp"
#include "atlassian/write_once.hpp"
#include "tools/logger/run_log.hpp"

namespace staffsync::atlassian {
namespace {

constexpr std::string_view kUserPrefix = "[USER]";
constexpr std::string_view kUserPath = "/rest/api/2/user";

void logUser(const std::string& text) { tools::LogOutput(text, kUserPrefix); }

// A lookup that a redirect took to an HTML page (a single sign-on layer's
// login page) instead of Jira's record: the text says so and names where the
// request was sent; nullopt for any other failure.
std::optional<Error> loginPage(const Request& request, const Exchange& exchange) {
  if (!exchange.Reply || !exchange.Failure) return std::nullopt;
  const Answer& answer = *exchange.Reply;
  if (answer.Redirects == 0 || answer.Status < 200 || answer.Status > 299) return std::nullopt;
  if (!answer.Header("Content-Type").starts_with("text/html")) return std::nullopt;
  return Error(fmt::format("GET {}: the site sent the request on to a login page, {}, which answered {} with an HTML "
                           "page instead of Jira's user record (a single sign-on layer in front of Jira?)",
                           request.Address.WireForm(), answer.Address, answer.StatusLine))
      .WithHttpStatus(answer.Status);
}

// The create and update flow: forms and sends `method` with the user record,
// logging each step under "[USER]", and settles a lost answer by reading the
// account back (write_once.hpp). Success is what Jira's record shows: a user
// record of `login` in the answer (or found by the read-back) and, with
// `wantActive`, that active flag; a record of another user fails the step.
// A failure carries Jira's reason after the request layer's text;
// `confirmed` is the information line of a write that the read-back
// confirmed.
[[nodiscard]] Result<Account> writeUser(Client& client, std::string_view method, const std::string& path,
                                        const User& user, const std::string& login, const std::string& confirmed,
                                        std::optional<bool> wantActive = std::nullopt) {
  const std::string& host = client.Config.Host;
  // The last letter of "запроc" in these two lines is a Latin "c".
  logUser(fmt::format("Формирование {} запроc по адресу {}{}", method, host, path));
  auto request = client.Jira.FormRequest(method, path, user);
  if (!request) {
    return Fail(ErrorWithCause(fmt::format("ошибка формирования {} запроса по адресу {}{}\nОшибка: {}", method, host,
                                           path, request.error().Text()),
                               request.error()));
  }
  logUser(fmt::format("Отправка {} запроc по адресу {}{}", method, host, path));
  WriteSteps steps;
  steps.Send = [&](bool again) {
    Request attempt = *request;
    attempt.FreshConnection = again;
    return client.Jira.SendRequest(attempt, /*expectRecord=*/false, logUser);
  };
  steps.ReadBack = [&] { return client.LookupUser(login); };
  steps.Shows = [&](const Account& account) {
    return RecordOf(account, login).has_value() && (!wantActive || account.Active == *wantActive);
  };
  steps.OnResend = [&] {
    logUser(fmt::format("Ответ на {} запрос по адресу {}{} не получен, а чтение из Jira показало, что он не выполнен: "
                        "отправляем его ещё раз",
                        method, host, path));
  };
  WriteOutcome outcome = SendExactlyOnce(steps);

  const std::string failed = fmt::format("ошибка обработки {} запроса по адресу {}{}\nОшибка: ", method, host, path);
  if (outcome.Unsettled) {
    return Fail(ErrorWithCause(failed + outcome.Unsettled->Text(), *outcome.Unsettled)
                    .WithKind(ErrorKind::kUnknownOutcome));
  }
  if (outcome.Confirmed) {
    logUser(confirmed);
    Account account = std::move(*outcome.Confirmed);
    account.ConfirmedByReadBack = true;
    return account;
  }
  const Exchange& exchange = outcome.Last;
  if (!exchange.Ok()) {
    std::string text = failed + exchange.Failure->Text();
    if (exchange.Reply) {
      // A reason the failure already names (a redirect's bare status line)
      // is not repeated.
      if (auto reason = JiraReason(*exchange.Reply); reason && text.find(*reason) == std::string::npos) {
        text += ": " + *reason;
      }
    }
    return Fail(ErrorWithCause(std::move(text), *exchange.Failure));
  }
  const Answer& answer = *exchange.Reply;
  auto account = DecodeAccount(answer.Body);
  if (!account) {
    return Fail(Error(failed + fmt::format("Jira answered {} without a user record ({})", answer.StatusLine,
                                           DescribeBody(answer)))
                    .WithHttpStatus(answer.Status));
  }
  if (auto named = RecordOf(*account, login); !named) {
    return Fail(Error(failed + named.error().Text()).WithHttpStatus(answer.Status));
  }
  if (wantActive && account->Active != *wantActive) {
    return Fail(Error(failed + fmt::format("Jira answered {} but kept the account {} {} (Jira before 8.3 ignores "
                                           "the active flag of an update)",
                                           answer.StatusLine, user.Name, account->Active ? "active" : "inactive"))
                    .WithHttpStatus(answer.Status));
  }
  return account;
}

}  // namespace

Result<std::optional<Account>> Client::LookupUser(const std::string& login) {
  const std::string path = std::string(kUserPath) + "?username=" + EncodeQueryValue(login) + "&expand=groups";
  auto request = Jira.FormRequest("GET", path);
  if (!request) return std::unexpected(std::move(request.error()));
  Exchange exchange = Jira.SendRequest(*request, /*expectRecord=*/true, logUser);
  if (!exchange.Ok() && exchange.Reply && exchange.Reply->Status == 404) {
    // Only Jira's own answer proves that no such account exists: a 404 of a
    // proxy or of a wrong context path says nothing about the account.
    const Answer& answer = *exchange.Reply;
    if (SaysNoSuchUser(answer, login)) return std::nullopt;
    return Fail(Error(fmt::format("GET {}{}: the site answered {}, but not with Jira's answer for an unknown user, so "
                                  "the account's absence is not proven ({}); a wrong context path in the site "
                                  "address, or a page of a proxy in front of Jira?",
                                  Config.Host, path, answer.StatusLine, DescribeBody(answer)))
                    .WithHttpStatus(answer.Status));
  }
  if (!exchange.Ok()) {
    if (auto page = loginPage(*request, exchange)) return Fail(std::move(*page));
    return Fail(FoldedError(exchange.Reply, *exchange.Failure));
  }
  auto account = DecodeAccount(exchange.Reply->Body);
  if (account) {
    if (auto named = RecordOf(*account, login); !named) account = std::unexpected(std::move(named.error()));
  }
  if (!account) {
    return Fail(Error(fmt::format("GET {}{}: {}", Config.Host, path, account.error().Text()))
                    .WithHttpStatus(exchange.Reply->Status));
  }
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
  return writeUser(*this, "POST", std::string(kUserPath), user, userData.AdLogin,
                   fmt::format("Пользователь {} создан: ответ Jira на POST запрос не получен, чтение из Jira это "
                               "подтвердило",
                               userData.AdLogin));
}

Result<Account> Client::UpdateUser(const config::StaffInfo& userData) {
  logUser(fmt::format("Модифицируем пользователя {}", userData.AdLogin));
  const std::string path = std::string(kUserPath) + "?username=" + EncodeQueryValue(userData.AdLogin);
  User user;
  user.Name = userData.AdLogin;
  user.Active = userData.Active;
  user.EmailAddress = userData.Email;
  user.DisplayName = userData.StaffFullName;
  return writeUser(*this, "PUT", path, user, userData.AdLogin,
                   fmt::format("Пользователь {} {}: ответ Jira на PUT запрос не получен, чтение из Jira это "
                               "подтвердило",
                               userData.AdLogin, userData.Active ? "активен" : "деактивирован"),
                   userData.Active);
}

}  // namespace staffsync::atlassian
