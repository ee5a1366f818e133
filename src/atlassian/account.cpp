/*
 * Decodes Jira's user record into an Account, checks that a record belongs to the login that was
 * asked for, and tests group membership. All three compare names by case folding through the tools
 * helpers, not byte for byte. DecodeAccount is the gate: a body without a string "name" and a
 * boolean "active" is refused, while odd group entries are skipped.
 */
#include "atlassian/account.hpp"

#include "atlassian/json_reply.hpp"
#include "tools/text.hpp"

namespace staffsync::atlassian {

// The wanted name is folded once and each listed group is folded per call; an account with no
// Groups answers false.
bool Account::HasGroup(std::string_view group) const {
  const std::string folded = tools::FoldCase(group);
  for (const std::string& g : Groups) {
    if (tools::FoldCase(g) == folded) return true;
  }
  return false;
}

Status RecordOf(const Account& account, std::string_view login) {
  if (tools::EqualFold(account.Name, login)) return {};
  return Fail("Jira answered with the record of '" + account.Name + "' for '" + std::string(login) +
              "'; a record of another user settles nothing (a cache in front of Jira that ignores the query "
              "string?)");
}

Result<Account> DecodeAccount(const std::string& body) {
  const auto doc = ParseJsonReply(body);
  if (!doc || !doc->is_object()) return Fail("the answer is not a user record");
  const auto name = doc->find("name");
  const auto active = doc->find("active");
  if (name == doc->end() || !name->is_string() || active == doc->end() || !active->is_boolean()) {
    return Fail("the answer is not a user record: it lacks \"name\" or \"active\"");
  }
  Account account;
  account.Name = name->get<std::string>();
  account.Active = active->get<bool>();
  // Missing or misshapen "groups" or "items" give an account with no groups rather than a failure;
  // an item that is not an object, or lacks a string "name", is dropped, so one odd entry does not
  // refuse the whole record.
  if (const auto groups = doc->find("groups"); groups != doc->end() && groups->is_object()) {
    if (const auto items = groups->find("items"); items != groups->end() && items->is_array()) {
      for (const auto& item : *items) {
        if (!item.is_object()) continue;
        const auto group = item.find("name");
        if (group != item.end() && group->is_string()) account.Groups.push_back(group->get<std::string>());
      }
    }
  }
  return account;
}

}  // namespace staffsync::atlassian
