// The real vantrel-server with options: its usage errors, the service mode,
// the stop on SIGTERM, where it listens, its limits and its event log.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/socket.h"
#include "platform/time.h"
#include "protocol/frame.h"
#include "tests/support/child_process.h"
#include "tests/support/log_lines.h"
#include "tests/support/net.h"
#include "tests/support/succeeded.h"

using namespace testsupport;

namespace {

constexpr uint16_t kRelayPort = 1958;
// The orderly stop waits for nothing: not for a turn, a deadline or a
// client's thread. Within this, however loaded the machine; a stop that
// waited for a client's 10-second deadline would not be.
constexpr uint64_t kStopMs = 5000;
constexpr uint32_t kStartMs = kPatienceMs;
constexpr uint32_t kEndMs = kPatienceMs;

std::vector<std::string> LinesOf(const std::string& output) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(output.substr(start, end - start));
  }
  if (start < output.size()) lines.push_back(output.substr(start));
  return lines;
}

size_t CountOf(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// Runs the program to its end with these arguments and standard input at its end.
struct Ran {
  int status = -1;
  std::string output;
};
Ran RunToEnd(const std::vector<std::string>& arguments) {
  testsupport::ChildProcess child;
  testsupport::ChildProcess::Options options;
  options.stdinFromNull = true;
  Ran ran;
  EXPECT_TRUE(Succeeded(child.Start(BuiltProgram("vantrel-server"), arguments, options)));
  EXPECT_TRUE(child.Wait(kEndMs, &ran.status)) << "still running: " << child.Output();
  ran.output = child.Output();
  return ran;
}

struct BadArguments {
  const char* name;
  std::vector<std::string> arguments;
  const char* named;  // what the one line must name
};

class BadArgumentsTest : public testing::TestWithParam<BadArguments> {};

// Every usage error is one line naming what is wrong, exit status 2, and
// nothing served.
TEST_P(BadArgumentsTest, GiveOneLineNamingItAndStatusTwo) {
  Ran ran = RunToEnd(GetParam().arguments);
  EXPECT_EQ(ran.status, 2) << ran.output;
  auto lines = LinesOf(ran.output);
  ASSERT_EQ(lines.size(), 1u) << ran.output;
  EXPECT_NE(lines[0].find(GetParam().named), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].rfind("vantrel-server: ", 0), 0u) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(
    Options, BadArgumentsTest,
    testing::Values(
        BadArguments{"unknown", {"--bogus"}, "--bogus"},
        BadArguments{"unknown_short", {"-x"}, "'x'"}, BadArguments{"operand", {"now"}, "'now'"},
        BadArguments{"port_missing", {"--port"}, "--port"},
        BadArguments{"port_too_large", {"--port", "65536"}, "--port"},
        BadArguments{"port_not_a_number", {"-p", "http"}, "--port"},
        BadArguments{"bind_empty", {"--bind="}, "--bind"},
        // The port is only ever --port.
        BadArguments{"bind_with_port",
                     {"--bind", "127.0.0.1:1958"},
                     "'127.0.0.1:1958' for --bind: it has a port in it; give the port with --port"},
        BadArguments{"bind_ipv6_with_port",
                     {"--bind=[::1]:1958"},
                     "'[::1]:1958' for --bind: it has a port in it; give the port with --port"},
        BadArguments{"bind_unclosed_bracket", {"-b", "[::1"}, "it has no closing bracket"},
        BadArguments{"bind_ipv4_in_brackets",
                     {"--bind=[127.0.0.1]"},
                     "it has brackets, which only an IPv6 address takes"},
        BadArguments{"service_with_value", {"--service=yes"}, "--service"},
        BadArguments{"allow_missing", {"--allow"}, "--allow"},
        BadArguments{"allow_empty", {"--allow="}, "--allow"},
        BadArguments{"allow_name", {"--allow", "localhost"}, "'localhost' is not"},
        BadArguments{"allow_prefix_too_long", {"--allow", "10.0.0.0/33"}, "0 to 32"},
        BadArguments{"allow_ipv6_prefix_too_long", {"--allow", "::1/129"}, "0 to 128"},
        BadArguments{"allow_empty_entry", {"--allow", "10.0.0.0/8,,::1"}, "--allow"},
        BadArguments{"interval_negative", {"--accept-interval", "-1"}, "--accept-interval"},
        BadArguments{"clients_zero", {"--max-clients", "0"}, "--max-clients"},
        BadArguments{"payload_zero", {"--max-payload", "0"}, "--max-payload"},
        BadArguments{"payload_over_the_protocol", {"--max-payload", "16777216"}, "--max-payload"},
        BadArguments{"deadline_zero", {"--send-deadline", "0"}, "--send-deadline"},
        BadArguments{"deadline_too_precise", {"--send-deadline", "0.0001"}, "--send-deadline"},
        BadArguments{"pending_unit", {"--max-pending", "5X"}, "--max-pending"},
        BadArguments{"pending_total_zero", {"--max-pending-total", "0"}, "--max-pending-total"},
        BadArguments{"cluster_storage_unknown",
                     {"--cluster", "nats://127.0.0.1:4222", "--cluster-storage", "disk"},
                     "--cluster-storage"},
        BadArguments{"cluster_storage_alone", {"--cluster-storage", "file"}, "--cluster"},
        BadArguments{"cluster_tls_ca_alone",
                     {"--cluster-tls-ca", "ca.pem"},
                     "--cluster-tls-ca needs --cluster"},
        BadArguments{"cluster_creds_alone",
                     {"--cluster-creds", "node.creds"},
                     "--cluster-creds needs --cluster"},
        BadArguments{"cluster_tls_cert_alone",
                     {"--cluster-tls-cert", "c.pem", "--cluster-tls-key", "k.pem"},
                     "--cluster-tls-cert needs --cluster"},
        BadArguments{"cluster_creds_empty",
                     {"--cluster", "nats://127.0.0.1:4222", "--cluster-creds="},
                     "--cluster-creds"},
        BadArguments{"cluster_tls_ca_empty",
                     {"--cluster", "nats://127.0.0.1:4222", "--cluster-tls-ca", ""},
                     "--cluster-tls-ca"},
        BadArguments{"cluster_tls_cert_without_key",
                     {"--cluster", "nats://127.0.0.1:4222", "--cluster-tls-ca", "ca.pem",
                      "--cluster-tls-cert", "c.pem"},
                     "--cluster-tls-cert needs --cluster-tls-key"},
        BadArguments{"cluster_tls_key_without_cert",
                     {"--cluster", "nats://127.0.0.1:4222", "--cluster-tls-ca", "ca.pem",
                      "--cluster-tls-key", "k.pem"},
                     "--cluster-tls-key needs --cluster-tls-cert"},
        BadArguments{"cluster_tls_cert_without_ca",
                     {"--cluster", "nats://127.0.0.1:4222", "--cluster-tls-cert", "c.pem",
                      "--cluster-tls-key", "k.pem"},
                     "--cluster-tls-cert needs --cluster-tls-ca"},
        BadArguments{
            "tls_port_without_material", {"--tls-port", "1959"}, "--tls-cert and --tls-key"},
        BadArguments{"tls_port_without_key",
                     {"--tls-port", "1959", "--tls-cert", "c.pem"},
                     "--tls-cert and --tls-key"},
        BadArguments{"tls_cert_alone", {"--tls-cert", "c.pem"}, "--tls-cert needs --tls-port"},
        BadArguments{"tls_client_ca_alone", {"--tls-client-ca", "ca.pem"}, "--tls-port"},
        BadArguments{"port_none_without_tls", {"--port", "none"}, "--port none needs --tls-port"},
        BadArguments{"tls_port_same_as_port",
                     {"--tls-port", "1958", "--tls-cert", "c.pem", "--tls-key", "k.pem"},
                     "both 1958"},
        BadArguments{"handshake_timeout_zero",
                     {"--tls-port", "1959", "--tls-cert", "c", "--tls-key", "k",
                      "--tls-handshake-timeout", "0"},
                     "--tls-handshake-timeout"},
        BadArguments{"allow_and_allow_file",
                     {"--allow", "10.0.0.0/8", "--allow-file", "f"},
                     "exclude each other"},
        BadArguments{"websocket_port_too_large", {"--websocket", "65536"}, "0 to 65535"},
        BadArguments{"websocket_ipv6_unbracketed", {"--websocket", "::1:8080"}, "in brackets"},
        BadArguments{"websocket_same_as_port", {"--websocket", "1958"}, "both 1958"},
        BadArguments{
            "websocket_tls_alone", {"--websocket-tls"}, "--websocket-tls needs --websocket"},
        BadArguments{"websocket_origin_alone",
                     {"--websocket-origin", "https://a.example"},
                     "needs --websocket"},
        BadArguments{"websocket_tls_without_material",
                     {"--websocket", "8080", "--websocket-tls"},
                     "--websocket-tls needs --tls-cert and --tls-key"},
        BadArguments{"websocket_origin_with_path",
                     {"--websocket", "8080", "--websocket-origin", "https://a.example/page"},
                     "--websocket-origin"},
        BadArguments{"websocket_origin_no_scheme",
                     {"--websocket", "8080", "--websocket-origin", "a.example"},
                     "--websocket-origin"},
        BadArguments{"websocket_ping_zero",
                     {"--websocket", "8080", "--websocket-ping", "0"},
                     "--websocket-ping"}),
    [](const testing::TestParamInfo<BadArguments>& info) { return std::string(info.param.name); });

TEST(ServerOptions, HelpAndVersionAnswerAndEnd) {
  for (const char* help : {"--help", "-h"}) {
    Ran ran = RunToEnd({help});
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.output.rfind("Usage: vantrel-server", 0), 0u) << ran.output;
    EXPECT_NE(ran.output.find("--service"), std::string::npos);
  }
  for (const char* version : {"--version", "-V"}) {
    Ran ran = RunToEnd({version});
    EXPECT_EQ(ran.status, 0);
    auto lines = LinesOf(ran.output);
    ASSERT_EQ(lines.size(), 1u) << ran.output;
    EXPECT_EQ(lines[0].rfind("vantrel-server ", 0), 0u) << lines[0];
  }
}

