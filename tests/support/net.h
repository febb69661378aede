#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/socket.h"
#include "protocol/frame.h"
#include "relay/config.h"
#include "relay/event_log.h"

class CGateway;
namespace platform {
class TlsServerContext;
}

namespace testsupport {

using Bytes = std::vector<uint8_t>;

void SetNoPrivateNetwork(const std::string& why);
// Empty when the process runs in a private network; else why not.
const std::string& NoPrivateNetwork();
// For tests that need the fixed port: skips the test with the reason.
#define REQUIRE_PRIVATE_NETWORK()                                                          \
  do {                                                                                     \
    if (!testsupport::NoPrivateNetwork().empty())                                          \
      GTEST_SKIP() << "no private network namespace: " << testsupport::NoPrivateNetwork(); \
  } while (0)

// Empty when a listener can be had on ::1; else why not. A namespace may
// come without IPv6 on its loopback, where the IPv6 tests skip.
std::string NoIPv6Loopback();
#define REQUIRE_IPV6_LOOPBACK()                                                \
  do {                                                                         \
    const std::string noIPv6 = testsupport::NoIPv6Loopback();                  \
    if (!noIPv6.empty()) GTEST_SKIP() << "no IPv6 loopback (::1): " << noIPv6; \
  } while (0)

// How long a test waits for what must happen: far longer than it takes, as
// a loaded machine may take seconds, yet bounded, so that no test hangs.
constexpr uint32_t kPatienceMs = 30000;

// A socket connected to 127.0.0.1:port whose receives give up after
// `receiveTimeoutMs`, so no test can hang on a missing frame. Fails the test
// and returns -1 when it cannot connect.
// A `receiveBuffer` other than 0 is asked for before connecting.
platform::Socket Connect(uint16_t port, uint32_t receiveTimeoutMs = kPatienceMs,
                         int receiveBuffer = 0);
bool SendBytes(platform::Socket socket, const Bytes& bytes);
// Exactly `count` bytes, or fewer when the connection ends or times out.
Bytes ReceiveBytes(platform::Socket socket, size_t count);
// True once the peer has ended the connection (0 or an error, not a timeout).
bool ReceiveSeesEnd(platform::Socket socket);
// True when nothing arrives within `milliseconds` and the connection stays open.
bool ReceivesNothing(platform::Socket socket, uint32_t milliseconds);

// An inbound frame, and the outbound form the relay must produce from it.
Bytes InboundFrame(uint8_t kind, uint32_t user, const Bytes& payload, uint8_t lengthLow = 0);
Bytes Outbound(Bytes frame);
Bytes PatternPayload(size_t size, uint32_t seed);

// Polls `condition` every few milliseconds; true once it holds.
bool WaitUntil(const std::function<bool()>& condition, uint32_t milliseconds);

// True when a socket of this network listens on the TCP port, IPv4 or IPv6:
// how a test knows a program has started to serve without connecting to it.
bool Listening(uint16_t port);
// True when a thread of this process is blocked in a system call on this
// socket, such as a receive: past any check it makes before it.
bool BlockedOn(platform::Socket socket);

// Both ends of one TCP connection on loopback: `near` connected by the test
// (receives time out after kPatienceMs), `far` as a server would have accepted it.
struct ConnectedPair {
  platform::Socket near = platform::kInvalidSocket;
  platform::Socket far = platform::kInvalidSocket;
};
ConnectedPair ConnectLoopbackPair();

// Runs `work` on a thread of its own. A thread still blocked after
// `milliseconds` cannot be taken back, so the process then ends, naming `what`.
void FinishWithin(uint32_t milliseconds, const char* what, const std::function<void()>& work);

// Milliseconds since a platform::NowNanoseconds reading.
uint64_t MillisecondsSince(uint64_t nanoseconds);

struct GatewayOptions {
  int32_t echoToSender = 1;
  // 0: the system chooses one.
  int32_t port = 0;
  // 0 keeps the gateway's own limits.
  uint32_t sendDeadlineMs = 0;
  size_t clientPendingLimit = 0;
  size_t totalPendingLimit = 0;
  Reallocator reallocate = nullptr;
  uint32_t maxClients = 0;
  uint32_t halfClosedTimeoutMs = 0;
  size_t receivingTotalLimit = 0;
  int32_t sendBufferBytes = 0;
  // 0: the 100 ms turn; negative: none.
  int32_t acceptIntervalMs = 0;
  CEventLog* log = nullptr;
  // With material: a TLS listener too, on a port the system chooses.
  std::shared_ptr<const platform::TlsServerContext> tls;
  uint32_t handshakeTimeoutMs = 0;
};

// A started gateway, by default on a port the system chooses, stopped in order
// on destruction.
class RunningGateway {
 public:
  explicit RunningGateway(int32_t echoToSender = 1);
  explicit RunningGateway(const GatewayOptions& options);
  ~RunningGateway();
  RunningGateway(const RunningGateway&) = delete;
  RunningGateway& operator=(const RunningGateway&) = delete;

  uint16_t port() const { return port_; }
  uint16_t tlsPort() const { return tlsPort_; }
  CGateway* gateway() { return gateway_; }
  GatewayConfig* config() { return &config_; }
  // Connects `count` clients and waits until the gateway has registered them all.
  std::vector<platform::Socket> ConnectClients(size_t count);
  // One client, registered once this returns; `receiveBuffer` as for Connect.
  platform::Socket ConnectClient(int receiveBuffer = 0);
  // Stop, Shutdown, wait, delete; later calls do nothing.
  void StopInOrder();

 private:
  GatewayConfig config_{};
  CGateway* gateway_ = nullptr;
  uint16_t port_ = 0;
  uint16_t tlsPort_ = 0;
};

// Path of a program built by this project (vantrel-server, vantrel-client...).
std::string BuiltProgram(const std::string& name);

// Descriptors of a process numbered below `limit`: those that RLIMIT_NOFILE
// counts. A server may inherit others, numbered higher, from whoever started
// the tests.
size_t DescriptorsBelow(int pid, uint64_t limit);

}  // namespace testsupport
