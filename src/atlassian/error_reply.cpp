#include "atlassian/error_reply.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/error.hpp"

namespace staffsync::atlassian {
namespace {

// The answer's body was decoded as a record and cannot be read again.
constexpr std::string_view kReadFault = "the answer's body was already read";

// nlohmann's message without its "[json.exception.x.y] " tag.
std::string parserDescription(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (const auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

struct ErrorReply {
  std::vector<std::string> ErrorMessages;
  std::vector<std::pair<std::string, std::string>> Errors;
};

Error cannotRead(const nlohmann::json& value, std::string_view as) {
  return Error(std::string("cannot read a ") + value.type_name() + " as " + std::string(as));
}

// Reads Jira's error reply; either key may be missing or null, other keys
// are ignored. Fails with a description when the body is not such a reply.
[[nodiscard]] Result<ErrorReply> readErrorReply(const std::string& body) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    return Fail(parserDescription(e));
  }
  ErrorReply reply;
  if (doc.is_null()) return reply;
  if (!doc.is_object()) return Fail(cannotRead(doc, "an error reply"));
  if (const auto it = doc.find("errorMessages"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(cannotRead(*it, "\"errorMessages\""));
    for (const auto& entry : *it) {
      if (!entry.is_string() && !entry.is_null()) return Fail(cannotRead(entry, "an entry of \"errorMessages\""));
      reply.ErrorMessages.push_back(entry.is_null() ? "" : entry.get<std::string>());
    }
  }
  if (const auto it = doc.find("errors"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(cannotRead(*it, "\"errors\""));
    for (const auto& [key, value] : it->items()) {
      if (!value.is_string() && !value.is_null()) return Fail(cannotRead(value, "a value of \"errors\""));
      reply.Errors.emplace_back(key, value.is_null() ? "" : value.get<std::string>());
    }
  }
  return reply;
}

bool isJson(const Answer& answer) { return answer.Header("Content-Type").starts_with("application/json"); }

}  // namespace

std::string ErrorReplyText(const std::optional<Answer>& answer, const Error& failure) {
  const std::string& text = failure.Text();
  if (!answer) return "No response returned: " + text;
  const auto reason = JiraReason(*answer);
  if (!reason) return text;
  // A reading fault follows the failure text; Jira's own words precede it.
  if (answer->BodyUsedUp || (isJson(*answer) && !readErrorReply(answer->Body))) return text + ": " + *reason;
  return *reason + ": " + text;
}

std::optional<std::string> JiraReason(const Answer& answer) {
  if (answer.BodyUsedUp) return std::string(kReadFault);
  if (!isJson(answer)) return answer.StatusLine + ": " + answer.Body;
  const auto reply = readErrorReply(answer.Body);
  if (!reply) return "could not parse JSON: " + reply.error().Text();
  if (!reply->ErrorMessages.empty()) return reply->ErrorMessages.front();
  if (!reply->Errors.empty()) {
    const auto& [key, value] = reply->Errors.front();
    return key + " - " + value;
  }
  return std::nullopt;
}

Status DecodeRecord(const std::string& body) {
  try {
    const auto doc = nlohmann::json::parse(body);
    if (!doc.is_object()) return Fail(std::string("decoding the answer: expected a JSON object, got ") + doc.type_name());
  } catch (const std::exception& e) {
    return Fail("decoding the answer: " + parserDescription(e));
  }
  return {};
}

}  // namespace staffsync::atlassian
