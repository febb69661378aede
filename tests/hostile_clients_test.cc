// What clients that end, stall or never read may hold of the relay, against
// a real gateway on loopback: half-closed clients that give their slot up,
// partial frames bounded in time and in total, and a pending total that
// counts the system's buffers and spares the clients that read.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "platform/time.h"
#include "protocol/frame.h"
#include "relay/gateway.h"
#include "tests/support/net.h"
#include "tests/support/recording_log.h"
#include "tests/support/stream_reader.h"

using namespace testsupport;

namespace {

constexpr size_t kMiB = 1024 * 1024;

// Sends a frame and reads up to its echo: the relay serves this client.
bool Served(platform::Socket socket, uint32_t user) {
  Bytes frame = InboundFrame(9, user, PatternPayload(16, user));
  if (!SendBytes(socket, frame)) return false;
  for (int i = 0; i < 100; ++i) {
    Bytes header = ReceiveBytes(socket, protocol::kHeaderSize);
    if (header.size() != protocol::kHeaderSize) return false;
    Bytes payload = ReceiveBytes(socket, protocol::HeaderPayloadLength(header.data()));
    header.insert(header.end(), payload.begin(), payload.end());
    if (header == Outbound(frame)) return true;
  }
  return false;
}

// A header announcing `announced` bytes, and the first `sent` of them.
Bytes PartialFrame(uint32_t announced, size_t sent) {
  Bytes frame = InboundFrame(5, 5, PatternPayload(announced, 5));
  frame.resize(protocol::kHeaderSize + sent);
  return frame;
}

void CloseAll(const std::vector<platform::Socket>& sockets) {
  for (auto socket : sockets) platform::CloseSocket(socket);
}

// ---- Half-closed clients ----

// One that ended its sending side may still read: it is sent every frame.
TEST(HalfClosed, KeepsReceivingEveryFrame) {
  RecordingLog log;
  GatewayOptions options;
  options.log = &log;
  RunningGateway relay(options);
  auto sockets = relay.ConnectClients(2);
  platform::ShutdownSending(sockets[1]);
  ASSERT_TRUE(log.WaitFor("closed its connection")) << log.All();
  for (uint32_t i = 0; i < 20; ++i) {
    Bytes frame = InboundFrame(1, i, PatternPayload(1000, i));
    ASSERT_TRUE(SendBytes(sockets[0], frame));
    ASSERT_EQ(ReceiveBytes(sockets[0], frame.size()), Outbound(frame));
    EXPECT_EQ(ReceiveBytes(sockets[1], frame.size()), Outbound(frame)) << i;
  }
  EXPECT_EQ(relay.gateway()->RegisteredCount(), 2u);
  CloseAll(sockets);
}

// At the client limit, the half-closed ones make room, oldest first; with
// none, the newcomer is refused.
TEST(HalfClosed, GiveTheirSlotsToNewcomersOldestFirst) {
  RecordingLog log;
  GatewayOptions options;
  options.maxClients = 3;
  options.log = &log;
  RunningGateway relay(options);
  auto sockets = relay.ConnectClients(3);
  platform::ShutdownSending(sockets[1]);
  ASSERT_TRUE(log.WaitFor("client 2 (127.0.0.1"));
  ASSERT_TRUE(log.WaitFor("closed its connection"));
  platform::ShutdownSending(sockets[0]);
  ASSERT_TRUE(WaitUntil([&] { return log.CountOf("closed its connection") == 2; }, kPatienceMs));

  platform::Socket newcomer = Connect(relay.port());
  EXPECT_TRUE(Served(newcomer, 1)) << log.All();
  EXPECT_TRUE(ReceiveSeesEnd(sockets[1])) << "the oldest half-closed client was kept";
  EXPECT_EQ(log.CountSoon("client 2 (127.0.0.1", 3), 3u) << log.All();  // in, closed, removed
  EXPECT_EQ(log.CountSoon("half closed, and its slot was needed", 1), 1u) << log.All();
  EXPECT_EQ(relay.gateway()->RegisteredCount(), 3u);

  platform::Socket second = Connect(relay.port());
  EXPECT_TRUE(Served(second, 2)) << log.All();
  EXPECT_TRUE(ReceiveSeesEnd(sockets[0]));
  platform::Socket refused = Connect(relay.port());
  EXPECT_TRUE(ReceiveSeesEnd(refused));
  EXPECT_TRUE(log.WaitFor("3 clients already")) << log.All();
  EXPECT_TRUE(Served(sockets[2], 3));
  CloseAll(sockets);
  CloseAll({newcomer, second, refused});
}

// After the timeout a half-closed client with nothing pending goes; one
// whose output is still held up is left to the send deadline.
TEST(HalfClosed, AreLetGoAfterTheTimeoutUnlessOutputIsPending) {
  constexpr uint32_t kTimeoutMs = 400;
  // Far past the timeout, so that the stuck client is still there, however
  // slowly the idle one reads and goes, when the timeout has had its say.
  constexpr uint32_t kDeadlineMs = 20000;
  RecordingLog log;
  GatewayOptions options;
  options.halfClosedTimeoutMs = kTimeoutMs;
  options.sendDeadlineMs = kDeadlineMs;
  options.echoToSender = 0;
  options.log = &log;
  RunningGateway relay(options);
  platform::Socket sender = relay.ConnectClient();
  platform::Socket idle = relay.ConnectClient();
  platform::Socket stuck = relay.ConnectClient(4096);
  // More than the stuck one's buffers take, so that some stays pending.
  Bytes frame = InboundFrame(2, 2, PatternPayload(8 * kMiB, 2));
  ASSERT_TRUE(SendBytes(sender, frame));
  ASSERT_EQ(ReceiveBytes(idle, frame.size()), Outbound(frame));
  platform::ShutdownSending(idle);
  platform::ShutdownSending(stuck);
  uint64_t closed = platform::NowNanoseconds();

  ASSERT_TRUE(ReceiveSeesEnd(idle));
  EXPECT_GE(MillisecondsSince(closed), kTimeoutMs / 2);
  EXPECT_TRUE(log.WaitFor("removed: half closed for 400 ms")) << log.All();
  EXPECT_EQ(relay.gateway()->RegisteredCount(), 2u) << log.All();
  EXPECT_TRUE(log.WaitFor("too slow", kDeadlineMs + kPatienceMs)) << log.All();
  EXPECT_EQ(log.CountOf("half closed for"), 1u) << log.All();
  EXPECT_TRUE(WaitUntil([&] { return relay.gateway()->RegisteredCount() == 1; }, kPatienceMs));
  CloseAll({sender, idle, stuck});
}

// ---- Partial frames ----

// A frame that stops coming in is given up with its client at the deadline;
// a client between frames may stay quiet for as long as it likes.
TEST(PartialFrames, AStalledFrameEndsItsClientAndAQuietOneStays) {
  constexpr uint32_t kDeadlineMs = 500;
  RecordingLog log;
  GatewayOptions options;
  options.sendDeadlineMs = kDeadlineMs;
  options.log = &log;
  RunningGateway relay(options);
  platform::Socket quiet = relay.ConnectClient();
  platform::Socket large = relay.ConnectClient();
  platform::Socket small = relay.ConnectClient();
  // Not asserted: a machine that holds this sender up for the deadline in the
  // middle of the 5 MiB has its frame given up the same way, a little sooner.
  SendBytes(large, PartialFrame(8 * kMiB, 5 * kMiB));
  ASSERT_TRUE(SendBytes(small, PartialFrame(100, 11)));
  EXPECT_TRUE(ReceiveSeesEnd(large));
  EXPECT_TRUE(ReceiveSeesEnd(small));
  EXPECT_EQ(log.CountSoon("its frame made no progress for 500 ms", 2), 2u) << log.All();
  // Its buffers went with it.
  EXPECT_TRUE(WaitUntil([&] { return relay.gateway()->ReceivingTotal() < kMiB; }, kPatienceMs))
      << relay.gateway()->ReceivingTotal();
  platform::Sleep(3 * kDeadlineMs);
  EXPECT_TRUE(Served(quiet, 1));
  EXPECT_EQ(relay.gateway()->RegisteredCount(), 1u);
  CloseAll({quiet, large, small});
}

// Past the receiving total, the client with the largest partial frame is cut
// off and its memory counted as freed; the others' frames go on whole.
TEST(PartialFrames, PastTheReceivingTotalTheLargestIsCutOff) {
  RecordingLog log;
  GatewayOptions options;
  options.receivingTotalLimit = 12 * kMiB;
  // No frame here is given up for want of progress, however slow the machine.
  options.sendDeadlineMs = 120000;
  options.log = &log;
  RunningGateway relay(options);
  platform::Socket reader = relay.ConnectClient();
  platform::Socket smaller = relay.ConnectClient();
  platform::Socket larger = relay.ConnectClient();
  Bytes whole = InboundFrame(6, 6, PatternPayload(8 * kMiB, 6));
  ASSERT_TRUE(SendBytes(smaller, Bytes(whole.begin(), whole.begin() + 3 * kMiB)));
  ASSERT_TRUE(
      WaitUntil([&] { return relay.gateway()->ReceivingTotal() >= 3 * kMiB; }, kPatienceMs));
  EXPECT_EQ(relay.gateway()->RegisteredCount(), 3u);
  platform::SetSendTimeout(larger, kPatienceMs);
  SendBytes(larger, PartialFrame(15 * kMiB, 10 * kMiB));
  EXPECT_TRUE(ReceiveSeesEnd(larger));
  EXPECT_EQ(
      log.CountSoon("the largest when all clients' passed the receiving total of 12582912", 1), 1u)
      << log.All();
  EXPECT_TRUE(WaitUntil(
      [&] { return relay.gateway()->ReceivingTotal() <= options.receivingTotalLimit; }, 5000))
      << relay.gateway()->ReceivingTotal();
  ASSERT_TRUE(SendBytes(smaller, Bytes(whole.begin() + 3 * kMiB, whole.end())));
  platform::SetReceiveTimeout(reader, kPatienceMs);
  EXPECT_EQ(ReceiveBytes(reader, whole.size()), Outbound(whole));
  EXPECT_EQ(relay.gateway()->RegisteredCount(), 2u);
  CloseAll({reader, smaller, larger});
}

// Whatever ends a client's reading, its buffers go at once, also while it
// stays registered: a peer that closed mid-frame, one that sent a burst of
// frames and a refused header.
TEST(PartialFrames, BuffersGoWhenTheReadingEnds) {
  RunningGateway relay(0);
  platform::Socket closing = relay.ConnectClient();
  platform::Socket refused = relay.ConnectClient();
  ASSERT_TRUE(SendBytes(closing, PartialFrame(12 * kMiB, 6 * kMiB)));
  ASSERT_TRUE(
      WaitUntil([&] { return relay.gateway()->ReceivingTotal() >= 6 * kMiB; }, kPatienceMs));
  platform::ShutdownSending(closing);
  Bytes burst;
  for (uint32_t i = 0; i < 48; ++i) {
    Bytes frame = InboundFrame(1, i, PatternPayload(64 * 1024, i));
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  Bytes bad = InboundFrame(1, 1, Bytes(4, 1));
  bad[1] = 0x11;  // no signature
  burst.insert(burst.end(), bad.begin(), bad.end());
  ASSERT_TRUE(SendBytes(refused, burst));
  EXPECT_TRUE(WaitUntil([&] { return relay.gateway()->ReceivingTotal() < 64 * 1024; }, kPatienceMs))
      << relay.gateway()->ReceivingTotal();
  EXPECT_EQ(relay.gateway()->RegisteredCount(), 2u);
  CloseAll({closing, refused});
}

// ---- The pending total ----

// What a socket holds unacknowledged counts in the total beside its queue:
// for a client that reads nothing, the total comes to all it was sent but
// the little its receive window took.
TEST(PendingTotal, CountsWhatTheSocketsHold) {
  constexpr size_t kFrame = 4 * kMiB;
  GatewayOptions options;
  options.echoToSender = 0;
  options.sendBufferBytes = static_cast<int32_t>(2 * kMiB);
  options.sendDeadlineMs = 60000;
  RunningGateway relay(options);
  platform::Socket sender = relay.ConnectClient();
  platform::Socket stuck = relay.ConnectClient(4096);
  ASSERT_TRUE(SendBytes(sender, InboundFrame(3, 3, PatternPayload(kFrame, 3))));
  EXPECT_TRUE(WaitUntil([&] { return relay.gateway()->PendingTotal() >= kFrame - 512 * 1024; },
                        kPatienceMs))
      << relay.gateway()->PendingTotal();
  platform::CloseSocket(stuck);
  EXPECT_TRUE(WaitUntil([&] { return relay.gateway()->PendingTotal() == 0; }, kPatienceMs))
      << relay.gateway()->PendingTotal();
  platform::CloseSocket(sender);
}

// The relay's end of `client`'s connection, among this process's descriptors.
platform::Socket RelaySideOf(platform::Socket client) {
  const std::string local = platform::LocalAddress(client);
  const std::string peer = platform::PeerAddress(client);
  for (platform::Socket fd = 0; fd < 65536; ++fd) {
    if (fd != client && platform::PeerAddress(fd) == local && platform::LocalAddress(fd) == peer) {
      return fd;
    }
  }
  return platform::kInvalidSocket;
}

// A socket whose peer has never read keeps little unsent, whatever its send
// buffer, and the rest waits in the relay's count; once the peer has read
// more than a window holds, its socket takes as much as the buffer allows.
TEST(PendingTotal, ASocketKeepsLittleUntilItsPeerHasRead) {
  constexpr size_t kFrame = 4 * kMiB;
  constexpr size_t kRead = 5;  // frames, more than a window holds
  GatewayOptions options;
  options.echoToSender = 0;
  options.sendBufferBytes = static_cast<int32_t>(2 * kMiB);
  options.sendDeadlineMs = 60000;
  RunningGateway relay(options);
  platform::Socket sender = relay.ConnectClient();
  platform::Socket never = relay.ConnectClient(4096);
  platform::Socket stops = relay.ConnectClient(4096);
  platform::Socket neverSide = RelaySideOf(never);
  platform::Socket stopsSide = RelaySideOf(stops);
  ASSERT_NE(neverSide, platform::kInvalidSocket);
  ASSERT_NE(stopsSide, platform::kInvalidSocket);
  platform::SetReceiveTimeout(stops, 30000);
  for (uint32_t i = 0; i < kRead; ++i) {
    Bytes frame = InboundFrame(7, i, PatternPayload(kFrame, i));
    ASSERT_TRUE(SendBytes(sender, frame));
    ASSERT_EQ(ReceiveBytes(stops, frame.size()), Outbound(frame)) << i;
  }
  EXPECT_LE(platform::UnacknowledgedBytes(neverSide), 256 * 1024u);
  ASSERT_TRUE(SendBytes(sender, InboundFrame(7, 9, PatternPayload(kFrame, 9))));
  EXPECT_TRUE(WaitUntil([&] { return platform::UnacknowledgedBytes(stopsSide) >= kMiB; }, 10000))
      << platform::UnacknowledgedBytes(stopsSide);
  EXPECT_LE(platform::UnacknowledgedBytes(neverSide), 256 * 1024u);
  // What the one that never read did not take is all counted.
  EXPECT_TRUE(WaitUntil(
      [&] { return relay.gateway()->PendingTotal() >= (kRead + 1) * kFrame - 256 * 1024; }, 10000))
      << relay.gateway()->PendingTotal();
  CloseAll({sender, never, stops});
}

// Clients that read nothing go first, however much a sender that reads its
// own frames back has pending at the moment; readers get every frame.
TEST(PendingTotal, ASenderThatReadsIsNeverTheOneCut) {
  constexpr size_t kNonReaders = 8;
  constexpr uint32_t kFrames = 512;
  constexpr size_t kPayload = 64 * 1024;
  RecordingLog log;
  GatewayOptions options;
  options.totalPendingLimit = 6 * kMiB;
  // A client is cut for the total once its output has taken nothing for a
  // hundredth of this: 3 s, which the sender's and the reader's pauses never
  // come near, however loaded the machine, and the non-readers soon pass.
  options.sendDeadlineMs = 300000;
  options.log = &log;
  RunningGateway relay(options);
  std::vector<platform::Socket> nonReaders;
  for (size_t i = 0; i < kNonReaders; ++i) nonReaders.push_back(relay.ConnectClient(4096));
  platform::Socket readerSocket = relay.ConnectClient();
  platform::Socket sender = relay.ConnectClient();
  StreamReader reader(readerSocket);
  Bytes frames;
  for (uint32_t i = 0; i < kFrames; ++i) {
    Bytes frame = InboundFrame(4, i, PatternPayload(kPayload, i));
    frames.insert(frames.end(), frame.begin(), frame.end());
  }
  // Reads its echo in bites with pauses, so that much is pending for it now
  // and then, but it always comes back within the stall's measure.
  std::atomic<size_t> echoed{0};
  std::thread echo([&] {
    platform::SetReceiveTimeout(sender, kPatienceMs);
    std::vector<uint8_t> buffer(256 * 1024);
    while (echoed < frames.size()) {
      long got = platform::Receive(sender, buffer.data(), buffer.size());
      if (got <= 0) return;
      echoed += static_cast<size_t>(got);
      platform::Sleep(20);
    }
  });
  EXPECT_TRUE(SendBytes(sender, frames));
  echo.join();
  EXPECT_EQ(echoed.load(), frames.size()) << log.All();
  EXPECT_TRUE(reader.WaitForCount(kFrames, kPatienceMs)) << reader.Count();
  EXPECT_FALSE(reader.Ended());
  EXPECT_GT(log.CountSoon("passed the total", 1), 0u) << log.All();
  EXPECT_EQ(log.CountOf("client 10 (127.0.0.1:"), 1u) << log.All();  // the sender, only taken in
  EXPECT_EQ(log.CountOf("client 9 (127.0.0.1:"), 1u) << log.All();   // the reader
  CloseAll(nonReaders);
  platform::CloseSocket(sender);
  reader.Stop();
  platform::CloseSocket(readerSocket);
}

}  // namespace
