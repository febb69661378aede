/*
 * Gives the gateway tests their loopback connections, test frames, bounded waits and looks into
 * /proc, and a gateway that lives as long as its object. A failed connection is reported through
 * EXPECT, which lets the test go on, so a caller may be handed an invalid socket. RunningGateway
 * builds on the other helpers: it connects a client, then polls the registered count before it
 * returns, which keeps the order of clients known.
 */
#include "tests/support/net.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/time.h"
#include "relay/gateway.h"

namespace testsupport {

namespace {
// One string behind both the setter and the getter, made on first use and so ready even during
// static initialization.
std::string& NoNetworkReason() {
  static std::string reason;
  return reason;
}
}  // namespace

void SetNoPrivateNetwork(const std::string& why) { NoNetworkReason() = why; }
const std::string& NoPrivateNetwork() { return NoNetworkReason(); }

std::string NoIPv6Loopback() {
  platform::Socket listener = platform::kInvalidSocket;
  if (platform::Status status = platform::ListenTcp("::1", 0, 1, &listener); !status) {
    return status.text();
  }
  platform::CloseSocket(listener);
  return "";
}

platform::Socket Connect(uint16_t port, uint32_t receiveTimeoutMs, int receiveBuffer) {
  platform::Socket socket = platform::kInvalidSocket;
  platform::Status status = platform::ConnectTcp("127.0.0.1", port, &socket, receiveBuffer);
  EXPECT_TRUE(status) << status.text();
  if (status) platform::SetReceiveTimeout(socket, receiveTimeoutMs);
  return socket;
}

bool SendBytes(platform::Socket socket, const Bytes& bytes) {
  return platform::SendAll(socket, bytes.data(), bytes.size());
}

// TCP may hand over a frame in pieces, so this receives until the count is reached. The final
// resize makes the size tell how much really came.
Bytes ReceiveBytes(platform::Socket socket, size_t count) {
  Bytes bytes(count);
  size_t have = 0;
  while (have < count) {
    long got = platform::Receive(socket, bytes.data() + have, count - have);
    if (got <= 0) break;
    have += static_cast<size_t>(got);
  }
  bytes.resize(have);
  return bytes;
}

// Bytes still on their way are read and thrown away until the end shows. A reset counts as an end,
// a timeout does not; on a socket without a receive timeout this waits as long as the peer stays
// silent.
bool ReceiveSeesEnd(platform::Socket socket) {
  uint8_t byte;
  for (;;) {
    long got = platform::Receive(socket, &byte, 1);
    if (got == 0) return true;
    if (got < 0) {
      int code = platform::LastSocketError();
      return code != 11 /* EAGAIN: timed out */;
    }
  }
}

bool ReceivesNothing(platform::Socket socket, uint32_t milliseconds) {
  platform::SetReceiveTimeout(socket, milliseconds);
  uint8_t byte;
  long got = platform::Receive(socket, &byte, 1);
  bool quiet = got < 0 && platform::LastSocketError() == 11;
  // Sets kPatienceMs whatever the timeout was before. The error is read above, ahead of this call,
  // which could change it. A byte that did arrive has been consumed.
  platform::SetReceiveTimeout(socket, kPatienceMs);
  return quiet;
}

Bytes InboundFrame(uint8_t kind, uint32_t user, const Bytes& payload, uint8_t lengthLow) {
  protocol::FrameHeader fields;
  fields.kind = kind;
  fields.lengthLow = lengthLow;
  fields.payloadLength = static_cast<uint32_t>(payload.size());
  fields.userWord = user;
  return protocol::EncodeFrame(fields, payload.data(), payload.size());
}

// Works on its own copy, so the caller's inbound frame stays as it was.
Bytes Outbound(Bytes frame) {
  protocol::RewriteToOutbound(frame.data());
  return frame;
}

// The same size and seed give the same bytes, so a receiver can rebuild what was sent. Seed 0
// starts the state at 1; the first step makes it 1103527590, whose bits 16 to 23 give 198. The low
// bits are passed over because they repeat soon in such a generator.
Bytes PatternPayload(size_t size, uint32_t seed) {
  Bytes bytes(size);
  uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<uint8_t>(state >> 16);
  }
  return bytes;
}

bool WaitUntil(const std::function<bool()>& condition, uint32_t milliseconds) {
  uint64_t deadline = platform::NowNanoseconds() + uint64_t{milliseconds} * 1000000;
  // The condition is tested before the clock, so one that already holds succeeds even with 0
  // milliseconds.
  while (!condition()) {
    if (platform::NowNanoseconds() > deadline) return false;
    platform::Sleep(2);
  }
  return true;
}

bool Listening(uint16_t port) {
  char wanted[8];
  // The tables write ports as four hex digits, so 8080 is looked for as ":1F90"; state 0A means
  // listening. A table that cannot be opened yields no lines and is passed over.
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream lines(table);
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const size_t colon = local.rfind(':');
      if (colon != std::string::npos && local.substr(colon) == wanted && state == "0A") {
        return true;
      }
    }
  }
  return false;
}

