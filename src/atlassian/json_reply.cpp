/*
 * Parses Jira answer bodies into nlohmann values, turning its exceptions into Result failures.
 */
#include "atlassian/json_reply.hpp"

#include <string>

namespace staffsync::atlassian {

Result<nlohmann::json> ParseJsonReply(std::string_view body) {
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    std::string_view text = e.what();
    // Strips the first tag up to "] "; a message without one is kept whole.
    if (text.starts_with("[json.exception.")) {
      if (const auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return Fail(std::string(text));
  }
}

Error WrongJsonType(const nlohmann::json& value, std::string_view what) {
  return Error(std::string("cannot read a ") + value.type_name() + " as " + std::string(what));
}

}  // namespace staffsync::atlassian
