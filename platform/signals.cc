/*
 * Blocks the stop signals and takes them synchronously with sigwait; HoldStopSignals fills the set
 * `held` that WaitForStopSignal waits on, so it has to run first.
 */
#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

namespace platform {

namespace {
sigset_t held;
}  // namespace

bool HoldStopSignals() {
  sigemptyset(&held);
  sigaddset(&held, SIGTERM);
  sigaddset(&held, SIGHUP);
  struct sigaction interrupt {};
  // When the present handling can't be read, SIGINT is held as well.
  if (::sigaction(SIGINT, nullptr, &interrupt) != 0 || interrupt.sa_handler != SIG_IGN) {
    sigaddset(&held, SIGINT);
  }
  return ::pthread_sigmask(SIG_BLOCK, &held, nullptr) == 0;
}

int WaitForStopSignal(const std::function<void()>& onHangup) {
  for (;;) {
    int caught = 0;
    if (::sigwait(&held, &caught) != 0) continue;
    if (caught != SIGHUP) return caught;
    if (onHangup) onHangup();
  }
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return "a signal";
  }
}

}  // namespace platform
