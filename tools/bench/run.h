#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/bench/options.h"
#include "tools/bench/stats.h"

namespace bench {

struct Results {
  // Set when the run could not be made at all (nothing to report).
  std::string error;
  // Things that went wrong during the run: a receiver cut off, a send that failed.
  std::vector<std::string> notes;

  double registrationSeconds = 0;  // connecting until every reader saw a probe
  // From the end of the warm-up until the senders stop: frames sent and
  // frames received within it are the measured ones.
  double measuredSeconds = 0;
  uint64_t probes = 0;
  uint64_t framesSent = 0;        // measured, all senders
  uint64_t framesSentTotal = 0;   // warm-up included, probes not
  uint64_t delivered = 0;         // measured frames, summed over receivers
  uint64_t deliveredTotal = 0;    // warm-up included
  double sentRate = 0;            // frames/s, all senders
  double deliveredRate = 0;       // frames/s, summed over receivers
  double deliveredMegabytes = 0;  // payload MB/s (10^6 bytes), summed over receivers
  Histogram latency;              // frames received in the measured interval
  uint64_t echoFrames = 0;        // a sender's own frames relayed back to it
  uint64_t crossFrames = 0;       // other senders' frames at a sender's connection
  uint64_t lost = 0;
  uint64_t duplicated = 0;
  uint64_t outOfOrder = 0;
  uint64_t corrupt = 0;

  bool Clean() const { return lost == 0 && duplicated == 0 && outOfOrder == 0 && corrupt == 0; }
};

Results RunBench(const Options& options);

}  // namespace bench
