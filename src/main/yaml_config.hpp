// The loaded YAML tree of the configuration file: how its values are typed,
// looked up by key path and converted for an option. Nothing here throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "main/config_file.hpp"
#include "main/option_kind.hpp"
#include "main/yaml_document.hpp"
#include "tools/error.hpp"

namespace staffsync::main {

// The type of a YAML value under the core schema: a quoted or block scalar
// (and one tagged ! or !!str) is always a string; a plain one is a null, bool,
// integer or float when it is written as one, else a string. A scalar with any
// other tag, or with a core tag its text does not fit, is `Other`.
enum class YAMLKind { Null, Bool, Integer, Float, String, Sequence, Mapping, Other };

YAMLKind yamlKind(const YAMLNode& node);

// "a YAML integer", "a YAML mapping"... for the reasons of failed conversions.
std::string yamlKindName(const YAMLNode& node);

// True for a mapping whose keys are all strings.
bool isStringKeyedMapping(const YAMLNode& node);

// Follows `key` ("processUsers.defaultGroups": pieces separated by ".")
// from `values` down through mappings whose keys are all strings. Nothing when
// a step finds no such mapping or no such key, or when the value found is a
// null; an error when a key along the path appears twice in its mapping.
[[nodiscard]] Result<std::optional<YAMLNodePtr>> lookupYAML(const YAMLNode& values, std::string_view key);

// Converts a found value for an option of `kind`: a string for a text
// option; a bool (as "true"/"false") or a string (for the flag converter to
// judge) for a flag; an integer, a float rounded half to even, or a string for
// an integer option, all as text for the integer converter; a mapping of
// strings to strings (its entries) or a string in command-line form for the
// map option. Any other value gives the reason it was refused.
[[nodiscard]] Result<ConfigValue> convertYAMLValue(const YAMLNode& value, OptionKind kind);

}  // namespace staffsync::main
