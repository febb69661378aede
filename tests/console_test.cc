// The real vantrel-server, driven through its standard input and watched
// through its output, its exit status and real clients on port 1958.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "platform/error_text.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/time.h"
#include "tests/support/child_process.h"
#include "tests/support/net.h"
#include "tests/support/succeeded.h"

using namespace testsupport;

namespace {

constexpr uint16_t kRelayPort = 1958;
constexpr char kBannerStart[] = "Vantrel Server - ";
constexpr char kPrompt[] = "Press CTRL+C to stop...";
constexpr uint32_t kStartMilliseconds = kPatienceMs;
// The orderly shutdown takes one accept turn, which a loaded machine may
// stretch; anything near this is a hang.
constexpr uint32_t kEndMilliseconds = 10000;
// Long enough for a server that wrongly stopped to have ended.
constexpr uint32_t kStillRunningMilliseconds = 300;

uint64_t ElapsedMilliseconds(uint64_t since) {
  return (platform::NowNanoseconds() - since) / 1000000;
}

// The console must show exactly the banner, the set-up error line when one
// is expected, and the prompt, each a whole line, and nothing else.
void ExpectConsole(const std::string& output, const std::string& errorLine = "") {
  ASSERT_FALSE(output.empty());
  EXPECT_EQ(output.back(), '\n') << output;
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(output.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), errorLine.empty() ? 2u : 3u) << output;
  EXPECT_EQ(lines.front().rfind(kBannerStart, 0), 0u) << output;
  EXPECT_GT(lines.front().size(), sizeof kBannerStart - 1) << "no maker's notice: " << output;
  if (!errorLine.empty()) {
    EXPECT_EQ(lines[1], errorLine);
  }
  EXPECT_EQ(lines.back(), kPrompt);
}

class ConsoleTest : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_NETWORK();
    // A server that ends too early must fail the test, not kill it on the next write.
    platform::IgnoreBrokenPipes();
  }

  void TearDown() override {
    for (auto socket : clients_) platform::CloseSocket(socket);
  }

  void StartServer(const testsupport::ChildProcess::Options& options = {}) {
    ASSERT_TRUE(Succeeded(server_.Start(BuiltProgram("vantrel-server"), {}, options)));
    ASSERT_TRUE(server_.ReadOutputUntil(std::string(kPrompt) + "\n", kStartMilliseconds))
        << server_.Output();
  }

  // Connects one more client and proves it registered: the relay echoes a
  // probe to its sender only once the sender is registered, and every
  // earlier client must receive the probe too.
  void AddClient() {
    platform::Socket socket = Connect(kRelayPort);
    ASSERT_NE(socket, platform::kInvalidSocket);
    clients_.push_back(socket);
    ASSERT_NO_FATAL_FAILURE(
        RelayFrom(clients_.size() - 1, InboundFrame(0x10, static_cast<uint32_t>(clients_.size()),
                                                    PatternPayload(24, clients_.size()))));
  }

  // Every client, the sender included, receives the frame rewritten.
  void RelayFrom(size_t sender, const Bytes& frame) {
    ASSERT_TRUE(SendBytes(clients_[sender], frame));
    for (size_t i = 0; i < clients_.size(); ++i) {
      ASSERT_EQ(ReceiveBytes(clients_[i], frame.size()), Outbound(frame)) << "client " << i;
    }
  }

  void ExpectStillRunning() {
    int status = 0;
    EXPECT_FALSE(server_.Wait(kStillRunningMilliseconds, &status))
        << "ended with status " << status << ": " << server_.Output();
  }

  // Every client sees its connection end, within the bound, and the server
  // then ends with status 0.
  void ExpectOrderlyEnd() {
    uint64_t since = platform::NowNanoseconds();
    for (size_t i = 0; i < clients_.size(); ++i) {
      EXPECT_TRUE(ReceiveSeesEnd(clients_[i])) << "client " << i << " still connected";
    }
    EXPECT_LT(ElapsedMilliseconds(since), kEndMilliseconds);
    int status = -1;
    ASSERT_TRUE(server_.Wait(kEndMilliseconds, &status)) << "still running";
    EXPECT_EQ(status, 0);
  }

  testsupport::ChildProcess server_;
  std::vector<platform::Socket> clients_;
};

// Standard input fed in steps: the server must go on serving after each
// `keepServing` chunk and stop in order after `stop`. Standard input stays
// open throughout, so only the characters themselves can end the wait.
struct StdinCase {
  const char* name;
  std::vector<std::string> keepServing;
  std::string stop;
};

