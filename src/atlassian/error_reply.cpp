#include "atlassian/error_reply.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

namespace staffsync::atlassian {
namespace {

constexpr std::string_view kReadFault = "read on closed response body";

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

// Reads Jira's error reply; either key may be missing or null, other keys
// are ignored. Fails with a description when the body is not such a reply.
std::optional<ErrorReply> readErrorReply(const std::string& body, std::string& fault) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    fault = parserDescription(e);
    return std::nullopt;
  }
  ErrorReply reply;
  if (doc.is_null()) return reply;
  if (!doc.is_object()) {
    fault = std::string("cannot read a ") + doc.type_name() + " as an error reply";
    return std::nullopt;
  }
  if (const auto it = doc.find("errorMessages"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) {
      fault = std::string("cannot read a ") + it->type_name() + " as \"errorMessages\"";
      return std::nullopt;
    }
    for (const auto& entry : *it) {
      if (!entry.is_string() && !entry.is_null()) {
        fault = std::string("cannot read a ") + entry.type_name() + " as an entry of \"errorMessages\"";
        return std::nullopt;
      }
      reply.ErrorMessages.push_back(entry.is_null() ? "" : entry.get<std::string>());
    }
  }
  if (const auto it = doc.find("errors"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) {
      fault = std::string("cannot read a ") + it->type_name() + " as \"errors\"";
      return std::nullopt;
    }
    for (const auto& [key, value] : it->items()) {
      if (!value.is_string() && !value.is_null()) {
        fault = std::string("cannot read a ") + value.type_name() + " as a value of \"errors\"";
        return std::nullopt;
      }
      reply.Errors.emplace_back(key, value.is_null() ? "" : value.get<std::string>());
    }
  }
  return reply;
}

}  // namespace

std::string ErrorReplyText(const std::optional<Answer>& answer, const std::string& failure) {
  if (!answer) return "No response returned: " + failure;
  if (answer->BodyUsedUp) return failure + ": " + std::string(kReadFault);
  if (answer->Header("Content-Type").starts_with("application/json")) {
    std::string fault;
    const auto reply = readErrorReply(answer->Body, fault);
    if (!reply) return failure + ": could not parse JSON: " + fault;
    if (!reply->ErrorMessages.empty()) return reply->ErrorMessages.front() + ": " + failure;
    if (!reply->Errors.empty()) {
      const auto& [key, value] = reply->Errors.front();
      return key + " - " + value + ": " + failure;
    }
    return failure;
  }
  return answer->StatusLine + ": " + answer->Body + ": " + failure;
}

std::optional<std::string> DecodeRecordFault(const std::string& body) {
  try {
    const auto doc = nlohmann::json::parse(body);
    if (!doc.is_object()) return std::string("decoding the answer: expected a JSON object, got ") + doc.type_name();
  } catch (const std::exception& e) {
    return "decoding the answer: " + parserDescription(e);
  }
  return std::nullopt;
}

}  // namespace staffsync::atlassian
