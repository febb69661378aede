#include "relay/fan_out.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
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
          arrived[i] += static_cast<size_t>(got);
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
  // What each reader has taken so far, for the test to read while they run.
  std::unique_ptr<std::atomic<size_t>[]> arrived { new std::atomic<size_t>[ kSockets ]() };
};

// Jobs of every size follow each other at once, so helpers woken for one job
// are still waking as the next begins: each socket must get exactly the
// bytes the fan-out says it took of the jobs it was part of, in order.
TEST_F(FanOutTest, BackToBackJobsReachEachSocketWholeAndInOrder) {
  CFanOut fanOut(7);
  ASSERT_EQ(fanOut.HelperCount(), 7u);
  std::mt19937 random(20261218);
  std::vector<Bytes> expected(kSockets);
  std::vector<long> taken(kSockets);
  size_t whole = 0;
  size_t sends = 0;
  // Far less than a connection's buffers hold: a job finds room for all of
  // itself, however late a loaded machine lets the readers take their bytes.
  constexpr size_t kBehindMost = 32 * 1024;
  auto caughtUp = [&] {
    for (size_t i = 0; i < kSockets; ++i) {
      if (expected[i].size() - arrived[i] > kBehindMost) return false;
    }
    return true;
  };
  for (uint32_t job = 0; job < 3000; ++job) {
    ASSERT_TRUE(testsupport::WaitUntil(caughtUp, testsupport::kPatienceMs)) << "job " << job;
    size_t count = 3 + random() % (kSockets - 2);
    size_t first = random() % (kSockets - count + 1);
    size_t mostHelpers = 1 + random() % 8;
    Bytes header = testsupport::PatternPayload(1 + random() % 12, job);
    Bytes body = testsupport::PatternPayload(random() % 3000, job * 7 + 1);
    const platform::Slice parts[2] = {{header.data(), header.size()}, {body.data(), body.size()}};
    std::fill(taken.begin(), taken.end(), -9);
    fanOut.SendToAll(sockets.data() + first, count, parts, 2, mostHelpers, taken.data());
    Bytes job_bytes = header;
    job_bytes.insert(job_bytes.end(), body.begin(), body.end());
    for (size_t j = 0; j < kSockets; ++j) {
      if (j >= count) {
        ASSERT_EQ(taken[j], -9) << "job " << job << " entry " << j << " is no part of it";
        continue;
      }
      ASSERT_GE(taken[j], 0) << "job " << job << " entry " << j;
      ASSERT_LE(static_cast<size_t>(taken[j]), job_bytes.size());
      auto& into = expected[first + j];
      into.insert(into.end(), job_bytes.begin(), job_bytes.begin() + taken[j]);
      whole += static_cast<size_t>(taken[j]) == job_bytes.size() ? 1 : 0;
      ++sends;
    }
  }
  EndAndCollect();
  // Readers that keep up leave room for nearly everything.
  EXPECT_GT(whole, sends * 9 / 10);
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
  Bytes bytes = testsupport::PatternPayload(8 * 1024, 5);
  const platform::Slice parts[1] = {{bytes.data(), bytes.size()}};
  std::vector<long> taken(kSockets, -9);
  fanOut.SendToAll(sockets.data(), kSockets, parts, 1, 7, taken.data());
  for (size_t i = 0; i < kSockets; ++i) {
    EXPECT_EQ(taken[i], i == 5 ? -1 : static_cast<long>(bytes.size())) << "socket " << i;
  }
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
  std::vector<long> taken(kSockets, -9);
  fanOut.SendToAll(sockets.data(), kSockets, parts, 1, 7, taken.data());
  for (size_t i = 0; i < kSockets; ++i) EXPECT_EQ(taken[i], 5000) << "socket " << i;
  EndAndCollect();
  for (size_t i = 0; i < kSockets; ++i) EXPECT_TRUE(received[i] == bytes) << "socket " << i;
}

}  // namespace
