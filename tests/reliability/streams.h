#pragma once

// Helpers for the stress and fault tests: readers that parse a relayed
// stream strictly on threads of their own, senders that pump frames, and
// frames that say who sent them.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "platform/time.h"
#include "protocol/frame.h"
#include "tests/support/net.h"
#include "tests/support/stream_reader.h"

namespace stress {

using testsupport::Bytes;

using testsupport::Describe;
using testsupport::Digest;
using testsupport::DigestOf;
using testsupport::Hash;
using testsupport::Pace;
using testsupport::StreamReader;

// A frame tagged with its source and its place in that source's sequence.
struct Tagged {
  Bytes inbound;
  Digest outbound;
};

// Frame `sequence` of source `source`: kind and user word name it, the
// payload is a pattern of `size` bytes that only this frame carries.
inline Tagged MakeFrame(uint8_t source, uint32_t sequence, size_t size) {
  Tagged frame;
  frame.inbound = testsupport::InboundFrame(
      source, sequence, testsupport::PatternPayload(size, source * 1000003u + sequence));
  frame.outbound = DigestOf(testsupport::Outbound(frame.inbound));
  return frame;
}

// Sends a list of frames from its own thread; a send that makes no progress
// for `sendTimeoutMs` ends it.
class Pump {
 public:
  Pump(platform::Socket socket, std::vector<Bytes> frames, uint32_t sendTimeoutMs = 20000)
      : socket_(socket), frames_(std::move(frames)) {
    platform::SetSendTimeout(socket_, sendTimeoutMs);
    thread_ = std::thread([this] {
      for (const auto& frame : frames_) {
        if (!testsupport::SendBytes(socket_, frame)) return;
        ++sent_;
      }
    });
  }
  ~Pump() { Join(); }
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  size_t Sent() const { return sent_; }

 private:
  platform::Socket socket_;
  std::vector<Bytes> frames_;
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

// True when `received` is `expected` exactly; else explains the first difference.
inline testing::AssertionResult SameFrames(const std::vector<Digest>& received,
                                           const std::vector<Digest>& expected) {
  for (size_t i = 0; i < std::min(received.size(), expected.size()); ++i) {
    if (!(received[i] == expected[i])) {
      return testing::AssertionFailure() << "frame " << i << " is " << Describe(received[i])
                                         << ", expected " << Describe(expected[i]);
    }
  }
  if (received.size() != expected.size()) {
    return testing::AssertionFailure()
           << received.size() << " frames received, " << expected.size() << " expected";
  }
  return testing::AssertionSuccess();
}

// True when `received` holds exactly the frames of every source, each
// source's frames in its own order, interleaved in any way. `sources[i]`
// lists the frames source i sent, in order.
inline testing::AssertionResult InterleavingOf(const std::vector<Digest>& received,
                                               const std::vector<std::vector<Digest>>& sources) {
  std::vector<size_t> next(sources.size(), 0);
  for (size_t i = 0; i < received.size(); ++i) {
    bool matched = false;
    for (size_t s = 0; s < sources.size() && !matched; ++s) {
      if (next[s] < sources[s].size() && sources[s][next[s]] == received[i]) {
        ++next[s];
        matched = true;
      }
    }
    if (!matched) {
      return testing::AssertionFailure()
             << "frame " << i << " (" << Describe(received[i])
             << ") is no source's next frame: lost, repeated, reordered or foreign";
    }
  }
  for (size_t s = 0; s < sources.size(); ++s) {
    if (next[s] != sources[s].size()) {
      return testing::AssertionFailure() << "source " << s << ": " << next[s] << " of "
                                         << sources[s].size() << " frames received";
    }
  }
  return testing::AssertionSuccess();
}

}  // namespace stress
