// CClient on one real loopback connection, relaying through a running
// gateway: what it reads and relays, when its reading ends, its thread's
// stopping, and the life of its descriptor.
#include "relay/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "platform/thread.h"
#include "platform/time.h"
#include "protocol/frame.h"
#include "relay/gateway.h"
#include "tests/support/net.h"

using namespace testsupport;

namespace {

constexpr uint32_t kQuietMs = 300;

Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes OutboundAll(const std::vector<Bytes>& frames) {
  std::vector<Bytes> outbound;
  for (const auto& frame : frames) outbound.push_back(Outbound(frame));
  return Concat(outbound);
}

// A client built the way the accept loop builds one, on the far end of a
// loopback connection whose near end the test writes. It relays through a
// running gateway whose one registered client, `observer_`, sees the result;
// the client under test is not registered itself.
class ClientTest : public testing::Test {
 protected:
  void SetUp() override {
    pair_ = ConnectLoopbackPair();
    ASSERT_NE(pair_.far, platform::kInvalidSocket);
    observer_ = relay_.ConnectClients(1)[0];
    config_.echoToSender = 1;
    client_ = std::make_unique<CClient>(&config_, GatewayForClient(), pair_.far);
  }

  virtual CGateway* GatewayForClient() { return relay_.gateway(); }

  void TearDown() override {
    if (client_ && !released_) {
      client_->CloseSocket();
      if (client_->WaitFor(10000) == platform::kWaitFailed) client_->ThreadNeverRan();
    }
    client_.reset();
    platform::CloseSocket(pair_.near);
    platform::CloseSocket(observer_);
  }

  void CloseNear() {
    platform::CloseSocket(pair_.near);
    pair_.near = platform::kInvalidSocket;
  }

