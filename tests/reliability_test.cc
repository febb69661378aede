// Stress and fault tests of a gateway in this process: clients that read
// slowly or not at all, the limits on what is kept for them, buffers that
// cannot be had, memory after a burst, and bad input beside good traffic.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/memory.h"
#include "platform/time.h"
#include "relay/gateway.h"
#include "tests/reliability/streams.h"
#include "tests/support/net.h"
#include "tests/support/recording_log.h"

using namespace testsupport;
using stress::Digest;
using stress::MakeFrame;
using stress::Pump;
using stress::StreamReader;

namespace {

constexpr size_t kBulkFrameSize = 256 * 1024;
// Far more than a connection's buffers hold on both ends, so that a client
// that stops reading brings the relay's send to it to a halt.
constexpr size_t kBulkFrames = 48;

// A gateway on a port the system picks, with this send deadline.
GatewayOptions WithDeadline(uint32_t milliseconds) {
  GatewayOptions options;
  options.sendDeadlineMs = milliseconds;
  return options;
}

// For tests of something else: no client here is ever cut for the time its
// output has stalled, however long a loaded machine makes a test take.
constexpr uint32_t kUnreachableDeadlineMs = 600000;

struct Bulk {
  std::vector<Bytes> inbound;
  std::vector<Digest> outbound;
};

Bulk BulkFrames(uint8_t source) {
  Bulk bulk;
  for (uint32_t i = 0; i < kBulkFrames; ++i) {
    auto frame = MakeFrame(source, i, kBulkFrameSize - i);
    bulk.inbound.push_back(std::move(frame.inbound));
    bulk.outbound.push_back(frame.outbound);
  }
  return bulk;
}

void CloseAll(const std::vector<platform::Socket>& sockets) {
  for (auto socket : sockets) platform::CloseSocket(socket);
}

}  // namespace

namespace {

constexpr size_t kMiB = 1024 * 1024;

std::vector<Bytes> Inbound(const Bulk& bulk) { return bulk.inbound; }

// `count` frames of `size` bytes from source `source`, numbered from `first`.
Bulk Frames(uint8_t source, uint32_t first, uint32_t count, size_t size) {
  Bulk bulk;
  for (uint32_t i = first; i < first + count; ++i) {
    auto frame = MakeFrame(source, i, size);
    bulk.inbound.push_back(std::move(frame.inbound));
    bulk.outbound.push_back(frame.outbound);
  }
  return bulk;
}

// Connects one client per letter, in order: 'n' a normal one, 's' one with
// a small receive buffer, so that what the relay keeps for it when it does
// not read is nearly all that was sent to it.
std::vector<platform::Socket> ConnectClients(RunningGateway& relay, const std::string& kinds) {
  std::vector<platform::Socket> sockets;
  for (char kind : kinds) sockets.push_back(relay.ConnectClient(kind == 's' ? 4096 : 0));
  return sockets;
}

// Closes the sockets once the readers declared after it have stopped.
class ClosedAtEnd {
 public:
  explicit ClosedAtEnd(const std::vector<platform::Socket>& sockets) : sockets_(sockets) {}
  ~ClosedAtEnd() { CloseAll(sockets_); }
  ClosedAtEnd(const ClosedAtEnd&) = delete;
  ClosedAtEnd& operator=(const ClosedAtEnd&) = delete;

 private:
  const std::vector<platform::Socket>& sockets_;
};

// Frames a removed client got are the first of what was sent, in order:
// its stream stops, it never goes on torn or out of order.
testing::AssertionResult PrefixOf(const std::vector<Digest>& got, const std::vector<Digest>& sent) {
  if (got.size() > sent.size()) return testing::AssertionFailure() << "more frames than sent";
  return stress::SameFrames(got, std::vector<Digest>(sent.begin(), sent.begin() + got.size()));
}

// Counts what the relay asks of the heap for new buffers and can be told to
// refuse some of it, as a system out of memory would.
std::atomic<size_t> freshBytes{0};
std::atomic<size_t> refuseFrom{SIZE_MAX};
// Only new buffers, not the growth of those there are: the copies of pending output.
std::atomic<size_t> refuseNewFrom{SIZE_MAX};
void* CountingReallocate(void* old, size_t size) {
  if (size >= refuseFrom.load()) return nullptr;
  if (old == nullptr && size >= refuseNewFrom.load()) return nullptr;
  if (old == nullptr) freshBytes += size;
  return std::realloc(old, size);
}

}  // namespace

