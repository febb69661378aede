#pragma once

#include <cstdint>

// Prints the system's text for a socket error code, or "Unknown error.", as
// one console line. Code 0 prints nothing.
void ReportError(int32_t code);
