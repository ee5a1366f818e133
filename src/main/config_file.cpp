#include "main/config_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <sstream>

#include "main/config_path.hpp"
#include "tools/system_error.hpp"

namespace staffsync::main {
namespace {

// The whole file, read through the system so that a failed read (a directory
// gives EISDIR) is told apart from an empty file.
Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PosixError("open", path, errno));
  std::string bytes;
  char buffer[8192];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error failure = Error::Wrap("yaml: %w", PosixError("read", path, errno));
      ::close(fd);
      return Fail(std::move(failure));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace

Result<std::optional<ConfigResolver>> LoadConfigFile(std::string_view typedPath) {
  if (typedPath.empty()) return std::nullopt;
  auto bytes = readWholeFile(expandConfigPath(typedPath));
  if (!bytes) return Fail(std::move(bytes.error()));
  std::istringstream stream(std::move(*bytes));
  return yamlConfigLoader(stream);
}

std::string camelCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool first = true;
  std::size_t start = 0;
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
