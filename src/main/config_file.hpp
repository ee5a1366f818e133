// The YAML configuration file: loading it and offering its values to the
// command-line parser for the options that the command line left unset.
#pragma once

#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "main/option_kind.hpp"
#include "tools/error.hpp"

namespace staffsync::main {

// What the file holds for one option, ready for the option's converter:
// either a text to be read exactly as a value written after "=" on the command
// line, or, for the map option given as a YAML mapping, its entries.
struct ConfigValue {
  std::optional<std::string> text;
  std::vector<std::pair<std::string, std::string>> entries;  // used when !text
};

// Looks up one option. `commandPath` is "" for a top-level option, else the
// owning command's name ("process-users"); `optionName` is the long name
// ("default-groups"). Returns nothing when the file has no (or a null) value,
// the value when it converts for `kind`, or an error whose text is the reason
// when it does not (the parser puts "--option: " in front).
using ConfigResolver = std::function<Result<std::optional<ConfigValue>>(std::string_view commandPath,
                                                                        std::string_view optionName,
                                                                        OptionKind kind)>;

// Reads the first YAML document of `r`. No resolver (and no error) for an
// empty stream, comments only, a null document or an empty mapping; an error
// beginning "yaml: " for a read or syntax fault or a root that is no mapping.
[[nodiscard]] Result<std::optional<ConfigResolver>> yamlConfigLoader(std::istream& r);

// Expands `typedPath` ("/..." unchanged, "~/..." against the home directory,
// anything else against the working directory, lexically cleaned), opens and
// loads it. An open failure names the operation, the expanded path and the reason.
[[nodiscard]] Result<std::optional<ConfigResolver>> LoadConfigFile(std::string_view typedPath);

// "send-email-to-new" -> "sendEmailToNew".
std::string camelCase(std::string_view s);

}  // namespace staffsync::main
