// Listing every user of the directory: by cursor from Jira 10.3, by search
// slices before it.
#include <fmt/format.h>

#include <deque>
#include <unordered_set>

#include "atlassian/directory_read.hpp"
#include "atlassian/error_reply.hpp"
#include "atlassian/json_reply.hpp"
#include "atlassian/url.hpp"
#include "tools/text.hpp"

namespace staffsync::atlassian {
namespace {

constexpr int kListPage = 2000;  // the largest page of /user/list
// Jira refuses user names longer than this: no slice needs to be longer.
constexpr std::size_t kLongestName = 255;
// The characters that begin the slices, and that extend a slice that came
// back full. Characters outside it are added where a listed name shows them.
constexpr std::string_view kSliceAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789._-@'";

// The users found so far, each key once (compared as Jira compares names).
struct Found {
  std::vector<DirectoryUser> Users;
  std::unordered_set<std::string> Keys;
  std::unordered_set<std::string> Names;

  void Add(DirectoryUser user) {
    if (!Keys.insert(tools::FoldCase(user.Key)).second) return;
    Names.insert(tools::FoldCase(user.Name));
    Users.push_back(std::move(user));
  }
};

// The users of one page's list `values`; an error names the address.
Status addPage(const nlohmann::json& values, const std::string& path, Found& found) {
  for (const auto& value : values) {
    auto user = DecodeDirectoryUser(value);
    if (!user) return Fail(ErrorWithCause(fmt::format("GET {}: {}", path, user.error().Text()), user.error()));
    found.Add(std::move(*user));
  }
  return {};
}

// The character of folded `name` right after its first `at` bytes, or "".
std::string runeAt(const std::string& name, std::size_t at) {
  if (name.size() <= at) return "";
  return name.substr(at, tools::CharLength(std::string_view(name).substr(at)));
}

}  // namespace

Result<std::vector<DirectoryUser>> JiraDirectoryReader::listByCursor() {
  Found found;
  std::unordered_set<std::string> cursors;
  std::string cursor;
  while (true) {
    std::string path = fmt::format("/rest/api/2/user/list?maxResults={}", kListPage);
    if (!cursor.empty()) path += "&cursor=" + EncodeQueryValue(cursor);
    auto page = getJson(path);
    if (!page) return Fail(std::move(page.error()));
    const nlohmann::json& doc = **page;
    const auto values = doc.is_object() ? doc.find("values") : doc.end();
    const auto isLast = doc.is_object() ? doc.find("isLast") : doc.end();
    if (!doc.is_object() || values == doc.end() || !values->is_array() || isLast == doc.end() ||
        !isLast->is_boolean()) {
      return Fail(fmt::format("GET {}: the answer is not a page of users (\"values\" and \"isLast\")", path));
    }
    if (auto added = addPage(*values, path, found); !added) return Fail(std::move(added.error()));
    if (isLast->get<bool>()) break;
    const auto next = doc.find("nextCursor");
    if (next == doc.end() || !next->is_string() || next->get<std::string>().empty()) {
      return Fail(fmt::format("GET {}: a page that is not the last comes without \"nextCursor\"", path));
    }
    // A cursor given twice would lead round the same pages forever.
    if (!cursors.insert(next->get<std::string>()).second) {
      return Fail(fmt::format("GET {}: Jira gave a cursor it had given before", path));
    }
    cursor = next->get<std::string>();
  }
  return std::move(found.Users);
}

// Jira's search matches a text against the start of the user name, of the
// e-mail address and of each word of the display name, and reaches only its
// first matches (its cap). A slice (a prefix) that gives fewer users than the cap
// has given every user whose name begins with it; one that comes back full
// is split into the prefixes one character longer. The user whose name is
// the full slice's prefix itself is in none of those: unless some page
// showed it, it is looked up by name.
Result<std::vector<DirectoryUser>> JiraDirectoryReader::listBySlices(std::size_t ask, std::size_t fullAt) {
  Found found;
  std::deque<std::string> slices;
  std::unordered_set<std::string> queued;
  auto queue = [&](std::string prefix) {
    if (queued.insert(prefix).second) slices.push_back(std::move(prefix));
  };
  for (char c : kSliceAlphabet) queue(std::string(1, c));
  std::vector<std::string> fullSlices;

  while (!slices.empty()) {
    const std::string prefix = std::move(slices.front());
    slices.pop_front();
    const std::string path = fmt::format(
        "/rest/api/2/user/search?username={}&includeActive=true&includeInactive=true&startAt=0&maxResults={}",
        EncodeQueryValue(prefix), ask);
    auto page = getJson(path);
    if (!page) return Fail(std::move(page.error()));
    const nlohmann::json& doc = **page;
    if (!doc.is_array()) {
      const Error wrong = WrongJsonType(doc, "a list of users");
      return Fail(ErrorWithCause("GET " + path + ": " + wrong.Text(), wrong));
    }
    if (auto added = addPage(doc, path, found); !added) return Fail(std::move(added.error()));

    const bool full = doc.size() >= fullAt;
    std::vector<std::string> next;  // characters seen after the prefix
    for (const auto& value : doc) {
      const std::string name = tools::FoldCase(value["name"].get<std::string>());
      // A name that begins with a character no slice begins with gets its slice.
      if (std::string first = runeAt(name, 0); !first.empty()) queue(first);
      if (full && name.size() > prefix.size() && name.starts_with(prefix)) next.push_back(runeAt(name, prefix.size()));
    }
    if (!full) continue;
    if (tools::CharCount(prefix) >= kLongestName) {
      return Fail(fmt::format("GET {}: the slice came back full at the longest user name; the directory cannot be "
                              "listed by search",
                              path));
    }
    fullSlices.push_back(prefix);
    for (char c : kSliceAlphabet) queue(prefix + c);
    for (std::string& c : next) queue(prefix + c);
  }

  for (const std::string& prefix : fullSlices) {
    if (found.Names.contains(prefix)) continue;
    const std::string path = "/rest/api/2/user?username=" + EncodeQueryValue(prefix);
    auto record = getJson(path, 404);
    if (!record) return Fail(std::move(record.error()));
    if (!*record) continue;
    auto user = DecodeDirectoryUser(**record);
    if (!user) return Fail(ErrorWithCause(fmt::format("GET {}: {}", path, user.error().Text()), user.error()));
    found.Add(std::move(*user));
  }
  return std::move(found.Users);
}

}  // namespace staffsync::atlassian
