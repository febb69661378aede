#pragma once

namespace platform {

// The signals by which the system asks a program to stop in order: SIGTERM,
// and SIGINT too when `alsoInterrupt` (otherwise Ctrl+C keeps ending the
// process at once). Blocks them so that they only reach WaitForStopSignal.
// Call before any thread starts, since threads inherit the blocking. False
// when the system refuses.
bool HoldStopSignals(bool alsoInterrupt);

// Blocks until one of the held signals arrives; returns its number.
int WaitForStopSignal();

// Names a signal number: "SIGTERM", "SIGINT".
const char* SignalName(int signal);

}  // namespace platform