bool BlockedOn(platform::Socket socket) {
  // Each thread's file holds "running", or the number of the call it is in
  // followed by its arguments in hex, the descriptor first for a receive.
  std::ostringstream descriptor;
  // Written the way the kernel prints arguments: descriptor 17 becomes "0x11". A thread that ends
  // during the walk leaves a file that cannot be read, and is skipped.
  descriptor << "0x" << std::hex << socket;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
       it.increment(error)) {
    std::ifstream call(it->path() / "syscall");
    std::string number, first;
    if (call >> number >> first && number != "running" && first == descriptor.str()) return true;
  }
  return false;
}

ConnectedPair ConnectLoopbackPair() {
  ConnectedPair pair;
  platform::Socket listener = platform::CreateTcpSocket();
  EXPECT_NE(listener, platform::kInvalidSocket);
  if (listener == platform::kInvalidSocket) return pair;
  constexpr uint32_t kLoopback = 0x7F000001;
  if (platform::BindIPv4(listener, kLoopback, 0) == 0 && platform::Listen(listener, 1) == 0) {
    // One thread can play both sides, because the kernel completes the connection in the
    // listener's backlog before Accept is called.
    pair.near = Connect(platform::LocalPort(listener));
    if (pair.near != platform::kInvalidSocket) pair.far = platform::Accept(listener);
  }
  EXPECT_NE(pair.far, platform::kInvalidSocket);
  platform::CloseSocket(listener);
  return pair;
}

void FinishWithin(uint32_t milliseconds, const char* what, const std::function<void()>& work) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  auto shared = std::make_shared<Shared>();
  // Holding `work` by reference is sound because this function either joins the thread or ends the
  // process.
  std::thread runner([shared, &work] {
    work();
    std::lock_guard lock(shared->mutex);
    shared->done = true;
    shared->changed.notify_all();
  });
  std::unique_lock lock(shared->mutex);
  if (!shared->changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                [&] { return shared->done; })) {
    std::fprintf(stderr, "%s: still blocked after %u ms\n", what, milliseconds);
    std::fflush(stderr);
    std::abort();
  }
  lock.unlock();
  runner.join();
}

uint64_t MillisecondsSince(uint64_t nanoseconds) {
  // Rounds down, so 1999999 ns give 1. The reading must not lie in the future, as the unsigned
  // difference would wrap.
  return (platform::NowNanoseconds() - nanoseconds) / 1000000;
}

RunningGateway::RunningGateway(int32_t echoToSender)
    : RunningGateway([echoToSender] {
        GatewayOptions options;
        options.echoToSender = echoToSender;
        return options;
      }()) {}

RunningGateway::RunningGateway(const GatewayOptions& options) {
  config_.echoToSender = options.echoToSender;
  config_.port = options.port;
  config_.sendDeadlineMilliseconds = options.sendDeadlineMs;
  config_.clientPendingLimit = options.clientPendingLimit;
  config_.totalPendingLimit = options.totalPendingLimit;
  config_.reallocate = options.reallocate;
  config_.maxClients = options.maxClients;
  config_.halfClosedTimeoutMilliseconds = options.halfClosedTimeoutMs;
  config_.receivingTotalLimit = options.receivingTotalLimit;
  config_.sendBufferBytes = options.sendBufferBytes;
  config_.acceptIntervalMilliseconds = options.acceptIntervalMs;
  config_.handshakeTimeoutMilliseconds = options.handshakeTimeoutMs;
  GatewayServices services;
  services.log = options.log;
  services.tls = options.tls;
  gateway_ = new CGateway(&config_, std::move(services));
  port_ = gateway_->BoundPort();
  tlsPort_ = gateway_->TlsBoundPort();
  gateway_->Start(0);
}

RunningGateway::~RunningGateway() { StopInOrder(); }

std::vector<platform::Socket> RunningGateway::ConnectClients(size_t count) {
  std::vector<platform::Socket> sockets;
  for (size_t i = 0; i < count; ++i) sockets.push_back(ConnectClient());
  return sockets;
}

platform::Socket RunningGateway::ConnectClient(int receiveBuffer) {
  // Success means exactly one more than this, so no other client may join or leave meanwhile.
  size_t before = gateway_->RegisteredCount();
  platform::Socket socket = Connect(port_, kPatienceMs, receiveBuffer);
  // One at a time, so the registration order is the connection order.
  EXPECT_TRUE(WaitUntil([&] { return gateway_->RegisteredCount() == before + 1; }, kPatienceMs));
  return socket;
}

void RunningGateway::StopInOrder() {
  if (gateway_ == nullptr) return;
  gateway_->Stop();
  gateway_->Shutdown();
  // Waits in turns of 30 seconds for as long as the gateway takes, since it may be deleted only
  // after it has ended. The null pointer then turns a later call, such as the destructor's, into
  // nothing.
  while (gateway_->WaitFor(30000) == platform::kWaitTimeout) {
  }
  delete gateway_;
  gateway_ = nullptr;
}

std::string BuiltProgram(const std::string& name) {
  return std::string(VANTREL_BINARY_DIR) + "/" + name;
}

size_t DescriptorsBelow(int pid, uint64_t limit) {
  std::error_code error;
  size_t count = 0;
  std::string directory = "/proc/" + std::to_string(pid) + "/fd";
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error)) {
    // Each entry is named by its number: 0, 1, 2 and 70 under a limit of 64 count as 3. A
    // directory that cannot be read gives 0.
    count += std::stoull(it->path().filename().string()) < limit;
  }
  return count;
}

}  // namespace testsupport
