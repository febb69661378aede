// TLS clients in the hub beside plain ones, on real loopback sockets with
// certificates made for the run: one order for all, client certificates,
// the wrong protocol on either port, stalled handshakes, slow TLS readers
// and the orderly stop.
#include "platform/tls.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "platform/time.h"
#include "protocol/frame.h"
#include "relay/gateway.h"
#include "tests/support/net.h"
#include "tests/support/recording_log.h"
#include "tests/support/succeeded.h"
#include "tests/support/tls_client.h"

using namespace testsupport;

namespace {

// GTEST_SKIP returns from the function it stands in, so this has to be a macro used directly in a
// test body or in SetUp. Skipping in SetUp also keeps the test body from running.
#define REQUIRE_CERTIFICATES()                                                 \
  do {                                                                         \
    if (!TestCertificates::Problem().empty())                                  \
      GTEST_SKIP() << "no test certificates: " << TestCertificates::Problem(); \
  } while (0)

// Loads the server's pair through the same call the hub's material normally comes from. The checks
// are EXPECT because ASSERT cannot be used in a function that returns a value; after a failed load
// the caller still gets whatever pointer Load left.
std::shared_ptr<const platform::TlsServerContext> ServerMaterial(const std::string& clientCa = "") {
  std::shared_ptr<platform::TlsServerContext> material;
  platform::Status status =
      platform::TlsServerContext::Load(TestCertificates::Path("server.pem"),
                                       TestCertificates::Path("server.key"), clientCa, &material);
  EXPECT_TRUE(status) << status.text();
  EXPECT_NE(material, nullptr);
  return material;
}

class TlsHub : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_CERTIFICATES(); }

  // Takes the options by value and overwrites their log and tls, so a test sets only the other
  // fields. The ASSERT leaves this function alone, which is why tests wrap the call in
  // ASSERT_NO_FATAL_FAILURE; otherwise they would go on without a TLS port.
  void Start(GatewayOptions options = {}, const std::string& clientCa = "") {
    options.log = &log;
    options.tls = ServerMaterial(clientCa);
    relay = std::make_unique<RunningGateway>(options);
    ASSERT_NE(relay->tlsPort(), 0) << log.All();
  }

  // A TLS client, registered once this returns.
  std::unique_ptr<TlsClient> ConnectTls(const TlsClient::Options& options = {}) {
    // Read before connecting, because the wait below looks for exactly one more than this. Clients
    // must therefore join one at a time: a second one joining meanwhile could carry the count past
    // the awaited value.
    size_t before = relay->gateway()->RegisteredCount();
    auto client = std::make_unique<TlsClient>();
    EXPECT_TRUE(Succeeded(client->Connect(relay->tlsPort(), options)));
    EXPECT_TRUE(
        WaitUntil([&] { return relay->gateway()->RegisteredCount() == before + 1; }, kPatienceMs));
    return client;
  }

  // Declared before the relay, which keeps a pointer to it in its options. Members are destroyed
  // in reverse order, so the log outlives the gateway that writes to it.
  RecordingLog log;
  std::unique_ptr<RunningGateway> relay;
};

