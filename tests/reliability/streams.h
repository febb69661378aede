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
#include "relay/frame.h"
#include "tests/support/net.h"

namespace stress {

using testsupport::Bytes;

inline uint64_t Hash(const uint8_t* bytes, size_t size) {
  uint64_t hash = 1469598103934665603ull;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
  return hash;
}

// What a test keeps of one frame: its header fields and a digest of its
// payload, so that hundreds of readers can hold thousands of frames.
struct Digest {
  relay::FrameHeader header;
  uint64_t payloadHash = 0;
  bool operator==(const Digest& other) const {
    return header.kind == other.header.kind && header.signature == other.header.signature &&
           header.lengthLow == other.header.lengthLow &&
           header.payloadLength == other.header.payloadLength &&
           header.userWord == other.header.userWord && payloadHash == other.payloadHash;
  }
};

inline std::string Describe(const Digest& digest) {
  return "kind " + std::to_string(digest.header.kind) + " user " +
         std::to_string(digest.header.userWord) + " length " +
         std::to_string(digest.header.payloadLength);
}

// A frame tagged with its source and its place in that source's sequence.
struct Tagged {
  Bytes inbound;
  Digest outbound;
};

inline Digest DigestOf(const Bytes& outboundFrame) {
  Digest digest;
  digest.header = relay::DecodeHeader(outboundFrame.data());
  digest.payloadHash =
      Hash(outboundFrame.data() + relay::kHeaderSize, outboundFrame.size() - relay::kHeaderSize);
  return digest;
}

// Frame `sequence` of source `source`: kind and user word name it, the
// payload is a pattern of `size` bytes that only this frame carries.
inline Tagged MakeFrame(uint8_t source, uint32_t sequence, size_t size) {
  Tagged frame;
  frame.inbound = testsupport::InboundFrame(
      source, sequence, testsupport::PatternPayload(size, source * 1000003u + sequence));
  frame.outbound = DigestOf(testsupport::Outbound(frame.inbound));
  return frame;
}

// How fast a StreamReader reads: at most `bytesPerRead` at a time, with a
// pause after each read. The default reads as fast as bytes come.
struct Pace {
  size_t bytesPerRead = 256 * 1024;
  uint32_t pauseMs = 0;
};

// Reads one connection on its own thread until it ends or is stopped,
// parsing every byte strictly as outbound frames.
class StreamReader {
 public:
  explicit StreamReader(platform::Socket socket, Pace pace = {})
      : socket_(socket), bytesPerRead_(pace.bytesPerRead), pauseMs_(pace.pauseMs) {
    // A short timeout only so that the thread sees a stop request.
    platform::SetReceiveTimeout(socket_, 50);
    thread_ = std::thread([this] { Loop(); });
  }
  ~StreamReader() { Stop(); }
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Stops reading, leaving the connection open, until Resume.
  void Hold() { held_ = true; }
  void Resume() { held_ = false; }
  void SetPace(Pace pace) {
    bytesPerRead_ = pace.bytesPerRead;
    pauseMs_ = pace.pauseMs;
  }
  size_t Count() {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }
  bool WaitForCount(size_t count, uint32_t milliseconds) {
    return testsupport::WaitUntil([&] { return Count() >= count || Ended(); }, milliseconds) &&
           Count() >= count;
  }
  bool WaitForEnd(uint32_t milliseconds) {
    return testsupport::WaitUntil([&] { return Ended(); }, milliseconds);
  }
  std::vector<Digest> Frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  // Nanoseconds on the monotonic clock at which each frame was complete.
  std::vector<uint64_t> Times() {
    std::lock_guard lock(mutex_);
    return times_;
  }
  uint64_t LongestGapNanoseconds() {
    auto times = Times();
    uint64_t longest = 0;
    for (size_t i = 1; i < times.size(); ++i) longest = std::max(longest, times[i] - times[i - 1]);
    return longest;
  }
  bool Corrupt() const { return corrupt_; }
  // The peer ended the connection (in order or by an error).
  bool Ended() const { return ended_; }
  bool EndedMidFrame() const { return endedMidFrame_; }
  uint64_t ByteCount() const { return bytes_; }

 private:
  void Loop() {
    std::vector<uint8_t> buffer(std::max<size_t>(bytesPerRead_, 256 * 1024));
    relay::FrameParser parser(relay::kOutboundSignature);
    std::vector<relay::Frame> parsed;
    while (!stop_) {
      if (held_) {
        platform::Sleep(5);
        continue;
      }
      if (pauseMs_ != 0) platform::Sleep(pauseMs_);
      size_t want = std::min<size_t>(bytesPerRead_, buffer.size());
      long got = platform::Receive(socket_, buffer.data(), want);
      if (got < 0 && platform::LastErrorWasTimeout()) continue;
      if (got <= 0) {
        endedMidFrame_ = parser.HasPartialFrame();
        ended_ = true;
        return;
      }
      bytes_ += static_cast<uint64_t>(got);
      parsed.clear();
      if (!parser.Feed(buffer.data(), static_cast<size_t>(got), &parsed)) {
        corrupt_ = true;
        ended_ = true;
        return;
      }
      if (parsed.empty()) continue;
      uint64_t now = platform::NowNanoseconds();
      std::lock_guard lock(mutex_);
      for (const auto& frame : parsed) {
        frames_.push_back({frame.header, Hash(frame.payload.data(), frame.payload.size())});
        times_.push_back(now);
      }
    }
  }

  platform::Socket socket_;
  std::atomic<size_t> bytesPerRead_;
  std::atomic<uint32_t> pauseMs_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> held_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> corrupt_{false};
  std::atomic<bool> endedMidFrame_{false};
  std::atomic<uint64_t> bytes_{0};
  std::mutex mutex_;
  std::vector<Digest> frames_;
  std::vector<uint64_t> times_;
};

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
