// CClient on one real loopback connection: frame reading, its thread's
// stopping, and the life of its descriptor.
#include "relay/client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "platform/socket.h"
#include "platform/thread.h"
#include "platform/time.h"
#include "relay/frame.h"
#include "relay/gateway.h"
#include "tests/support/net.h"

using namespace testsupport;

namespace {

// A client built the way the accept loop builds one, on the far end of a
// loopback connection whose near end the test writes.
class ClientTest : public testing::Test {
 protected:
  void SetUp() override {
    pair_ = ConnectLoopbackPair();
    ASSERT_NE(pair_.far, platform::kInvalidSocket);
    // A read that waits for bytes that never come fails instead of hanging.
    platform::SetReceiveTimeout(pair_.far, 5000);
    config_.echoToSender = 1;
    config_.acceptedSocket = pair_.far;
    client_ = std::make_unique<CClient>(&config_);
  }

  void TearDown() override {
    if (client_ && !released_) {
      client_->CloseSocket();
      if (client_->WaitFor(10000) == platform::kWaitFailed) client_->ThreadNeverRan();
    }
    client_.reset();
    platform::CloseSocket(pair_.near);
  }

  void CloseNear() {
    platform::CloseSocket(pair_.near);
    pair_.near = platform::kInvalidSocket;
  }

