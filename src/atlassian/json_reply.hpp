// The one place where the package reads JSON: a body of one of Jira's answers
// into nlohmann's value. nlohmann's exceptions are caught here and nowhere
// else; the rest of the package works on the value.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/error.hpp"

namespace staffsync::atlassian {

// The body as one JSON value. On failure the error is nlohmann's description
// without its "[json.exception.…] " tag: "parse error at line 1, column 1:
// syntax error while parsing value - invalid literal; last read: '<'".
[[nodiscard]] Result<nlohmann::json> ParseJsonReply(std::string_view body);

// "cannot read a <JSON type> as <what>": a value of the wrong type.
[[nodiscard]] Error WrongJsonType(const nlohmann::json& value, std::string_view what);

}  // namespace staffsync::atlassian
