#include "platform/interrupt.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace platform {

namespace {

volatile sig_atomic_t caught = 0;
int wakeWrite = -1;

void OnInterrupt(int) {
  int saved = errno;
  caught = 1;
  // Nothing ever reads the pipe, so one byte keeps it readable; a full
  // pipe only means it already is.
  char byte = 1;
  [[maybe_unused]] ssize_t ignored = ::write(wakeWrite, &byte, 1);
  errno = saved;
}

}  // namespace

Descriptor CatchInterrupts() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  wakeWrite = ends[1];
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &action, nullptr) != 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    wakeWrite = -1;
    return -1;
  }
  return ends[0];
}

bool InterruptCaught() { return caught != 0; }

}  // namespace platform
