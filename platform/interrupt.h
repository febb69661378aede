#pragma once

#include "platform/poll.h"

namespace platform {

// Turns Ctrl+C (SIGINT) into something a program waits for instead of the end
// of the process: once caught, the returned descriptor is readable for good
// (for WaitReadable) and InterruptCaught gives true. Call once, before any
// thread starts; -1 when it cannot be set up, and Ctrl+C then keeps its
// default effect.
Descriptor CatchInterrupts();
bool InterruptCaught();

}  // namespace platform