// A client that never reads costs the others nothing: they get every frame
// at once while the relay keeps the stuck one's output, and it is removed
// once that output has taken no byte for the deadline, its stream ending
// after whole frames in order.
TEST(SlowReaders, StuckReaderIsCutOffAtTheDeadlineWhileTheOthersNeverWait) {
  // Past the time the others take to get every frame, even sanitized on a
  // loaded machine, so that the stuck one is still there when they have.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitized process can stand still for seconds at a time.
  constexpr uint32_t kDeadlineMs = 20000;
#else
  constexpr uint32_t kDeadlineMs = 5000;
#endif
  RunningGateway relay(WithDeadline(kDeadlineMs));
  // sender, two readers, the stuck client, a reader registered after it
  auto sockets = ConnectClients(relay, "nnnsn");
  ClosedAtEnd closed(sockets);
  platform::Socket stuck = sockets[3];
  std::vector<std::unique_ptr<StreamReader>> readers;
  for (size_t i : {0, 1, 2, 4}) readers.push_back(std::make_unique<StreamReader>(sockets[i]));

  Bulk bulk = BulkFrames(1);
  uint64_t start = platform::NowNanoseconds();
  Pump pump(sockets[0], bulk.inbound);
  for (auto& reader : readers) {
    ASSERT_TRUE(reader->WaitForCount(kBulkFrames, 60000)) << reader->Count() << " frames";
  }
  uint64_t deliveredMs = MillisecondsSince(start);
  pump.Join();
  uint64_t longestGapMs = 0;
  for (auto& reader : readers) {
    EXPECT_FALSE(reader->Corrupt());
    EXPECT_TRUE(stress::SameFrames(reader->Frames(), bulk.outbound));
    longestGapMs = std::max<uint64_t>(longestGapMs, reader->LongestGapNanoseconds() / 1000000);
  }
  std::cout << "beside a stuck client: every frame in " << deliveredMs << " ms, longest gap "
            << longestGapMs << " ms (deadline " << kDeadlineMs << " ms)" << std::endl;
  // Waiting for the stuck client would have stalled them for the deadline.
  EXPECT_LT(longestGapMs, kDeadlineMs / 2) << "the others waited for the stuck client";
  EXPECT_GT(relay.gateway()->PendingTotal(), kBulkFrames * kBulkFrameSize / 2);

  ASSERT_TRUE(WaitUntil([&] { return relay.gateway()->RegisteredCount() == 4; },
                        kDeadlineMs + kPatienceMs));
  uint64_t removedMs = MillisecondsSince(start);
  EXPECT_GE(removedMs, kDeadlineMs) << "removed before its deadline";
  EXPECT_EQ(relay.gateway()->PendingTotal(), 0u);

  StreamReader stuckReader(stuck);
  ASSERT_TRUE(stuckReader.WaitForEnd(kPatienceMs)) << "the stuck client's connection was not ended";
  EXPECT_FALSE(stuckReader.Corrupt());
  EXPECT_LT(stuckReader.Count(), kBulkFrames);
  EXPECT_TRUE(PrefixOf(stuckReader.Frames(), bulk.outbound));
}

