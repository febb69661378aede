/*
 * Plays the relay's part for a client under test, on a loopback port the system chooses. A test
 * either takes connections by hand with Accept, or calls Serve, which accepts a set number on one
 * thread and gives each a reader thread that passes parsed frames to the handler. The mutex guards
 * the client list between these threads, and Stop ends them before it closes their sockets.
 */
#include "tests/support/stand_in_relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/poll.h"

namespace testsupport {

StandInRelay::StandInRelay() {
  platform::Status status = platform::ListenTcp("127.0.0.1", 0, 16, &listener_);
  EXPECT_TRUE(status) << status.text();
  if (status) port_ = platform::LocalPort(listener_);
}

StandInRelay::~StandInRelay() { Stop(); }

platform::Socket StandInRelay::Accept(uint32_t milliseconds) {
  platform::WaitItem item{listener_, true, false};
  EXPECT_EQ(platform::WaitReady(&item, 1, static_cast<int>(milliseconds)), 1)
      << "no client came within " << milliseconds << " ms";
  if (!item.readable) return platform::kInvalidSocket;
  platform::Socket client = platform::Accept(listener_);
  EXPECT_NE(client, platform::kInvalidSocket) << "accept failed";
  if (client == platform::kInvalidSocket) return client;
  platform::SetReceiveTimeout(client, milliseconds);
  std::lock_guard hold(mutex_);
  clients_.push_back(client);
  return client;
}

void StandInRelay::Close(platform::Socket client) {
  {
    std::lock_guard hold(mutex_);
    auto at = std::find(clients_.begin(), clients_.end(), client);
    // Whoever removes the entry closes the socket, so Stop does not close the same number again
    // after the system has reused it.
    if (at == clients_.end()) return;
    clients_.erase(at);
  }
  platform::CloseSocket(client);
}

void StandInRelay::Serve(size_t clients, FrameHandler onFrame) {
  // Set before the thread starts, so the readers can call it without the lock.
  onFrame_ = std::move(onFrame);
  acceptor_ = std::thread([this, clients] { AcceptClients(clients); });
}

void StandInRelay::AcceptClients(size_t clients) {
  for (size_t accepted = 0; accepted < clients; ++accepted) {
    platform::Socket client = platform::Accept(listener_);
    // Stop brings this about by shutting the listener down.
    if (client == platform::kInvalidSocket) return;
    std::lock_guard hold(mutex_);
    clients_.push_back(client);
    readers_.emplace_back([this, client] { Read(client); });
  }
}

void StandInRelay::Read(platform::Socket from) {
  protocol::FrameParser parser(protocol::kInboundSignature);
  std::vector<uint8_t> buffer(1 << 16);
  std::vector<protocol::Frame> frames;
  for (;;) {
    long got = platform::Receive(from, buffer.data(), buffer.size());
    if (got <= 0) return;
    frames.clear();
    if (!parser.Feed(buffer.data(), static_cast<size_t>(got), &frames)) return;
    for (const auto& frame : frames) onFrame_(from, frame);
  }
}

void StandInRelay::SendToOthers(platform::Socket from, const std::vector<uint8_t>& bytes) {
  // Held across the sends, so that frames from two senders never interleave.
  std::lock_guard hold(mutex_);
  for (auto client : clients_) {
    if (client != from && shutDown_.count(client) == 0) {
      platform::SendAll(client, bytes.data(), bytes.size());
    }
  }
}

void StandInRelay::ShutDown(size_t index) {
  std::lock_guard hold(mutex_);
  if (index >= clients_.size()) return;
  // The socket stays open and listed: Stop still closes it, and SendToOthers passes it over.
  shutDown_.insert(clients_[index]);
  platform::ShutdownBoth(clients_[index]);
}

void StandInRelay::Stop() {
  if (acceptor_.joinable()) {
    // The order matters: the shutdown wakes the acceptor, and once that is joined no client or
    // reader can be added. Closing comes last, so no thread is left receiving on a number that may
    // be reused.
    if (listener_ != platform::kInvalidSocket) platform::ShutdownBoth(listener_);
    acceptor_.join();
    // The list is complete now. Not under the lock: a reader may hold it,
    // blocked sending to a client that reads nothing, until this shutdown.
    for (auto client : clients_) platform::ShutdownBoth(client);
    for (auto& reader : readers_) reader.join();
    readers_.clear();
  }
  for (auto client : clients_) platform::CloseSocket(client);
  clients_.clear();
  shutDown_.clear();
  if (listener_ != platform::kInvalidSocket) platform::CloseSocket(listener_);
  listener_ = platform::kInvalidSocket;
}

}  // namespace testsupport
