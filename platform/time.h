#pragma once

#include <cstdint>
#include <string>

namespace platform {

void Sleep(uint32_t milliseconds);
// Monotonic clock, for deadlines and measurements.
uint64_t NowNanoseconds();
// The wall clock: nanoseconds since the Unix epoch.
uint64_t WallNanoseconds();
// The wall clock in UTC, to the millisecond: "2026-12-18T20:41:07.123Z".
std::string UtcTimestamp();

}  // namespace platform
