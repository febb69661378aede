#pragma once

// What tests point a program at where the real relay cannot misbehave on
// purpose: a listener on 127.0.0.1 that either hands each client's connection
// to the test to script, or serves as a byte-stream hub whose every inbound
// frame the test decides the fate of.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "protocol/frame.h"

namespace testsupport {

class StandInRelay {
 public:
  // Called on the sending client's reader thread; calls for different
  // clients may overlap.
  using FrameHandler = std::function<void(platform::Socket from, const protocol::Frame& frame)>;

  // Listens on a port the system chooses; fails the test when it cannot.
  StandInRelay();
  ~StandInRelay();
  StandInRelay(const StandInRelay&) = delete;
  StandInRelay& operator=(const StandInRelay&) = delete;

  uint16_t port() const { return port_; }

  // Scripted use, from the test's thread, never together with Serve.
  // The next client's connection, whose receives give up after the same
  // `milliseconds`; fails the test and gives -1 when none comes in time.
  platform::Socket Accept(uint32_t milliseconds);
  // Closes one accepted connection now rather than at the end.
  void Close(platform::Socket client);

  // Hub use, once: accepts up to `clients` on a thread of its own, reads each on
  // another and hands every whole inbound frame to `onFrame`. A client whose
  // stream is corrupt is read no further.
  void Serve(size_t clients, FrameHandler onFrame);
  // To every client but `from` and those shut down, each send whole.
  void SendToOthers(platform::Socket from, const std::vector<uint8_t>& bytes);
  // Shuts down the client accepted `index`th (from 0), which gets nothing
  // more; its descriptor stays open until Stop, so its number is not reused.
  void ShutDown(size_t index);

  // Ends the hub's threads and closes every connection and the listener; an
  // owner whose handler uses its own members calls it first. Later calls do
  // nothing.
  void Stop();

 private:
  void AcceptClients(size_t clients);
  void Read(platform::Socket from);

  platform::Socket listener_ = platform::kInvalidSocket;
  uint16_t port_ = 0;
  FrameHandler onFrame_;
  std::thread acceptor_;
  std::mutex mutex_;
  // In the order accepted; only the acceptor adds while serving.
  std::vector<platform::Socket> clients_;
  std::set<platform::Socket> shutDown_;
  std::vector<std::thread> readers_;
};

}  // namespace testsupport
