#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"

namespace bench {

// --target direct: no relay. The bench listens on loopback itself and its one
// sender writes to the far end of every receiver's connection.
class DirectHub {
 public:
  DirectHub() = default;
  DirectHub(const DirectHub&) = delete;
  DirectHub& operator=(const DirectHub&) = delete;
  ~DirectHub();

  bool Listen(size_t receivers, std::string* error);
  uint16_t port() const { return port_; }
  // The far end of the receiver that connected last; kInvalidSocket with the reason.
  platform::Socket Accept(std::string* error);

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

// Writes one run of bytes whole to every output, on the calling thread and
// helpers of its own. The outputs are taken one by one, so a socket that
// blocks holds up one thread while the others go on with the rest.
class DirectWriters {
 public:
  // Up to `threads`, the caller's included, and never more than the outputs.
  DirectWriters(std::vector<platform::Socket> outputs, size_t threads);
  DirectWriters(const DirectWriters&) = delete;
  DirectWriters& operator=(const DirectWriters&) = delete;
  ~DirectWriters();  // stops the helpers and waits for them

  size_t threads() const { return helpers_.size() + 1; }
  // Returns once every output has taken all of it or failed: false when
  // one failed, with the first failure in `failure`.
  bool WriteToAll(const uint8_t* bytes, size_t size, SendFailure* failure);

 private:
  void Help();
  void Work();

  std::vector<platform::Socket> outputs_;
  std::vector<std::thread> helpers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable left_;
  // A helper joins a run only while it is open: one that wakes late finds it
  // closed, so a run never waits for a helper that has not started on it.
  uint64_t run_ = 0;
  bool open_ = false;
  bool quit_ = false;
  size_t inside_ = 0;  // helpers in the open or closing run
  const uint8_t* bytes_ = nullptr;
  size_t size_ = 0;
  std::atomic<size_t> next_{0};
  bool failed_ = false;  // in this run; the first failure is kept
  SendFailure failure_;
};

}  // namespace bench