// A reader that takes a little all the time never meets the deadline; what
// cuts it off is its pending output passing its limit. One that stays under
// the limit is kept and gets everything.
TEST(SlowReaders, TricklingReaderIsCutOffPastItsLimitAndOnlyThen) {
  // Hundreds of a trickler's pauses, however loaded the machine.
  constexpr uint32_t kDeadlineMs = 5000;
  // How far the sender may run ahead of the clients that read at full speed.
  constexpr size_t kAheadFrames = 8;
  RecordingLog log;
  GatewayOptions options = WithDeadline(kDeadlineMs);
  options.clientPendingLimit = 2 * kMiB;
  options.log = &log;
  RunningGateway relay(options);
  // sender, reader, a trickler over its limit, a trickler under it
  auto sockets = ConnectClients(relay, "nnss");
  ClosedAtEnd closed(sockets);
  StreamReader echo(sockets[0]);
  StreamReader reader(sockets[1]);
  // 200 KB/s, a read far more often than the deadline
  StreamReader trickler(sockets[2], stress::Pace{4096, 20});
  StreamReader small(sockets[3], stress::Pace{4096, 20});

  // 1 MiB: within the limit
  Bulk first = Frames(1, 0, 16, 64 * 1024);
  Pump(sockets[0], Inbound(first)).Join();
  ASSERT_TRUE(small.WaitForCount(16, kPatienceMs)) << small.Count() << " frames";
  ASSERT_TRUE(trickler.WaitForCount(16, kPatienceMs)) << trickler.Count() << " frames";
  EXPECT_EQ(relay.gateway()->RegisteredCount(), 4u) << "a reader within its limit was removed";

  // 16 MiB more: past it, by far more than the trickler reads meanwhile. Sent
  // as fast as the sender's own echo and the reader, which parse every frame,
  // take it, so that nothing is ever pending for them, while the tricklers
  // fall behind.
  small.Hold();
  Bulk second = Frames(1, 16, 256, 64 * 1024);
  for (size_t i = 0; i < second.inbound.size(); ++i) {
    const size_t due = first.inbound.size() + i;
    ASSERT_TRUE(WaitUntil(
        [&] { return echo.Count() + kAheadFrames >= due && reader.Count() + kAheadFrames >= due; },
        kPatienceMs))
        << echo.Count() << " and " << reader.Count() << " of " << due << " frames";
    ASSERT_TRUE(SendBytes(sockets[0], second.inbound[i]));
  }
  const size_t sent = first.inbound.size() + second.inbound.size();
  ASSERT_TRUE(reader.WaitForCount(sent, kPatienceMs)) << reader.Count() << " frames";
  EXPECT_TRUE(WaitUntil([&] { return relay.gateway()->RegisteredCount() == 2; }, kPatienceMs))
      << "the tricklers were never cut off";
  EXPECT_EQ(log.CountSoon("removed: pending output over its limit", 2), 2u) << log.All();
  // What the system had already taken for them still comes, then the end.
  trickler.SetPace({});
  small.SetPace({});
  small.Resume();
  EXPECT_TRUE(trickler.WaitForEnd(kPatienceMs));
  EXPECT_TRUE(small.WaitForEnd(kPatienceMs));

  Bulk all = first;
  all.outbound.insert(all.outbound.end(), second.outbound.begin(), second.outbound.end());
  EXPECT_TRUE(stress::SameFrames(reader.Frames(), all.outbound));
  EXPECT_FALSE(trickler.Corrupt());
  EXPECT_TRUE(PrefixOf(trickler.Frames(), all.outbound));
  EXPECT_LT(trickler.Count(), all.outbound.size());
  EXPECT_EQ(relay.gateway()->RegisteredCount(), 2u);
  echo.Stop();
}

