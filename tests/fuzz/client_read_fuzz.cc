// Feeds each input, as the byte stream a peer sends, to a real client's frame
// reading over a loopback connection, and checks every frame it accepts, and
// where it stops reading, against a strict reference reading of the input.

#include <cstring>

#include "platform/socket.h"
#include "relay/client.h"
#include "relay/config.h"
#include "tests/fuzz/fuzz_support.h"

using namespace fuzzsupport;

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kReceiveTimeoutMs = 10000;

struct Listener {
  platform::Socket socket = platform::kInvalidSocket;
  uint16_t port = 0;

  Listener() {
    socket = platform::CreateTcpSocket();
    if (socket == platform::kInvalidSocket || platform::BindIPv4(socket, kLoopback, 0) != 0 ||
        platform::Listen(socket, 16) != 0) {
      Fail("no loopback listener");
    }
    port = platform::LocalPort(socket);
  }
};

Listener* listener = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  EnterPrivateNetworkIfPossible();
  listener = new Listener;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  platform::Socket peer = ConnectTo(listener->port);
  platform::Socket accepted = platform::Accept(listener->socket);
  Check(accepted != platform::kInvalidSocket, "accept failed");
  platform::SetReceiveTimeout(accepted, kReceiveTimeoutMs);
  // The whole input, then the end of the stream.
  Check(platform::SendAll(peer, data, size), "cannot write the input");
  platform::ShutdownBoth(peer);

  GatewayConfig config{};
  config.acceptedSocket = accepted;
  auto* client = new CClient(&config);
  Reading expected = ReferenceReading(data, size);
  size_t offset = 0;
  for (const auto& frame : expected.frames) {
    Check(client->ReadFrame() == 1, "an accepted frame was not read");
    size_t length = relay::kHeaderSize + frame.payload.size();
    Check(std::memcmp(client->header, expected.outbound.data() + offset, relay::kHeaderSize) == 0,
          "header not rewritten to its outbound form");
    Check(client->payloadLength == static_cast<int32_t>(frame.payload.size()),
          "payload length differs");
    Check(std::memcmp(client->payload, frame.payload.data(), frame.payload.size()) == 0,
          "payload differs");
    offset += length;
  }
  Check(client->ReadFrame() == 0, "a frame was read that the stream does not hold");
  if (expected.refused) {
    // No search for the next header: what follows the refused one stays unread.
    Bytes rest = ReceiveExactly(accepted, size - expected.consumed + 1);
    Check(rest.size() == size - expected.consumed &&
              std::memcmp(rest.data(), data + expected.consumed, rest.size()) == 0,
          "the reading went past a refused header");
  }
  client->CloseSocket();
  client->ThreadNeverRan();
  delete client;
  platform::CloseSocket(peer);
  return 0;
}
