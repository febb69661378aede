#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/vantrel-bench/direct.h"
#include "bench/vantrel-bench/link.h"
#include "bench/vantrel-bench/reader.h"
#include "bench/vantrel-bench/sender.h"
#include "bench/vantrel-bench/shared.h"
#include "platform/socket.h"
#include "platform/status.h"

namespace bench {

// Every connection of a run, and the reader or sender on each.
class Connections {
 public:
  explicit Connections(Shared* shared) : shared_(shared) {}
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;
  // Stops every thread and closes every socket.
  ~Connections();

  // Connects everything the target takes, as its row in the table says:
  // slow readers first (a relay that serves its clients in the order it took
  // them in then meets them first), then receivers, then senders.
  platform::Status Open();
  void Start();

  // Of the readers each sender must reach, slow ones included, those that have
  // seen none of its frames yet; `total` counts them all.
  size_t Unregistered(size_t* total) const;
  // The failure of a sender that gave up; nullptr while none has.
  const platform::Status* SenderFailure() const;
  bool SendersDone() const;
  uint64_t Sent() const;
  uint64_t ReceiverFrames() const;
  // Whether every watcher has seen its sender's last frame; `seen` sums what they have.
  bool Delivered(uint64_t* seen) const;

  void JoinSenders();
  void ShutdownAll();
  void ShutdownReaders();
  void JoinReaders();
  void JoinSlowReaders();

  const std::vector<std::unique_ptr<Reader>>& readers() const { return readers_; }
  const std::vector<std::unique_ptr<Reader>>& slowReaders() const { return slowReaders_; }
  const std::vector<std::unique_ptr<Sender>>& senders() const { return senders_; }

 private:
  // A connection to the target, its handshake (and TLS) done, in `link`.
  platform::Status Dial(uint16_t port, uint64_t until, bool subscribe, std::string* leftover,
                        Link** link, int receiveBuffer = 0);
  void Watch();

  Shared* shared_;
  DirectHub hub_;
  std::shared_ptr<const platform::TlsClientContext> tls_;
  std::vector<platform::Socket> sockets_;
  std::vector<std::unique_ptr<Link>> links_;
  std::vector<std::unique_ptr<Reader>> readers_;
  std::vector<std::unique_ptr<Reader>> slowReaders_;
  std::vector<std::unique_ptr<Sender>> senders_;
};

}  // namespace bench