// Laggards behind on the same frames share one copy of them; once they read
// again each gets every frame in order, and nothing stays pending.
TEST(SlowReaders, LaggardsShareTheirPendingFramesAndCatchUpInOrder) {
  constexpr size_t kLaggards = 3;
  GatewayOptions options = WithDeadline(kUnreachableDeadlineMs);
  options.echoToSender = 0;
  options.reallocate = CountingReallocate;
  RunningGateway relay(options);
  auto sockets = ConnectClients(relay, "nnsss");
  ClosedAtEnd closed(sockets);
  StreamReader fast(sockets[1]);
  std::vector<std::unique_ptr<StreamReader>> laggards;
  for (size_t i = 0; i < kLaggards; ++i) {
    laggards.push_back(std::make_unique<StreamReader>(sockets[2 + i]));
    laggards.back()->Hold();
  }

  Bulk bulk = Frames(1, 0, 64, 256 * 1024);
  const size_t sentBytes = 64 * (256 * 1024 + protocol::kHeaderSize);
  freshBytes = 0;
  Pump(sockets[0], Inbound(bulk)).Join();
  ASSERT_TRUE(fast.WaitForCount(64, kPatienceMs)) << fast.Count() << " frames";
  size_t pending = relay.gateway()->PendingTotal();
  size_t allocated = freshBytes.load();
  std::cout << kLaggards << " laggards: " << pending / kMiB << " MiB pending, " << allocated / kMiB
            << " MiB allocated" << std::endl;
  // Most of it is pending for each of them, but held once.
  EXPECT_GT(pending, kLaggards * sentBytes / 2);
  EXPECT_LT(allocated, sentBytes + sentBytes / 4);

  for (auto& laggard : laggards) laggard->Resume();
  // And after catching up, frames go on reaching them.
  Bulk later = Frames(1, 64, 8, 1000);
  Pump(sockets[0], Inbound(later)).Join();
  bulk.outbound.insert(bulk.outbound.end(), later.outbound.begin(), later.outbound.end());
  for (auto& laggard : laggards) {
    ASSERT_TRUE(laggard->WaitForCount(bulk.outbound.size(), kPatienceMs)) << laggard->Count();
    EXPECT_FALSE(laggard->Corrupt());
    EXPECT_TRUE(stress::SameFrames(laggard->Frames(), bulk.outbound));
  }
  EXPECT_TRUE(WaitUntil([&] { return relay.gateway()->PendingTotal() == 0; }, kPatienceMs));
  EXPECT_EQ(relay.gateway()->RegisteredCount(), 2 + kLaggards);
}

// Past the total limit the client with the most pending goes first, and
// only as many as it takes.
TEST(SlowReaders, PastTheTotalLimitTheLargestLaggardGoesFirst) {
  RecordingLog log;
  // Only the total cuts anyone here: a laggard is cut for it once its output
  // has taken nothing for a hundredth of the deadline, 600 ms, and for the
  // deadline itself never, however long the test takes.
  GatewayOptions options = WithDeadline(60000);
  options.echoToSender = 0;
  options.totalPendingLimit = 16 * kMiB;
  options.log = &log;
  RunningGateway relay(options);
  // sender, the laggard held from the start, one held later
  auto sockets = ConnectClients(relay, "nss");
  ClosedAtEnd closed(sockets);
  StreamReader early(sockets[1]);
  StreamReader late(sockets[2]);
  early.Hold();

  // 4 MiB: however slowly the late one reads, both together stay within the limit.
  Bulk first = Frames(1, 0, 16, 256 * 1024);
  Pump(sockets[0], Inbound(first)).Join();
  ASSERT_TRUE(late.WaitForCount(16, kPatienceMs));
  late.Hold();
  EXPECT_EQ(relay.gateway()->RegisteredCount(), 3u) << "removed below the limit";
  // 12 MiB more: together past the limit, the early one ahead by the first 4
  // MiB, the late one alone well within it.
  Bulk second = Frames(1, 16, 48, 256 * 1024);
  Pump(sockets[0], Inbound(second)).Join();

  EXPECT_TRUE(WaitUntil([&] { return relay.gateway()->RegisteredCount() == 2; }, kPatienceMs));
  EXPECT_EQ(log.CountSoon("when all clients' pending output passed the total", 1), 1u) << log.All();
  early.Resume();
  late.Resume();
  Bulk all = first;
  all.outbound.insert(all.outbound.end(), second.outbound.begin(), second.outbound.end());
  EXPECT_TRUE(early.WaitForEnd(kPatienceMs)) << "the largest laggard was not removed";
  EXPECT_TRUE(PrefixOf(early.Frames(), all.outbound));
  EXPECT_LT(early.Count(), all.outbound.size());
  ASSERT_TRUE(late.WaitForCount(64, kPatienceMs)) << late.Count() << " frames";
  EXPECT_TRUE(stress::SameFrames(late.Frames(), all.outbound));
  EXPECT_FALSE(late.Ended());
  EXPECT_LE(relay.gateway()->PendingTotal(), options.totalPendingLimit);
}

