// Stress and fault tests of a gateway in this process: a client that stops
// reading, shutdown while one is stuck, and bad input beside good traffic.

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <vector>

#include "platform/time.h"
#include "relay/gateway.h"
#include "tests/reliability/streams.h"
#include "tests/support/net.h"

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

// A gateway on a port the system picks, with a short send deadline.
GatewayOptions WithDeadline(uint32_t milliseconds) {
  GatewayOptions options;
  options.sendDeadlineMs = milliseconds;
  return options;
}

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

// The client that stops reading is removed once a send to it has made no
// progress for the deadline; the others, before and after it in the
// registry, get every frame whole and in order, and the stuck client's own
// stream stops at a frame boundary or ends mid-frame, never goes on torn.
TEST(SlowReceiver, IsRemovedAtTheDeadlineWhileTheOthersGetEveryFrameWhole) {
  constexpr uint32_t kDeadlineMs = 1000;
  RunningGateway relay(WithDeadline(kDeadlineMs));
  // sender, two readers, the stuck client, a reader registered after it
  auto sockets = relay.ConnectClients(5);
  platform::Socket stuck = sockets[3];
  std::vector<std::unique_ptr<StreamReader>> readers;
  for (size_t i : {0, 1, 2, 4}) readers.push_back(std::make_unique<StreamReader>(sockets[i]));

  Bulk bulk = BulkFrames(1);
  Pump pump(sockets[0], bulk.inbound);
  for (auto& reader : readers) {
    ASSERT_TRUE(reader->WaitForCount(kBulkFrames, 60000))
        << reader->Count() << " frames arrived; the relay stayed stuck";
  }
  pump.Join();
  for (auto& reader : readers) {
    EXPECT_FALSE(reader->Corrupt());
    EXPECT_TRUE(stress::SameFrames(reader->Frames(), bulk.outbound));
  }
  EXPECT_EQ(relay.gateway()->RegisteredCount(), 4u) << "the stuck client is still registered";

  // The relay stood still while the send to the stuck client waited out its
  // deadline, counted from the last byte it took, and no longer.
  uint64_t heldMs = readers[1]->LongestGapNanoseconds() / 1000000;
  std::cout << "stuck client held the relay for " << heldMs << " ms (deadline " << kDeadlineMs
            << " ms)" << std::endl;
  RecordProperty("stuck_client_held_relay_ms", static_cast<int>(heldMs));
  EXPECT_GE(heldMs, kDeadlineMs / 2);
  EXPECT_LT(heldMs, kDeadlineMs + kDeadlineMs / 2);

  StreamReader stuckReader(stuck);
  ASSERT_TRUE(stuckReader.WaitForEnd(20000)) << "the stuck client's connection was not ended; "
                                             << stuckReader.ByteCount() << " bytes read";
  EXPECT_FALSE(stuckReader.Corrupt());
  auto got = stuckReader.Frames();
  EXPECT_LT(got.size(), kBulkFrames);
  got.resize(std::min(got.size(), bulk.outbound.size()));
  EXPECT_TRUE(stress::SameFrames(
      got, std::vector<Digest>(bulk.outbound.begin(), bulk.outbound.begin() + got.size())));
  stuckReader.Stop();
  for (auto& reader : readers) reader->Stop();
  CloseAll(sockets);
}

// Shutdown takes the lock that a relay stuck on a non-reading client holds;
// the deadline bounds how long it waits for it.
TEST(SlowReceiver, ShutdownWithAStuckClientEndsWithinTheDeadline) {
  constexpr uint32_t kDeadlineMs = 3000;
  RunningGateway relay(WithDeadline(kDeadlineMs));
  auto sockets = relay.ConnectClients(2);
  StreamReader echo(sockets[0]);
  Bulk bulk = BulkFrames(1);
  Pump pump(sockets[0], bulk.inbound);

  // Stuck: the sender's own echo stops coming.
  size_t seen = 0;
  uint64_t quietSince = platform::NowNanoseconds();
  ASSERT_TRUE(WaitUntil(
      [&] {
        size_t now = echo.Count();
        if (now != seen) {
          seen = now;
          quietSince = platform::NowNanoseconds();
        }
        return MillisecondsSince(quietSince) >= 300;
      },
      30000));
  ASSERT_LT(echo.Count(), kBulkFrames) << "the relay never stalled; the test proves nothing";

  uint64_t start = platform::NowNanoseconds();
  relay.StopInOrder();
  uint64_t tookMs = MillisecondsSince(start);
  std::cout << "shutdown with a stuck client took " << tookMs << " ms (deadline " << kDeadlineMs
            << " ms)" << std::endl;
  EXPECT_LT(tookMs, kDeadlineMs + 1000);
  pump.Join();
  echo.Stop();
  EXPECT_FALSE(echo.Corrupt());
  CloseAll(sockets);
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
  relay::FrameHeader fields;
  fields.kind = 0x42;
  fields.signature = signature;
  fields.payloadLength = payloadLength;
  uint8_t header[relay::kHeaderSize];
  relay::EncodeHeader(fields, header);
  return Bytes(header, header + relay::kHeaderSize);
}

std::vector<BadInput> BadInputs() {
  const uint32_t kMax = relay::kMaxPayloadLength;
  Bytes good = MakeFrame(20, 0, 300).inbound;
  Bytes maxFrame = InboundFrame(21, 1, PatternPayload(kMax, 21), 0xEE);
  return {
      {"random bytes", PatternPayload(64 * 1024, 7)},
      {"signature 5A 5A 5B after a good frame", Concat({good, HeaderOnly(0x5B5A5A, 5), good})},
      {"signature 5B 5A 5A", Concat({HeaderOnly(0x5A5A5B, 5), Bytes(5, 1)})},
      {"an outbound header sent back", Concat({HeaderOnly(relay::kOutboundSignature, 5), good})},
      {"length zero", Concat({HeaderOnly(relay::kInboundSignature, 0), good})},
      {"two frames of the maximum length", Concat({maxFrame, maxFrame})},
      {"the maximum length announced, 1000 bytes sent",
       Concat({HeaderOnly(relay::kInboundSignature, kMax), Bytes(1000, 0x33)})},
      {"eleven header bytes", Bytes(good.begin(), good.begin() + 11)},
  };
}

// What a client relays of a stream: its leading accepted frames, rewritten.
std::vector<Digest> AcceptedPrefix(const Bytes& stream) {
  relay::FrameParser parser(relay::kInboundSignature);
  std::vector<relay::Frame> frames;
  parser.Feed(stream.data(), stream.size(), &frames);
  std::vector<Digest> digests;
  for (const auto& frame : frames) {
    Bytes bytes = relay::EncodeFrame(frame.header, frame.payload.data(), frame.payload.size());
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
  RunningGateway relay;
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
