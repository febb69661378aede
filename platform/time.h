#pragma once

#include <cstdint>

namespace platform {

void Sleep(uint32_t milliseconds);
// Monotonic clock, for deadlines and measurements.
uint64_t NowNanoseconds();

}  // namespace platform