// A laggard whose peer resets is removed by the writer's failed send, and
// what was pending for it is dropped.
TEST(SlowReaders, LaggardWhosePeerGoesIsRemovedAndItsPendingDropped) {
  GatewayOptions options = WithDeadline(kUnreachableDeadlineMs);
  options.echoToSender = 0;
  RunningGateway relay(options);
  auto sockets = ConnectClients(relay, "nns");
  ClosedAtEnd closed(sockets);
  StreamReader reader(sockets[1]);
  Pump(sockets[0], Inbound(Frames(1, 0, 32, 256 * 1024))).Join();
  ASSERT_TRUE(reader.WaitForCount(32, kPatienceMs));
  ASSERT_GT(relay.gateway()->PendingTotal(), 0u);
  platform::SetLingerReset(sockets[2]);
  platform::CloseSocket(sockets[2]);
  sockets.pop_back();
  EXPECT_TRUE(WaitUntil([&] { return relay.gateway()->RegisteredCount() == 2; }, kPatienceMs));
  EXPECT_EQ(relay.gateway()->PendingTotal(), 0u);
}

// A client whose buffer cannot be had is removed; the others go on.
TEST(SlowReaders, ClientWithoutMemoryForItsFrameIsRemoved) {
  GatewayOptions options;
  options.echoToSender = 0;
  options.reallocate = CountingReallocate;
  RunningGateway relay(options);
  auto sockets = relay.ConnectClients(3);
  ClosedAtEnd closed(sockets);
  StreamReader reader(sockets[2]);
  refuseFrom = 1 * kMiB;
  // A frame too large for the read-ahead needs a payload buffer of its own.
  Bytes large = MakeFrame(1, 0, 8 * kMiB).inbound;
  std::thread sender([&] { SendBytes(sockets[0], large); });
  EXPECT_TRUE(WaitUntil([&] { return relay.gateway()->RegisteredCount() == 2; }, kPatienceMs));
  refuseFrom = SIZE_MAX;
  platform::ShutdownBoth(sockets[0]);
  sender.join();
  auto small = MakeFrame(2, 0, 100);
  ASSERT_TRUE(SendBytes(sockets[1], small.inbound));
  ASSERT_TRUE(reader.WaitForCount(1, kPatienceMs));
  EXPECT_TRUE(reader.Frames()[0] == small.outbound);
}

// So is a laggard whose pending output cannot be kept.
TEST(SlowReaders, LaggardWithoutMemoryForItsPendingOutputIsRemoved) {
  RecordingLog log;
  GatewayOptions options = WithDeadline(kUnreachableDeadlineMs);
  options.echoToSender = 0;
  options.reallocate = CountingReallocate;
  options.log = &log;
  RunningGateway relay(options);
  auto sockets = ConnectClients(relay, "nsn");
  ClosedAtEnd closed(sockets);
  StreamReader reader(sockets[2]);
  // Sent as fast as the reader takes it, a few frames ahead at most, so that
  // it never lags while the laggard's socket fills. Memory is refused only
  // once the reader has read enough for its socket to take a few frames.
  constexpr size_t kRefusedFrom = 80;  // 5 MiB
  Bulk bulk = Frames(1, 0, 200, 64 * 1024);
  for (size_t i = 0; i < bulk.inbound.size(); ++i) {
    ASSERT_TRUE(WaitUntil([&] { return reader.Count() + 4 >= i; }, kPatienceMs))
        << reader.Count() << " of " << i << " frames";
    if (i == kRefusedFrom) refuseNewFrom = 8 * 1024;
    ASSERT_TRUE(SendBytes(sockets[0], bulk.inbound[i]));
  }
  ASSERT_TRUE(reader.WaitForCount(200, kPatienceMs)) << reader.Count() << " frames";
  refuseNewFrom = SIZE_MAX;
  EXPECT_TRUE(stress::SameFrames(reader.Frames(), bulk.outbound));
  EXPECT_TRUE(WaitUntil([&] { return relay.gateway()->RegisteredCount() == 2; }, kPatienceMs))
      << "the laggard is still registered";
  EXPECT_EQ(log.CountSoon("removed: no memory for its buffers", 1), 1u) << log.All();
  EXPECT_EQ(relay.gateway()->PendingTotal(), 0u);
  StreamReader laggard(sockets[1]);
  EXPECT_TRUE(laggard.WaitForEnd(kPatienceMs));
  EXPECT_TRUE(PrefixOf(laggard.Frames(), bulk.outbound));
}