TEST_F(TlsHub, TlsAndPlainClientsReceiveEveryFrameInOneOrder) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto tlsA = ConnectTls();
  platform::Socket plainA = relay->ConnectClient();
  auto tlsB = ConnectTls();
  platform::Socket plainB = relay->ConnectClient();
  EXPECT_EQ(log.CountSoon("taken in over TLSv1.3", 2), 2u) << log.All();
  EXPECT_EQ(log.CountSoon("TLS: ", 1), 1u) << log.All();

  // Each sender in a thread of its own, so that their frames interleave.
  constexpr int kPerSender = 200;
  // The kind names the sender and the user word counts its frames, so a relayed frame can be
  // traced back. The size depends on i alone: for i = 100 it is 100 + 3700 % 3000 = 800 bytes from
  // either sender, while the payload seed differs (1100 and 2100).
  auto frameOf = [](int sender, int i) {
    return InboundFrame(static_cast<uint8_t>(sender), static_cast<uint32_t>(i),
                        PatternPayload(100 + (i * 37) % 3000, sender * 1000 + i));
  };
  std::vector<std::thread> senders;
  senders.emplace_back([&] {
    for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(tlsA->Send(frameOf(1, i)));
  });
  senders.emplace_back([&] {
    for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(SendBytes(plainA, frameOf(2, i)));
  });
  // Both senders finish before anyone reads, so the whole stream has to wait in the relay and the
  // socket buffers for all four clients.
  for (auto& sender : senders) sender.join();

  // Everyone reads the same stream: 400 whole frames, each sender's in its order.
  std::vector<Bytes> streams;
  size_t total = 0;
  // Both senders' i-th frames have the same size, so doubling one sender's gives the whole stream.
  // Relayed frames are as long as those sent.
  for (int i = 0; i < kPerSender; ++i) total += 2 * (frameOf(1, i).size());
  auto readTls = [&](TlsClient* client) { return client->Receive(total); };
  // The senders are read as well: a client gets its own frames back in the common order.
  streams.push_back(readTls(tlsA.get()));
  streams.push_back(ReceiveBytes(plainA, total));
  streams.push_back(readTls(tlsB.get()));
  streams.push_back(ReceiveBytes(plainB, total));
  for (size_t s = 0; s < streams.size(); ++s) {
    // Fatal, because the walk below indexes the first stream up to total and a short one would be
    // read past its end.
    ASSERT_EQ(streams[s].size(), total) << "client " << s;
    EXPECT_EQ(streams[s], streams[0]) << "client " << s << " saw another order";
  }
  int next[3] = {0, 0, 0};
  // Walks the stream frame by frame. The header's kind picks the sender, next[kind] says which of
  // its frames is due, and that frame is rebuilt and compared byte for byte. A lost, repeated or
  // swapped frame fails at the first difference.
  for (size_t at = 0; at < total;) {
    protocol::FrameHeader header = protocol::DecodeHeader(streams[0].data() + at);
    ASSERT_EQ(header.signature, protocol::kOutboundSignature);
    // Checked before the kind is used as an index into next, whose entry 0 stays unused.
    ASSERT_TRUE(header.kind == 1 || header.kind == 2);
    Bytes expected = Outbound(frameOf(header.kind, next[header.kind]++));
    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), streams[0].begin() + at));
    at += expected.size();
  }
  EXPECT_EQ(next[1], kPerSender);
  EXPECT_EQ(next[2], kPerSender);
  platform::CloseSocket(plainA);
  platform::CloseSocket(plainB);
}

TEST_F(TlsHub, TheLargestPayloadCrossesTlsBothWays) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto tls = ConnectTls();
  platform::Socket plain = relay->ConnectClient();
  Bytes largest = InboundFrame(9, 77, PatternPayload(protocol::kMaxPayloadLength, 5));
  ASSERT_TRUE(tls->Send(largest));
  EXPECT_EQ(ReceiveBytes(plain, largest.size()), Outbound(largest));
  // The sender's own copy has to be read here, or it would stand in front of the frame the plain
  // client sends next.
  EXPECT_EQ(tls->Receive(largest.size()), Outbound(largest));
  ASSERT_TRUE(SendBytes(plain, largest));
  EXPECT_EQ(tls->Receive(largest.size()), Outbound(largest));
  platform::CloseSocket(plain);
}

struct CertificateCase {
  // Becomes the end of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  const char* certificate;  // of the client; null: none
  bool taken;
  const char* reason;  // in the failed handshake's line
};

class ClientCertificates : public TlsHub, public ::testing::WithParamInterface<CertificateCase> {};

TEST_P(ClientCertificates, AreRequiredAndChecked) {
  // Naming a client CA is what makes the server ask for certificates; the other tests pass none,
  // and their clients connect without one.
  ASSERT_NO_FATAL_FAILURE(Start({}, TestCertificates::Path("ca.pem")));
  const CertificateCase& c = GetParam();
  TlsClient::Options options;
  if (c.certificate != nullptr) {
    options.certificate = TestCertificates::Path(std::string(c.certificate) + ".pem");
    options.key = TestCertificates::Path(std::string(c.certificate) + ".key");
  }
  TlsClient client;
  const platform::Status connected = client.Connect(relay->tlsPort(), options);
  if (c.taken) {
    ASSERT_TRUE(Succeeded(connected));
    EXPECT_TRUE(log.WaitFor("taken in over TLSv1.3, certificate CN=alice")) << log.All();
    ASSERT_TRUE(client.Send(InboundFrame(1, 2, {3})));
    // Thirteen bytes are a 12-byte header and the one payload byte.
    EXPECT_EQ(client.Receive(13), Outbound(InboundFrame(1, 2, {3})));
    return;
  }
  // In TLS 1.3 the client may finish before the server refuses its certificate.
  if (connected) {
    EXPECT_TRUE(client.SeesEnd());
  }
  // The hub writes its line in its own time, so the test waits for it first; only then do the
  // counts below mean anything.
  EXPECT_TRUE(log.WaitFor(std::string("failed: ") + c.reason)) << log.All();
  EXPECT_EQ(log.CountOf("TLS handshake with 127.0.0.1:"), 1u) << log.All();
  EXPECT_EQ(log.CountOf("taken in"), 0u) << log.All();
  EXPECT_EQ(relay->gateway()->RegisteredCount(), 0u);
}

