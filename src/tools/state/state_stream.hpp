// Reads a well-formed state file straight into a StateDocument, one JSON
// event at a time, without building the document in memory first: a state
// of 100,000 steps is read in a fraction of the time and memory.
#pragma once

#include <optional>
#include <string_view>

#include "tools/state/state_file.hpp"

namespace staffsync::tools {

// The document `text` holds when it is a valid state file of a known
// version: every field present with the right type and in bounds, no step
// twice, no member given twice. nullopt for anything else; the caller then
// reads it the slow way, which says what is wrong. Never accepts a text
// that DecodeStateDocument refuses, and yields the same document for the
// rest.
std::optional<StateDocument> ReadWellFormedState(std::string_view text);

}  // namespace staffsync::tools
