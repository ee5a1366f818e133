#include <sys/resource.h>

#include <csignal>

#include "main/entry.hpp"

int main(int argc, char** argv) {
  // A core dump would hold the Jira token and the mail password: none is
  // written, whatever the shell's or the unit's limit.
  const struct rlimit noCore {0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  // A reader that closes standard output early (`staffsync ... | head`) must
  // not end the run: a failed write then stops the echo, and the log files go on.
  std::signal(SIGPIPE, SIG_IGN);
  // A file-size limit (ulimit -f) must not end the run without its summary:
  // the write fails with EFBIG instead, and the run log stops the run as for
  // a full disk.
  std::signal(SIGXFSZ, SIG_IGN);
  return staffsync::main::Main(argc, argv);
}
