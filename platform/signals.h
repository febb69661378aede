#pragma once

#include <functional>

namespace platform {

// The signals by which the system asks a program to stop in order, SIGTERM
// and SIGINT (unless SIGINT was ignored when the program started, as in a
// background job of a script, where it stays ignored), and SIGHUP, which
// never stops it. Blocks them so that they only reach WaitForStopSignal.
// Call before any thread starts, since threads inherit the blocking. False
// when the system refuses.
bool HoldStopSignals();

// Blocks until SIGTERM or SIGINT arrives; returns its number. Each SIGHUP
// meanwhile calls `onHangup` (if any) on the waiting thread.
int WaitForStopSignal(const std::function<void()>& onHangup = {});

// Names a signal number: "SIGTERM", "SIGINT".
const char* SignalName(int signal);

}  // namespace platform
