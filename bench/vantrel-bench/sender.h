#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/vantrel-bench/direct.h"
#include "bench/vantrel-bench/reader.h"
#include "bench/vantrel-bench/shared.h"
#include "platform/socket.h"
#include "platform/status.h"

namespace bench {

// One sending stream, on a thread of its own: to the target's connection, or
// (direct) to every receiver, itself or through writer threads as the
// options give.
// Probes until the run starts, then data frames, saturated within its window
// or at a fixed rate.
class Sender {
 public:
  // To a target's connection.
  Sender(Shared* shared, size_t index, Link* link) : shared_(shared), index_(index), link_(link) {}
  // Direct: to the receivers' sockets.
  Sender(Shared* shared, size_t index, std::vector<platform::Socket> outputs)
      : shared_(shared), index_(index), outputs_(std::move(outputs)) {}

  void Start() {
    thread_ = std::thread([this] { Loop(); });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // Readers that must see this sender's frames; its window follows the slowest.
  void Watch(Reader* reader) { watchers_.push_back(reader); }
  const std::vector<Reader*>& watchers() const { return watchers_; }
  // The reader of this sender's own connection, which may owe the target PONGs.
  void SetEchoReader(Reader* reader) { echoReader_ = reader; }

  uint64_t Sent() const { return sent_.load(std::memory_order_acquire); }
  bool Done() const { return done_.load(std::memory_order_acquire); }
  // Only once done.
  uint64_t dataStart() const { return dataStart_; }
  uint64_t measuredSent() const { return measuredSent_; }
  uint64_t probes() const { return probes_; }
  // Why it gave up; ok when it did not.
  const platform::Status& error() const { return error_; }
  // The run ended while the target still held up one of this sender's sends.
  bool heldAtEnd() const { return heldAtEnd_; }

 private:
  // Frames that go out in one write, all stamped with one time.
  struct Batch {
    uint64_t when = 0;
    uint64_t count = 0;
    bool measured = false;
  };

  void Prepare();
  void Fill(uint8_t* message, uint64_t sequence, uint64_t sentAt, uint8_t flags);
  bool WriteUntilQuit(const uint8_t* bytes, size_t size, size_t* taken);
  bool Write(const uint8_t* bytes, size_t size, size_t* taken);
  uint64_t InFlight(uint64_t sent) const;
  uint64_t WaitForRoom(uint64_t sent, uint64_t window, uint64_t wanted, uint64_t until);
  bool SendProbes();
  bool NextSaturated(Batch* batch);
  bool NextPaced(uint64_t dataIndex, Batch* batch);
  void SendData();
  bool StartWriters();
  void Finish();
  void Loop();

  Shared* shared_;
  size_t index_;
  Link* link_ = nullptr;
  std::vector<platform::Socket> outputs_;
  // Direct from more than one thread: the writers this one hands its stream to.
  std::unique_ptr<DirectStream> stream_;
  std::vector<Reader*> watchers_;
  Reader* echoReader_ = nullptr;
  // Set by Prepare: `batchFrames_` copies of one message, in `batch_`.
  size_t payloadAt_ = 0;
  size_t messageSize_ = 0;
  uint64_t window_ = 0;  // in frames
  uint64_t batchFrames_ = 0;
  std::vector<uint8_t> batch_;
  // Set when the data frames start.
  uint64_t warmEnd_ = 0;
  uint64_t measureEnd_ = 0;
  uint64_t measureLimit_ = 0;
  double interval_ = 0;  // 0: saturated
  uint64_t sequence_ = 0;
  std::atomic<uint64_t> sent_{0};
  std::atomic<bool> done_{false};
  uint64_t dataStart_ = 0;
  uint64_t measuredSent_ = 0;
  uint64_t probes_ = 0;
  bool heldAtEnd_ = false;
  platform::Status error_;
  std::thread thread_;
};

}  // namespace bench
