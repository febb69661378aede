/*
 * Thin wrappers over the system's sleep and clock calls, which turn seconds and nanoseconds into
 * one count or a line of text.
 */
#include "platform/time.h"

#include <time.h>

#include <cstdio>

namespace platform {

void Sleep(uint32_t milliseconds) {
  // A timespec wants its nanoseconds below one second: 1500 ms becomes 1 s and 500000000 ns.
  timespec rest{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
  // A signal ends the sleep early and leaves the unslept time in `rest`, so the loop sleeps only
  // that.
  while (::nanosleep(&rest, &rest) != 0) {
  }
}

uint64_t NowNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
}

uint64_t WallNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace platform

namespace platform {

std::string UtcTimestamp() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm parts{};
  ::gmtime_r(&now.tv_sec, &parts);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                now.tv_nsec / 1000000);
  return text;
}

}  // namespace platform
