// Feeds each input, as the byte stream a peer sends, to a real client over a
// loopback connection. The client reads and relays through a real gateway to
// one registered reader, which must receive exactly the accepted frames of a
// strict reference reading of the input, rewritten; and the client's reading
// must end by itself at a refused header, or at the end of the stream.

#include <cstring>

#include "platform/poll.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "platform/time.h"
#include "relay/client.h"
#include "relay/config.h"
#include "relay/gateway.h"
#include "tests/fuzz/fuzz_support.h"

using namespace fuzzsupport;

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kWaitMs = 10000;

struct Setup {
  // The gateway's own configuration, and the one the fuzzed clients are
  // built from: they reach the same gateway but are not in its registry.
  GatewayConfig gatewayConfig{};
  GatewayConfig clientConfig{};
  CGateway* gateway = nullptr;
  platform::Socket reader = platform::kInvalidSocket;
  platform::Socket listener = platform::kInvalidSocket;
  uint16_t listenerPort = 0;

  Setup() {
    gatewayConfig.echoToSender = 1;
    gatewayConfig.port = 0;
    CGateway* gateway = new CGateway(&gatewayConfig);
    gateway->Start(0);
    reader = ConnectTo(gateway->BoundPort());
    platform::SetReceiveTimeout(reader, kWaitMs);
    uint64_t deadline = platform::NowNanoseconds() + uint64_t{kWaitMs} * 1000000;
    while (gateway->RegisteredCount() < 1) {
      Check(platform::NowNanoseconds() < deadline, "the reader was never registered");
      platform::Sleep(5);
    }
    clientConfig.echoToSender = 1;
    this->gateway = gateway;

    listener = platform::CreateTcpSocket();
    Check(listener != platform::kInvalidSocket && platform::BindIPv4(listener, kLoopback, 0) == 0 &&
              platform::Listen(listener, 16) == 0,
          "no loopback listener");
    listenerPort = platform::LocalPort(listener);
  }
};

Setup* setup = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  EnterPrivateNetworkIfPossible();
  setup = new Setup;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  Reading expected = ReferenceReading(data, size);
  platform::Socket peer = ConnectTo(setup->listenerPort);
  platform::Socket accepted = platform::Accept(setup->listener);
  Check(accepted != platform::kInvalidSocket, "accept failed");
  auto* client = new CClient(&setup->clientConfig, setup->gateway, accepted);
  Check(client->Start(0) == 1, "the client's thread did not start");

  Check(platform::SendAll(peer, data, size), "cannot write the input");
  // A refused header must end the reading by itself; otherwise the end of
  // the stream does.
  if (!expected.refused) platform::ShutdownBoth(peer);
  Bytes got = ReceiveExactly(setup->reader, expected.outbound.size());
  Check(got == expected.outbound, "the reader received other bytes than the accepted frames");
  Check(client->WaitFor(kWaitMs) == platform::kWaitEnded, "the client's reading did not end");
  // Its thread has ended, so anything more it relayed is already here.
  platform::WaitItem item{setup->reader, true, false};
  Check(platform::WaitReady(&item, 1, 0) == 0, "the reader received more than the accepted frames");

  client->CloseSocket();
  delete client;
  platform::CloseSocket(peer);
  return 0;
}
