/*
 * Builds the connection from the site address and forms requests resolved against it.
 * NewJiraConnection appends a slash before parsing so that the address's path acts as a directory
 * prefix. FormRequest strips leading slashes for the same reason, since an absolute path would
 * replace that prefix. The body overloads form the plain request first and attach the encoded JSON
 * only when forming succeeded.
 */
#include "atlassian/connection.hpp"

#include <algorithm>

#include "tools/text.hpp"

namespace staffsync::atlassian {

// The first matching header wins; an absent header and one sent empty both give "".
std::string Answer::Header(std::string_view name) const {
  for (const auto& [key, value] : Headers) {
    if (tools::EqualFoldASCII(key, name)) return value;
  }
  return "";
}

Result<JiraConnection> NewJiraConnection(std::string_view address, std::string token,
                                         std::chrono::seconds requestTimeout) {
  std::string raw(address);
  if (!raw.ends_with("/")) raw += '/';
  auto base = ParseUrl(raw);
  if (!base) return std::unexpected(std::move(base.error()));
  JiraConnection connection;
  connection.base_ = std::move(*base);
  connection.token_ = std::move(token);
  // A zero or negative limit is raised to one second.
  connection.timeout_ = std::max(requestTimeout, std::chrono::seconds(1));
  return connection;
}

Result<Request> JiraConnection::FormRequest(std::string_view method, std::string_view path) const {
  while (path.starts_with("/")) path.remove_prefix(1);
  auto ref = ParseUrl(path);
  if (!ref) return std::unexpected(std::move(ref.error()));
  Request request;
  request.Method = std::string(method);
  request.Address = ResolveReference(base_, *ref);
  return request;
}

Result<Request> JiraConnection::FormRequest(std::string_view method, std::string_view path, const User& body) const {
  auto request = FormRequest(method, path);
  if (request) request->Body = EncodeJson(body);
  return request;
}

Result<Request> JiraConnection::FormRequest(std::string_view method, std::string_view path,
                                            const GroupMember& body) const {
  auto request = FormRequest(method, path);
  if (request) request->Body = EncodeJson(body);
  return request;
}

}  // namespace staffsync::atlassian