void PrintTo(const StdinCase& testCase, std::ostream* out) { *out << testCase.name; }

class ConsoleStdinTest : public ConsoleTest, public testing::WithParamInterface<StdinCase> {};

TEST_P(ConsoleStdinTest, OnlyAVisibleCharacterStopsIt) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(AddClient());
  for (const auto& chunk : GetParam().keepServing) {
    ASSERT_TRUE(server_.WriteInput(chunk));
    ASSERT_NO_FATAL_FAILURE(ExpectStillRunning());
    ASSERT_NO_FATAL_FAILURE(AddClient());
  }
  ASSERT_TRUE(server_.WriteInput(GetParam().stop));
  ExpectOrderlyEnd();
  ExpectConsole(server_.Output());
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ConsoleStdinTest,
    testing::Values(StdinCase{"EmptyLineThenLetter", {"\n"}, "q\n"},
                    StdinCase{"SpacesAndTabsThenLetter", {"   \t \t  \n"}, "x\n"},
                    StdinCase{"EveryWhiteSpaceCodeThenLetter", {" \t\n\v\f\r\n"}, "Z\n"},
                    StdinCase{"SeveralBlankLinesThenDigit", {"\n", "  \n", "\t\t\n"}, "7\n"},
                    StdinCase{"BlanksBeforeTheLetterOnItsLine", {}, " \t  s\n"},
                    // Stops at the first letter: no line end, no rest of the word needed.
                    StdinCase{"WordWithoutLineEnd", {}, "quit"},
                    StdinCase{"PunctuationWithoutLineEnd", {"\n"}, "."}),
    [](const testing::TestParamInfo<StdinCase>& info) { return info.param.name; });

// Standard input that ends before any visible character: the orderly
// shutdown follows at once.
struct EndOfInputCase {
  const char* name;
  bool fromNullDevice;
  std::string beforeEnd;
};

void PrintTo(const EndOfInputCase& testCase, std::ostream* out) { *out << testCase.name; }

class ConsoleEndOfInputTest : public ConsoleTest,
                              public testing::WithParamInterface<EndOfInputCase> {};

TEST_P(ConsoleEndOfInputTest, ShutsDownAtOnceWithStatusZero) {
  testsupport::ChildProcess::Options options;
  options.stdinFromNull = GetParam().fromNullDevice;
  ASSERT_NO_FATAL_FAILURE(StartServer(options));
  // From the prompt on: however long the start took, the end follows at once.
  uint64_t since = platform::NowNanoseconds();
  if (!GetParam().fromNullDevice) {
    ASSERT_TRUE(server_.WriteInput(GetParam().beforeEnd));
    server_.CloseInput();
  }
  int status = -1;
  ASSERT_TRUE(server_.Wait(kEndMilliseconds, &status)) << "still running";
  EXPECT_EQ(status, 0);
  EXPECT_LT(ElapsedMilliseconds(since), kEndMilliseconds);
  ExpectConsole(server_.Output());
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ConsoleEndOfInputTest,
    testing::Values(EndOfInputCase{"NullDevice", true, ""},
                    EndOfInputCase{"PipeClosedAtOnce", false, ""},
                    EndOfInputCase{"WhiteSpaceThenEnd", false, " \t\n\n \r\n"}),
    [](const testing::TestParamInfo<EndOfInputCase>& info) { return info.param.name; });

TEST_F(ConsoleTest, AFrameReachesEveryClientRewritten) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(AddClient());
  // From each client in turn, so each is seen as sender and as receiver.
  const Bytes frames[] = {
      InboundFrame(0x00, 0x00000000, {0x5A}, 0xFF),
      InboundFrame(0xA5, 0xDEADBEEF, PatternPayload(5, 1), 0x01),
      InboundFrame(0xFF, 0xFFFFFFFF, PatternPayload(70000, 2), 0x5A),
  };
  for (size_t i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(RelayFrom((i + 1) % 3, frames[i]));
  ASSERT_TRUE(server_.WriteInput("q\n"));
  ExpectOrderlyEnd();
  ExpectConsole(server_.Output());
}

TEST_F(ConsoleTest, ClientsConnectedAtTheStopAreAllDisconnected) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  for (int i = 0; i < 4; ++i) ASSERT_NO_FATAL_FAILURE(AddClient());
  // Past the accept turn's wait, so the stop finds the accept loop blocked
  // and only the orderly shutdown can end it.
  ASSERT_NO_FATAL_FAILURE(ExpectStillRunning());
  ASSERT_TRUE(server_.WriteInput("q\n"));
  ExpectOrderlyEnd();
  ExpectConsole(server_.Output());
}

