// The real vantrel-server under load and faults: a hundred clients, clients
// that vanish in every way, running out of descriptors, and a stuck client
// at shutdown. Its descriptors, threads and memory are read from /proc.

#include "platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "platform/time.h"
#include "relay/gateway.h"
#include "tests/reliability/streams.h"
#include "tests/support/child_process.h"
#include "tests/support/net.h"
#include "tests/support/succeeded.h"

using namespace testsupport;
using stress::Digest;
using stress::MakeFrame;
using stress::Pump;
using stress::StreamReader;

namespace {

constexpr uint16_t kRelayPort = 1958;
constexpr char kPrompt[] = "Press CTRL+C to stop...\n";
constexpr uint32_t kStartMilliseconds = kPatienceMs;
constexpr uint32_t kAcceptTurnMilliseconds = 100;
// Frames that show a client registered, read before a test's own begin.
constexpr uint8_t kProbeKind = 0xEE;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

struct Counts {
  size_t descriptors = 0;
  size_t threads = 0;
  uint64_t residentKilobytes = 0;
};

size_t EntriesIn(const std::string& directory) {
  std::error_code error;
  size_t count = 0;
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count;
}

Counts CountsOf(int pid) {
  std::string root = "/proc/" + std::to_string(pid);
  Counts counts;
  counts.descriptors = EntriesIn(root + "/fd");
  counts.threads = EntriesIn(root + "/task");
  std::ifstream status(root + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) counts.residentKilobytes = std::stoull(line.substr(6));
  }
  return counts;
}

std::string Describe(const Counts& counts) {
  return std::to_string(counts.descriptors) + " descriptors, " + std::to_string(counts.threads) +
         " threads, " + std::to_string(counts.residentKilobytes) + " kB resident";
}

std::vector<Digest> DigestsOf(const std::vector<stress::Tagged>& frames) {
  std::vector<Digest> digests;
  for (const auto& frame : frames) digests.push_back(frame.outbound);
  return digests;
}

std::vector<Bytes> InboundOf(const std::vector<stress::Tagged>& frames) {
  std::vector<Bytes> inbound;
  for (const auto& frame : frames) inbound.push_back(frame.inbound);
  return inbound;
}

// True when `run` is a stretch of `sequence` without gaps: a client that
// joined late sees the frames from its registration on.
testing::AssertionResult ContiguousRunOf(const std::vector<Digest>& run,
                                         const std::vector<Digest>& sequence) {
  if (run.empty()) return testing::AssertionFailure() << "no frame received";
  for (size_t start = 0; start + run.size() <= sequence.size(); ++start) {
    if (!(sequence[start] == run[0])) continue;
    return stress::SameFrames(
        run,
        std::vector<Digest>(sequence.begin() + static_cast<std::ptrdiff_t>(start),
                            sequence.begin() + static_cast<std::ptrdiff_t>(start + run.size())));
  }
  return testing::AssertionFailure() << "frames received out of the sent sequence";
}

