// Reading a whole file for the welcome mail (the template and the pictures).
#pragma once

#include <string>

#include "tools/error.hpp"

namespace staffsync::tools::email {

// The file's bytes. On failure the file system's error as PosixError gives
// it: "open <path>: no such file or directory", "read <path>: is a directory".
[[nodiscard]] Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace staffsync::tools::email
