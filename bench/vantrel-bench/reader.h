#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/vantrel-bench/link.h"
#include "bench/vantrel-bench/shared.h"
#include "bench/vantrel-bench/stats.h"
#include "bench/vantrel-bench/stream.h"
#include "platform/status.h"
#include "vantrel/client.h"

namespace bench {

// After the hold a slow reader reads what it has left for at most this long.
inline constexpr uint64_t kSlowDrainLimit = 3 * kSecond;

// One connection the bench reads, on a thread of its own: a receiver, or a
// sender's own connection (which gets the sender's echo and, from a fan-out
// to all, other senders' frames). `leftover` is what the target sent after
// the handshake.
class Reader : public MessageSink {
 public:
  Reader(Shared* shared, Link* link, int ownSender, std::string leftover);

  // Before Start: reads at full speed until the run starts, then `rate` bytes/s.
  void MakeSlow(double rate) {
    slow_ = true;
    slowRate_ = rate;
  }
  void Start() {
    thread_ = std::thread([this] { slow_ ? SlowLoop() : Loop(); });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  platform::Socket socket() const { return link_->socket(); }
  bool IsReceiver() const { return ownSender_ < 0; }
  int ownSender() const { return ownSender_; }
  // The next sequence number expected from sender k; 0 until one was seen.
  uint64_t Next(size_t k) const { return next_[k].load(std::memory_order_acquire); }
  uint64_t DataFrames() const { return dataFrames_.load(std::memory_order_relaxed); }
  int TakePongsOwed() { return pongsOwed_.exchange(0); }

  // Only once the thread has been joined.
  const SequenceCheck& Check(size_t k) const { return checks_[k]; }
  const Histogram& latency() const { return latency_; }
  uint64_t measured() const { return measured_; }
  uint64_t lastMeasuredAt() const { return lastMeasuredAt_; }
  uint64_t longestGap() const { return longestGap_; }
  uint64_t replies() const { return parser_ ? parser_->Replies() : 0; }
  double slowRate() const { return slowRate_; }
  uint64_t slowFrames() const { return slowFrames_; }
  uint64_t slowBytes() const { return slowBytes_; }
  uint64_t lastFrameSentAt() const { return lastFrameSentAt_; }
  // Set when a slow reader saw its connection end: when, and how.
  uint64_t endSeenAt() const { return endSeenAt_; }
  const std::string& end() const { return end_; }
  uint64_t echo() const { return echo_; }
  uint64_t foreign() const { return foreign_; }
  uint64_t cross() const { return cross_; }
  uint64_t corrupt() const { return corrupt_; }
  const std::string& ended() const { return ended_; }
  const std::string& firstCorruption() const { return firstCorruption_; }

  void OnMessage(const Message& message) override;

 private:
  void Corrupt(const char* why);
  void Publish();
  // Where a receive of up to `most` bytes goes.
  uint8_t* Room(size_t most);
  // Parses the `size` bytes just put in Room; false once the stream is corrupt.
  bool Consume(size_t size);
  platform::Status TakeFrames(size_t size);
  bool ConsumeLeftover();
  void Loop();
  void SlowEnd(std::string how);
  // One receive of up to `size` bytes; false once the connection has ended.
  bool SlowRead(size_t size);
  bool SlowOver() const { return shared_->slowDrain.load() || shared_->abort.load(); }
  void SlowLoop();

  Shared* shared_;
  Link* link_;
  int ownSender_;
  // A frame stream, read as the client library reads it, whose headers carry
  // bytes the target must pass through; or another protocol's stream.
  std::unique_ptr<vantrel::FrameReader> frames_;
  std::unique_ptr<StreamParser> parser_;
  std::vector<uint8_t> buffer_;  // for parser_
  std::vector<SequenceCheck> checks_;
  std::unique_ptr<std::atomic<uint64_t>[]> next_;
  std::atomic<uint64_t> dataFrames_{0};
  std::atomic<int> pongsOwed_{0};
  uint64_t chunkFrames_ = 0;
  uint64_t now_ = 0;
  Histogram latency_;
  uint64_t measured_ = 0;
  uint64_t lastMeasuredAt_ = 0;
  uint64_t lastArrival_ = 0;
  uint64_t longestGap_ = 0;
  bool slow_ = false;
  double slowRate_ = 0;
  uint64_t slowFrames_ = 0;
  uint64_t slowBytes_ = 0;
  uint64_t lastFrameSentAt_ = 0;
  uint64_t endSeenAt_ = 0;
  std::string end_;
  uint64_t echo_ = 0;
  uint64_t foreign_ = 0;
  uint64_t cross_ = 0;
  uint64_t corrupt_ = 0;
  std::string ended_;
  std::string firstCorruption_;
  std::string leftover_;
  std::thread thread_;
};

}  // namespace bench