// One run of the real server in this test's private network.
class ServerUnderLoad : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_NETWORK();
    platform::IgnoreBrokenPipes();
    if (!std::filesystem::exists(BuiltProgram("vantrel-server"))) {
      GTEST_SKIP() << "no " << BuiltProgram("vantrel-server");
    }
  }

  void TearDown() override {
    readers_.clear();
    for (auto socket : sockets_) platform::CloseSocket(socket);
  }

  void StartServer(const testsupport::ChildProcess::Options& options = {},
                   const std::vector<std::string>& arguments = {}) {
    ASSERT_TRUE(Succeeded(server_.Start(BuiltProgram("vantrel-server"), arguments, options)));
    ASSERT_TRUE(server_.ReadOutputUntil(kPrompt, kStartMilliseconds)) << server_.Output();
  }

  Counts Now() { return CountsOf(server_.Pid()); }

  // The server holds a descriptor per client it has accepted: the count
  // tells when the accept loop has taken a connection.
  bool WaitForDescriptors(size_t count, uint32_t milliseconds) {
    return WaitUntil([&] { return Now().descriptors == count; }, milliseconds);
  }

  platform::Socket Join() {
    platform::Socket socket = Connect(kRelayPort);
    sockets_.push_back(socket);
    return socket;
  }

  // Connects `count` clients at once and waits until every one is
  // registered, with nothing left to read: the first clients joined.
  std::vector<platform::Socket> JoinAll(size_t count) {
    size_t before = Now().descriptors;
    std::vector<platform::Socket> joined;
    for (size_t i = 0; i < count; ++i) joined.push_back(Join());
    EXPECT_TRUE(WaitForDescriptors(before + count,
                                   static_cast<uint32_t>(count) * kAcceptTurnMilliseconds + 20000))
        << Describe(Now());
    // Taken in is not yet registered: each client's own thread registers it,
    // in the order the threads get going. A client's probe comes back once
    // it is; then a last one, which reaches every client, is read up to.
    for (size_t i = 0; i < joined.size(); ++i) {
      Bytes probe = InboundFrame(kProbeKind, static_cast<uint32_t>(i), Bytes(4, 1));
      EXPECT_TRUE(SendBytes(joined[i], probe));
      EXPECT_TRUE(ReadUpTo(joined[i], Outbound(probe))) << "client " << i << " not registered";
    }
    Bytes last = InboundFrame(kProbeKind, 0xFFFFFFFF, Bytes(4, 2));
    EXPECT_TRUE(SendBytes(joined[0], last));
    for (auto socket : joined) EXPECT_TRUE(ReadUpTo(socket, Outbound(last)));
    return joined;
  }

  // Reads whole frames until `frame`; false when the connection ends or
  // times out first.
  static bool ReadUpTo(platform::Socket socket, const Bytes& frame) {
    for (;;) {
      Bytes got = ReceiveBytes(socket, protocol::kHeaderSize);
      if (got.size() != protocol::kHeaderSize) return false;
      Bytes payload = ReceiveBytes(socket, protocol::HeaderPayloadLength(got.data()));
      got.insert(got.end(), payload.begin(), payload.end());
      if (got == frame) return true;
    }
  }

  // Closes a client's connection before the test ends.
  void Leave(platform::Socket socket) {
    auto found = std::find(sockets_.begin(), sockets_.end(), socket);
    if (found != sockets_.end()) sockets_.erase(found);
    platform::CloseSocket(socket);
  }

  StreamReader& ReadAll(platform::Socket socket) {
    readers_.push_back(std::make_unique<StreamReader>(socket));
    return *readers_.back();
  }

  // Types the stop character; the server must end in order with status 0
  // within `milliseconds`. Returns how long it took.
  uint64_t StopServer(uint32_t milliseconds) {
    uint64_t start = platform::NowNanoseconds();
    EXPECT_TRUE(server_.WriteInput("q\n"));
    int status = -1;
    EXPECT_TRUE(server_.Wait(milliseconds, &status)) << "the server did not end";
    uint64_t took = MillisecondsSince(start);
    EXPECT_EQ(status, 0) << server_.Output();
    return took;
  }

  testsupport::ChildProcess server_;
  std::vector<platform::Socket> sockets_;
  std::vector<std::unique_ptr<StreamReader>> readers_;
};

TEST_F(ServerUnderLoad, HundredClientsEachReceiveEveryFrameWholeInOneOrder) {
  constexpr size_t kClients = 100;
  constexpr size_t kSenders = 20;
  constexpr uint32_t kFramesEach = 25;
  // What is tested is every frame whole in one order, not the send deadline:
  // on a loaded machine, or under a sanitizer, a hundred reading threads can
  // leave one of them unread for longer than the default 10 s.
  StartServer({}, {"--send-deadline", "600"});
  auto clients = JoinAll(kClients);
  ASSERT_FALSE(HasFailure());
  for (auto socket : clients) ReadAll(socket);

  std::vector<std::vector<Digest>> sources;
  std::vector<std::unique_ptr<Pump>> pumps;
  size_t total = 0;
  for (size_t s = 0; s < kSenders; ++s) {
    std::vector<stress::Tagged> frames;
    for (uint32_t i = 0; i < kFramesEach; ++i) {
      frames.push_back(MakeFrame(static_cast<uint8_t>(s), i, 1 + (i * 613 + s * 97) % 8192));
    }
    sources.push_back(DigestsOf(frames));
    total += frames.size();
    pumps.push_back(std::make_unique<Pump>(clients[s * (kClients / kSenders)], InboundOf(frames)));
  }
  for (auto& pump : pumps) pump->Join();

  std::vector<Digest> first;
  for (size_t i = 0; i < readers_.size(); ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    auto& reader = *readers_[i];
    ASSERT_TRUE(reader.WaitForCount(total, 60000))
        << reader.Count() << " of " << total
        << (reader.Ended() ? ", and the relay closed the connection" : "");
    EXPECT_FALSE(reader.Corrupt());
    auto frames = reader.Frames();
    EXPECT_TRUE(stress::InterleavingOf(frames, sources));
    if (i == 0) {
      first = frames;
    } else {
      EXPECT_TRUE(stress::SameFrames(frames, first)) << "not the order the first client saw";
    }
  }
  std::cout << kClients << " clients held, " << kSenders << " sending at once, " << total
            << " frames each received whole in one order" << std::endl;
  RecordProperty("clients_held", static_cast<int>(kClients));
  StopServer(kPatienceMs);
}

