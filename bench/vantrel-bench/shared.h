#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "bench/vantrel-bench/options.h"
#include "bench/vantrel-bench/targets.h"

namespace bench {

inline constexpr uint64_t kSecond = 1000000000ULL;
inline constexpr uint64_t kMillisecond = 1000000ULL;

inline uint64_t SecondsToNanos(double seconds) {
  if (seconds <= 0) return 0;
  if (seconds > 1e9) return std::numeric_limits<uint64_t>::max() / 4;
  return static_cast<uint64_t>(seconds * 1e9);
}

inline double NanosToSeconds(uint64_t nanos) { return static_cast<double>(nanos) / 1e9; }

// What the run's threads share.
struct Shared {
  const Options* options = nullptr;
  const TargetInfo* target = nullptr;
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> abort{false};
  uint64_t goAt = 0;  // written before `go` is set
  // The measured interval, by receive time at the readers and send time at
  // the senders: from the end of the warm-up until the senders stop. With a
  // bound by frame count alone, the measured frames are those sent after the
  // warm-up, and the interval ends when the last of them has arrived: they
  // may all arrive after the senders stop.
  uint64_t measureFrom = 0;   // written before `go` is set
  bool byFrameCount = false;  // written before `go` is set
  std::atomic<uint64_t> measureUntil{std::numeric_limits<uint64_t>::max()};
  std::atomic<size_t> sendersRunning{0};
  // With slow readers: the senders give up a send the target still holds up,
  // and then the slow readers read what is left.
  std::atomic<bool> quitSending{false};
  std::atomic<bool> slowDrain{false};
};

}  // namespace bench