// The reasons are the TLS library's own wording, matched as fragments. Each case runs as a test of
// its own with a fresh hub, so a count of one line belongs to that case alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientCertificates,
    ::testing::Values(CertificateCase{"signed_by_the_ca", "client", true, ""},
                      CertificateCase{"missing", nullptr, false,
                                      "peer did not return a certificate"},
                      CertificateCase{"expired", "expired", false, "certificate has expired"},
                      CertificateCase{"from_another_ca", "stranger", false,
                                      "unable to get local issuer certificate"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TlsHub, TheWrongProtocolOnEitherPortIsRefusedAsBadInput) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Joined before the bad input is sent, so that anything relayed from it would arrive here.
  platform::Socket reader = relay->ConnectClient();
  // Plain frames on the TLS port: no handshake, one line, the connection ends.
  platform::Socket plainOnTls = Connect(relay->tlsPort());
  ASSERT_TRUE(SendBytes(plainOnTls, InboundFrame(1, 1, PatternPayload(64, 1))));
  EXPECT_TRUE(ReceiveSeesEnd(plainOnTls));
  EXPECT_TRUE(log.WaitFor("TLS handshake with 127.0.0.1:")) << log.All();
  // A TLS client on the plain port: its hello is a refused header.
  TlsClient tlsOnPlain;
  TlsClient::Options options;
  // The plain port answers no hello, so this bounds how long the client can wait for one.
  options.receiveTimeoutMs = 2000;
  EXPECT_FALSE(Succeeded(tlsOnPlain.Connect(relay->port(), options)));
  EXPECT_TRUE(log.WaitFor("sent a refused header")) << log.All();
  // Nothing of either reached the plain reader.
  EXPECT_TRUE(ReceivesNothing(reader, 300));
  platform::CloseSocket(plainOnTls);
  platform::CloseSocket(reader);
}

TEST_F(TlsHub, AStalledHandshakeIsDroppedAtItsDeadlineWhileOthersAreTakenIn) {
  GatewayOptions options;
  options.acceptIntervalMs = -1;
  options.handshakeTimeoutMs = 1500;
  ASSERT_NO_FATAL_FAILURE(Start(options));
  const uint64_t start = platform::NowNanoseconds();
  std::vector<platform::Socket> stalled;
  // These only connect and send no byte, so the handshake on the hub's side can neither go on nor
  // fail before its deadline.
  for (int i = 0; i < 20; ++i) stalled.push_back(Connect(relay->tlsPort()));
  // Taken in at once behind twenty handshakes that never begin.
  auto client = ConnectTls();
  // The clock started before the first stalled connection. Had the hub handled handshakes one
  // after another, even one stalled connection would have cost the newcomer the full 1500 ms.
  EXPECT_LT(MillisecondsSince(start), 1500u) << "a stalled handshake held a newcomer up";
  ASSERT_TRUE(client->Send(InboundFrame(1, 1, {1})));
  EXPECT_EQ(client->Receive(13).size(), 13u);
  for (platform::Socket socket : stalled) EXPECT_TRUE(ReceiveSeesEnd(socket));
  // Allows 100 ms below the deadline for coarse timers. An immediate drop would still fail here.
  EXPECT_GE(MillisecondsSince(start), 1400u) << "dropped before its deadline";
  EXPECT_EQ(log.CountSoon("failed: timed out after 1500 ms", 20), 20u) << log.All();
  for (platform::Socket socket : stalled) platform::CloseSocket(socket);
}