// One run of the real server in this test's private network.
class RunningServer : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_NETWORK();
    platform::IgnoreBrokenPipes();
  }
  void TearDown() override {
    for (auto socket : sockets_) platform::CloseSocket(socket);
  }

  // Starts it and waits for `ready` in its output.
  void Start(const std::vector<std::string>& arguments, const std::string& ready,
             testsupport::ChildProcess::Options options = {}) {
    ASSERT_TRUE(Succeeded(server_.Start(BuiltProgram("vantrel-server"), arguments, options)));
    ASSERT_TRUE(server_.ReadOutputUntil(ready, kStartMs)) << server_.Output();
  }

  // A client that the relay has taken in: its own frame comes back to it.
  platform::Socket Join(const std::string& host = "127.0.0.1", uint16_t port = kRelayPort) {
    platform::Socket socket = platform::kInvalidSocket;
    platform::Status status = platform::ConnectTcp(host, port, &socket);
    EXPECT_TRUE(status) << status.text();
    if (!status) return socket;
    sockets_.push_back(socket);
    platform::SetReceiveTimeout(socket, kPatienceMs);
    Bytes probe = InboundFrame(1, static_cast<uint32_t>(sockets_.size()), Bytes(8, 1));
    EXPECT_TRUE(SendBytes(socket, probe));
    EXPECT_EQ(ReceiveBytes(socket, probe.size()), Outbound(probe)) << server_.Output();
    return socket;
  }

  // Sends SIGTERM: the server must stop in order, exit 0 and end every
  // connection, all at once.
  void StopWithSignal() {
    uint64_t start = platform::NowNanoseconds();
    server_.Signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(server_.Wait(kEndMs, &status)) << server_.Output();
    uint64_t tookMs = MillisecondsSince(start);
    EXPECT_EQ(status, 0) << server_.Output();
    EXPECT_LT(tookMs, kStopMs);
    for (auto socket : sockets_) EXPECT_TRUE(ReceiveSeesEnd(socket));
  }

  testsupport::ChildProcess server_;
  std::vector<platform::Socket> sockets_;
};

