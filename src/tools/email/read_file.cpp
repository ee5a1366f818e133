/*
 * Reads a whole file with POSIX open and read in 16 KiB chunks until end of file, retrying reads
 * that a signal interrupted. Failures come back as a PosixError that names the failed call and the
 * path.
 */
#include "tools/email/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "tools/system_error.hpp"

namespace staffsync::tools::email {

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PosixError("open", path, errno));
  std::string data;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved because close may change it.
      int err = errno;
      ::close(fd);
      return Fail(PosixError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace staffsync::tools::email