TEST_F(ConsoleTest, PortInUseGivesOneErrorLineAndALetterStillEndsTheRun) {
  platform::Socket holder = platform::CreateTcpSocket();
  ASSERT_NE(holder, platform::kInvalidSocket);
  // Held by a live listener, not merely by connections of an earlier run.
  platform::SetReuseAddress(holder);
  ASSERT_EQ(platform::BindIPv4(holder, 0, kRelayPort), 0);
  ASSERT_EQ(platform::Listen(holder, 1), 0);
  // The text the system gives for this failure, found the way the server meets it.
  platform::Socket probe = platform::CreateTcpSocket();
  ASSERT_NE(probe, platform::kInvalidSocket);
  platform::SetReuseAddress(probe);
  ASSERT_NE(platform::BindIPv4(probe, 0, kRelayPort), 0);
  const std::string errorLine = platform::SystemErrorText(platform::LastSocketError());
  platform::CloseSocket(probe);

  ASSERT_NO_FATAL_FAILURE(StartServer());
  ExpectStillRunning();
  // Once the port is free again the server still serves nothing: it never
  // retries setting up its listener.
  platform::CloseSocket(holder);
  platform::Socket client = platform::kInvalidSocket;
  EXPECT_FALSE(platform::ConnectTcp("127.0.0.1", kRelayPort, &client))
      << "a connection was accepted";
  if (client != platform::kInvalidSocket) platform::CloseSocket(client);

  ASSERT_TRUE(server_.WriteInput("q\n"));
  ExpectOrderlyEnd();
  ExpectConsole(server_.Output(), errorLine);
}

// Ctrl+C stops the console in order, as a letter does; SIGHUP never ends it.
TEST_F(ConsoleTest, InterruptStopsItInOrderAndHangUpLeavesItServing) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(AddClient());
  server_.Signal(SIGHUP);
  ExpectStillRunning();
  ASSERT_NO_FATAL_FAILURE(AddClient());
  server_.Signal(SIGINT);
  ExpectOrderlyEnd();
  ExpectConsole(server_.Output());
}

// An interrupt ignored when it started, as in a script's background job,
// stays ignored: only the console's letter stops it.
TEST_F(ConsoleTest, InterruptIgnoredFromTheStartStaysIgnored) {
  ASSERT_TRUE(Succeeded(server_.Start(
      "/bin/sh", {"-c", "trap '' INT; exec \"$0\"", BuiltProgram("vantrel-server")}, {})));
  ASSERT_TRUE(server_.ReadOutputUntil(std::string(kPrompt) + "\n", kStartMilliseconds))
      << server_.Output();
  ASSERT_NO_FATAL_FAILURE(AddClient());
  server_.Signal(SIGINT);
  ExpectStillRunning();
  ASSERT_NO_FATAL_FAILURE(AddClient());
  ASSERT_TRUE(server_.WriteInput("q\n"));
  ExpectOrderlyEnd();
}

// A console whose reader has gone makes the server's writes fail; it must
// serve on regardless and still stop in order.
TEST_F(ConsoleTest, ServesOnWhenItsOutputHasNoReader) {
  // The pipe's reader ends at once; the server starts only afterwards.
  const std::string script = "( sleep 0.3; \"$0\"; echo \"server status $?\" >&2 ) | true";
  ASSERT_TRUE(
      Succeeded(server_.Start("/bin/sh", {"-c", script, BuiltProgram("vantrel-server")}, {})));
  platform::Socket socket = platform::kInvalidSocket;
  WaitUntil(
      [&] {
        if (server_.ReadOutputUntil("server status", 1)) return true;  // it ended
        return platform::ConnectTcp("127.0.0.1", kRelayPort, &socket).ok();
      },
      kStartMilliseconds);
  ASSERT_NE(socket, platform::kInvalidSocket) << "never served: " << server_.Output();
  platform::SetReceiveTimeout(socket, kPatienceMs);
  clients_.push_back(socket);
  ASSERT_NO_FATAL_FAILURE(RelayFrom(0, InboundFrame(1, 2, PatternPayload(8, 3))));

  ASSERT_TRUE(server_.WriteInput("q\n"));
  ExpectOrderlyEnd();
  EXPECT_EQ(server_.Output(), "server status 0\n");
}

}  // namespace