TEST_F(RunningServer, SigtermStopsTheConsoleProgramInOrder) {
  Start({}, "Press CTRL+C to stop...\n");
  for (int i = 0; i < 3; ++i) Join();
  StopWithSignal();
}

// As a service it prints nothing, does not read its input (here at its end
// from the start) and stops in order on SIGTERM or SIGINT.
TEST_F(RunningServer, ServiceIgnoresItsInputAndStopsOnASignal) {
  testsupport::ChildProcess::Options options;
  options.stdinFromNull = true;
  ASSERT_TRUE(Succeeded(server_.Start(BuiltProgram("vantrel-server"), {"--service"}, options)));
  // It says nothing: its socket in the system's table tells that it listens.
  ASSERT_TRUE(WaitUntil([] { return Listening(kRelayPort); }, kStartMs));
  for (int i = 0; i < 3; ++i) Join();
  EXPECT_EQ(server_.Output(), "");
  StopWithSignal();
  EXPECT_EQ(server_.Output(), "");
}

TEST_F(RunningServer, ServiceStopsInOrderOnSigint) {
  Start({"--service", "--log"}, "listening on");
  Join();
  server_.Signal(SIGINT);
  int status = -1;
  ASSERT_TRUE(server_.Wait(kEndMs, &status));
  EXPECT_EQ(status, 0) << server_.Output();
  EXPECT_NE(server_.Output().find("stopping, as asked by SIGINT"), std::string::npos);
}

