// Sends each input, as one client's byte stream, into a running gateway with
// echo on. A second client checks that it receives exactly the accepted
// frames of the input, rewritten; every connection, the sender's own
// included, must carry whole frames only. A sender whose reading the input
// ended is retired and a connection that waits in reserve takes its place;
// inputs take turns over several gateways, so that their 100 ms accept
// turns hold up few of them.

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "platform/time.h"
#include "relay/gateway.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/stream_reader.h"

using namespace fuzzsupport;

namespace {

constexpr uint32_t kReceiveTimeoutMs = 10000;
constexpr size_t kReserve = 2;
constexpr size_t kGateways = 16;

// A connection to the gateway whose every received byte is parsed strictly
// on a thread of its own.
class Peer {
 public:
  explicit Peer(uint16_t port) : socket_(ConnectTo(port)), reader_(socket_) {}
  // Ends the connection and waits for the reader to see it.
  ~Peer() {
    platform::ShutdownBoth(socket_);
    reader_.WaitForEnd(kReceiveTimeoutMs);
    reader_.Stop();
    Check(!reader_.Corrupt(), "a connection carried a broken frame");
    platform::CloseSocket(socket_);
  }
  platform::Socket socket() const { return socket_; }

 private:
  platform::Socket socket_;
  testsupport::StreamReader reader_;
};

struct Relay {
  GatewayConfig config{};
  CGateway* gateway = nullptr;
  uint16_t port = 0;
  platform::Socket reader = platform::kInvalidSocket;
  std::unique_ptr<Peer> sender;
  std::mutex mutex;
  std::deque<std::unique_ptr<Peer>> reserve;

  Relay() {
    config.echoToSender = 1;
    config.port = 0;
    gateway = new CGateway(&config);
    port = gateway->BoundPort();
    Check(port != 0, "the gateway does not listen");
    gateway->Start(0);
    reader = ConnectTo(port);
    platform::SetReceiveTimeout(reader, kReceiveTimeoutMs);
    WaitRegistered(1);
    sender = std::make_unique<Peer>(port);
    WaitRegistered(2);
    std::thread([this] { KeepReserve(); }).detach();
  }

  void WaitRegistered(size_t count) {
    uint64_t deadline = platform::NowNanoseconds() + 10'000'000'000ull;
    while (gateway->RegisteredCount() < count) {
      Check(platform::NowNanoseconds() < deadline, "a connection was never registered");
      platform::Sleep(5);
    }
  }

  // Connections wait in the listen backlog, and are registered, ahead of need.
  void KeepReserve() {
    for (;;) {
      bool low;
      {
        std::lock_guard lock(mutex);
        low = reserve.size() < kReserve;
      }
      if (low) {
        auto peer = std::make_unique<Peer>(port);
        std::lock_guard lock(mutex);
        reserve.push_back(std::move(peer));
      }
      platform::Sleep(20);
    }
  }

  void ReplaceSender() {
    sender.reset();
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (!reserve.empty()) {
          sender = std::move(reserve.front());
          reserve.pop_front();
          return;
        }
      }
      platform::Sleep(1);
    }
  }
};

std::vector<Relay*>* hubs = nullptr;
size_t turn = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  EnterPrivateNetworkIfPossible();
  hubs = new std::vector<Relay*>;
  for (size_t i = 0; i < kGateways; ++i) hubs->push_back(new Relay);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  Reading expected = ReferenceReading(data, size);
  Relay* hub = (*hubs)[turn++ % kGateways];
  Check(platform::SendAll(hub->sender->socket(), data, size), "cannot write the input");
  // Only one sender is active at a time, so the reader's stream is exactly
  // the accepted frames of one input after another; anything extra from an
  // earlier input shows up as a difference here.
  Bytes got = ReceiveExactly(hub->reader, expected.outbound.size());
  Check(got.size() == expected.outbound.size(), "accepted frames were not relayed in time");
  Check(got == expected.outbound, "the reader received other bytes than the accepted frames");
  // Its reading has ended, or stands inside a frame: a fresh sender follows.
  if (expected.refused || expected.cutShort) hub->ReplaceSender();
  return 0;
}
