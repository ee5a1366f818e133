// Questions about the file system that the run asks before it starts, and
// reading a whole file.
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

// The file's bytes, read through the system so that a failed read (a
// directory gives EISDIR) is told apart from an empty file. On failure the
// file system's error as PosixError gives it: "open <path>: no such file or
// directory", "read <path>: is a directory". A read failure (not an open
// failure) is wrapped in `readFailure`, whose "%w" takes its text.
[[nodiscard]] Result<std::string> ReadWholeFile(const std::string& path,
                                                std::string_view readFailure = "%w");

}  // namespace staffsync::tools