namespace {

// Ways a client leaves; some send a whole frame first, from this source.
struct Vanish {
  const char* name;
  std::function<void(platform::Socket, uint32_t cycle)> leave;
  uint8_t sentSource;
};

constexpr uint8_t kSteadySource = 1;
constexpr uint8_t kFrameThenCloseSource = 2;
constexpr uint8_t kFrameThenResetSource = 3;
constexpr uint8_t kAccountingSource = 4;

void Reset(platform::Socket socket) {
  platform::SetLingerReset(socket);
  platform::CloseSocket(socket);
}

std::vector<Vanish> Vanishings() {
  Bytes frame = MakeFrame(9, 0, 4096).inbound;
  return {
      {"orderly close", [](platform::Socket s, uint32_t) { platform::CloseSocket(s); }, 0},
      {"reset", [](platform::Socket s, uint32_t) { Reset(s); }, 0},
      {"close mid header",
       [frame](platform::Socket s, uint32_t) {
         SendBytes(s, Bytes(frame.begin(), frame.begin() + 7));
         platform::CloseSocket(s);
       },
       0},
      {"close mid payload",
       [frame](platform::Socket s, uint32_t) {
         SendBytes(s, Bytes(frame.begin(), frame.begin() + 1000));
         platform::CloseSocket(s);
       },
       0},
      {"reset mid payload",
       [frame](platform::Socket s, uint32_t) {
         SendBytes(s, Bytes(frame.begin(), frame.end() - 1));
         Reset(s);
       },
       0},
      {"close right after a frame",
       [](platform::Socket s, uint32_t cycle) {
         SendBytes(s, MakeFrame(kFrameThenCloseSource, cycle, 500).inbound);
         platform::CloseSocket(s);
       },
       kFrameThenCloseSource},
      {"reset right after a frame",
       [](platform::Socket s, uint32_t cycle) {
         SendBytes(s, MakeFrame(kFrameThenResetSource, cycle, 500).inbound);
         Reset(s);
       },
       kFrameThenResetSource},
  };
}

}  // namespace

