/*
 * Loads the configuration file by expanding the typed path, reading the file whole and handing the
 * bytes to the YAML loader through a string stream. It also turns dashed option names into camel
 * case.
 */
#include "main/config_file.hpp"

#include <cctype>
#include <sstream>

#include "main/config_path.hpp"
#include "tools/files/files.hpp"

namespace staffsync::main {

Result<std::optional<ConfigResolver>> LoadConfigFile(std::string_view typedPath) {
  // An empty path gives neither a resolver nor an error, so the parser keeps its defaults.
  if (typedPath.empty()) return std::nullopt;
  const std::string path = expandConfigPath(typedPath);
  // A file that opens but cannot be read (a directory) is the YAML reader's failure.
  auto bytes = tools::ReadWholeFile(path, "yaml: %w");
  if (!bytes) return Fail(std::move(bytes.error()));
  std::istringstream stream(std::move(*bytes));
  return yamlConfigLoader(stream);
}

std::string camelCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool first = true;
  std::size_t start = 0;
  // Uses "<=" so the piece after the last dash, or a dash-free string, is still handled. Empty
  // pieces add nothing, so "a--b" becomes "aB".
  while (start <= s.size()) {
    std::size_t dash = s.find('-', start);
    if (dash == std::string_view::npos) dash = s.size();
    std::string_view piece = s.substr(start, dash - start);
    if (first || piece.empty()) {
      out.append(piece);
    } else {
      out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(piece[0]))));
      out.append(piece.substr(1));
    }
    first = false;
    start = dash + 1;
  }
  return out;
}

}  // namespace staffsync::main
