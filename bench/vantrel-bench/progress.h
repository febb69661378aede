#pragma once

#include <cstddef>
#include <cstdint>

#include "bench/vantrel-bench/connections.h"
#include "bench/vantrel-bench/options.h"

namespace bench {

// Progress lines on standard error, at most one a second, and only on a run
// long or large enough to want them.
class Progress {
 public:
  Progress(const Options& options, const Connections& connections);

  void Start(uint64_t startedAt) { startedAt_ = startedAt; }
  void Registering(size_t registered, size_t total);
  void Phase(const char* phase);

 private:
  const Connections& connections_;
  bool shown_;
  uint64_t startedAt_ = 0;
  uint64_t lastAt_ = 0;
  uint64_t lastFrames_ = 0;
};

}  // namespace bench