// Hundreds of clients come and go in every way while three stay and a
// steady sender relays: nobody crashes, hangs or stalls, the steady clients
// get every frame, and once the dead clients have met a failed send the
// server holds exactly the descriptors and threads it held before.
TEST_F(ServerUnderLoad, ClientsVanishingEveryWayLeaveNothingBehind) {
  constexpr uint32_t kWaves = 36;
  StartServer();
  Counts empty = Now();
  auto steady = JoinAll(3);
  ASSERT_FALSE(HasFailure());
  for (auto socket : steady) ReadAll(socket);
  // Warm up: every steady client's thread has held a payload buffer.
  std::vector<stress::Tagged> warmUp;
  for (uint32_t i = 0; i < 20; ++i) warmUp.push_back(MakeFrame(kAccountingSource, i, 3000));
  Pump(steady[0], InboundOf(warmUp)).Join();
  for (auto& reader : readers_) ASSERT_TRUE(reader->WaitForCount(warmUp.size(), kPatienceMs));
  Counts before = Now();

  // The steady sender relays throughout, one frame every few milliseconds.
  std::atomic<bool> stop{false};
  std::vector<Digest> steadyFrames;
  std::thread steadySender([&] {
    for (uint32_t i = 0; !stop; ++i) {
      auto frame = MakeFrame(kSteadySource, i, 1 + i * 131 % 3000);
      if (!SendBytes(steady[0], frame.inbound)) return;
      steadyFrames.push_back(frame.outbound);
      platform::Sleep(5);
    }
  });

  auto vanishings = Vanishings();
  std::vector<Digest> mayArrive;
  uint32_t cycles = 0;
  for (uint32_t wave = 0; wave < kWaves; ++wave) {
    uint64_t waveStart = platform::NowNanoseconds();
    for (const auto& vanish : vanishings) {
      uint32_t cycle = cycles++;
      platform::Socket socket = Connect(kRelayPort);
      ASSERT_NE(socket, platform::kInvalidSocket) << vanish.name;
      vanish.leave(socket, cycle);
      if (vanish.sentSource != 0)
        mayArrive.push_back(MakeFrame(vanish.sentSource, cycle, 500).outbound);
    }
    // Paced to the accept turn, so that the backlog does not grow.
    uint64_t turns = vanishings.size() * kAcceptTurnMilliseconds + 50;
    while (MillisecondsSince(waveStart) < turns) platform::Sleep(5);
  }
  // The backlog drains: the last wave is accepted and read.
  platform::Sleep(static_cast<uint32_t>(vanishings.size()) * kAcceptTurnMilliseconds + 500);
  stop = true;
  steadySender.join();
  size_t expected = warmUp.size() + steadyFrames.size();
  std::vector<std::vector<Digest>> sources = {DigestsOf(warmUp), steadyFrames};
  size_t churnedMost = 0;
  for (size_t i = 0; i < readers_.size(); ++i) {
    SCOPED_TRACE("steady client " + std::to_string(i));
    auto& reader = *readers_[i];
    auto isChurned = [](const Digest& frame) {
      return frame.header.kind == kFrameThenCloseSource ||
             frame.header.kind == kFrameThenResetSource;
    };
    EXPECT_TRUE(WaitUntil(
        [&] {
          auto frames = reader.Frames();
          return frames.size() - std::count_if(frames.begin(), frames.end(), isChurned) == expected;
        },
        kPatienceMs));
    EXPECT_FALSE(reader.Corrupt());
    EXPECT_FALSE(reader.Ended());
    // A vanished client's frame arrives if its thread read it before the
    // connection's reset did away with it: at most once, whole.
    std::vector<Digest> steadyOnes;
    std::vector<Digest> perhaps = mayArrive;
    size_t churned = 0;
    for (const auto& frame : reader.Frames()) {
      if (!isChurned(frame)) {
        steadyOnes.push_back(frame);
        continue;
      }
      ++churned;
      auto found = std::find(perhaps.begin(), perhaps.end(), frame);
      EXPECT_NE(found, perhaps.end())
          << "a vanished client's frame arrived twice, or a foreign one";
      if (found != perhaps.end()) perhaps.erase(found);
    }
    churnedMost = std::max(churnedMost, churned);
    EXPECT_TRUE(stress::InterleavingOf(steadyOnes, sources));
    // No stall of the relay; a 30-second wait on a removed client would show here.
    EXPECT_LT(reader.LongestGapNanoseconds() / 1000000, 10000u);
  }

  // The dead clients leave on failed sends; relay until they all have.
  uint32_t relays = 0;
  bool settled = WaitUntil(
      [&] {
        SendBytes(steady[0], MakeFrame(kAccountingSource, 1000 + relays++, 100).inbound);
        platform::Sleep(50);
        Counts now = Now();
        return now.descriptors == before.descriptors && now.threads == before.threads;
      },
      kPatienceMs);
  Counts after = Now();
  std::cout << cycles << " churn cycles, up to " << churnedMost
            << " of the vanished clients' frames relayed; with no client: " << Describe(empty)
            << "; with the steady clients, before the churn: " << Describe(before)
            << "; after it and " << relays << " relays: " << Describe(after) << std::endl;
  RecordProperty("churn_cycles", static_cast<int>(cycles));
  EXPECT_TRUE(settled) << "descriptors or threads left behind";
  EXPECT_EQ(after.descriptors, before.descriptors);
  EXPECT_EQ(after.threads, before.threads);
  if (!kSanitized) {
    // The sanitizers keep freed memory in quarantine; leak checking covers it there.
    EXPECT_LT(after.residentKilobytes, before.residentKilobytes + 16 * 1024);
  }
  for (auto& reader : readers_) EXPECT_FALSE(reader->Corrupt());
  StopServer(kPatienceMs);
}