  ConnectedPair pair_;
  GatewayConfig config_{};
  std::unique_ptr<CClient> client_;
  bool released_ = false;
};

TEST_F(ClientTest, TakesItsSocketFromTheConfiguration) {
  EXPECT_EQ(client_->socket, pair_.far);
  EXPECT_EQ(client_->config, &config_);
  EXPECT_EQ(client_->payload, nullptr);
}

TEST_F(ClientTest, ReadsAFrameAndRewritesItsHeader) {
  Bytes payload = PatternPayload(5, 1);
  Bytes frame = InboundFrame(7, 0x44332211, payload, 0x99);
  ASSERT_TRUE(SendBytes(pair_.near, frame));
  ASSERT_EQ(client_->ReadFrame(), 1);
  Bytes expected = Outbound(frame);
  EXPECT_EQ(Bytes(client_->header, client_->header + relay::kHeaderSize),
            Bytes(expected.begin(), expected.begin() + relay::kHeaderSize));
  EXPECT_EQ(client_->payloadLength, 5);
  ASSERT_NE(client_->payload, nullptr);
  EXPECT_EQ(Bytes(client_->payload, client_->payload + 5), payload);
}

struct ReadCase {
  const char* name;
  // What the peer writes after one good frame.
  Bytes written;
  bool peerCloses;
  // After the failed read.
  bool headerRewritten;
  int32_t payloadLength;
  bool payloadFreed;
  // Bytes the failed read must have left in the connection.
  size_t leftUnread;
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

Bytes Header(uint32_t signature, uint32_t length) {
  relay::FrameHeader fields;
  fields.signature = signature;
  fields.payloadLength = length;
  fields.kind = 0x3C;
  return relay::EncodeFrame(fields, nullptr, 0);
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

const ReadCase kFailedReads[] = {
    {"sig_5A5A5B", WithPayload(Header(0x5B5A5A, 5), 5), false, false, 3, false, 5},
    {"sig_5B5A5A", WithPayload(Header(0x5A5A5B, 5), 5), false, false, 3, false, 5},
    {"sig_A5A5A5", WithPayload(Header(relay::kOutboundSignature, 5), 5), false, false, 3, false, 5},
    {"zero_length", WithPayload(Header(relay::kInboundSignature, 0), 4), false, true, 0, true, 4},
    {"closed_after_11_header_bytes", Prefix(Header(relay::kInboundSignature, 5), 11), true, false,
     3, false, 0},
    {"closed_one_byte_short", WithPayload(Header(relay::kInboundSignature, 50), 49), true, true, 50,
     false, 0},
};

class FailedReadTest : public ClientTest, public testing::WithParamInterface<ReadCase> {};

TEST_P(FailedReadTest, EndsWithoutAFrame) {
  const ReadCase& c = GetParam();
  ASSERT_TRUE(SendBytes(pair_.near, InboundFrame(1, 1, PatternPayload(3, 3))));
  ASSERT_EQ(client_->ReadFrame(), 1);
  ASSERT_TRUE(SendBytes(pair_.near, c.written));
  if (c.peerCloses) CloseNear();
  EXPECT_EQ(client_->ReadFrame(), 0);
  const uint32_t signature = relay::HeaderSignature(client_->header);
  if (c.headerRewritten) {
    EXPECT_EQ(signature, relay::kOutboundSignature);
    EXPECT_EQ(client_->header[0], 0x3C);
  }
  EXPECT_EQ(client_->payloadLength, c.payloadLength);
  if (c.payloadFreed) {
    EXPECT_EQ(client_->payload, nullptr);
  }
  if (!c.peerCloses) {
    // No search for the next header: what followed is still there, untouched.
    Bytes rest(c.written.begin() + relay::kHeaderSize, c.written.end());
    EXPECT_EQ(ReceiveBytes(pair_.far, c.leftUnread), rest);
  }
}

INSTANTIATE_TEST_SUITE_P(Reads, FailedReadTest, testing::ValuesIn(kFailedReads),
                         [](const testing::TestParamInfo<ReadCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(ClientTest, ReceiveAllAssemblesManySmallPieces) {
  Bytes sent = PatternPayload(40, 4);
  platform::SetNoDelay(pair_.near);
  std::thread writer([&] {
    for (uint8_t byte : sent) {
      SendBytes(pair_.near, Bytes{byte});
      platform::Sleep(1);
    }
  });
  Bytes received(sent.size());
  EXPECT_EQ(client_->ReceiveAll(received.data(), static_cast<int32_t>(received.size())), 40);
  writer.join();
  EXPECT_EQ(received, sent);
}

TEST_F(ClientTest, ReceiveAllGivesZeroWhenTheConnectionEndsFirst) {
  ASSERT_TRUE(SendBytes(pair_.near, PatternPayload(10, 5)));
  CloseNear();
  Bytes received(11);
  EXPECT_EQ(client_->ReceiveAll(received.data(), 11), 0);
}

// Stands in for the gateway a client relays through; it is never started.
class ClientWithGatewayTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    gatewayConfig_.port = 0;
    gateway_ = std::make_unique<CGateway>(&gatewayConfig_);
  }
  GatewayConfig gatewayConfig_{};
  std::unique_ptr<CGateway> gateway_;
};

TEST_F(ClientWithGatewayTest, StopDoesNotEndABlockedReceiveButClosingTheSocketDoes) {
  config_.gateway = gateway_.get();
  ASSERT_EQ(client_->Start(0), 1);
  // Give the thread time to block in its receive.
  platform::Sleep(50);
  client_->Stop();
  EXPECT_EQ(client_->WaitFor(300), platform::kWaitTimeout);
  uint64_t start = platform::NowNanoseconds();
  client_->CloseSocket();
  EXPECT_EQ(client_->WaitFor(5000), platform::kWaitEnded);
  EXPECT_LT(MillisecondsSince(start), 1000u);
  released_ = true;
}

TEST_F(ClientTest, WithoutAGatewayItNeitherReadsNorRelaysAndStillStops) {
  ASSERT_EQ(client_->Start(0), 1);
  Bytes frame = InboundFrame(2, 2, PatternPayload(8, 8));
  ASSERT_TRUE(SendBytes(pair_.near, frame));
  platform::Sleep(100);
  uint64_t start = platform::NowNanoseconds();
  client_->Stop();
  EXPECT_EQ(client_->WaitFor(5000), platform::kWaitEnded);
  EXPECT_LT(MillisecondsSince(start), 1000u);
  // The frame is still unread in the connection.
  EXPECT_EQ(client_->ReadFrame(), 1);
  EXPECT_EQ(Bytes(client_->payload, client_->payload + 8), PatternPayload(8, 8));
}

// The descriptor number must not be freed for reuse while the client's
// thread may still receive on it, whichever of the two lets go first.
TEST_F(ClientTest, DescriptorIsReleasedOnlyOnceTheThreadHasEnded) {
  const uint16_t port = platform::LocalPort(client_->socket);
  ASSERT_NE(port, 0);
  ASSERT_EQ(client_->Start(0), 1);
  client_->CloseSocket();
  platform::Sleep(50);
  EXPECT_EQ(platform::LocalPort(client_->socket), port) << "closed under a running thread";
  client_->Stop();
  ASSERT_EQ(client_->WaitFor(5000), platform::kWaitEnded);
  EXPECT_EQ(platform::LocalPort(client_->socket), 0) << "left open after its thread ended";
  released_ = true;
}

TEST_F(ClientWithGatewayTest, DescriptorIsReleasedAtOnceWhenTheThreadEndedFirst) {
  config_.gateway = gateway_.get();
  const uint16_t port = platform::LocalPort(client_->socket);
  ASSERT_EQ(client_->Start(0), 1);
  // The peer leaves: the reading ends and the thread with it.
  CloseNear();
  ASSERT_EQ(client_->WaitFor(5000), platform::kWaitEnded);
  EXPECT_EQ(platform::LocalPort(client_->socket), port) << "the gateway has not let go yet";
  client_->CloseSocket();
  EXPECT_EQ(platform::LocalPort(client_->socket), 0);
  released_ = true;
}

TEST_F(ClientTest, DescriptorOfAClientWhoseThreadNeverRanIsReleasedByItsRemover) {
  const uint16_t port = platform::LocalPort(client_->socket);
  client_->CloseSocket();
  EXPECT_EQ(platform::LocalPort(client_->socket), port);
  client_->ThreadNeverRan();
  EXPECT_EQ(platform::LocalPort(client_->socket), 0);
  released_ = true;
}

}  // namespace