TEST_F(TlsHub, ASlowTlsReaderIsRemovedWithoutHoldingUpTheOthers) {
  GatewayOptions options;
  // Well above what one relay may queue at once (a read-ahead of frames).
  options.clientPendingLimit = 16 << 20;
  ASSERT_NO_FATAL_FAILURE(Start(options));
  TlsClient::Options small;
  // Must be the first to connect: the end of the test expects the removed client to be number 1.
  auto slow = ConnectTls(small);
  auto fast = ConnectTls();
  platform::Socket plain = relay->ConnectClient();
  platform::SetReceiveBufferSize(slow->Socket(), 4096);
  platform::Socket sender = relay->ConnectClient();
  constexpr int kFrames = 400;
  Bytes frame = InboundFrame(3, 0, PatternPayload(64 * 1024, 3));
  // In step with the others, which take each frame before the next: only
  // the one that reads nothing falls behind.
  const Bytes relayed = Outbound(frame);
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(SendBytes(sender, frame)) << log.All();
    ASSERT_EQ(fast->Receive(frame.size()), relayed) << log.All();
    ASSERT_EQ(ReceiveBytes(plain, frame.size()), relayed) << log.All();
    // The sender is a receiver too. Left unread, its own frames would pile up and it could be
    // removed as well.
    ASSERT_EQ(ReceiveBytes(sender, frame.size()), relayed) << log.All();
  }
  EXPECT_TRUE(log.WaitFor("removed: pending output over its limit")) << log.All();
  const std::string all = log.All();
  EXPECT_EQ(log.CountOf("removed"), 1u) << all;
  const size_t removal = all.find(" removed: ");
  ASSERT_NE(removal, std::string::npos);
  // Goes back from the removal to the start of its line and compares the first nine characters.
  // The trailing blank keeps client 10 and the like from matching. If the removal is on the first
  // line, rfind gives npos, and adding 1 wraps it to 0, the start of the log.
  EXPECT_EQ(all.compare(all.rfind('\n', removal) + 1, 9, "client 1 "), 0) << all;
  platform::CloseSocket(plain);
  platform::CloseSocket(sender);
}

TEST_F(TlsHub, TheOrderlyStopSaysGoodbyeToTlsClients) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto first = ConnectTls();
  auto second = ConnectTls();
  // One more still in its handshake: the stop does not wait for its deadline.
  platform::Socket opening = Connect(relay->tlsPort());
  // One frame through both clients shows that they are being served before the stop, and reading
  // it leaves nothing in front of the end.
  ASSERT_TRUE(first->Send(InboundFrame(1, 1, {1})));
  ASSERT_EQ(first->Receive(13).size(), 13u);
  ASSERT_EQ(second->Receive(13).size(), 13u);
  const uint64_t start = platform::NowNanoseconds();
  relay->StopInOrder();
  EXPECT_LT(MillisecondsSince(start), 5000u);
  // Two, not three: the connection still in its handshake was never registered as a client.
  EXPECT_TRUE(log.WaitFor("stopped: 2 clients disconnected")) << log.All();
  EXPECT_TRUE(first->SeesEnd());
  EXPECT_TRUE(second->SeesEnd());
  EXPECT_TRUE(ReceiveSeesEnd(opening));
  platform::CloseSocket(opening);
}

TEST(TlsMaterial, BadFilesAreRefusedWithTheirReason) {
  REQUIRE_CERTIFICATES();
  struct Case {
    std::string certificate, key, clientCa, reason;
  } cases[] = {
      {"missing.pem", "server.key", "", "cannot load the certificate"},
      {"server.pem", "missing.key", "", "cannot load the key"},
      {"server.pem", "client.key", "", "does not match the certificate"},
      {"server.pem", "server.key", "missing-ca.pem", "cannot load the client CA"},
      {"server.key", "server.key", "", "cannot load the certificate"},
  };
  // Each case must fail with its own reason and leave the pointer null, so that a caller cannot go
  // on with half-loaded material. The last one hands in a key file where a certificate belongs:
  // the file exists but holds the wrong thing.
  for (const Case& c : cases) {
    std::shared_ptr<platform::TlsServerContext> material;
    platform::Status status = platform::TlsServerContext::Load(
        TestCertificates::Path(c.certificate), TestCertificates::Path(c.key),
        c.clientCa.empty() ? "" : TestCertificates::Path(c.clientCa), &material);
    EXPECT_FALSE(status) << c.certificate << " " << c.key;
    EXPECT_EQ(material, nullptr) << c.certificate << " " << c.key;
    EXPECT_NE(status.text().find(c.reason), std::string::npos) << status.text();
  }
  // The counterpart to the refusals: another pair, loaded through the same call without a client
  // CA, is accepted.
  std::shared_ptr<platform::TlsServerContext> chained;
  platform::Status status = platform::TlsServerContext::Load(
      TestCertificates::Path("chained.pem"), TestCertificates::Path("chained.key"), "", &chained);
  EXPECT_TRUE(status) << status.text();
  EXPECT_NE(chained, nullptr);
}

}  // namespace
