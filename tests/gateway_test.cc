// CGateway on real loopback sockets: fan-out, removal of clients whose sends
// fail, the accept loop's pace, set-up failures and shutdown, and the cases
// where a removed client's thread cannot end at once.
#include "relay/gateway.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "platform/thread.h"
#include "platform/time.h"
#include "protocol/frame.h"
#include "tests/support/net.h"
#include "tests/support/recording_log.h"
#include "tests/support/stream_reader.h"

using namespace testsupport;

namespace {

constexpr uint32_t kAcceptTurnMs = 100;
// Long enough for a frame that should not arrive to have arrived.
constexpr uint32_t kQuietMs = 300;

using testsupport::StreamReader;

void CloseAll(const std::vector<platform::Socket>& sockets) {
  for (auto socket : sockets) platform::CloseSocket(socket);
}

// The peer resets its connection: the next send to it fails.
void Reset(platform::Socket socket) {
  platform::SetLingerReset(socket);
  platform::CloseSocket(socket);
}

// Descriptors this process holds: each accept adds one.
size_t OpenDescriptors() {
  std::error_code error;
  size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count;
}

std::string AddressInUseText() {
  return std::system_category().message(static_cast<int>(std::errc::address_in_use));
}

// ---- Fan-out ----

TEST(GatewayRelayTest, EmptyRegistryRelaysNothingAndLeavesTheLockFree) {
  RunningGateway relay;
  Bytes frame = Outbound(InboundFrame(1, 1, PatternPayload(5, 1)));
  FinishWithin(kPatienceMs, "relay to an empty registry", [&] {
    relay.gateway()->Relay(nullptr, frame.data(), protocol::kHeaderSize,
                           frame.data() + protocol::kHeaderSize, 5);
  });
  EXPECT_EQ(relay.gateway()->RegisteredCount(), 0u);
  // Registration and relaying both take the lock again.
  FinishWithin(2 * kPatienceMs, "registration after an empty relay", [&] {
    auto sockets = relay.ConnectClients(1);
    Bytes next = InboundFrame(2, 2, PatternPayload(3, 2));
    EXPECT_TRUE(SendBytes(sockets[0], next));
    EXPECT_EQ(ReceiveBytes(sockets[0], next.size()), Outbound(next));
    CloseAll(sockets);
  });
}

class EchoTest : public testing::TestWithParam<int32_t> {};

TEST_P(EchoTest, FrameFromTheMiddleClientReachesEveryoneItShould) {
  const bool echo = GetParam() != 0;
  RunningGateway relay(GetParam());
  auto sockets = relay.ConnectClients(3);
  Bytes frame = InboundFrame(0x0B, 0xB0B0B0B0, PatternPayload(100, 11));
  ASSERT_TRUE(SendBytes(sockets[1], frame));
  EXPECT_EQ(ReceiveBytes(sockets[0], frame.size()), Outbound(frame));
  EXPECT_EQ(ReceiveBytes(sockets[2], frame.size()), Outbound(frame));
  if (echo) {
    EXPECT_EQ(ReceiveBytes(sockets[1], frame.size()), Outbound(frame));
  }
  for (auto socket : sockets) EXPECT_TRUE(ReceivesNothing(socket, kQuietMs));
  EXPECT_EQ(relay.gateway()->RegisteredCount(), 3u);
  CloseAll(sockets);
}

INSTANTIATE_TEST_SUITE_P(EchoToSender, EchoTest, testing::Values(1, 0),
                         [](const testing::TestParamInfo<int32_t>& info) {
                           return std::string(info.param ? "On" : "Off");
                         });

TEST(GatewayRelayTest, EveryClientSeesTheSameOrderFromSeveralSenders) {
  constexpr int kSenders = 3;
  constexpr uint32_t kFramesEach = 60;
  RunningGateway relay;
  auto sockets = relay.ConnectClients(kSenders);
  std::vector<std::unique_ptr<StreamReader>> drains;
  for (auto socket : sockets) drains.push_back(std::make_unique<StreamReader>(socket));
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (uint32_t i = 0; i < kFramesEach; ++i) {
        SendBytes(sockets[s], InboundFrame(static_cast<uint8_t>(s), i, PatternPayload(700, i)));
      }
    });
  }
  for (auto& sender : senders) sender.join();
  const size_t total = kSenders * kFramesEach;
  std::vector<std::vector<testsupport::Digest>> seen;
  for (auto& drain : drains) {
    EXPECT_TRUE(drain->WaitForCount(total, kPatienceMs));
    EXPECT_FALSE(drain->Corrupt());
    seen.push_back(drain->Frames());
  }
  ASSERT_EQ(seen[0].size(), total);
  // Each sender's frames in the order it sent them...
  uint32_t next[kSenders] = {};
  for (const auto& frame : seen[0]) {
    ASSERT_LT(frame.header.kind, kSenders);
    EXPECT_EQ(frame.header.userWord, next[frame.header.kind]++);
    Bytes payload = PatternPayload(700, frame.header.userWord);
    EXPECT_EQ(frame.payloadHash, testsupport::Hash(payload.data(), payload.size()));
  }
  // ...and the same interleaving everywhere.
  for (size_t c = 1; c < seen.size(); ++c) {
    ASSERT_EQ(seen[c].size(), total);
    for (size_t i = 0; i < total; ++i) {
      ASSERT_EQ(seen[c][i].header.kind, seen[0][i].header.kind) << "client " << c << " frame " << i;
      ASSERT_EQ(seen[c][i].header.userWord, seen[0][i].header.userWord);
    }
  }
  drains.clear();
  CloseAll(sockets);
}

