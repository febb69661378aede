#include "relay/fan_out.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "platform/socket.h"
#include "support/net.h"

namespace {

using testsupport::Bytes;

constexpr size_t kSockets = 24;

// Loopback connections whose far ends the fan-out writes to, each with a
// reader thread that keeps everything arriving at its near end.
class FanOutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (size_t i = 0; i < kSockets; ++i) {
      pairs.push_back(testsupport::ConnectLoopbackPair());
      ASSERT_NE(pairs.back().far, platform::kInvalidSocket);
      sockets.push_back(pairs.back().far);
    }
    received.resize(kSockets);
    for (size_t i = 0; i < kSockets; ++i) {
      readers.emplace_back([this, i] {
        uint8_t buffer[4096];
        for (;;) {
          long got = platform::Receive(pairs[i].near, buffer, sizeof buffer);
          if (got < 0 && platform::LastErrorWasTimeout()) continue;
          if (got <= 0) return;
          received[i].insert(received[i].end(), buffer, buffer + got);
        }
      });
    }
  }

  // Ends every connection from the fan-out's side and collects what arrived.
  void EndAndCollect() {
    for (auto& pair : pairs) platform::ShutdownBoth(pair.far);
    for (auto& reader : readers) reader.join();
    readers.clear();
  }

  void TearDown() override {
    if (!readers.empty()) EndAndCollect();
    for (auto& pair : pairs) {
      platform::CloseSocket(pair.near);
      platform::CloseSocket(pair.far);
    }
  }

  std::vector<testsupport::ConnectedPair> pairs;
  std::vector<platform::Socket> sockets;
  std::vector<std::thread> readers;
  std::vector<Bytes> received;
};

// Jobs of every size follow each other at once, so helpers woken for one job
// are still waking as the next begins: each socket must still get exactly
// the jobs it was part of, whole and in order.
TEST_F(FanOutTest, BackToBackJobsReachEachSocketWholeAndInOrder) {
  CFanOut fanOut(7);
  ASSERT_EQ(fanOut.HelperCount(), 7u);
  std::mt19937 random(20261218);
  std::vector<Bytes> expected(kSockets);
  std::vector<uint8_t> ok(kSockets);
  for (uint32_t job = 0; job < 3000; ++job) {
    size_t count = 3 + random() % (kSockets - 2);
    size_t first = random() % (kSockets - count + 1);
    size_t mostHelpers = 1 + random() % 8;
    Bytes header = testsupport::PatternPayload(1 + random() % 12, job);
    Bytes body = testsupport::PatternPayload(random() % 3000, job * 7 + 1);
    const platform::Slice parts[2] = {{header.data(), header.size()}, {body.data(), body.size()}};
    std::fill(ok.begin(), ok.end(), 9);
    fanOut.SendToAll(sockets.data() + first, count, parts, 2, mostHelpers, ok.data());
    for (size_t j = 0; j < kSockets; ++j) {
      ASSERT_EQ(ok[j], j < count ? 1 : 9) << "job " << job << " entry " << j;
    }
    for (size_t i = first; i < first + count; ++i) {
      expected[i].insert(expected[i].end(), header.begin(), header.end());
      expected[i].insert(expected[i].end(), body.begin(), body.end());
    }
  }
  EndAndCollect();
  for (size_t i = 0; i < kSockets; ++i) {
    EXPECT_EQ(received[i].size(), expected[i].size()) << "socket " << i;
    EXPECT_TRUE(received[i] == expected[i]) << "socket " << i;
  }
}

// A connection that is gone fails its own send only; the others get the bytes.
TEST_F(FanOutTest, AFailedSendIsReportedForThatSocketAlone) {
  CFanOut fanOut(3);
  platform::ShutdownBoth(pairs[5].near);
  platform::ShutdownBoth(pairs[5].far);
  Bytes bytes = testsupport::PatternPayload(64 * 1024, 5);
  const platform::Slice parts[1] = {{bytes.data(), bytes.size()}};
  std::vector<uint8_t> ok(kSockets, 9);
  fanOut.SendToAll(sockets.data(), kSockets, parts, 1, 7, ok.data());
  for (size_t i = 0; i < kSockets; ++i) EXPECT_EQ(ok[i], i == 5 ? 0 : 1) << "socket " << i;
  EndAndCollect();
  for (size_t i = 0; i < kSockets; ++i) {
    if (i == 5) continue;
    EXPECT_TRUE(received[i] == bytes) << "socket " << i;
  }
}

// Without helpers the caller sends to every socket itself.
TEST_F(FanOutTest, WithoutHelpersTheCallerServesEverySocket) {
  CFanOut fanOut(0);
  EXPECT_EQ(fanOut.HelperCount(), 0u);
  Bytes bytes = testsupport::PatternPayload(5000, 3);
  const platform::Slice parts[1] = {{bytes.data(), bytes.size()}};
  std::vector<uint8_t> ok(kSockets, 9);
  fanOut.SendToAll(sockets.data(), kSockets, parts, 1, 7, ok.data());
  for (size_t i = 0; i < kSockets; ++i) EXPECT_EQ(ok[i], 1) << "socket " << i;
  EndAndCollect();
  for (size_t i = 0; i < kSockets; ++i) EXPECT_TRUE(received[i] == bytes) << "socket " << i;
}

}  // namespace
