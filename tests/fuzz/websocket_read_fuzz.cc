// Feeds each input to the relay's WebSocket transport over a loopback
// connection, as what a peer sends: behind a good upgrade request when its
// first byte is even, or as it is (the request included) when odd. The
// transport must take a good upgrade, end its reading by itself, and hand on
// nothing but whole frames, of which at most the last may be cut short.

#include <cstring>
#include <memory>
#include <string>

#include "platform/socket.h"
#include "protocol/frame.h"
#include "relay/transport.h"
#include "relay/websocket.h"
#include "tests/fuzz/fuzz_support.h"

using namespace fuzzsupport;

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kWaitMs = 10000;
constexpr uint32_t kMaxPayload = 4096;
// More receives than any input of kMaxInput bytes can take.
constexpr int kMostReceives = 200000;

const char kUpgrade[] =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

platform::Socket listener = platform::kInvalidSocket;
uint16_t listenerPort = 0;
std::shared_ptr<relay::WebSocketOptions> options;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  EnterPrivateNetworkIfPossible();
  platform::IgnoreBrokenPipes();
  listener = platform::CreateTcpSocket();
  Check(listener != platform::kInvalidSocket && platform::BindIPv4(listener, kLoopback, 0) == 0 &&
            platform::Listen(listener, 16) == 0,
        "no loopback listener");
  listenerPort = platform::LocalPort(listener);
  options = std::make_shared<relay::WebSocketOptions>();
  options->maxPayloadLength = kMaxPayload;
  options->pingMilliseconds = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  std::string wire;
  if ((data[0] & 1) == 0) wire = kUpgrade;
  wire.append(reinterpret_cast<const char*>(data) + 1, size - 1);
  platform::Socket peer = ConnectTo(listenerPort);
  platform::Socket accepted = platform::Accept(listener);
  Check(accepted != platform::kInvalidSocket, "accept failed");
  Check(platform::SendAll(peer, wire.data(), wire.size()), "cannot write the input");
  platform::ShutdownSending(peer);

  auto transport = relay::WebSocketTransport(relay::PlainTransport(accepted), options);
  Check(transport != nullptr, "no transport");
  platform::Status failure;
  if (transport->Open(kWaitMs, &failure) == relay::Transport::Opened::kReady) {
    transport->SetReceiveTimeout(kWaitMs);
    Bytes handed;
    uint8_t buffer[1000];
    bool ended = false;
    for (int turn = 0; turn < kMostReceives && !ended; ++turn) {
      long got = transport->Receive(buffer, sizeof buffer);
      if (got > 0) {
        handed.insert(handed.end(), buffer, buffer + got);
      } else {
        Check(got == 0 || !platform::LastErrorWasTimeout(), "a receive waited for nothing");
        ended = true;
      }
    }
    Check(ended, "the reading did not end");
    // Whole frames, by their headers, and at most one cut short at the end.
    size_t at = 0;
    while (handed.size() - at >= protocol::kHeaderSize) {
      size_t frame = protocol::kHeaderSize + protocol::HeaderPayloadLength(handed.data() + at);
      if (handed.size() - at < frame) break;
      // A frame whose message held more would have been cut short.
      Check(frame <= protocol::kHeaderSize + protocol::kMaxPayloadLength, "an impossible frame");
      at += frame;
    }
    Check(handed.size() - at < protocol::kHeaderSize + protocol::kMaxPayloadLength,
          "more than one frame was cut short");
  } else {
    Check((data[0] & 1) == 1, "a good upgrade was refused");
  }
  transport->Shutdown();
  platform::CloseSocket(accepted);
  platform::CloseSocket(peer);
  return 0;
}
