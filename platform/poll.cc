/*
 * Waits on descriptors and reads from them, starting again when a signal interrupts the system
 * call. WaitReady copies the items into poll's own array, waits against a fixed deadline, and
 * writes the results back into the caller's items.
 */
#include "platform/poll.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <vector>

#include "platform/time.h"

namespace platform {

int WaitReady(WaitItem* items, size_t count, int milliseconds) {
  std::vector<pollfd> waits(count);
  for (size_t i = 0; i < count; ++i) {
    short events = static_cast<short>((items[i].forReading ? POLLIN : 0) |
                                      (items[i].forWriting ? POLLOUT : 0));
    waits[i] = pollfd{items[i].descriptor, events, 0};
  }
  const uint64_t deadline =
      NowNanoseconds() + static_cast<uint64_t>(milliseconds < 0 ? 0 : milliseconds) * 1000000;
  int left = milliseconds;
  while (::poll(waits.data(), waits.size(), left) < 0) {
    if (errno != EINTR) return -1;
    if (milliseconds >= 0) {
      uint64_t now = NowNanoseconds();
      // Rounded up, so 1.2 ms left waits 2 ms and a last fraction does not become 0 and end the
      // wait early. Without a limit `left` stays negative.
      left = now >= deadline ? 0 : static_cast<int>((deadline - now + 999999) / 1000000);
    }
  }
  int ready = 0;
  for (size_t i = 0; i < count; ++i) {
    // An error or hang-up shows as readiness, so that the read or write
    // that follows reports it.
    const short trouble = POLLERR | POLLHUP | POLLNVAL;
    items[i].readable = items[i].forReading && (waits[i].revents & (POLLIN | trouble)) != 0;
    items[i].writable = items[i].forWriting && (waits[i].revents & (POLLOUT | trouble)) != 0;
    // An item ready both ways counts once.
    if (items[i].readable || items[i].writable) ++ready;
  }
  return ready;
}

long ReadDescriptor(Descriptor descriptor, void* buffer, size_t count) {
  for (;;) {
    ssize_t got = ::read(descriptor, buffer, count);
    if (got != -1 || errno != EINTR) return got;
  }
}

}  // namespace platform
