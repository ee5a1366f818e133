#include "main/stop_signals.hpp"

#include <signal.h>

#include <atomic>
#include <csignal>

namespace staffsync::main {

namespace {

// Lock-free, so the handler may set it; atomic, since the handler may run on
// any thread of a run with several workers and every worker reads it.
std::atomic<int> g_stopSignal = 0;
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

void onStopSignal(int signal) {
  if (g_stopSignal == 0) {
    g_stopSignal = signal;
    return;
  }
  // A second signal: the default action (ending the process), now.
  struct sigaction deflt {};
  deflt.sa_handler = SIG_DFL;
  sigemptyset(&deflt.sa_mask);
  sigaction(signal, &deflt, nullptr);
  raise(signal);
}

}  // namespace

void InstallStopHandlers() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  // While one stop signal is handled, the others wait: the first one always
  // sets the flag before a second one ends the process.
  for (int s : kStopSignals) sigaddset(&action.sa_mask, s);
  action.sa_flags = SA_RESTART;
  for (int s : kStopSignals) sigaction(s, &action, nullptr);
}

int StopSignal() { return g_stopSignal; }

const char* StopSignalName(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal";
  }
}

}  // namespace staffsync::main
