#include <csignal>

#include "main/entry.hpp"

int main(int argc, char** argv) {
  // A reader that closes standard output early (`staffsync ... | head`) must
  // not end the run: a failed write then stops the echo, and the log files go on.
  std::signal(SIGPIPE, SIG_IGN);
  return staffsync::main::Main(argc, argv);
}
