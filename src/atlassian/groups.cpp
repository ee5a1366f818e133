// Group membership: one request per group named in a comma-separated list.
#include <fmt/format.h>

#include <vector>

#include "atlassian/client.hpp"
#include "atlassian/error_reply.hpp"
#include "tools/logger/run_log.hpp"

namespace staffsync::atlassian {
namespace {

constexpr std::string_view kGroupPrefix = "[GROUP]";

// Every comma splits; pieces are not trimmed and empty pieces stay.
std::vector<std::string> splitGroups(const std::string& groupName) {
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

Status Client::AddUserToGroup(const std::string& username, const std::string& groupName) {
  const bool several = groupName.find(',') != std::string::npos;
  tools::LogOutput(several ? fmt::format("Добавляем пользователя {} в группы {}", username, groupName)
                           : fmt::format("Добавляем пользователя {} в группу {}", username, groupName),
                   kGroupPrefix);
  for (const std::string& group : splitGroups(groupName)) {
    const std::string path = "/rest/api/2/group/user?groupname=" + EncodeQueryValue(group);
    auto request = Jira.FormRequest("POST", path, GroupMember{username});
    std::string failure;
    if (!request) {
      failure = request.error().Text();
    } else {
      Exchange exchange = Jira.SendRequest(*request, /*expectRecord=*/true);
      if (!exchange.Ok()) failure = ErrorReplyText(exchange.Reply, *exchange.Failure);
    }
    if (!failure.empty()) {
      return Fail(fmt::format("ошибка добавления пользователя {} в группу {}\nОшибка: {}", username, group, failure));
    }
    tools::LogOutput(fmt::format("Пользователь {} успешно добавлен в группу {}", username, group), kGroupPrefix);
  }
  return {};
}

}  // namespace staffsync::atlassian