// The log tells each event once, with a timestamp, and never a frame.
TEST_F(RunningServer, LogTellsListeningClientsRefusedHeadersAndTheStop) {
  Start({"--service", "--log-level=debug", "--port", "0"}, "listening on");
  ASSERT_TRUE(server_.ReadOutputUntil("\n", kStartMs));
  std::string first = LinesOf(server_.Output()).front();
  size_t colon = first.rfind(':');
  ASSERT_NE(colon, std::string::npos) << first;
  uint16_t port = static_cast<uint16_t>(std::stoi(first.substr(colon + 1)));
  EXPECT_NE(port, 0);
  EXPECT_NE(port, kRelayPort);
  platform::Socket a = Join("127.0.0.1", port);
  platform::Socket b = Join("127.0.0.1", port);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(SendBytes(a, InboundFrame(2, 2, Bytes(100, 2))));
  Bytes bad = InboundFrame(3, 3, Bytes(4, 3));
  bad[1] = 0x5B;
  ASSERT_TRUE(SendBytes(b, bad));
  ASSERT_TRUE(server_.ReadOutputUntil("refused header", kStartMs)) << server_.Output();
  StopWithSignal();
  std::string log = server_.Output();
  EXPECT_EQ(CountOf(log, "taken in"), 2u) << log;
  EXPECT_NE(log.find(" (127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("stopped: 2 clients disconnected in"), std::string::npos) << log;
  for (const auto& line : LinesOf(log)) {
    // 2026-12-18T20:41:07.123Z
    ASSERT_GT(line.size(), 25u) << line;
    EXPECT_EQ(line[10], 'T') << line;
    EXPECT_EQ(line[23], 'Z') << line;
  }
  EXPECT_LT(LinesOf(log).size(), 10u) << "a line per frame? " << log;
}

TEST_F(RunningServer, BoundToOneAddressItRefusesTheOthers) {
  Start({"--service", "--log", "--bind", "127.0.0.1"}, "listening on 127.0.0.1:1958");
  Join("127.0.0.1");
  platform::Socket other = platform::kInvalidSocket;
  platform::Status status = platform::ConnectTcp("127.0.0.2", kRelayPort, &other);
  EXPECT_FALSE(status);
  EXPECT_NE(status.text().find("refused"), std::string::npos) << status.text();
  if (other != platform::kInvalidSocket) platform::CloseSocket(other);
  StopWithSignal();
}

// However the address is written, bare or in brackets, the server listens on
// it and names it in one way.
class IPv6Bind : public RunningServer,
                 public testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(IPv6Bind, ServesIPv6Loopback) {
  REQUIRE_IPV6_LOOPBACK();
  testsupport::ChildProcess::Options options;
  std::vector<std::string> arguments = {"--service", "--log"};
  arguments.insert(arguments.end(), GetParam().begin(), GetParam().end());
  ASSERT_TRUE(Succeeded(server_.Start(BuiltProgram("vantrel-server"), arguments, options)));
  ASSERT_TRUE(server_.ReadOutputUntil("\n", kStartMs)) << server_.Output();
  ASSERT_NE(server_.Output().find("listening on [::1]:1958"), std::string::npos)
      << server_.Output();
  EXPECT_EQ(server_.Output().find("[["), std::string::npos) << server_.Output();
  platform::Socket six = Join("::1");
  platform::Socket also = Join("::1");
  Bytes frame = InboundFrame(6, 6, Bytes(6, 6));
  ASSERT_TRUE(SendBytes(six, frame));
  EXPECT_EQ(ReceiveBytes(also, frame.size()), Outbound(frame));
  StopWithSignal();
}

INSTANTIATE_TEST_SUITE_P(Written, IPv6Bind,
                         testing::Values(std::vector<std::string>{"-b", "::1"},
                                         std::vector<std::string>{"--bind=[::1]"},
                                         std::vector<std::string>{"--bind", "[::1]"}));

// Where it cannot listen, a service says so in one line and ends with 1 at
// once, with its log on or off.
TEST_F(RunningServer, ServiceThatCannotListenSaysSoAndEnds) {
  Start({"--service", "--log"}, "listening on");
  for (const auto& arguments :
       std::vector<std::vector<std::string>>{{"--service"}, {"--service", "--log"}}) {
    Ran ran = RunToEnd(arguments);
    EXPECT_EQ(ran.status, 1);
    auto lines = LinesOf(ran.output);
    ASSERT_EQ(lines.size(), 1u) << ran.output;
    EXPECT_EQ(lines[0].rfind("vantrel-server: cannot listen on 0.0.0.0:1958: ", 0), 0u) << lines[0];
  }
  StopWithSignal();
}

// A hang-up never ends the service; it serves on and still stops in order.
TEST_F(RunningServer, HangUpLeavesTheServiceServing) {
  Start({"--service", "--log"}, "listening on");
  Join();
  server_.Signal(SIGHUP);
  int status = -1;
  EXPECT_FALSE(server_.Wait(300, &status)) << "ended with " << status << ": " << server_.Output();
  Join();
  StopWithSignal();
}

TEST_F(RunningServer, ConnectionsBeyondMaxClientsAreClosedAtOnce) {
  Start({"--service", "--log", "--max-clients", "2"}, "listening on");
  Join();
  Join();
  platform::Socket third = Connect(kRelayPort);
  sockets_.push_back(third);
  EXPECT_TRUE(ReceiveSeesEnd(third));
  EXPECT_TRUE(server_.ReadOutputUntil("clients already", kStartMs)) << server_.Output();
  StopWithSignal();
}

// A header announcing more than the limit ends that client's reading, like
// a wrong signature; frames within it go on.
TEST_F(RunningServer, MaxPayloadRefusesLongerFrames) {
  Start({"--service", "--log", "--max-payload", "100"}, "listening on");
  platform::Socket reader = Join();
  platform::Socket sender = Join();
  // The sender's probe, which the reader got too.
  ASSERT_EQ(ReceiveBytes(reader, protocol::kHeaderSize + 8).size(), protocol::kHeaderSize + 8);
  Bytes fits = InboundFrame(1, 1, PatternPayload(100, 1));
  ASSERT_TRUE(SendBytes(sender, fits));
  EXPECT_EQ(ReceiveBytes(reader, fits.size()), Outbound(fits));
  ASSERT_TRUE(SendBytes(sender, InboundFrame(2, 2, PatternPayload(101, 2))));
  EXPECT_TRUE(server_.ReadOutputUntil("announced a payload over 100 bytes", kStartMs))
      << server_.Output();
  EXPECT_TRUE(ReceivesNothing(reader, 300));
  StopWithSignal();
}

// With no wait between turns, a thousand connections at once are all taken in
// within moments, not a hundred seconds.
TEST_F(RunningServer, AThousandConnectionsAtOnceAreTakenInQuickly) {
  Start({"--service", "--log-level=debug"}, "listening on");
  uint64_t start = platform::NowNanoseconds();
  for (int i = 0; i < 1000; ++i) {
    platform::Socket socket = Connect(kRelayPort);
    ASSERT_NE(socket, platform::kInvalidSocket);
    sockets_.push_back(socket);
  }
  // One connection a turn would take 100 s. The bound leaves room for a
  // sanitized server on a loaded machine, which can need tens of seconds.
  EXPECT_TRUE(server_.ReadOutputUntil("client 1000 (127.0.0.1", 90000))
      << CountOf(server_.Output(), "taken in") << " taken in";
  uint64_t tookMs = MillisecondsSince(start);
  std::cout << "1000 connections taken in within " << tookMs << " ms" << std::endl;
  EXPECT_LT(tookMs, 80000u);
  StopWithSignal();
}

// A run of the server with an allow list: a peer it takes is served as
// ever; any other sees its connection end at once, with nothing sent to it,
// is never taken in, and is told once in the log.
struct AllowCase {
  const char* name;
  std::vector<std::string> arguments;
  bool ipv6;
  // Null: nobody is allowed, or refused.
  const char* allowedHost;
  const char* refusedHost;
  // How the log names the refused peer, up to its port.
  const char* refusedName;
};

class AllowTest : public RunningServer, public testing::WithParamInterface<AllowCase> {};

TEST_P(AllowTest, TakesOnlyAllowedPeersAndTellsEachRefusal) {
  const AllowCase& c = GetParam();
  if (c.ipv6) REQUIRE_IPV6_LOOPBACK();
  std::vector<std::string> arguments = {"--log-level=debug"};
  arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
  Start(arguments, "listening on");
  platform::Socket allowed = c.allowedHost != nullptr ? Join(c.allowedHost) : -1;
  const size_t kRefused = c.refusedHost != nullptr ? 2 : 0;
  std::vector<platform::Socket> refused;
  for (size_t i = 0; i < kRefused; ++i) {
    platform::Socket socket = platform::kInvalidSocket;
    platform::Status status = platform::ConnectTcp(c.refusedHost, kRelayPort, &socket);
    ASSERT_TRUE(status) << status.text();
    platform::SetReceiveTimeout(socket, kEndMs);
    sockets_.push_back(socket);
    refused.push_back(socket);
  }
  // Reads what has come so far: the needle is never printed.
  auto refusals = [&] {
    server_.ReadOutputUntil("\x01", 20);
    return CountTold(server_.Output(), ": not allowed\n", "refused: not allowed");
  };
  ASSERT_TRUE(WaitUntil([&] { return refusals() == kRefused; }, kStartMs)) << server_.Output();
  if (allowed != -1) {
    Bytes frame = InboundFrame(4, 4, PatternPayload(64, 4));
    ASSERT_TRUE(SendBytes(allowed, frame));
    EXPECT_EQ(ReceiveBytes(allowed, frame.size()), Outbound(frame));
  }
  for (platform::Socket socket : refused) {
    uint8_t byte = 0;
    EXPECT_EQ(platform::Receive(socket, &byte, 1), 0) << "not ended at once, or sent a frame";
  }
  StopWithSignal();
  const std::string log = server_.Output();
  if (c.refusedName != nullptr) {
    EXPECT_EQ(CountTold(log, std::string("refused ") + c.refusedName, "refused: not allowed"),
              kRefused)
        << log;
  }
  EXPECT_EQ(CountTold(log, ": not allowed\n", "refused: not allowed"), kRefused) << log;
  const size_t takenIn = allowed != -1 ? 1 : 0;
  EXPECT_EQ(CountOf(log, "taken in"), takenIn) << log;
  EXPECT_NE(log.find(takenIn == 1 ? "stopped: 1 client " : "stopped: 0 clients "),
            std::string::npos)
      << log;
}

INSTANTIATE_TEST_SUITE_P(
    Peers, AllowTest,
    testing::Values(AllowCase{"ipv4_allowed",
                              {"--service", "--allow", "10.0.0.0/8,127.0.0.0/8"},
                              false,
                              "127.0.0.1",
                              nullptr,
                              nullptr},
                    AllowCase{"ipv4_refused",
                              {"--service", "--allow", "10.0.0.0/8,::1"},
                              false,
                              nullptr,
                              "127.0.0.1",
                              "127.0.0.1:"},
                    AllowCase{"ipv4_refused_in_the_console",
                              {"--allow=192.168.0.0/16"},
                              false,
                              nullptr,
                              "127.0.0.1",
                              "127.0.0.1:"},
                    AllowCase{"ipv6_allowed_ipv4_refused",
                              {"--service", "--bind", "::", "--allow", "::1/128"},
                              true,
                              "::1",
                              "127.0.0.1",
                              "[::ffff:127.0.0.1]:"},
                    AllowCase{"ipv4_allowed_in_its_mapped_form_ipv6_refused",
                              {"--service", "--bind", "::", "--allow", "127.0.0.1"},
                              true,
                              "127.0.0.1",
                              "::1",
                              "[::1]:"},
                    AllowCase{"ipv4_allowed_ipv6_refused_in_the_console",
                              {"--bind", "::", "--allow", "::ffff:127.0.0.0/104"},
                              true,
                              "127.0.0.1",
                              "::1",
                              "[::1]:"}),
    [](const testing::TestParamInfo<AllowCase>& info) { return std::string(info.param.name); });

// Behind a flood of queued connections, a newcomer is served before most of
// them rather than after all. The server is stopped while they queue, so the
// flood is whole before it takes the first one in.
TEST_F(RunningServer, ANewcomerBehindAFloodIsServedBeforeIt) {
  constexpr size_t kFlood = 2000;
  platform::RaiseDescriptorLimit();
  testsupport::ChildProcess::Options options;
  options.fileLimit = 2 * kFlood + 256;
  Start({"--service", "--log-level=debug"}, "listening on", options);
  server_.Signal(SIGSTOP);
  for (size_t i = 0; i < kFlood; ++i) {
    platform::Socket socket = Connect(kRelayPort);
    ASSERT_NE(socket, platform::kInvalidSocket) << i;
    sockets_.push_back(socket);
  }
  platform::Socket newcomer = Connect(kRelayPort);
  ASSERT_NE(newcomer, platform::kInvalidSocket);
  sockets_.push_back(newcomer);
  Bytes probe = InboundFrame(1, 1, Bytes(8, 1));
  ASSERT_TRUE(SendBytes(newcomer, probe));
  server_.Signal(SIGCONT);
  // Its log is read meanwhile: a pipe left full would hold the relay up.
  ASSERT_TRUE(server_.ReadOutputUntil("client " + std::to_string(kFlood + 1) + " (", 30000))
      << CountOf(server_.Output(), "taken in") << " taken in";
  platform::SetReceiveTimeout(newcomer, 30000);
  EXPECT_EQ(ReceiveBytes(newcomer, probe.size()), Outbound(probe));
  const std::string name = "(" + platform::LocalAddress(newcomer) + ") taken in";
  ASSERT_TRUE(server_.ReadOutputUntil(name, kStartMs)) << CountOf(server_.Output(), "taken in");
  const std::string& output = server_.Output();
  const size_t before = CountOf(output.substr(0, output.find(name)), "taken in");
  EXPECT_LT(before, kFlood / 2) << "taken in after " << before << " of the flood";
  // Its stop with so many clients is not timed here.
  server_.Signal(SIGTERM);
  int status = -1;
  EXPECT_TRUE(server_.Wait(30000, &status)) << "no stop";
  EXPECT_EQ(status, 0);
}

// A connection reset before the relay took it is still named by its peer.
TEST_F(RunningServer, AConnectionResetBeforeItWasTakenIsNamed) {
  Start({"--service", "--log-level=debug"}, "listening on");
  server_.Signal(SIGSTOP);
  platform::Socket socket = Connect(kRelayPort);
  ASSERT_NE(socket, platform::kInvalidSocket);
  const std::string name = "(" + platform::LocalAddress(socket) + ")";
  platform::SetLingerReset(socket);
  platform::CloseSocket(socket);
  server_.Signal(SIGCONT);
  EXPECT_TRUE(server_.ReadOutputUntil("reset its connection", kStartMs)) << server_.Output();
  EXPECT_NE(server_.Output().find(name + " reset its connection"), std::string::npos)
      << server_.Output();
  StopWithSignal();
}

// Clients that ended their sending side hold no descriptor that a newcomer
// needs: out of descriptors, they go first, and every newcomer is served.
TEST_F(RunningServer, HalfClosedClientsGiveTheirDescriptorsToNewcomers) {
  constexpr size_t kEach = 40;
  testsupport::ChildProcess::Options options;
  options.fileLimit = 64;
  Start({"--service", "--log-level=debug"}, "listening on", options);
  for (size_t i = 0; i < kEach; ++i) platform::ShutdownSending(Join());
  ASSERT_TRUE(WaitUntil(
      [&] {
        server_.ReadOutputUntil("closed its connection\n\n", 20);
        return CountOf(server_.Output(), "closed its connection") == kEach;
      },
      kStartMs))
      << server_.Output();
  for (size_t i = 0; i < kEach; ++i) {
    Join();
    ASSERT_FALSE(HasFailure()) << "newcomer " << i;
  }
  EXPECT_TRUE(server_.ReadOutputUntil("half closed, and its descriptor was needed", kStartMs))
      << server_.Output();
  EXPECT_EQ(CountOf(server_.Output(), "out of descriptors"), 0u) << server_.Output();
  StopWithSignal();
}

// Out of descriptors, connections wait their turn; the log says so once,
// and once more when they are taken in again.
TEST_F(RunningServer, RunningOutOfDescriptorsIsToldOnceAndLeft) {
  constexpr uint64_t kFileLimit = 64;
  testsupport::ChildProcess::Options options;
  options.fileLimit = kFileLimit;
  Start({"--service", "--log-level=debug"}, "listening on", options);
  const size_t before = DescriptorsBelow(server_.Pid(), kFileLimit);
  for (int i = 0; i < 80; ++i) {
    platform::Socket socket = Connect(kRelayPort);
    ASSERT_NE(socket, platform::kInvalidSocket);
    sockets_.push_back(socket);
  }
  ASSERT_TRUE(server_.ReadOutputUntil("out of descriptors", kStartMs)) << server_.Output();
  // Every connection it took, one descriptor each, is told once registered,
  // some of them after that line: all of them read.
  EXPECT_TRUE(WaitUntil(
      [&] {
        server_.ReadOutputUntil("a line it never prints", 20);
        return DescriptorsBelow(server_.Pid(), kFileLimit) == kFileLimit &&
               CountOf(server_.Output(), "taken in") == kFileLimit - before;
      },
      kPatienceMs))
      << DescriptorsBelow(server_.Pid(), kFileLimit) << " descriptors: " << server_.Output();
  EXPECT_EQ(CountOf(server_.Output(), "out of descriptors"), 1u);
  // Those taken in leave; their removal frees descriptors for the rest.
  size_t taken = CountOf(server_.Output(), "taken in");
  ASSERT_GT(taken, 35u);
  for (size_t i = 0; i < 30; ++i) {
    platform::SetLingerReset(sockets_[i]);
    platform::CloseSocket(sockets_[i]);
  }
  sockets_.erase(sockets_.begin(), sockets_.begin() + 30);
  // A frame from a remaining client makes the relay see the others gone.
  platform::Socket last = sockets_.front();
  ASSERT_TRUE(SendBytes(last, InboundFrame(1, 1, Bytes(4, 1))));
  EXPECT_TRUE(server_.ReadOutputUntil("descriptors free again", kStartMs)) << server_.Output();
  std::string next = "client " + std::to_string(taken + 1) + " (";
  EXPECT_TRUE(server_.ReadOutputUntil(next, kStartMs)) << server_.Output();
  server_.Signal(SIGTERM);
  int status = -1;
  EXPECT_TRUE(server_.Wait(kEndMs, &status));
  EXPECT_EQ(status, 0);
}

}  // namespace
