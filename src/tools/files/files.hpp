// Questions about the file system that the run asks before it starts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tools/error.hpp"

namespace staffsync::tools {

struct PathCheck {
  bool exists = false;
  // Set only when nothing is there: the file system's "no such file" answer.
  std::optional<Error> error;
};

// Trims leading and trailing white space (ASCII and Unicode) off `path` and
// asks for the status of what it names. Only "no such file or directory"
// gives false; a file, a directory or any other failure (no permission, a
// name too long...) gives true with no error. An empty path does not exist.
PathCheck PathExist(std::string_view path);

// The bytes of the file at `path`. A failure to open it is PosixError's
// "open <path>: no such file or directory"; a failure to read what was opened
// (a directory gives "read <path>: is a directory") is that error wrapped by
// `readFailureFormat` (see Error::Wrap), so that a caller can tell the two apart.
[[nodiscard]] Result<std::string> ReadWholeFile(const std::string& path, std::string_view readFailureFormat = "%w");

}  // namespace staffsync::tools
