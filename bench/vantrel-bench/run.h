#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench/vantrel-bench/options.h"
#include "bench/vantrel-bench/stats.h"
#include "platform/status.h"

namespace bench {

struct Results {
  // Failed when the run could not be made at all (nothing to report).
  platform::Status status;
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
  // The longest a measured receiver went without a frame within the measured
  // interval, its ends included (nanoseconds).
  uint64_t longestGap = 0;
  uint64_t replies = 0;  // a Redis server's replies to the senders' PUBLISH
  // Frames of Options::foreignKind, summed over every reader, the senders' own included.
  uint64_t foreignFrames = 0;
  // Receivers, and senders' connections, that the target ended before the
  // run did (closed, reset, or a send failed).
  uint64_t receiversEnded = 0;
  uint64_t sendersEnded = 0;

  // Receivers that read slowly or not at all: neither delivered nor lost.
  struct SlowReader {
    double rate = 0;       // bytes/s; 0: it read nothing after the start
    uint64_t frames = 0;   // data frames it received, during the run and after the hold
    uint64_t bytes = 0;    // bytes it read, registration included
    uint64_t skipped = 0;  // frames missing between those it received
    bool cutOff = false;   // its connection ended: the target closed or reset it
    std::string end;       // "closed", or the system's reason for a reset
    // Seconds from the start of the measured interval: the send time of the
    // last frame it received (the target cut it off after that), and when
    // the bench saw the end (reading at its rate, or reading the rest after
    // the hold).
    double lastFrameSeconds = 0;
    double endSeenSeconds = 0;
  };
  std::vector<SlowReader> slowReaders;
  // The run ended while the target still held a sender up in a send.
  bool senderHeldAtEnd = false;

  bool Clean() const { return lost == 0 && duplicated == 0 && outOfOrder == 0 && corrupt == 0; }
};

// For a program that runs the bench beside work of its own.
struct RunControl {
  // Called once, on the run's thread, as the measured interval begins; it
  // must return at once.
  std::function<void()> measuring;
  // Once set, the measured interval ends there, however long it was to last.
  std::atomic<bool> end{false};
};

// `control` may be nullptr; it must outlive the call.
Results RunBench(const Options& options, RunControl* control = nullptr);

// The longest a run with these options may take before it stops itself:
// what a caller that bounds the bench from outside should allow it.
double BoundSeconds(const Options& options);

}  // namespace bench