// ---- Removal on failed sends ----

struct RemovalCase {
  const char* name;
  size_t clients;
  std::vector<size_t> failing;
  // Index of the sending client; clients == failing.size() relays from the test.
  int sender;
};

void PrintTo(const RemovalCase& c, std::ostream* out) { *out << c.name; }

class RemovalTest : public testing::TestWithParam<RemovalCase> {};

TEST_P(RemovalTest, FailedSendsRemoveThoseClientsAndTheRestStillGetTheFrame) {
  const RemovalCase& c = GetParam();
  RunningGateway relay;
  auto sockets = relay.ConnectClients(c.clients);
  std::vector<bool> failing(c.clients, false);
  for (size_t index : c.failing) {
    failing[index] = true;
    Reset(sockets[index]);
  }
  // A reset connection is let go as soon as its reader meets the reset,
  // before anything is relayed.
  const size_t expected = c.clients - c.failing.size();
  EXPECT_TRUE(
      WaitUntil([&] { return relay.gateway()->RegisteredCount() == expected; }, kPatienceMs))
      << relay.gateway()->RegisteredCount();

  Bytes frame = InboundFrame(0x21, 0x12345678, PatternPayload(64, 21));
  if (c.sender >= 0) {
    ASSERT_TRUE(SendBytes(sockets[c.sender], frame));
  } else {
    Bytes outbound = Outbound(frame);
    relay.gateway()->Relay(nullptr, outbound.data(), protocol::kHeaderSize,
                           outbound.data() + protocol::kHeaderSize, 64);
  }
  for (size_t i = 0; i < c.clients; ++i) {
    if (failing[i]) continue;
    EXPECT_EQ(ReceiveBytes(sockets[i], frame.size()), Outbound(frame)) << i;
  }
  EXPECT_EQ(relay.gateway()->RegisteredCount(), expected);
  // The survivors go on as before.
  for (size_t i = 0; i < c.clients; ++i) {
    if (failing[i]) continue;
    EXPECT_TRUE(ReceivesNothing(sockets[i], 50)) << i;
    platform::CloseSocket(sockets[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, RemovalTest,
    testing::Values(RemovalCase{"middle", 4, {1}, 0}, RemovalCase{"two_adjacent", 4, {1, 2}, 0},
                    RemovalCase{"last", 4, {3}, 0}, RemovalCase{"first", 4, {0}, 1},
                    RemovalCase{"only", 1, {0}, -1}),
    [](const testing::TestParamInfo<RemovalCase>& info) { return std::string(info.param.name); });

// A peer that closed in order may still be reading, so it stays registered;
// once it has gone, sends to it fail, at the latest on the second one; the
// process must survive that (no SIGPIPE) and drop the client.
TEST(GonePeerTest, ClosedInOrderStaysRegisteredUntilASendFailsAndTheProcessLives) {
  RecordingLog log;
  GatewayOptions options;
  options.log = &log;
  RunningGateway relay(options);
  auto sockets = relay.ConnectClients(2);
  platform::CloseSocket(sockets[1]);
  // Its reading has ended, and has seen the end, before anything is relayed.
  ASSERT_TRUE(log.WaitFor("closed its connection")) << log.All();
  EXPECT_EQ(relay.gateway()->RegisteredCount(), 2u);
  bool removed = false;
  for (uint32_t i = 0; i < 3 && !removed; ++i) {
    Bytes frame = InboundFrame(3, i, PatternPayload(32, i));
    ASSERT_TRUE(SendBytes(sockets[0], frame));
    EXPECT_EQ(ReceiveBytes(sockets[0], frame.size()), Outbound(frame));
    // The last send is the third: by then the removal is only waited for.
    removed = WaitUntil([&] { return relay.gateway()->RegisteredCount() == 1; },
                        i == 2 ? kPatienceMs : 200);
  }
  EXPECT_TRUE(removed);
  platform::CloseSocket(sockets[0]);
}

// ---- Clients that stop reading ----

struct StuckSenderCase {
  const char* name;
  uint32_t deadlineMs;
  size_t clientPendingLimit;
  // Bound on the removal; by the limit, far short of the deadline.
  uint32_t removedWithinMs;
};

class StuckSenderTest : public testing::TestWithParam<StuckSenderCase> {};

// A sender that never reads its own frames back is removed, by the writer
// at the deadline or in its own relay once past its limit, and the reader
// beside it is served at once all along. The limit leaves the reader room
// for the test's own pauses on a loaded machine: its socket keeps little
// until it has read a few MiB.
TEST_P(StuckSenderTest, IsRemovedWithoutAStall) {
  GatewayOptions options;
  options.sendDeadlineMs = GetParam().deadlineMs;
  options.clientPendingLimit = GetParam().clientPendingLimit;
  RunningGateway relay(options);
  const platform::Socket reader = relay.ConnectClient();
  const platform::Socket stuck = relay.ConnectClient(4096);
  StreamReader drain(reader);
  platform::SetSendTimeout(stuck, 2000);
  uint64_t start = platform::NowNanoseconds();
  std::thread sender([&] {
    Bytes frame = InboundFrame(2, 0, PatternPayload(64 * 1024, 2));
    for (int i = 0; i < 400; ++i) {
      if (!SendBytes(stuck, frame)) return;
    }
  });
  bool removed = WaitUntil([&] { return relay.gateway()->RegisteredCount() == 1; },
                           GetParam().removedWithinMs);
  uint64_t took = MillisecondsSince(start);
  sender.join();
  EXPECT_TRUE(removed) << "still registered after " << took << " ms";
  // The reader is still served at once: the relay waits neither for the
  // removed client nor for its thread, which may take up to 30 s to end.
  Bytes mine = InboundFrame(9, 9, PatternPayload(10, 9));
  start = platform::NowNanoseconds();
  ASSERT_TRUE(SendBytes(reader, mine));
  EXPECT_TRUE(WaitUntil([&] { return drain.Has(9, 9); }, kPatienceMs));
  EXPECT_LT(MillisecondsSince(start), 10000u);
  EXPECT_FALSE(drain.Corrupt());
  EXPECT_GT(drain.Count(), 1u);
  drain.Stop();
  // The removed client's thread has ended and is reclaimed by the shutdown.
  FinishWithin(2 * kPatienceMs, "shutdown after a removal", [&] { relay.StopInOrder(); });
  platform::CloseSocket(reader);
  platform::CloseSocket(stuck);
}

// The deadline long enough for the reader beside it, which drains all the
// while, never to meet it on a loaded machine; past its limit, a deadline
// the test cannot reach.
INSTANTIATE_TEST_SUITE_P(Ways, StuckSenderTest,
                         testing::Values(StuckSenderCase{"at_the_deadline", 3000, 0, 30000},
                                         StuckSenderCase{"past_its_limit", 600000, 8 * 1024 * 1024,
                                                         60000}),
                         [](const testing::TestParamInfo<StuckSenderCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(GatewayStuckReaderTest, LargeFrameReachesASlowReaderWholeAndNeverHoldsTheLock) {
  // About 1.3 MB/s: a steady reader, far slower than the relay, whose pauses
  // stay far within the deadline however late a loaded machine wakes it.
  constexpr uint32_t kDeadlineMs = 1000;
  constexpr size_t kPayload = 6 * 1024 * 1024;
  constexpr size_t kPiece = 40 * 1024;
  constexpr uint32_t kPauseMs = 30;
  GatewayOptions options;
  options.echoToSender = 0;
  options.sendDeadlineMs = kDeadlineMs;
  RunningGateway relay(options);
  auto sockets = relay.ConnectClients(2);
  const platform::Socket slow = sockets[1];
  Bytes frame = InboundFrame(5, 0x55, PatternPayload(kPayload, 5));
  ASSERT_TRUE(SendBytes(sockets[0], frame));
  // The longest wait for the lock shows whether a relay waited for the reader.
  std::atomic<bool> reading{true};
  std::atomic<uint64_t> longestHoldMs{0};
  std::thread watcher([&] {
    while (reading) {
      uint64_t start = platform::NowNanoseconds();
      relay.gateway()->RegisteredCount();
      longestHoldMs = std::max<uint64_t>(longestHoldMs, MillisecondsSince(start));
      platform::Sleep(5);
    }
  });
  // Pauses far shorter than the deadline, the whole read far longer.
  protocol::FrameParser parser(protocol::kOutboundSignature);
  std::vector<protocol::Frame> frames;
  std::vector<uint8_t> piece(kPiece);
  size_t received = 0;
  uint64_t start = platform::NowNanoseconds();
  while (received < frame.size()) {
    long got = platform::Receive(slow, piece.data(), piece.size());
    if (got <= 0) break;
    received += static_cast<size_t>(got);
    ASSERT_TRUE(parser.Feed(piece.data(), static_cast<size_t>(got), &frames));
    platform::Sleep(kPauseMs);
  }
  uint64_t readMs = MillisecondsSince(start);
  reading = false;
  watcher.join();
  EXPECT_GT(readMs, 4 * kDeadlineMs) << "the reader was not slow";
  EXPECT_LT(longestHoldMs, kDeadlineMs) << "a relay waited for the slow reader";
  ASSERT_EQ(frames.size(), 1u) << received << " of " << frame.size() << " bytes";
  EXPECT_FALSE(parser.HasPartialFrame());
  EXPECT_EQ(frames[0].header.userWord, 0x55u);
  EXPECT_TRUE(frames[0].payload == PatternPayload(kPayload, 5));
  EXPECT_TRUE(ReceivesNothing(slow, kQuietMs));
  EXPECT_EQ(relay.gateway()->RegisteredCount(), 2u);
  // The writer counts the last bytes out just after it has sent them.
  EXPECT_TRUE(WaitUntil([&] { return relay.gateway()->PendingTotal() == 0; }, kPatienceMs))
      << relay.gateway()->PendingTotal();
  CloseAll(sockets);
}

// ---- The accept loop ----

TEST(GatewayAcceptTest, ConnectionsArrivingTogetherAreTakenATurnApart) {
  RunningGateway relay;
  const uint64_t start = platform::NowNanoseconds();
  const size_t before = OpenDescriptors();
  platform::Socket first = Connect(relay.port());
  platform::Socket second = Connect(relay.port());
  // Each accept is known to lie between the last look that did not see its
  // descriptor and the first that did, however late a loaded machine lets
  // this thread look: the bounds only widen, and never fail a right relay.
  uint64_t notYet[2] = {start, start};
  uint64_t seen[2] = {0, 0};
  WaitUntil(
      [&] {
        uint64_t looking = platform::NowNanoseconds();
        size_t now = OpenDescriptors();
        size_t accepted = now > before + 2 ? now - before - 2 : 0;
        uint64_t looked = platform::NowNanoseconds();
        for (size_t k = 0; k < 2; ++k) {
          if (accepted <= k) {
            notYet[k] = looking;
          } else if (seen[k] == 0) {
            seen[k] = looked;
          }
        }
        return seen[1] != 0;
      },
      kPatienceMs);
  ASSERT_NE(seen[0], 0u);
  ASSERT_NE(seen[1], 0u);
  uint64_t mostApartMs = (seen[1] - notYet[0]) / 1000000;
  uint64_t leastApartMs = notYet[1] > seen[0] ? (notYet[1] - seen[0]) / 1000000 : 0;
  EXPECT_GE(mostApartMs, kAcceptTurnMs - 10) << "taken in the same turn";
  EXPECT_LT(leastApartMs, 2000u) << "taken many turns apart";
  platform::CloseSocket(first);
  platform::CloseSocket(second);
}

TEST(GatewayAcceptTest, StopBeforeTheFirstTurnEndsTheLoopAtOnceWithoutAccepting) {
  GatewayConfig config{};
  config.echoToSender = 1;
  // A turn far longer than the wait for the loop's end: a loop that sat its
  // first turn out would not end within it, however quick or slow the machine.
  config.acceptIntervalMilliseconds = static_cast<int32_t>(4 * kPatienceMs);
  auto* gateway = new CGateway(&config);
  // Waits in the listen backlog; it must not be taken.
  platform::Socket waiting = Connect(gateway->BoundPort());
  ASSERT_EQ(gateway->Start(0), 1);
  gateway->Stop();
  ASSERT_EQ(gateway->WaitFor(kPatienceMs), platform::kWaitEnded);
  EXPECT_EQ(gateway->RegisteredCount(), 0u);
  gateway->Shutdown();
  EXPECT_TRUE(ReceiveSeesEnd(waiting));
  delete gateway;
  platform::CloseSocket(waiting);
}

// ---- Set-up failures and shutdown ----

struct HolderCase {
  const char* name;
  bool reuseAddress;
};

void PrintTo(const HolderCase& c, std::ostream* out) { *out << c.name; }

class PortInUseTest : public testing::TestWithParam<HolderCase> {};

TEST_P(PortInUseTest, ReportsOnceAcceptsNothingAndStillShutsDown) {
  platform::Socket holder = platform::CreateTcpSocket();
  ASSERT_NE(holder, platform::kInvalidSocket);
  if (GetParam().reuseAddress) platform::SetReuseAddress(holder);
  ASSERT_EQ(platform::BindIPv4(holder, 0, 0), 0);
  ASSERT_EQ(platform::Listen(holder, 16), 0);
  const uint16_t port = platform::LocalPort(holder);

  GatewayOptions options;
  options.port = port;
  testing::internal::CaptureStdout();
  auto relay = std::make_unique<RunningGateway>(options);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), AddressInUseText() + "\n");

  platform::Socket client = Connect(port);
  platform::Sleep(3 * kAcceptTurnMs);
  EXPECT_EQ(relay->gateway()->RegisteredCount(), 0u);
  FinishWithin(kPatienceMs, "shutdown of a gateway that could not listen", [&] { relay.reset(); });
  platform::CloseSocket(client);
  platform::CloseSocket(holder);
}

INSTANTIATE_TEST_SUITE_P(Holders, PortInUseTest,
                         testing::Values(HolderCase{"plain_listener", false},
                                         HolderCase{"reusing_listener", true}),
                         [](const testing::TestParamInfo<HolderCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(GatewaySetUpTest, RestartBindsAtOnceBesideTheLastRunsClosedConnections) {
  uint16_t port = 0;
  {
    RunningGateway first;
    port = first.port();
    ASSERT_NE(port, 0);
    auto sockets = first.ConnectClients(2);
    // The server closes first, so its side of each connection waits in
    // TIME_WAIT once the client closes too.
    first.StopInOrder();
    for (auto socket : sockets) EXPECT_TRUE(ReceiveSeesEnd(socket));
    CloseAll(sockets);
  }
  GatewayOptions options;
  options.port = port;
  testing::internal::CaptureStdout();
  RunningGateway second(options);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(second.port(), port);
  auto sockets = second.ConnectClients(1);
  Bytes frame = InboundFrame(6, 6, PatternPayload(6, 6));
  ASSERT_TRUE(SendBytes(sockets[0], frame));
  EXPECT_EQ(ReceiveBytes(sockets[0], frame.size()), Outbound(frame));
  CloseAll(sockets);
}

class ShutdownTest : public testing::TestWithParam<size_t> {};

TEST_P(ShutdownTest, EndsEveryConnectionAndEmptiesTheRegistry) {
  RunningGateway relay;
  auto sockets = relay.ConnectClients(GetParam());
  CGateway* gateway = relay.gateway();
  FinishWithin(kPatienceMs, "shutdown", [&] {
    gateway->Stop();
    gateway->Shutdown();
  });
  EXPECT_EQ(gateway->RegisteredCount(), 0u);
  for (auto socket : sockets) EXPECT_TRUE(ReceiveSeesEnd(socket));
  // Nothing more is accepted.
  platform::Socket late = platform::kInvalidSocket;
  EXPECT_FALSE(platform::ConnectTcp("127.0.0.1", relay.port(), &late));
  if (late != platform::kInvalidSocket) {
    EXPECT_TRUE(ReceiveSeesEnd(late));
    platform::CloseSocket(late);
  }
  EXPECT_EQ(gateway->WaitFor(kPatienceMs), platform::kWaitEnded);
  relay.StopInOrder();
  CloseAll(sockets);
}

INSTANTIATE_TEST_SUITE_P(Clients, ShutdownTest, testing::Values(size_t{0}, size_t{3}));

TEST(GatewayShutdownTest, ConnectionRacingShutdownNeverStaysRegistered) {
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto relay = std::make_unique<RunningGateway>();
    CGateway* gateway = relay->gateway();
    // Past the first turn's wait, the accept loop blocks in accept; the
    // connection wakes it just as the shutdown begins, a little later each round.
    platform::Sleep(kAcceptTurnMs + 20);
    platform::Socket racer = Connect(relay->port());
    ASSERT_NE(racer, platform::kInvalidSocket);
    uint64_t until = platform::NowNanoseconds() + static_cast<uint64_t>(round % 10) * 5000;
    while (platform::NowNanoseconds() < until) {
    }
    gateway->Stop();
    gateway->Shutdown();
    ASSERT_EQ(gateway->WaitFor(kPatienceMs), platform::kWaitEnded);
    EXPECT_EQ(gateway->RegisteredCount(), 0u);
    EXPECT_TRUE(ReceiveSeesEnd(racer));
    relay.reset();
    platform::CloseSocket(racer);
  }
}

}  // namespace
