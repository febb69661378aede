#pragma once

#include <cstddef>

namespace platform {

// A file descriptor: a socket, a pipe, a terminal.
using Descriptor = int;
inline constexpr Descriptor kStandardInput = 0;

struct WaitItem {
  Descriptor descriptor;
  bool forReading;
  bool forWriting;
  // Results. Readable: a read would not block (data, end of file or an
  // error is there). Writable: a write would take bytes or fail at once.
  bool readable = false;
  bool writable = false;
};

// Waits until one of the items is ready as asked, or `milliseconds` pass; -1
// waits without limit. Returns how many items are ready, 0 when the time ran
// out, -1 on failure. A caught signal does not end the wait.
int WaitReady(WaitItem* items, size_t count, int milliseconds);

// Up to `count` bytes: their number, 0 at end of file, -1 on failure.
long ReadDescriptor(Descriptor descriptor, void* buffer, size_t count);

}  // namespace platform
