// Group membership: one request per group named in a comma-separated list.
#include <fmt/format.h>

#include <vector>

#include "atlassian/client.hpp"
#include "atlassian/error_reply.hpp"
#include "atlassian/write_once.hpp"
#include "tools/logger/run_log.hpp"

namespace staffsync::atlassian {
namespace {

constexpr std::string_view kGroupPrefix = "[GROUP]";

void logGroup(const std::string& text) { tools::LogOutput(text, kGroupPrefix); }

// Every comma splits; pieces are not trimmed and empty pieces stay.
std::vector<std::string> splitGroups(const std::string& groupName) {
  // Every piece, empty ones included, is kept so that each is sent as its own request; when no
  // comma is left, `comma - start` is huge and substr takes the rest. For example, "a,,b" gives
  // "a", "", "b", and "" gives one empty piece.
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const auto comma = groupName.find(',', start);
    pieces.push_back(groupName.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return pieces;
}

}  // namespace

// A failed lookup or an unknown user counts as not a member, so a doubtful 400 is still reported
// as a failure.
bool Client::isMember(const std::string& username, const std::string& group) {
  auto account = LookupUser(username);
  return account && *account && (*account)->HasGroup(group);
}

// Groups are handled in list order, and the first failure returns at once, so groups earlier in
// the list stay added.
Status Client::AddUserToGroup(const std::string& username, const std::string& groupName, const Account* known) {
  const bool several = groupName.find(',') != std::string::npos;
  logGroup(several ? fmt::format("Добавляем пользователя {} в группы {}", username, groupName)
                   : fmt::format("Добавляем пользователя {} в группу {}", username, groupName));
  for (const std::string& group : splitGroups(groupName)) {
    // An empty piece is never skipped here; it is sent like any other group.
    if (known != nullptr && !group.empty() && known->HasGroup(group)) {
      logGroup(fmt::format("Пользователь {} уже состоит в группе {}", username, group));
      continue;
    }
    const std::string failed = fmt::format("ошибка добавления пользователя {} в группу {}\nОшибка: ", username, group);
    const std::string path = "/rest/api/2/group/user?groupname=" + EncodeQueryValue(group);
    // The request is formed once; each attempt copies it and only changes whether a new connection
    // is used.
    auto request = Jira.FormRequest("POST", path, GroupMember{username});
    if (!request) return Fail(ErrorWithCause(failed + request.error().Text(), request.error()));

    WriteSteps steps;
    steps.Send = [&](bool again) {
      Request attempt = *request;
      attempt.FreshConnection = again;
      return Jira.SendRequest(attempt, /*expectRecord=*/true, logGroup);
    };
    steps.ReadBack = [&] { return LookupUser(username); };
    // The read-back can confirm only a non-empty group that the user's account lists.
    steps.Shows = [&](const Account& account) { return !group.empty() && account.HasGroup(group); };
    steps.OnResend = [&] {
      logGroup(fmt::format("Ответ на добавление пользователя {} в группу {} не получен, а чтение из Jira показало, "
                           "что он не в группе: отправляем запрос ещё раз",
                           username, group));
    };
    WriteOutcome outcome = SendExactlyOnce(steps);
    // Neither Jira's answer nor the read-back settled the step, so the error is marked
    // kUnknownOutcome and worded as if no answer came.
    if (outcome.Unsettled) {
      return Fail(ErrorWithCause(failed + ErrorReplyText(std::nullopt, *outcome.Unsettled), *outcome.Unsettled)
                      .WithKind(ErrorKind::kUnknownOutcome));
    }
    if (outcome.Confirmed) {
      logGroup(fmt::format("Пользователь {} добавлен в группу {}: ответ Jira не получен, чтение из Jira это "
                           "подтвердило",
                           username, group));
      continue;
    }
    // From here on, Jira answered the last attempt.
    const Exchange& exchange = outcome.Last;
    bool alreadyMember = false;
    if (!exchange.Ok()) {
      // Jira answers 400 to a user who is already a member, in its own
      // (localized) words; the user's groups tell it for sure.
      alreadyMember = exchange.Reply && exchange.Reply->Status == 400 && !group.empty() && isMember(username, group);
      // Any other refusal carries Jira's own reason, folded in by ErrorReplyText.
      if (!alreadyMember) return Fail(ErrorWithCause(failed + ErrorReplyText(exchange.Reply, *exchange.Failure),
                                                     *exchange.Failure));
    }
    logGroup(alreadyMember ? fmt::format("Пользователь {} уже состоит в группе {}", username, group)
                           : fmt::format("Пользователь {} успешно добавлен в группу {}", username, group));
  }
  return {};
}

}  // namespace staffsync::atlassian
