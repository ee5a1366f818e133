// Group membership: one request per group named in a comma-separated list.
#include <fmt/format.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "atlassian/client.hpp"
#include "atlassian/error_reply.hpp"
#include "tools/logger/run_log.hpp"
#include "tools/text.hpp"

namespace staffsync::atlassian {
namespace {

constexpr std::string_view kGroupPrefix = "[GROUP]";

void logGroup(const std::string& text) { tools::LogOutput(text, kGroupPrefix); }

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

bool Client::isMember(const std::string& username, const std::string& group) {
  auto request = Jira.FormRequest("GET", "/rest/api/2/user?username=" + EncodeQueryValue(username) + "&expand=groups");
  if (!request) return false;
  Exchange exchange = Jira.SendRequest(*request, /*expectRecord=*/true, logGroup);
  if (!exchange.Ok()) return false;
  const auto doc = nlohmann::json::parse(exchange.Reply->Body, nullptr, /*allow_exceptions=*/false);
  const auto groups = doc.is_object() ? doc.find("groups") : doc.end();
  if (groups == doc.end() || !groups->is_object()) return false;
  const auto items = groups->find("items");
  if (items == groups->end() || !items->is_array()) return false;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    const auto name = item.find("name");
    if (name != item.end() && name->is_string() &&
        // Jira compares group names without regard to case, in every alphabet.
        tools::EqualFold(name->get<std::string>(), group)) {
      return true;
    }
  }
  return false;
}

Status Client::AddUserToGroup(const std::string& username, const std::string& groupName, const Account* known) {
  const bool several = groupName.find(',') != std::string::npos;
  logGroup(several ? fmt::format("Добавляем пользователя {} в группы {}", username, groupName)
                   : fmt::format("Добавляем пользователя {} в группу {}", username, groupName));
  for (const std::string& group : splitGroups(groupName)) {
    if (known != nullptr && !group.empty() && known->HasGroup(group)) {
      logGroup(fmt::format("Пользователь {} уже состоит в группе {}", username, group));
      continue;
    }
    const std::string path = "/rest/api/2/group/user?groupname=" + EncodeQueryValue(group);
    auto request = Jira.FormRequest("POST", path, GroupMember{username});
    std::string failure;
    bool alreadyMember = false;
    if (!request) {
      failure = request.error().Text();
    } else {
      Exchange exchange = Jira.SendRequest(*request, /*expectRecord=*/true, logGroup);
      if (!exchange.Ok()) {
        // Jira answers 400 to a user who is already a member, in its own
        // (localized) words; the user's groups tell it for sure.
        alreadyMember =
            exchange.Reply && exchange.Reply->Status == 400 && !group.empty() && isMember(username, group);
        if (!alreadyMember) failure = ErrorReplyText(exchange.Reply, *exchange.Failure);
      }
    }
    if (!failure.empty()) {
      return Fail(fmt::format("ошибка добавления пользователя {} в группу {}\nОшибка: {}", username, group, failure));
    }
    logGroup(alreadyMember ? fmt::format("Пользователь {} уже состоит в группе {}", username, group)
                           : fmt::format("Пользователь {} успешно добавлен в группу {}", username, group));
  }
  return {};
}

}  // namespace staffsync::atlassian
