/*
 * Turns the configuration path typed on the command line into the path that is opened. The
 * three-argument expandConfigPath takes the home and working directories as arguments and touches
 * no system state. The one-argument form looks up only the directory its case needs and delegates
 * to it. cleanPath works purely on text.
 */
#include "main/config_path.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace staffsync::main {
namespace {

std::string joinPath(std::string_view dir, std::string_view rest) {
  std::string joined(dir);
  joined.push_back('/');
  joined.append(rest);
  return cleanPath(joined);
}

std::optional<std::string> homeDirectory() {
  // A set, non-empty $HOME wins over the user database; an empty $HOME counts as unset.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  if (const passwd* user = getpwuid(getuid()); user != nullptr && user->pw_dir != nullptr && *user->pw_dir != '\0') {
    return std::string(user->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::string> workingDirectory() {
  std::vector<char> buffer(4096);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    // ERANGE means the buffer was too small, so it doubles from 4096 bytes up to about 2 MiB. Any
    // other error, or a larger need, gives nullopt, and the path then stays as typed.
    if (errno != ERANGE || buffer.size() > (1u << 20)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
  return std::string(buffer.data());
}

}  // namespace

std::string cleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> elements;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view element = path.substr(start, slash - start);
    if (element.empty() || element == ".") {
      // nothing
    } else if (element == "..") {
      // A ".." removes the real element before it. With nothing to remove, it is kept in a
      // relative path and dropped after the root. So "a/../../b" gives "../b" and "/../x" gives
      // "/x".
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
      }
    } else {
      elements.push_back(element);
    }
    start = slash + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(elements[i]);
  }
  return out.empty() ? "." : out;
}

std::string expandConfigPath(std::string_view typedPath, const std::optional<std::string>& home,
                             const std::optional<std::string>& workingDir) {
  // An absolute path is returned exactly as typed, without cleanPath.
  if (typedPath.starts_with('/')) return std::string(typedPath);
  // Only "~/" is expanded. A bare "~" or "~name/..." falls to the working-directory case, so "~"
  // becomes "<cwd>/~".
  if (typedPath.starts_with("~/")) return home ? joinPath(*home, typedPath.substr(2)) : std::string(typedPath);
  return workingDir ? joinPath(*workingDir, typedPath) : std::string(typedPath);
}

std::string expandConfigPath(std::string_view typedPath) {
  if (typedPath.starts_with('/')) return expandConfigPath(typedPath, std::nullopt, std::nullopt);
  if (typedPath.starts_with("~/")) return expandConfigPath(typedPath, homeDirectory(), std::nullopt);
  return expandConfigPath(typedPath, std::nullopt, workingDirectory());
}

}  // namespace staffsync::main