// After a burst of the largest frames from clients that then leave, the
// relay hands the memory back: resident memory returns to near its start.
TEST(SlowReaders, MemoryGoesBackToTheSystemAfterABurst) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "under a sanitizer, freed memory is the sanitizer's to keep";
#endif
  constexpr size_t kSenders = 20;
  constexpr size_t kSlack = 20 * kMiB;
  // The senders never read their share of the burst: limits that it cannot
  // reach, so that nobody is cut off and only the memory is measured.
  GatewayOptions options;
  options.clientPendingLimit = size_t{1} << 32;
  options.totalPendingLimit = size_t{1} << 40;
  options.sendDeadlineMs = 600000;
  RunningGateway relay(options);
  platform::Socket reader = relay.ConnectClient();
  const Bytes frame = InboundFrame(7, 7, PatternPayload(protocol::kMaxPayloadLength, 7));
  std::atomic<uint64_t> bytesRead{0};
  std::thread reading([&] {
    std::vector<uint8_t> buffer(256 * 1024);
    for (;;) {
      long got = platform::Receive(reader, buffer.data(), buffer.size());
      if (got < 0 && platform::LastErrorWasTimeout()) continue;
      if (got <= 0) return;
      bytesRead += static_cast<uint64_t>(got);
    }
  });
  std::vector<platform::Socket> senders;
  for (size_t i = 0; i < kSenders; ++i) senders.push_back(relay.ConnectClient());
  const size_t start = platform::ResidentBytes();
  ASSERT_GT(start, 0u);
  std::vector<std::thread> sending;
  for (platform::Socket sender : senders) {
    sending.emplace_back([sender, &frame] {
      SendBytes(sender, frame);
      // Half closed, so the frame goes out whole before the connection ends.
      platform::ShutdownSending(sender);
    });
  }
  for (auto& thread : sending) thread.join();
  EXPECT_TRUE(WaitUntil([&] { return bytesRead >= kSenders * frame.size(); }, 60000))
      << bytesRead << " bytes read";
  size_t peak = platform::ResidentBytes();
  // Gone for good: the relay's next send to each fails, the reader's own frame removes them.
  for (platform::Socket sender : senders) {
    platform::SetLingerReset(sender);
    platform::CloseSocket(sender);
  }
  ASSERT_TRUE(SendBytes(reader, InboundFrame(1, 1, Bytes(10, 1))));
  EXPECT_TRUE(WaitUntil([&] { return relay.gateway()->RegisteredCount() == 1; }, kPatienceMs));
  bool returned =
      WaitUntil([&] { return platform::ResidentBytes() < start + kSlack; }, kPatienceMs);
  size_t end = platform::ResidentBytes();
  std::cout << "resident: " << start / kMiB << " MiB at the start, " << peak / kMiB
            << " MiB after the burst, " << end / kMiB << " MiB once the senders left" << std::endl;
  EXPECT_TRUE(returned) << end / kMiB << " MiB resident, " << start / kMiB << " at the start";
  platform::ShutdownBoth(reader);
  reading.join();
  platform::CloseSocket(reader);
}

