/*
 * Answers whether a path names anything and reads whole files through POSIX calls, reporting
 * failures as PosixError texts.
 */
#include "tools/files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  // Only ENOENT counts as absent; EACCES or ENAMETOOLONG answer "exists", since something may
  // still be there.
  if (err == ENOENT) return {false, PosixError("stat", trimmed, err)};
  return {true, std::nullopt};
}

Result<std::string> ReadWholeFile(const std::string& path, std::string_view readFailureFormat) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PosixError("open", path, errno));
  std::string bytes;
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read cut short by a signal is retried; 0 bytes means end of file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Fail(Error::Wrap(readFailureFormat, PosixError("read", path, err)));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace staffsync::tools
