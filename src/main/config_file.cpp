// Placeholder until the YAML loader lands: no file gives any value.
#include "main/config_file.hpp"

namespace staffsync::main {

Result<std::optional<ConfigResolver>> yamlConfigLoader(std::istream&) { return std::nullopt; }
Result<std::optional<ConfigResolver>> LoadConfigFile(std::string_view) { return std::nullopt; }
std::string camelCase(std::string_view s) { return std::string(s); }

}  // namespace staffsync::main
