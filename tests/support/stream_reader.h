#pragma once

// The one strict reader of relayed streams the tests and fuzzers share: it
// reads a connection on a thread of its own and parses every byte as
// outbound frames. It needs nothing of the test framework.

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

namespace testsupport {

using Bytes = std::vector<uint8_t>;

inline uint64_t Hash(const uint8_t* bytes, size_t size) {
  uint64_t hash = 1469598103934665603ull;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
  return hash;
}

// What a test keeps of one frame: its header fields and a digest of its
// payload, so that hundreds of readers can hold thousands of frames.
struct Digest {
  protocol::FrameHeader header;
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

inline Digest DigestOf(const Bytes& outboundFrame) {
  Digest digest;
  digest.header = protocol::DecodeHeader(outboundFrame.data());
  digest.payloadHash = Hash(outboundFrame.data() + protocol::kHeaderSize,
                            outboundFrame.size() - protocol::kHeaderSize);
  return digest;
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
    return WaitFor([&] { return Count() >= count || Ended(); }, milliseconds) && Count() >= count;
  }
  bool WaitForEnd(uint32_t milliseconds) {
    return WaitFor([&] { return Ended(); }, milliseconds);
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
  // True once a frame with this kind and user word has arrived.
  bool Has(uint8_t kind, uint32_t user) {
    std::lock_guard lock(mutex_);
    for (const auto& frame : frames_) {
      if (frame.header.kind == kind && frame.header.userWord == user) return true;
    }
    return false;
  }
  bool Corrupt() const { return corrupt_; }
  // The peer ended the connection (in order or by an error).
  bool Ended() const { return ended_; }
  bool EndedMidFrame() const { return endedMidFrame_; }
  uint64_t ByteCount() const { return bytes_; }

 private:
  void Loop() {
    std::vector<uint8_t> buffer(std::max<size_t>(bytesPerRead_, 256 * 1024));
    protocol::FrameParser parser(protocol::kOutboundSignature);
    std::vector<protocol::Frame> parsed;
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

  template <typename Condition>
  static bool WaitFor(Condition condition, uint32_t milliseconds) {
    uint64_t deadline = platform::NowNanoseconds() + uint64_t{milliseconds} * 1000000;
    while (!condition()) {
      if (platform::NowNanoseconds() >= deadline) return false;
      platform::Sleep(2);
    }
    return true;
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

}  // namespace testsupport
