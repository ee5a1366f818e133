// The directory read: the requests, the group members, the seats, the
// sessions, and the read of the whole directory.
#include "atlassian/directory_read.hpp"

#include <fmt/format.h>

#include <set>
#include <unordered_set>

#include "atlassian/error_reply.hpp"
#include "atlassian/json_reply.hpp"
#include "atlassian/url.hpp"
#include "tools/text.hpp"

namespace staffsync::atlassian {
namespace {

constexpr std::string_view kSoftware = "jira-software";
constexpr int kMemberPage = 50;  // larger pages are not reliably honoured

// A missing or non-string field gives "", so callers cannot tell an absent field from an empty
// one.
std::string textField(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A whole number field of `object`, or an error naming it.
Result<std::int64_t> numberField(const nlohmann::json& object, const char* key) {
  // Only integer JSON numbers pass; a value sent as 10.0 is refused.
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) {
    return Fail(fmt::format("the field \"{}\" is missing or not a whole number", key));
  }
  return it->get<std::int64_t>();
}

// `error` with `context` put in front of its text, its kinds and status kept.
Error within(const std::string& context, const Error& error) { return ErrorWithCause(context + error.Text(), error); }

}  // namespace

Result<DirectoryUser> DecodeDirectoryUser(const nlohmann::json& value) {
  if (!value.is_object()) return Fail(WrongJsonType(value, "a user"));
  const auto name = value.find("name");
  const auto active = value.find("active");
  if (name == value.end() || !name->is_string() || active == value.end() || !active->is_boolean()) {
    return Fail("a user without \"name\" or \"active\"");
  }
  DirectoryUser user;
  user.Name = name->get<std::string>();
  user.Key = textField(value, "key");
  // The key falls back to the name when it is missing or empty.
  if (user.Key.empty()) user.Key = user.Name;
  user.EmailAddress = textField(value, "emailAddress");
  user.DisplayName = textField(value, "displayName");
  user.Active = active->get<bool>();
  return user;
}

// 0 means no search cap, so the cursor listing is used. For example, 10.3 gives 0, 10.1 gives 100
// and 9.12 gives 1000; AtLeast compares the major number first and the minor only on a tie.
std::size_t SearchCap(const SiteInfo& site) {
  if (site.AtLeast(10, 3)) return 0;
  return site.AtLeast(10, 0) ? 100 : 1000;
}

Result<std::optional<Answer>> JiraDirectoryReader::send(std::string_view method, const std::string& path,
                                                         long absent) {
  // The budget is checked before forming, and sent_ grows only once a request is formed, so a path
  // that fails to parse uses none of it.
  if (sent_ >= limits_.MaxRequests) {
    return Fail(fmt::format("the read needs more than {} requests, the limit of one read; nothing of it is used",
                            limits_.MaxRequests));
  }
  auto request = jira_.FormRequest(method, path);
  if (!request) return Fail(std::move(request.error()));
  ++sent_;
  Exchange exchange = jira_.SendRequest(*request, /*expectRecord=*/false);
  if (!exchange.Ok()) {
    // `absent` (0 for none) turns that one status into an empty answer instead of an error;
    // GroupMembers passes 404 so that a missing group reads as nullopt.
    if (absent != 0 && exchange.Reply && exchange.Reply->Status == absent) return std::optional<Answer>();
    return Fail(FoldedError(exchange.Reply, *exchange.Failure));
  }
  return std::optional<Answer>(std::move(*exchange.Reply));
}

// Since send has already refused anything outside 2xx, only successful bodies are parsed here; any
// JSON value passes, which SoftwareSeats needs because its answer is an array.
Result<std::optional<nlohmann::json>> JiraDirectoryReader::getJson(const std::string& path, long absent) {
  auto answer = send("GET", path, absent);
  if (!answer) return Fail(std::move(answer.error()));
  if (!*answer) return std::optional<nlohmann::json>();
  auto doc = ParseJsonReply((*answer)->Body);
  if (!doc) {
    return Fail(Error(fmt::format("GET {}: Jira answered {} with a body that is not JSON ({}): {}",
                                  (*answer)->Address, (*answer)->StatusLine, DescribeBody(**answer),
                                  doc.error().Text()))
                    .WithHttpStatus((*answer)->Status));
  }
  return std::optional<nlohmann::json>(std::move(*doc));
}

Result<std::vector<DirectoryUser>> JiraDirectoryReader::ListUsers(const SiteInfo& site) {
  // A site of unknown version may reach only 100 users per search: a slice
  // of 100 counts as full there, lest a capped slice pass for a complete one.
  if (site.VersionNumbers.empty()) return listBySlices(1000, 100);
  const std::size_t cap = SearchCap(site);
  // The cap serves both as the slice size and as the count at which a slice counts as full.
  return cap == 0 ? listByCursor() : listBySlices(cap, cap);
}

// startAt advances by the number of users actually received, not by kMemberPage, so a server that
// honours a smaller page skips nobody.
Result<std::optional<std::vector<std::string>>> JiraDirectoryReader::GroupMembers(const std::string& group) {
  std::vector<std::string> members;
  std::unordered_set<std::string> seen;
  std::size_t startAt = 0;
  while (true) {
    const std::string path = fmt::format("/rest/api/2/group/member?groupname={}&includeInactiveUsers=true&startAt={}"
                                         "&maxResults={}",
                                         EncodeQueryValue(group), startAt, kMemberPage);
    auto page = getJson(path, 404);
    if (!page) return Fail(std::move(page.error()));
    if (!*page) return std::optional<std::vector<std::string>>();
    const nlohmann::json& doc = **page;
    const auto values = doc.is_object() ? doc.find("values") : doc.end();
    const auto isLast = doc.is_object() ? doc.find("isLast") : doc.end();
    if (!doc.is_object() || values == doc.end() || !values->is_array() || isLast == doc.end() ||
        !isLast->is_boolean()) {
      return Fail(fmt::format("GET {}: the answer is not a page of group members (\"values\" and \"isLast\")",
                              path));
    }
    for (const auto& value : *values) {
      auto user = DecodeDirectoryUser(value);
      if (!user) return Fail(within(fmt::format("GET {}: ", path), user.error()));
      // A user who appears twice, for example on two pages while the membership shifts, is kept
      // once, under the spelling first seen.
      if (seen.insert(tools::FoldCase(user->Name)).second) members.push_back(std::move(user->Name));
    }
    if (isLast->get<bool>()) break;
    // A page that is not the last but brings nobody would be asked for again forever.
    if (values->empty()) {
      return Fail(fmt::format("GET {}: Jira answered an empty page that is not the last", path));
    }
    startAt += values->size();
  }
  return std::optional<std::vector<std::string>>(std::move(members));
}

Result<LicenceSeats> JiraDirectoryReader::SoftwareSeats() {
  const std::string path = "/rest/api/2/applicationrole";
  auto doc = getJson(path);
  if (!doc) return Fail(std::move(doc.error()));
  if (!(*doc)->is_array()) return Fail(within("GET " + path + ": ", WrongJsonType(**doc, "application roles")));
  for (const auto& role : **doc) {
    // The first role keyed jira-software is taken; any later one is ignored.
    if (!role.is_object() || textField(role, "key") != kSoftware) continue;
    LicenceSeats seats;
    const auto unlimited = role.find("hasUnlimitedSeats");
    seats.Unlimited = unlimited != role.end() && unlimited->is_boolean() && unlimited->get<bool>();
    auto number = numberField(role, "numberOfSeats");
    auto remaining = numberField(role, "remainingSeats");
    auto used = numberField(role, "userCount");
    // All three numbers are required even when the seats are unlimited; the first missing one, in
    // the order numberOfSeats, remainingSeats, userCount, is the one reported.
    for (auto* field : {&number, &remaining, &used}) {
      if (!*field) return Fail(within("GET " + path + ", the role jira-software: ", field->error()));
    }
    seats.Seats = *number;
    seats.Remaining = *remaining;
    seats.Used = *used;
    return seats;
  }
  return Fail(fmt::format("GET {}: Jira lists no application role \"{}\"", path, kSoftware));
}

Result<bool> JiraDirectoryReader::EndSessions(const SiteInfo& site, const std::string& username) {
  // The version is checked first, so an older site uses no request from the budget. Any 2xx answer
  // counts as confirmation, and its body is not read.
  if (!site.AtLeast(9, 11)) return false;
  auto answer = send("DELETE", "/rest/api/2/user/session/" + EncodeQueryValue(username));
  if (!answer) return Fail(std::move(answer.error()));
  return true;
}

tools::DirectoryFacts FactsOf(const DirectoryView& view, const SiteInfo& site) {
  tools::DirectoryFacts facts;
  facts.Accounts.reserve(view.Users.size());
  for (const DirectoryUser& u : view.Users) facts.Accounts.push_back({u.Name, u.Active});
  facts.Members = view.Members;
  facts.Caller = site.Caller;
  // The braces pass Seats, Used, Remaining and Unlimited in that order, unlike the field order of
  // LicenceSeats.
  facts.Seats = {view.Seats.Seats, view.Seats.Used, view.Seats.Remaining, view.Seats.Unlimited};
  return facts;
}

// Reads in a fixed order: users, then each group, then seats. Any failure abandons the whole view,
// with the failing step's context put in front of its text and its kinds and status kept.
Result<DirectoryView> ReadDirectory(DirectoryReader& reader, const SiteInfo& site,
                                    const std::vector<std::string>& groups) {
  DirectoryView view;
  auto users = reader.ListUsers(site);
  if (!users) return Fail(within("reading the users of the directory: ", users.error()));
  view.Users = std::move(*users);
  std::set<std::string> asked;
  for (const std::string& group : groups) {
    // Groups that differ only in case are asked for once; the first spelling becomes the key in
    // Members or the entry in MissingGroups.
    if (!asked.insert(tools::FoldCase(group)).second) continue;
    auto members = reader.GroupMembers(group);
    if (!members) {
      return Fail(within(fmt::format("reading the members of the group {}: ", group), members.error()));
    }
    if (!*members) {
      // A group Jira reports missing is recorded rather than failing the read.
      view.MissingGroups.push_back(group);
      continue;
    }
    view.Members.emplace(group, std::move(**members));
  }
  auto seats = reader.SoftwareSeats();
  if (!seats) return Fail(within("reading the licence seats: ", seats.error()));
  view.Seats = *seats;
  return view;
}

}  // namespace staffsync::atlassian
