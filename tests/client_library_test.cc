// libvantrel against the relay on real loopback sockets: frames whole and in
// order both ways, a run of frames in one call, the largest payload, the
// timeouts, a poll loop's queue, a sender whose own frames come back while it
// sends, the errors a misbehaving relay brings about, and the example program.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "platform/poll.h"
#include "platform/process.h"
#include "platform/time.h"
#include "relay/gateway.h"
#include "tests/support/child_process.h"
#include "tests/support/net.h"
#include "tests/support/stand_in_relay.h"
#include "tests/support/succeeded.h"
#include "tests/support/tls_client.h"
#include "vantrel/client.h"

using namespace testsupport;

namespace {

constexpr int kWaitMs = static_cast<int>(kPatienceMs);

vantrel::Connection Connected(uint16_t port) {
  vantrel::Connection connection;
  vantrel::ConnectOptions options;
  options.timeoutMilliseconds = kWaitMs;
  vantrel::Result result = connection.Connect("127.0.0.1", port, options);
  EXPECT_TRUE(result) << result.text();
  return connection;
}

// Clients connected through the library, each registered once this returns.
std::vector<vantrel::Connection> ConnectedClients(RunningGateway* relay, size_t count) {
  std::vector<vantrel::Connection> clients;
  for (size_t i = 0; i < count; ++i) {
    clients.push_back(Connected(relay->port()));
    EXPECT_TRUE(WaitUntil([&] { return relay->gateway()->RegisteredCount() > i; }, kWaitMs));
  }
  return clients;
}

std::vector<uint8_t> Payload(size_t size, uint32_t seed) { return PatternPayload(size, seed); }

vantrel::FrameView View(uint8_t kind, uint32_t user, const std::vector<uint8_t>& payload,
                        uint8_t spare = 0) {
  vantrel::FrameView view;
  view.kind = kind;
  view.user = user;
  view.payload = payload;
  view.spare = spare;
  return view;
}

// The next frame must be this one.
void ExpectFrame(vantrel::Connection* connection, uint8_t kind, uint32_t user,
                 const std::vector<uint8_t>& payload, uint8_t spare = 0) {
  vantrel::Frame frame;
  vantrel::Result result = connection->Receive(&frame, kWaitMs);
  ASSERT_TRUE(result) << result.text();
  EXPECT_EQ(frame.kind, kind);
  EXPECT_EQ(frame.user, user);
  EXPECT_EQ(frame.spare, spare);
  EXPECT_TRUE(frame.payload == payload) << "payload of " << frame.payload.size() << " bytes";
}

// ---- Through the relay ----

TEST(ClientLibraryTest, RunOfFramesArrivesWholeAndInOrderAtEveryClient) {
  // The second client is read only once the whole run is sent and the first
  // has read it back: a deadline that cannot pass meanwhile keeps it.
  GatewayOptions options;
  options.sendDeadlineMs = 600000;
  RunningGateway relay(options);
  auto clients = ConnectedClients(&relay, 2);
  // Sizes around the copied-together limit and past one receive buffer.
  const std::vector<size_t> sizes = {1, 12, 511, 512, 513, 4096, 70000, 300000, 7};
  std::vector<std::vector<uint8_t>> payloads;
  for (size_t i = 0; i < 300; ++i) payloads.push_back(Payload(sizes[i % sizes.size()], i));
  std::vector<vantrel::FrameView> run;
  for (size_t i = 0; i < payloads.size(); ++i) {
    run.push_back(View(static_cast<uint8_t>(i), 0xA0000000u + i, payloads[i], i % 2 ? 0x5C : 0));
  }
  vantrel::Result sent = clients[0].Send(run);
  ASSERT_TRUE(sent) << sent.text();
  EXPECT_EQ(clients[0].FramesSent(), payloads.size());
  for (auto& client : clients) {
    for (size_t i = 0; i < payloads.size(); ++i) {
      ASSERT_NO_FATAL_FAILURE(ExpectFrame(&client, static_cast<uint8_t>(i), 0xA0000000u + i,
                                          payloads[i], i % 2 ? 0x5C : 0));
    }
  }
}

TEST(ClientLibraryTest, LargestPayloadRoundTripsAndBadSizesAreRefusedWithoutHarm) {
  RunningGateway relay;
  auto clients = ConnectedClients(&relay, 1);
  vantrel::Connection& client = clients[0];
  const std::vector<uint8_t> largest = Payload(vantrel::kMaxPayload, 9);
  const std::vector<uint8_t> tooLong(vantrel::kMaxPayload + 1, 1);
  const std::vector<uint8_t> empty;
  for (const auto* bad : {&tooLong, &empty}) {
    vantrel::Result result = client.Send(3, 4, *bad);
    EXPECT_EQ(result.status(), vantrel::Status::kInvalid) << result.text();
    EXPECT_TRUE(client.IsOpen());
  }
  // A bad frame anywhere in a run refuses the whole run: nothing leaves.
  const std::vector<uint8_t> small = Payload(10, 1);
  const vantrel::FrameView mixed[] = {View(1, 1, small), View(1, 2, empty)};
  EXPECT_EQ(client.Send(mixed).status(), vantrel::Status::kInvalid);
  EXPECT_EQ(client.FramesSent(), 0u);

  vantrel::Result sent = client.Send(5, 6, largest);
  ASSERT_TRUE(sent) << sent.text();
  ASSERT_NO_FATAL_FAILURE(ExpectFrame(&client, 5, 6, largest));
}

TEST(ClientLibraryTest, TimeoutsReturnInTimeAndLoseNothing) {
  RunningGateway relay;
  auto clients = ConnectedClients(&relay, 2);
  vantrel::FrameView frame;
  uint64_t start = platform::NowNanoseconds();
  vantrel::Result nothing = clients[1].ReceiveView(&frame, 0);
  EXPECT_EQ(nothing.status(), vantrel::Status::kTimedOut) << nothing.text();
  EXPECT_LT(MillisecondsSince(start), 1000u);
  start = platform::NowNanoseconds();
  nothing = clients[1].ReceiveView(&frame, 200);
  EXPECT_EQ(nothing.status(), vantrel::Status::kTimedOut) << nothing.text();
  EXPECT_GE(MillisecondsSince(start), 190u);
  EXPECT_LT(MillisecondsSince(start), 5000u);

  // A frame that has begun when the time runs out is finished by the next call.
  const std::vector<uint8_t> payload = Payload(100, 3);
  platform::Socket raw = relay.ConnectClient();
  const Bytes bytes = InboundFrame(2, 7, payload);
  ASSERT_TRUE(SendBytes(raw, Bytes(bytes.begin(), bytes.begin() + 40)));
  EXPECT_EQ(clients[1].ReceiveView(&frame, 0).status(), vantrel::Status::kTimedOut);
  // The relay passes a frame on only once it is whole.
  ASSERT_TRUE(SendBytes(raw, Bytes(bytes.begin() + 40, bytes.end())));
  ASSERT_NO_FATAL_FAILURE(ExpectFrame(&clients[1], 2, 7, payload));
  platform::CloseSocket(raw);
}

// A poll loop queues and flushes without waiting; the payloads stay the
// caller's until FramesSent counts them.
TEST(ClientLibraryTest, QueueAndFlushFromAPollLoopSendEveryFrame) {
  RunningGateway relay;
  auto clients = ConnectedClients(&relay, 2);
  vantrel::Connection& sender = clients[0];
  std::vector<std::vector<uint8_t>> payloads;
  for (uint32_t i = 0; i < 64; ++i) payloads.push_back(Payload(256 * 1024, i));
  std::vector<vantrel::FrameView> run;
  for (uint32_t i = 0; i < payloads.size(); ++i) run.push_back(View(1, i, payloads[i]));
  ASSERT_TRUE(sender.Queue(run));
  EXPECT_EQ(sender.UnsentBytes(), payloads.size() * (256 * 1024 + 12));

  size_t received = 0;
  const uint64_t start = platform::NowNanoseconds();
  while ((sender.UnsentBytes() > 0 || received < payloads.size()) &&
         MillisecondsSince(start) < kPatienceMs) {
    platform::WaitItem items[] = {{sender.Descriptor(), true, sender.UnsentBytes() > 0},
                                  {clients[1].Descriptor(), true, false}};
    ASSERT_GE(platform::WaitReady(items, 2, 1000), 0);
    vantrel::Result flushed = sender.Flush();
    ASSERT_TRUE(flushed) << flushed.text();
    vantrel::FrameView frame;
    while (sender.ReceiveView(&frame, 0)) {
    }
    while (clients[1].ReceiveView(&frame, 0)) {
      ASSERT_EQ(frame.user, received);
      ASSERT_TRUE(std::equal(frame.payload.begin(), frame.payload.end(), payloads[received].begin(),
                             payloads[received].end()));
      ++received;
    }
  }
  EXPECT_EQ(received, payloads.size());
  EXPECT_EQ(sender.FramesSent(), payloads.size());
}

// The relay cuts a client off once more than its pending limit (64 MiB) is
// waiting for it; a sender that did not read while it sends a longer run
// would pass that with its own frames alone.
TEST(ClientLibraryTest, SenderReadsItsOwnFramesWhileItSends) {
  RunningGateway relay;
  auto clients = ConnectedClients(&relay, 1);
  const std::vector<uint8_t> payload = Payload(256 * 1024, 5);
  std::vector<vantrel::FrameView> run(400, View(4, 0, payload));
  for (uint32_t i = 0; i < run.size(); ++i) run[i].user = i;
  vantrel::Result sent = clients[0].Send(run);
  ASSERT_TRUE(sent) << sent.text();
  for (uint32_t i = 0; i < run.size(); ++i) {
    ASSERT_NO_FATAL_FAILURE(ExpectFrame(&clients[0], 4, i, payload));
  }
  EXPECT_EQ(relay.gateway()->RegisteredCount(), 1u);
}

// ---- A relay that misbehaves, and connections that fail ----

enum class Misdeed { kInboundFrame, kEmptyFrame, kCloseInsideAFrame, kCloseBetweenFrames };

struct MisdeedCase {
  const char* name;
  Misdeed misdeed;
  vantrel::Status status;
  std::string text;  // after "127.0.0.1:PORT" or "the relay at 127.0.0.1:PORT"
};

void PrintTo(const MisdeedCase& c, std::ostream* out) { *out << c.name; }

class MisbehavingRelayTest : public testing::TestWithParam<MisdeedCase> {};

// The good frame before the trouble still arrives; the trouble then closes
// the connection with its reason.
TEST_P(MisbehavingRelayTest, EndsTheConnectionWithItsReason) {
  const MisdeedCase& test = GetParam();
  StandInRelay relay;
  vantrel::Connection client = Connected(relay.port());
  platform::Socket socket = relay.Accept(kWaitMs);
  ASSERT_NE(socket, platform::kInvalidSocket);
  const std::vector<uint8_t> good = Payload(20, 1);
  Bytes bytes = Outbound(InboundFrame(1, 2, good));
  switch (test.misdeed) {
    case Misdeed::kInboundFrame: {
      const Bytes bad = InboundFrame(1, 2, good);
      bytes.insert(bytes.end(), bad.begin(), bad.end());
      break;
    }
    case Misdeed::kEmptyFrame: {
      const Bytes bad = Outbound(InboundFrame(1, 2, {}));
      bytes.insert(bytes.end(), bad.begin(), bad.end());
      break;
    }
    case Misdeed::kCloseInsideAFrame: {
      const Bytes next = Outbound(InboundFrame(1, 2, good));
      bytes.insert(bytes.end(), next.begin(), next.end() - 1);
      break;
    }
    case Misdeed::kCloseBetweenFrames:
      break;
  }
  ASSERT_TRUE(SendBytes(socket, bytes));
  if (test.misdeed != Misdeed::kInboundFrame && test.misdeed != Misdeed::kEmptyFrame) {
    relay.Close(socket);
  }
  ASSERT_NO_FATAL_FAILURE(ExpectFrame(&client, 1, 2, good));
  vantrel::Frame frame;
  vantrel::Result result = client.Receive(&frame, kWaitMs);
  EXPECT_EQ(result.status(), test.status) << result.text();
  const std::string name = "127.0.0.1:" + std::to_string(relay.port());
  EXPECT_TRUE(result.text() == name + test.text ||
              result.text() == "the relay at " + name + test.text)
      << result.text();
  EXPECT_FALSE(client.IsOpen());
  EXPECT_EQ(client.Receive(&frame, 0).status(), vantrel::Status::kInvalid);
}

INSTANTIATE_TEST_SUITE_P(
    Misdeeds, MisbehavingRelayTest,
    testing::Values(
        MisdeedCase{"InboundFrame", Misdeed::kInboundFrame, vantrel::Status::kProtocol,
                    " sent a frame without the outbound signature A5 A5 A5 (it carries 5A 5A 5A)"},
        MisdeedCase{"EmptyFrame", Misdeed::kEmptyFrame, vantrel::Status::kProtocol,
                    " sent a frame with no payload"},
        MisdeedCase{"CloseInsideAFrame", Misdeed::kCloseInsideAFrame, vantrel::Status::kFailed,
                    " closed the connection in the middle of a frame"},
        MisdeedCase{"CloseBetweenFrames", Misdeed::kCloseBetweenFrames, vantrel::Status::kClosed,
                    " closed the connection"}),
    [](const testing::TestParamInfo<MisdeedCase>& info) { return info.param.name; });

TEST(ClientLibraryConnectTest, RefusedAndTimedOutConnectionsSayWhy) {
  // A port nothing listens on: the stand-in's, once it has gone.
  uint16_t port = 0;
  {
    StandInRelay gone;
    port = gone.port();
  }
  vantrel::Connection client;
  vantrel::Result refused = client.Connect("127.0.0.1", port);
  EXPECT_EQ(refused.status(), vantrel::Status::kFailed);
  EXPECT_EQ(refused.text(),
            "cannot connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
  EXPECT_FALSE(client.IsOpen());
  vantrel::Result unknown = client.Connect("no-such-host.invalid", 1958);
  EXPECT_EQ(unknown.status(), vantrel::Status::kFailed);
  EXPECT_EQ(unknown.text().rfind("cannot connect to no-such-host.invalid:1958: ", 0), 0u)
      << unknown.text();

  // A listener whose backlog is full lets no more connections complete.
  platform::Socket full = platform::kInvalidSocket;
  platform::Status listening = platform::ListenTcp("127.0.0.1", 0, 0, &full);
  ASSERT_TRUE(listening) << listening.text();
  const uint16_t fullPort = platform::LocalPort(full);
  std::vector<vantrel::Connection> waiting;
  vantrel::ConnectOptions options;
  options.timeoutMilliseconds = 300;
  vantrel::Result timedOut;
  uint64_t start = 0;
  for (int i = 0; i < 8 && timedOut; ++i) {
    start = platform::NowNanoseconds();
    timedOut = waiting.emplace_back().Connect("127.0.0.1", fullPort, options);
  }
  EXPECT_EQ(timedOut.status(), vantrel::Status::kFailed) << "every connection completed";
  EXPECT_EQ(timedOut.text(),
            "cannot connect to 127.0.0.1:" + std::to_string(fullPort) + ": Connection timed out");
  EXPECT_GE(MillisecondsSince(start), 250u);
  EXPECT_LT(MillisecondsSince(start), 5000u);
  platform::CloseSocket(full);
}

// A host in brackets is the address inside them; a host with a port in it
// is refused before anything is touched, the open connection included.
TEST(ClientLibraryConnectTest, TakesBracketsAndRefusesAPortInTheHost) {
  REQUIRE_IPV6_LOOPBACK();
  platform::Socket listener = platform::kInvalidSocket;
  platform::Status listening = platform::ListenTcp("::1", 0, 4, &listener);
  ASSERT_TRUE(listening) << listening.text();
  const uint16_t port = platform::LocalPort(listener);
  const std::string name = "[::1]:" + std::to_string(port);
  vantrel::Connection client;
  for (const char* host : {"[::1]", "::1"}) {
    vantrel::Result result = client.Connect(host, port);
    ASSERT_TRUE(result) << host << ": " << result.text();
    EXPECT_EQ(client.Name(), name);
  }
  struct Refused {
    const char* host;
    const char* text;
  };
  for (const Refused& refused :
       {Refused{"127.0.0.1:1958",
                "the host '127.0.0.1:1958' has a port in it; give the port apart"},
        Refused{"[::1]:1958", "the host '[::1]:1958' has a port in it; give the port apart"},
        Refused{"[::1", "the host '[::1' has no closing bracket"},
        Refused{"", "the host '' is empty"}}) {
    vantrel::Result result = client.Connect(refused.host, port);
    EXPECT_EQ(result.status(), vantrel::Status::kInvalid) << refused.host;
    EXPECT_EQ(result.text(), refused.text);
    EXPECT_TRUE(client.IsOpen()) << refused.host;
    EXPECT_EQ(client.Name(), name);
  }
  platform::CloseSocket(listener);
}

TEST(ClientLibraryExampleTest, HelloSendsAFrameAndSeesItComeBack) {
  RunningGateway relay;
  testsupport::ChildProcess hello;
  ASSERT_TRUE(Succeeded(hello.Start(std::string(VANTREL_BINARY_DIR) + "/examples/hello",
                                    {"127.0.0.1", std::to_string(relay.port())}, {})));
  int status = -1;
  ASSERT_TRUE(hello.Wait(kPatienceMs, &status)) << hello.Output();
  EXPECT_EQ(status, 0) << hello.Output();
  EXPECT_EQ(hello.Output(), "relayed by 127.0.0.1:" + std::to_string(relay.port()) +
                                ": kind=1 user=42 \"hello from libvantrel\"\n");
}

// ---- TLS, against the real server ----

constexpr uint16_t kPlainPort = 1958;
constexpr uint16_t kTlsPort = 1959;

struct TlsCase {
  const char* name;
  bool serverAsksForCertificates;
  std::string ca;  // a file made by make_certs
  std::string serverName;
  std::string certificate, key;
  // Empty: taken in; else what the failure says.
  std::string refusal;
};

void PrintTo(const TlsCase& c, std::ostream* out) { *out << c.name; }

class ClientLibraryTlsTest : public testing::TestWithParam<TlsCase> {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_NETWORK();
    if (!TestCertificates::Problem().empty()) GTEST_SKIP() << TestCertificates::Problem();
  }

  void StartServer(bool asksForCertificates) {
    // Each client is read only once a whole run is sent: no deadline passes meanwhile.
    std::vector<std::string> arguments = {"--service",       "--log-level=debug",
                                          "--send-deadline", "600",
                                          "--tls-port",      std::to_string(kTlsPort),
                                          "--tls-cert",      TestCertificates::Path("server.pem"),
                                          "--tls-key",       TestCertificates::Path("server.key")};
    if (asksForCertificates) {
      arguments.insert(arguments.end(), {"--tls-client-ca", TestCertificates::Path("ca.pem")});
    }
    ASSERT_TRUE(Succeeded(server_.Start(BuiltProgram("vantrel-server"), arguments, {})));
    ASSERT_TRUE(server_.ReadOutputUntil("listening for TLS on", kPatienceMs)) << server_.Output();
  }

  static vantrel::ConnectOptions Tls(const TlsCase& test) {
    vantrel::ConnectOptions options;
    options.timeoutMilliseconds = kWaitMs;
    options.tls.enabled = true;
    options.tls.caFile = TestCertificates::Path(test.ca);
    options.tls.serverName = test.serverName;
    if (!test.certificate.empty()) {
      options.tls.certificateFile = TestCertificates::Path(test.certificate);
      options.tls.keyFile = TestCertificates::Path(test.key);
    }
    return options;
  }

  // Once its own frame has come back, a client is taken in: what is sent
  // after that reaches it.
  static vantrel::Result Join(vantrel::Connection* client, uint32_t user) {
    const std::vector<uint8_t> probe = Payload(16, user);
    if (vantrel::Result sent = client->Send(9, user, probe); !sent) return sent;
    vantrel::Frame frame;
    vantrel::Result result = client->Receive(&frame, kWaitMs);
    if (result && (frame.user != user || frame.payload != probe)) {
      return {vantrel::Status::kProtocol, "another frame came back than the probe"};
    }
    return result;
  }

  void TearDown() override {
    if (server_.Pid() <= 0) return;
    server_.Signal(SIGTERM);
    int status = -1;
    EXPECT_TRUE(server_.Wait(kPatienceMs, &status)) << server_.Output();
    EXPECT_EQ(status, 0) << server_.Output();
  }

  testsupport::ChildProcess server_;
};

TEST_P(ClientLibraryTlsTest, ConnectsOrSaysWhyNot) {
  const TlsCase& test = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartServer(test.serverAsksForCertificates));
  vantrel::Connection client;
  vantrel::Result result = client.Connect("127.0.0.1", kTlsPort, Tls(test));
  // A TLS 1.3 server judges the client's certificate after the client's
  // handshake is done: its refusal comes with the first read.
  if (result) result = Join(&client, 1);
  if (!test.refusal.empty()) {
    EXPECT_EQ(result.status(), vantrel::Status::kFailed) << result.text();
    EXPECT_NE(result.text().find(test.refusal), std::string::npos) << result.text();
    EXPECT_NE(result.text().find("127.0.0.1:1959"), std::string::npos) << result.text();
    EXPECT_FALSE(client.IsOpen());
    return;
  }
  ASSERT_TRUE(result) << result.text() << "\n" << server_.Output();
  EXPECT_EQ(client.Name(), "127.0.0.1:1959");
  if (!test.certificate.empty()) {
    ASSERT_TRUE(server_.ReadOutputUntil("over TLSv1.3, certificate CN=alice", kPatienceMs))
        << server_.Output();
  }

