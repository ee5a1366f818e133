#include "tools/files/files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "tools/system_error.hpp"
#include "tools/text.hpp"

namespace staffsync::tools {

PathCheck PathExist(std::string_view path) {
  const std::string trimmed(TrimSpace(path));
  struct stat st {};
  if (::stat(trimmed.c_str(), &st) == 0) return {true, std::nullopt};
  const int err = errno;
  if (err == ENOENT) return {false, PosixError("stat", trimmed, err)};
  return {true, std::nullopt};
}

}  // namespace staffsync::tools
