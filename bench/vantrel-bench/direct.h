#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/poller.h"
#include "platform/socket.h"
#include "platform/status.h"

namespace bench {

// --target direct: no relay. The bench listens on loopback itself and its one
// sender writes to the far end of every receiver's connection.
class DirectHub {
 public:
  DirectHub() = default;
  DirectHub(const DirectHub&) = delete;
  DirectHub& operator=(const DirectHub&) = delete;
  ~DirectHub();

  platform::Status Listen(size_t receivers);
  uint16_t port() const { return port_; }
  // The far end of the receiver that connected last.
  platform::Status Accept(platform::Socket* accepted);

 private:
  platform::Socket listener_ = platform::kInvalidSocket;
  uint16_t port_ = 0;
};

// As many threads as the relay's fan-out may send on: the one that read the
// frames and a helper for each further core, seven helpers at most. Direct
// writes with as many, so that it stays a bound on the relay.
size_t RelayFanOutThreads();

// Why a blocking send failed, as the thread that made it saw it.
struct SendFailure {
  bool timedOut = false;  // it ran out of the socket's send timeout
  int code = 0;
  static SendFailure OfThisThread();
};

// Sends one stream of bytes to every output from writer threads of its own,
// each output at its own pace: the stream stays in a ring until every output
// has taken it, so an output that is full holds up neither the other outputs
// nor the thread that appends, until the ring is full. Writer t serves the
// outputs t, t + threads, and so on, none waiting on one socket while another
// of its sockets could take bytes.
class DirectStream {
 public:
  // Up to `threads` writers, never more than the outputs. The ring holds
  // `capacity` bytes; an append waits for room, and an output that has taken
  // nothing for `stallNanoseconds` while it is behind fails the stream. Once
  // `abort` is set, every wait ends.
  DirectStream(std::vector<platform::Socket> outputs, size_t threads, size_t capacity,
               uint64_t stallNanoseconds, const std::atomic<bool>* abort);
  DirectStream(const DirectStream&) = delete;
  DirectStream& operator=(const DirectStream&) = delete;
  // Stops the writers: what they have not sent yet stays unsent (Flush first).
  ~DirectStream();

  // False when a writer could not be started.
  bool Usable() const { return usable_; }
  size_t threads() const { return writers_.size(); }
  // Appends `size` bytes, at most the capacity, once the ring has room; false
  // when an output failed or stalled (the first such in `failure`) or the
  // run was aborted.
  bool Append(const uint8_t* bytes, size_t size, SendFailure* failure);
  // Waits until every output has taken all that was appended; false as Append.
  bool Flush(SendFailure* failure);

 private:
  struct Writer;
  void Write(Writer* writer);
  // The bytes from `from` to `to` of the stream, where the ring holds them.
  size_t Slices(uint64_t from, uint64_t to, platform::Slice* parts) const;
  // Until the slowest output has taken the stream up to `upTo`.
  bool AwaitTaken(uint64_t upTo, SendFailure* failure);
  void Fail(const SendFailure& failure);

  std::vector<platform::Socket> outputs_;
  // Per output, bytes of the stream it has taken; each written by its writer alone.
  std::unique_ptr<std::atomic<uint64_t>[]> taken_;
  std::vector<uint8_t> ring_;
  std::atomic<uint64_t> appended_{0};
  std::vector<std::unique_ptr<Writer>> writers_;
  std::atomic<bool> quit_{false};
  std::atomic<bool> failed_{false};
  std::mutex failureMutex_;
  SendFailure failure_;  // the first, under failureMutex_
  uint64_t stallNanoseconds_;
  const std::atomic<bool>* abort_;
  bool usable_ = true;
};

}  // namespace bench