// Out of descriptors, the server keeps serving the clients it holds and
// leaves new connections waiting; once descriptors are free again it
// accepts them.
TEST_F(ServerUnderLoad, OutOfDescriptorsKeepsServingAndAcceptsAgainOnceFree) {
  constexpr uint64_t kFileLimit = 24;
  constexpr size_t kWaiting = 3;
  testsupport::ChildProcess::Options options;
  options.fileLimit = kFileLimit;
  StartServer(options);
  size_t base = DescriptorsBelow(server_.Pid(), kFileLimit);
  ASSERT_LT(base + kWaiting + 2, kFileLimit) << "the server starts with " << base;
  size_t capacity = kFileLimit - base;
  auto held = JoinAll(capacity);
  ASSERT_FALSE(HasFailure());
  for (auto socket : held) ReadAll(socket);
  std::vector<platform::Socket> waiting;
  std::vector<StreamReader*> waitingReaders;
  for (size_t i = 0; i < kWaiting; ++i) {
    waiting.push_back(Join());
    waitingReaders.push_back(&ReadAll(waiting.back()));
  }

  std::vector<stress::Tagged> sent;
  auto relayOne = [&] {
    sent.push_back(MakeFrame(1, static_cast<uint32_t>(sent.size()), 2000));
    return SendBytes(held[0], sent.back().inbound);
  };
  // Several accept turns fail meanwhile; the held clients are still served.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(relayOne());
    platform::Sleep(kAcceptTurnMilliseconds);
  }
  for (size_t i = 0; i < held.size(); ++i) {
    EXPECT_TRUE(readers_[i]->WaitForCount(sent.size(), kPatienceMs)) << "held client " << i;
  }
  EXPECT_EQ(DescriptorsBelow(server_.Pid(), kFileLimit), kFileLimit);
  for (auto* reader : waitingReaders) EXPECT_EQ(reader->ByteCount(), 0u);

  // Free descriptors: the last held clients leave, and are removed on failed sends.
  for (size_t i = 0; i < kWaiting; ++i) {
    readers_[capacity - 1 - i]->Stop();
    Leave(held[capacity - 1 - i]);
  }
  bool accepted = WaitUntil(
      [&] {
        relayOne();
        platform::Sleep(20);
        for (auto* reader : waitingReaders) {
          if (reader->Count() == 0) return false;
        }
        return true;
      },
      kPatienceMs);
  EXPECT_TRUE(accepted) << "waiting connections were not accepted once descriptors were free; "
                        << Describe(Now()) << "\n"
                        << server_.Output();
  auto all = DigestsOf(sent);
  for (size_t i = 0; i + kWaiting < held.size(); ++i) {
    ASSERT_TRUE(readers_[i]->WaitForCount(sent.size(), kPatienceMs)) << "held client " << i;
    EXPECT_TRUE(stress::SameFrames(readers_[i]->Frames(), all)) << "held client " << i;
  }
  for (auto* reader : waitingReaders) {
    EXPECT_FALSE(reader->Corrupt());
    EXPECT_TRUE(ContiguousRunOf(reader->Frames(), all));
  }
  std::cout << "descriptor limit " << kFileLimit << ": " << capacity << " clients held, "
            << kWaiting << " accepted once others left" << std::endl;
  StopServer(kPatienceMs);
}

// Stuck, trickling and flooding clients together neither hold up the others
// nor the orderly stop, which never waits for them: not for the 10-second
// deadline of one, nor for a removed client's thread.
TEST_F(ServerUnderLoad, StuckTricklingAndFloodingClientsNeitherHoldUpOthersNorTheStop) {
  StartServer();
  auto joined = JoinAll(2);
  platform::Socket sender = joined[0];
  platform::Socket reader = joined[1];
  size_t before = Now().descriptors;
  for (int i = 0; i < 2; ++i) sockets_.push_back(Connect(kRelayPort, 5000, 4096));
  ASSERT_TRUE(WaitForDescriptors(before + 2, kPatienceMs)) << Describe(Now());
  platform::Socket trickling = sockets_.back();
  StreamReader& echo = ReadAll(sender);
  StreamReader& served = ReadAll(reader);
  readers_.push_back(std::make_unique<StreamReader>(trickling, stress::Pace{1024, 1000}));
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    Bytes frame = MakeFrame(1, 0, 64 * 1024).inbound;
    // As fast as the reader and the sender's own echo, parsing every frame,
    // take them, a few frames ahead at most: neither is ever left behind.
    for (size_t sent = 0; flooding; ++sent) {
      auto caughtUp = [&] {
        return !flooding || (served.Count() + 16 >= sent && echo.Count() + 16 >= sent);
      };
      if (!WaitUntil(caughtUp, kPatienceMs)) return;
      if (!flooding || !SendBytes(sender, frame)) return;
    }
  });
  // Well past what the system buffers for the two slow ones.
  EXPECT_TRUE(served.WaitForCount(500, kPatienceMs)) << served.Count() << " frames";
  EXPECT_FALSE(served.Ended());
  EXPECT_LT(served.LongestGapNanoseconds() / 1000000, 5000u);

  uint64_t tookMs = StopServer(kPatienceMs);
  std::cout << "the stop beside stuck, trickling and flooding clients took " << tookMs << " ms"
            << std::endl;
  RecordProperty("stop_beside_slow_clients_ms", static_cast<int>(tookMs));
  // Well within the deadline, which a stop that waited for them would take.
  EXPECT_LT(tookMs, 5000u);
  flooding = false;
  flood.join();
  EXPECT_FALSE(served.Corrupt());
}

}  // namespace