  RunningGateway relay_;
  platform::Socket observer_ = platform::kInvalidSocket;
  ConnectedPair pair_;
  GatewayConfig config_{};
  std::unique_ptr<CClient> client_;
  // Set once the test has let go of the descriptor itself.
  bool released_ = false;
};

TEST_F(ClientTest, TakesTheSocketAndGatewayItIsGiven) {
  EXPECT_EQ(client_->socket, pair_.far);
  EXPECT_EQ(client_->gateway, relay_.gateway());
  EXPECT_EQ(client_->config, &config_);
  EXPECT_EQ(client_->payload, nullptr);
  EXPECT_EQ(client_->WaitFor(0), platform::kWaitFailed) << "a thread before Start";
}

// Sizes around the points where the reading changes its ways: small frames,
// frames that fill or overrun a first read, the largest frame kept in the
// read buffer, the smallest received on its own, and one whose payload
// buffer is too large to keep for the next.
std::vector<Bytes> MixedFrames() {
  constexpr size_t kHeader = protocol::kHeaderSize;
  const size_t sizes[] = {1,
                          3,
                          CClient::kFirstReadAhead - kHeader,
                          CClient::kFirstReadAhead - kHeader + 1,
                          CClient::kFirstReadAhead,
                          65536,
                          1,
                          CClient::kLargestReadAhead - kHeader,
                          CClient::kLargestReadAhead - kHeader + 1,
                          CClient::kKeptPayload + 1,
                          2,
                          CClient::kLargestReadAhead,
                          5};
  std::vector<Bytes> frames;
  uint32_t i = 0;
  for (size_t size : sizes) {
    frames.push_back(InboundFrame(static_cast<uint8_t>(i), 0xC0DE0000 + i, PatternPayload(size, i),
                                  static_cast<uint8_t>(0xF0 + i)));
    ++i;
  }
  return frames;
}

TEST_F(ClientTest, RelaysEveryFrameOfOneBurstWholeAndInOrder) {
  ASSERT_EQ(client_->Start(0), 1);
  std::vector<Bytes> frames = MixedFrames();
  Bytes expected = OutboundAll(frames);
  std::thread writer([&] { SendBytes(pair_.near, Concat(frames)); });
  Bytes received = ReceiveBytes(observer_, expected.size());
  writer.join();
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
  EXPECT_TRUE(ReceivesNothing(observer_, kQuietMs));
  EXPECT_EQ(client_->WaitFor(0), platform::kWaitTimeout) << "the reading ended";
}

TEST_F(ClientTest, RelaysFramesArrivingInUnevenPieces) {
  ASSERT_EQ(client_->Start(0), 1);
  platform::SetNoDelay(pair_.near);
  std::vector<Bytes> frames = MixedFrames();
  Bytes stream = Concat(frames);
  Bytes expected = OutboundAll(frames);
  // Cuts that land inside headers, between frames and deep in payloads.
  const size_t cuts[] = {1, 5, 11, 12, 13, 700, 4096, 1, 2, 65537, 3, 300000};
  std::thread writer([&] {
    size_t at = 0;
    for (size_t i = 0; at < stream.size(); ++i) {
      size_t size = std::min(cuts[i % std::size(cuts)], stream.size() - at);
      SendBytes(pair_.near, Bytes(stream.begin() + at, stream.begin() + at + size));
      at += size;
      platform::Sleep(1);
    }
  });
  Bytes received = ReceiveBytes(observer_, expected.size());
  writer.join();
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
  EXPECT_TRUE(ReceivesNothing(observer_, kQuietMs));
}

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

TEST_F(ClientTest, StopDoesNotEndABlockedReceiveButClosingTheSocketDoes) {
  ASSERT_EQ(client_->Start(0), 1);
  // Past its look at the stop signal, however late the thread gets going.
  ASSERT_TRUE(WaitUntil([&] { return BlockedOn(client_->socket); }, kPatienceMs))
      << "the client's thread never blocked in a receive";
  client_->Stop();
  EXPECT_EQ(client_->WaitFor(300), platform::kWaitTimeout);
  uint64_t start = platform::NowNanoseconds();
  client_->CloseSocket();
  EXPECT_EQ(client_->WaitFor(kPatienceMs), platform::kWaitEnded);
  EXPECT_LT(MillisecondsSince(start), 10000u);
  released_ = true;
}

// The same client, given no gateway.
class ClientWithoutGatewayTest : public ClientTest {
 protected:
  CGateway* GatewayForClient() override { return nullptr; }
};

TEST_F(ClientWithoutGatewayTest, NeitherReadsNorRelaysAndStillStops) {
  ASSERT_EQ(client_->Start(0), 1);
  Bytes frame = InboundFrame(2, 2, PatternPayload(8, 8));
  ASSERT_TRUE(SendBytes(pair_.near, frame));
  platform::Sleep(100);
  uint64_t start = platform::NowNanoseconds();
  client_->Stop();
  EXPECT_EQ(client_->WaitFor(kPatienceMs), platform::kWaitEnded);
  EXPECT_LT(MillisecondsSince(start), 10000u);
  // The frame is still unread: a second client on the same connection,
  // with the gateway in place, relays it.
  client_.reset();
  client_ = std::make_unique<CClient>(&config_, relay_.gateway(), pair_.far);
  ASSERT_EQ(client_->Start(0), 1);
  EXPECT_EQ(ReceiveBytes(observer_, frame.size()), Outbound(frame));
}

// The descriptor number must not be freed for reuse while the client's
// thread may still receive on it, whichever of the two lets go first.
TEST_F(ClientWithoutGatewayTest, DescriptorIsReleasedOnlyOnceTheThreadHasEnded) {
  // No gateway: the thread keeps polling instead of blocking in a receive.
  const uint16_t port = platform::LocalPort(client_->socket);
  ASSERT_NE(port, 0);
  ASSERT_EQ(client_->Start(0), 1);
  client_->CloseSocket();
  platform::Sleep(50);
  EXPECT_EQ(platform::LocalPort(client_->socket), port) << "closed under a running thread";
  client_->Stop();
  ASSERT_EQ(client_->WaitFor(kPatienceMs), platform::kWaitEnded);
  EXPECT_EQ(platform::LocalPort(client_->socket), 0) << "left open after its thread ended";
  released_ = true;
}

TEST_F(ClientTest, DescriptorIsReleasedAtOnceWhenTheThreadEndedFirst) {
  const uint16_t port = platform::LocalPort(client_->socket);
  ASSERT_EQ(client_->Start(0), 1);
  // The peer leaves: the reading ends and the thread with it.
  CloseNear();
  ASSERT_EQ(client_->WaitFor(kPatienceMs), platform::kWaitEnded);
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