  // A plain client beside it: frames both ways, runs of them past a TLS
  // record and past one receive buffer, the largest payload among them.
  vantrel::Connection plain = Connected(kPlainPort);
  ASSERT_TRUE(Join(&plain, 2));
  const std::vector<size_t> sizes = {1, 511, 16384, 16385, 70000, 300000, 7};
  std::vector<std::vector<uint8_t>> payloads;
  for (size_t i = 0; i < 64; ++i) payloads.push_back(Payload(sizes[i % sizes.size()], i));
  payloads.push_back(Payload(vantrel::kMaxPayload, 64));
  std::vector<vantrel::FrameView> run;
  for (size_t i = 0; i < payloads.size(); ++i)
    run.push_back(View(3, static_cast<uint32_t>(i), payloads[i], 0x5C));
  // The plain client's Probe reached the TLS client too.
  vantrel::Frame frame;
  ASSERT_TRUE(client.Receive(&frame, kWaitMs));
  EXPECT_EQ(frame.user, 2u);
  for (vantrel::Connection* from : {&client, &plain}) {
    vantrel::Result sent = from->Send(run);
    ASSERT_TRUE(sent) << sent.text();
    for (vantrel::Connection* to : {&client, &plain}) {
      for (size_t i = 0; i < payloads.size(); ++i) {
        ASSERT_NO_FATAL_FAILURE(ExpectFrame(to, 3, static_cast<uint32_t>(i), payloads[i], 0x5C));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, ClientLibraryTlsTest,
    testing::Values(
        TlsCase{"TrustedCaAndTheAddress", false, "ca.pem", "", "", "", ""},
        TlsCase{"TrustedCaAndTheName", false, "ca.pem", "localhost", "", "", ""},
        TlsCase{"OtherCa", false, "other-ca.pem", "", "", "",
                "TLS with 127.0.0.1:1959 failed: certificate verify failed: unable to get local "
                "issuer certificate"},
        TlsCase{"NameMismatch", false, "ca.pem", "wrong.example", "", "",
                "TLS with 127.0.0.1:1959 failed: certificate verify failed: hostname mismatch"},
        TlsCase{"AddressMismatch", false, "ca.pem", "127.0.0.2", "", "",
                "certificate verify failed: IP address mismatch"},
        TlsCase{"ClientCertificateAskedAndGiven", true, "ca.pem", "", "client.pem", "client.key",
                ""},
        TlsCase{"ClientCertificateAskedAndMissing", true, "ca.pem", "", "", "",
                "tlsv13 alert certificate required"},
        TlsCase{"ClientCertificateFromAnotherCa", true, "ca.pem", "", "stranger.pem",
                "stranger.key", "alert unknown ca"}),
    [](const testing::TestParamInfo<TlsCase>& info) { return info.param.name; });

// What is wrong with the caller's files is said before anything connects.
TEST(ClientLibraryTlsFilesTest, FilesThatCannotBeUsedAreRefusedBeforeConnecting) {
  if (!TestCertificates::Problem().empty()) GTEST_SKIP() << TestCertificates::Problem();
  struct Case {
    std::string ca, certificate, key, text;
  } cases[] = {
      {"no-such-ca.pem", "", "", "cannot load the CA " + TestCertificates::Path("no-such-ca.pem")},
      {"ca.pem", "client.pem", "", "a client certificate needs its key"},
      {"ca.pem", "", "client.key", "a client certificate needs its key"},
      {"ca.pem", "client.pem", "server.key", "does not match the certificate"},
      {"ca.pem", "no-such.pem", "client.key", "cannot load the certificate"},
  };
  // Nothing listens there: a connection tried would say so instead.
  uint16_t port = 0;
  {
    StandInRelay gone;
    port = gone.port();
  }
  for (const Case& c : cases) {
    vantrel::ConnectOptions options;
    options.tls.enabled = true;
    options.tls.caFile = TestCertificates::Path(c.ca);
    if (!c.certificate.empty()) options.tls.certificateFile = TestCertificates::Path(c.certificate);
    if (!c.key.empty()) options.tls.keyFile = TestCertificates::Path(c.key);
    vantrel::Connection client;
    vantrel::Result result = client.Connect("127.0.0.1", port, options);
    EXPECT_EQ(result.status(), vantrel::Status::kInvalid) << result.text();
    EXPECT_NE(result.text().find(c.text), std::string::npos) << result.text();
    EXPECT_FALSE(client.IsOpen());
  }
}

}  // namespace
