// The relay frame: the codec on its own, and the header checks of a real
// gateway's clients seen from real sockets on loopback.
#include "protocol/frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "platform/time.h"
#include "relay/client.h"
#include "relay/gateway.h"
#include "tests/support/net.h"

using namespace testsupport;

namespace {

// Long enough for a frame that should not be relayed to have been relayed.
constexpr uint32_t kQuietMs = 300;

// ---- The codec ----

// The wire layout, pinned byte for byte, so the codec cannot drift together
// with everything built on it.
struct KnownHeader {
  const char* name;
  protocol::FrameHeader fields;
  uint8_t bytes[protocol::kHeaderSize];
};

const KnownHeader kKnownHeaders[] = {
    {"example",
     {0x07, protocol::kInboundSignature, 0x00, 5, 0x44332211},
     {0x07, 0x5A, 0x5A, 0x5A, 0x00, 0x05, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44}},
    {"length 01 02 03",
     {0xFF, protocol::kInboundSignature, 0x9C, 197121, 0},
     {0xFF, 0x5A, 0x5A, 0x5A, 0x9C, 0x01, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00}},
    {"largest length",
     {0x00, protocol::kOutboundSignature, 0xFF, 16777215, 0xFFFFFFFF},
     {0x00, 0xA5, 0xA5, 0xA5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {"signature 5A 5A 5B",
     {0x01, 0x5B5A5A, 0x00, 1, 0x01020304},
     {0x01, 0x5A, 0x5A, 0x5B, 0x00, 0x01, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01}},
};

TEST(FrameCodecTest, EncodesAndDecodesTheWireLayout) {
  for (const auto& known : kKnownHeaders) {
    SCOPED_TRACE(known.name);
    uint8_t encoded[protocol::kHeaderSize];
    protocol::EncodeHeader(known.fields, encoded);
    EXPECT_EQ(Bytes(encoded, encoded + protocol::kHeaderSize),
              Bytes(known.bytes, known.bytes + protocol::kHeaderSize));
    protocol::FrameHeader decoded = protocol::DecodeHeader(known.bytes);
    EXPECT_EQ(decoded.kind, known.fields.kind);
    EXPECT_EQ(decoded.signature, known.fields.signature);
    EXPECT_EQ(decoded.lengthLow, known.fields.lengthLow);
    EXPECT_EQ(decoded.payloadLength, known.fields.payloadLength);
    EXPECT_EQ(decoded.userWord, known.fields.userWord);
  }
}

TEST(FrameCodecTest, RewriteChangesOnlyTheSignature) {
  const auto& example = kKnownHeaders[0];
  for (int kind = 0; kind < 256; ++kind) {
    uint8_t header[protocol::kHeaderSize];
    std::copy(example.bytes, example.bytes + protocol::kHeaderSize, header);
    header[0] = static_cast<uint8_t>(kind);
    header[4] = static_cast<uint8_t>(255 - kind);
    Bytes before(header, header + protocol::kHeaderSize);
    protocol::RewriteToOutbound(header);
    for (size_t i = 0; i < protocol::kHeaderSize; ++i) {
      uint8_t expected = (i >= 1 && i <= 3) ? 0xA5 : before[i];
      EXPECT_EQ(header[i], expected) << "kind " << kind << " byte " << i;
    }
  }
}

TEST(FrameCodecTest, EncodeFrameAppendsThePayload) {
  Bytes payload = PatternPayload(5, 1);
  Bytes frame = protocol::EncodeFrame(kKnownHeaders[0].fields, payload.data(), payload.size());
  Bytes expected(kKnownHeaders[0].bytes, kKnownHeaders[0].bytes + protocol::kHeaderSize);
  expected.insert(expected.end(), payload.begin(), payload.end());
  EXPECT_EQ(frame, expected);
}

Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes HeaderOnly(uint32_t signature, uint32_t length) {
  protocol::FrameHeader fields;
  fields.signature = signature;
  fields.payloadLength = length;
  return protocol::EncodeFrame(fields, nullptr, 0);
}

struct ParserCase {
  const char* name;
  uint32_t signature;
  Bytes stream;
  size_t frames;
  bool corrupt;
  bool partial;
};

TEST(FrameParserTest, IsStrict) {
  Bytes first = InboundFrame(1, 11, PatternPayload(3, 1));
  Bytes second = InboundFrame(2, 22, PatternPayload(300, 2));
  const ParserCase cases[] = {
      {"two whole frames", protocol::kInboundSignature, Concat({first, second}), 2, false, false},
      {"one and a half", protocol::kInboundSignature,
       Concat({first, Bytes(second.begin(), second.end() - 1)}), 1, false, true},
      {"header cut short", protocol::kInboundSignature, Bytes(first.begin(), first.begin() + 11), 0,
       false, true},
      {"inbound where outbound expected", protocol::kOutboundSignature, first, 0, true, false},
      {"outbound where inbound expected", protocol::kInboundSignature, Outbound(first), 0, true,
       false},
      {"signature 5A 5A 5B", protocol::kInboundSignature, HeaderOnly(0x5B5A5A, 1), 0, true, false},
      {"signature 5B 5A 5A", protocol::kInboundSignature, HeaderOnly(0x5A5A5B, 1), 0, true, false},
      {"zero length", protocol::kInboundSignature, HeaderOnly(protocol::kInboundSignature, 0), 0,
       true, false},
      {"good frame, then zero length", protocol::kInboundSignature,
       Concat({first, HeaderOnly(protocol::kInboundSignature, 0), second}), 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, and one byte at a time: the split must not matter.
    for (bool byteWise : {false, true}) {
      protocol::FrameParser parser(c.signature);
      std::vector<protocol::Frame> frames;
      bool ok = true;
      if (byteWise) {
        for (uint8_t byte : c.stream) ok = parser.Feed(&byte, 1, &frames) && ok;
      } else {
        ok = parser.Feed(c.stream.data(), c.stream.size(), &frames);
      }
      EXPECT_EQ(frames.size(), c.frames) << "byte-wise " << byteWise;
      EXPECT_EQ(ok, !c.corrupt) << "byte-wise " << byteWise;
      EXPECT_EQ(parser.IsCorrupt(), c.corrupt) << "byte-wise " << byteWise;
      if (!c.corrupt) {
        EXPECT_EQ(parser.HasPartialFrame(), c.partial) << "byte-wise " << byteWise;
      }
      if (!frames.empty()) {
        EXPECT_EQ(frames[0].header.kind, 1);
        EXPECT_EQ(frames[0].header.userWord, 11u);
        EXPECT_EQ(frames[0].payload, PatternPayload(3, 1));
      }
      // A corrupt stream stays corrupt: nothing after it is taken.
      if (c.corrupt) {
        size_t before = frames.size();
        EXPECT_FALSE(parser.Feed(first.data(), first.size(), &frames));
        EXPECT_EQ(frames.size(), before);
      }
    }
  }
}

// ---- Header checks through a running gateway ----

// A gateway with two registered clients: `sender` writes frames, `other`
// is a second client that must see what is relayed. Neither reads while
// the test sends, up to the largest frame, for as long as a loaded machine
// takes: no send deadline can pass meanwhile.
class RelayedFrameTest : public testing::Test {
 protected:
  explicit RelayedFrameTest(int32_t echo = 1) : relay_(Options(echo)) {}

  static GatewayOptions Options(int32_t echo) {
    GatewayOptions options;
    options.echoToSender = echo;
    options.sendDeadlineMs = 600000;
    return options;
  }

  void SetUp() override {
    auto sockets = relay_.ConnectClients(2);
    ASSERT_EQ(relay_.gateway()->RegisteredCount(), 2u);
    sender_ = sockets[0];
    other_ = sockets[1];
  }
  void TearDown() override {
    relay_.StopInOrder();
    platform::CloseSocket(sender_);
    platform::CloseSocket(other_);
  }

  RunningGateway relay_;
  platform::Socket sender_ = platform::kInvalidSocket;
  platform::Socket other_ = platform::kInvalidSocket;
};

class RelayedFrameNoEchoTest : public RelayedFrameTest {
 protected:
  RelayedFrameNoEchoTest() : RelayedFrameTest(0) {}
};

TEST_F(RelayedFrameTest, PassesKindLowLengthByteAndUserWordThrough) {
  const uint32_t userWords[] = {0, 0xFFFFFFFF, 0x44332211, 0x5A5A5A5A, 0xA5A5A5A5, 0x00A5A5A5};
  std::vector<Bytes> frames;
  for (int i = 0; i < 256; ++i) {
    // Every value of byte 0 and, in another order, of byte 4; a non-zero
    // byte 4 must not change the length.
    auto lengthLow = static_cast<uint8_t>(i * 7 + 3);
    frames.push_back(InboundFrame(static_cast<uint8_t>(i), userWords[i % 6],
                                  PatternPayload(1 + i % 5, i), lengthLow));
  }
  Bytes expected;
  for (const auto& frame : frames) {
    ASSERT_TRUE(SendBytes(sender_, frame));
    Bytes outbound = Outbound(frame);
    expected.insert(expected.end(), outbound.begin(), outbound.end());
  }
  EXPECT_EQ(ReceiveBytes(other_, expected.size()), expected);
  EXPECT_EQ(ReceiveBytes(sender_, expected.size()), expected);
  EXPECT_TRUE(ReceivesNothing(other_, kQuietMs));
}

class RelayedLengthTest : public RelayedFrameNoEchoTest,
                          public testing::WithParamInterface<uint32_t> {};

TEST_P(RelayedLengthTest, WholePayloadRelayedOnce) {
  Bytes frame = InboundFrame(9, 0x01020304, PatternPayload(GetParam(), GetParam()), 0x80);
  ASSERT_TRUE(SendBytes(sender_, frame));
  Bytes received = ReceiveBytes(other_, frame.size());
  ASSERT_EQ(received.size(), frame.size());
  EXPECT_TRUE(received == Outbound(frame));
  EXPECT_TRUE(ReceivesNothing(other_, kQuietMs));
  EXPECT_TRUE(ReceivesNothing(sender_, 1));
}

// 01 02 03 and FF FF FF in the length bytes, and the smallest payload.
INSTANTIATE_TEST_SUITE_P(Lengths, RelayedLengthTest,
                         testing::Values(1u, 197121u, protocol::kMaxPayloadLength));

struct EndCase {
  const char* name;
  // What the client writes after good frames, and a good frame behind it.
  Bytes written;
  bool peerCloses;
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

Bytes Header(uint32_t signature, uint32_t length) {
  protocol::FrameHeader fields;
  fields.signature = signature;
  fields.payloadLength = length;
  return protocol::EncodeFrame(fields, nullptr, 0);
}

Bytes WithPayload(Bytes header, size_t size) {
  Bytes payload = PatternPayload(size, 9);
  header.insert(header.end(), payload.begin(), payload.end());
  return header;
}

Bytes Prefix(Bytes bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

// A good frame right behind the bad part: the reading must have ended, not
// skipped ahead to it.
Bytes ThenGood(Bytes bytes) { return Concat({bytes, InboundFrame(0x77, 7, PatternPayload(7, 7))}); }

const EndCase kEnds[] = {
    {"sig_5A5A5B", ThenGood(WithPayload(Header(0x5B5A5A, 5), 5)), false},
    {"sig_5B5A5A", ThenGood(WithPayload(Header(0x5A5A5B, 5), 5)), false},
    {"sig_A5A5A5", ThenGood(WithPayload(Header(protocol::kOutboundSignature, 5), 5)), false},
    {"zero_length", ThenGood(Header(protocol::kInboundSignature, 0)), false},
    {"closed_after_11_header_bytes", Prefix(Header(protocol::kInboundSignature, 5), 11), true},
    {"closed_one_byte_short", WithPayload(Header(protocol::kInboundSignature, 50), 49), true},
    {"closed_one_byte_short_of_a_large_frame",
     WithPayload(Header(protocol::kInboundSignature, CClient::kLargestReadAhead),
                 CClient::kLargestReadAhead - 1),
     true},
};

class ReadingEndsTest : public RelayedFrameNoEchoTest,
                        public testing::WithParamInterface<EndCase> {};

// A refused header or a connection cut inside a frame ends that client's
// reading right there: the frames before it are relayed, nothing after; the
// client stays registered, and one still connected goes on receiving.
TEST_P(ReadingEndsTest, AfterTheGoodFramesBeforeIt) {
  const EndCase& c = GetParam();
  std::vector<Bytes> good = {InboundFrame(1, 1, PatternPayload(3, 1)),
                             InboundFrame(2, 2, PatternPayload(1000, 2))};
  // All in one segment, so the bad part may arrive with the good frames.
  ASSERT_TRUE(SendBytes(sender_, Concat({good[0], good[1], c.written})));
  if (c.peerCloses) {
    platform::ShutdownSending(sender_);
  }
  for (const auto& frame : good) EXPECT_EQ(ReceiveBytes(other_, frame.size()), Outbound(frame));
  EXPECT_TRUE(ReceivesNothing(other_, kQuietMs));
  EXPECT_EQ(relay_.gateway()->RegisteredCount(), 2u);
  Bytes fromOther = InboundFrame(5, 5, PatternPayload(6, 5));
  ASSERT_TRUE(SendBytes(other_, fromOther));
  EXPECT_EQ(ReceiveBytes(sender_, fromOther.size()), Outbound(fromOther));
  EXPECT_TRUE(ReceivesNothing(sender_, kQuietMs));
}

INSTANTIATE_TEST_SUITE_P(Ends, ReadingEndsTest, testing::ValuesIn(kEnds),
                         [](const testing::TestParamInfo<EndCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(RelayedFrameTest, OneBytePerSegmentIsAssembledAndRelayedOnce) {
  ASSERT_EQ(platform::SetNoDelay(sender_), 0);
  Bytes frame = InboundFrame(0x42, 0xCAFEF00D, PatternPayload(20, 6), 0x33);
  for (uint8_t byte : frame) {
    ASSERT_TRUE(SendBytes(sender_, Bytes{byte}));
    platform::Sleep(1);
  }
  EXPECT_EQ(ReceiveBytes(other_, frame.size()), Outbound(frame));
  EXPECT_EQ(ReceiveBytes(sender_, frame.size()), Outbound(frame));
  EXPECT_TRUE(ReceivesNothing(other_, kQuietMs));
}

TEST_F(RelayedFrameTest, FramesInOneSegmentAreRelayedSeparatelyInOrder) {
  std::vector<Bytes> frames = {InboundFrame(1, 1, PatternPayload(1, 1)),
                               InboundFrame(2, 2, PatternPayload(1000, 2)),
                               InboundFrame(3, 3, PatternPayload(7, 3))};
  ASSERT_TRUE(SendBytes(sender_, Concat(frames)));
  for (const auto& frame : frames) {
    EXPECT_EQ(ReceiveBytes(other_, frame.size()), Outbound(frame));
  }
  EXPECT_TRUE(ReceivesNothing(other_, kQuietMs));
}

}  // namespace