namespace {

struct BadInput {
  const char* name;
  Bytes bytes;
};

Bytes Concat(std::vector<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes HeaderOnly(uint32_t signature, uint32_t payloadLength) {
  protocol::FrameHeader fields;
  fields.kind = 0x42;
  fields.signature = signature;
  fields.payloadLength = payloadLength;
  uint8_t header[protocol::kHeaderSize];
  protocol::EncodeHeader(fields, header);
  return Bytes(header, header + protocol::kHeaderSize);
}

std::vector<BadInput> BadInputs() {
  const uint32_t kMax = protocol::kMaxPayloadLength;
  Bytes good = MakeFrame(20, 0, 300).inbound;
  Bytes maxFrame = InboundFrame(21, 1, PatternPayload(kMax, 21), 0xEE);
  return {
      {"random bytes", PatternPayload(64 * 1024, 7)},
      {"signature 5A 5A 5B after a good frame", Concat({good, HeaderOnly(0x5B5A5A, 5), good})},
      {"signature 5B 5A 5A", Concat({HeaderOnly(0x5A5A5B, 5), Bytes(5, 1)})},
      {"an outbound header sent back", Concat({HeaderOnly(protocol::kOutboundSignature, 5), good})},
      {"length zero", Concat({HeaderOnly(protocol::kInboundSignature, 0), good})},
      {"two frames of the maximum length", Concat({maxFrame, maxFrame})},
      {"the maximum length announced, 1000 bytes sent",
       Concat({HeaderOnly(protocol::kInboundSignature, kMax), Bytes(1000, 0x33)})},
      {"eleven header bytes", Bytes(good.begin(), good.begin() + 11)},
  };
}

// What a client relays of a stream: its leading accepted frames, rewritten.
std::vector<Digest> AcceptedPrefix(const Bytes& stream) {
  protocol::FrameParser parser(protocol::kInboundSignature);
  std::vector<protocol::Frame> frames;
  parser.Feed(stream.data(), stream.size(), &frames);
  std::vector<Digest> digests;
  for (const auto& frame : frames) {
    Bytes bytes = protocol::EncodeFrame(frame.header, frame.payload.data(), frame.payload.size());
    digests.push_back(stress::DigestOf(Outbound(bytes)));
  }
  return digests;
}

}  // namespace

// Each bad client's reading ends where the reference parse of its stream
// says (its later frames are never relayed), it stays registered and goes
// on receiving, and a good sender's frames reach everyone whole meanwhile.
TEST(BadInput, EndsOnlyTheSendersReadingAndLeavesEveryoneElseServed) {
  auto inputs = BadInputs();
  // Two bad clients stop inside a frame: only a deadline that cannot pass
  // within the test keeps them registered, as they must stay here.
  RunningGateway relay(WithDeadline(kUnreachableDeadlineMs));
  // good sender, two readers, then one client per bad input
  auto sockets = relay.ConnectClients(3 + inputs.size());
  std::vector<std::unique_ptr<StreamReader>> readers;
  for (auto socket : sockets) readers.push_back(std::make_unique<StreamReader>(socket));

  std::vector<std::vector<Digest>> sources(1 + inputs.size());
  std::vector<Bytes> goodFrames;
  for (uint32_t i = 0; i < 60; ++i) {
    auto frame = MakeFrame(1, i, 1 + i * 97 % 4000);
    goodFrames.push_back(frame.inbound);
    sources[0].push_back(frame.outbound);
  }
  Pump good(sockets[0], goodFrames);
  std::vector<std::thread> bad;
  for (size_t i = 0; i < inputs.size(); ++i) {
    // A valid frame after the bad input: relayed only if the reading went on.
    Bytes stream =
        Concat({inputs[i].bytes, MakeFrame(static_cast<uint8_t>(100 + i), 0, 64).inbound});
    sources[1 + i] = AcceptedPrefix(stream);
    bad.emplace_back([socket = sockets[3 + i], stream] { SendBytes(socket, stream); });
  }
  for (auto& thread : bad) thread.join();
  good.Join();

  size_t expected = 0;
  for (const auto& source : sources) expected += source.size();
  for (auto& reader : readers) {
    EXPECT_TRUE(reader->WaitForCount(expected, 60000)) << reader->Count() << " frames";
  }
  // Time for any frame that should not come, such as a bad sender's later one.
  platform::Sleep(300);
  for (size_t i = 0; i < readers.size(); ++i) {
    SCOPED_TRACE(i < 3 ? "client " + std::to_string(i) : inputs[i - 3].name);
    EXPECT_FALSE(readers[i]->Corrupt());
    EXPECT_FALSE(readers[i]->Ended()) << "a client was disconnected";
    EXPECT_TRUE(stress::InterleavingOf(readers[i]->Frames(), sources));
  }
  EXPECT_EQ(relay.gateway()->RegisteredCount(), sockets.size());
  for (auto& reader : readers) reader->Stop();
  CloseAll(sockets);
}
