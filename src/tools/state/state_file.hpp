// The state file's text: a JSON document with a format name and a version,
// written pretty for a reader. EncodeRunState and DecodeRunState are exact
// inverses for every state whose texts are UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "tools/error.hpp"
#include "tools/state/run_state.hpp"

namespace staffsync::tools {

inline constexpr std::string_view kStateFormat = "staffsync-state";
inline constexpr int kStateVersion = 1;

// The document, two-space indented, ending in a line feed. Times are written
// as ISO 8601 local time with the UTC offset; absent values as null.
std::string EncodeRunState(const RunState& state);

// The state the text holds. Fails, saying what is wrong and where ("поле
// \"steps[2].step\": ..."), when the text is empty or not JSON, is not a
// staffsync state, has another version, lacks a field, holds a field of the
// wrong type, an unknown step or step state, a day that is not YYYY-MM-DD, a
// time not in the form written, or the same login and step twice. Members it
// does not know are ignored.
[[nodiscard]] Result<RunState> DecodeRunState(std::string_view text);

}  // namespace staffsync::tools
