// The real vantrel-server with TLS: the TLS listener alone, material that
// cannot be loaded, and SIGHUP reloading the certificate and the allow file
// while connections already up keep theirs.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/socket.h"
#include "protocol/frame.h"
#include "tests/support/child_process.h"
#include "tests/support/net.h"
#include "tests/support/succeeded.h"
#include "tests/support/tls_client.h"

using namespace testsupport;

namespace {

// Where the server listens for plain TCP when it is given no --port, which
// HangUpReloadsTheAllowFile depends on.
constexpr uint16_t kPlainPort = 1958;
constexpr uint16_t kTlsPort = 1959;

void Copy(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// The temporary stream closes at the end of the statement, so the text is in the file before a
// test sends its next signal.
void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Runs one server per test on copies of the shared certificates, kept in a directory named after
// the test. A test can therefore overwrite the files the server was started with, and signal it to
// reread them, without changing what other tests load.
class TlsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_NETWORK();
    if (!TestCertificates::Problem().empty()) GTEST_SKIP() << TestCertificates::Problem();
    platform::IgnoreBrokenPipes();
    directory = TestCertificates::Path(
        "run-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(directory);
    certificate = directory + "/server.pem";
    key = directory + "/server.key";
    Copy(TestCertificates::Path("server.pem"), certificate);
    Copy(TestCertificates::Path("server.key"), key);
  }

  void Start(std::vector<std::string> arguments, const std::string& ready) {
    arguments.insert(arguments.begin(), {"--service", "--log"});
    ASSERT_TRUE(Succeeded(server.Start(BuiltProgram("vantrel-server"), arguments, {})));
    ASSERT_TRUE(server.ReadOutputUntil(ready, kPatienceMs)) << server.Output();
  }
  std::vector<std::string> TlsArguments() {
    return {"--tls-port", std::to_string(kTlsPort), "--tls-cert", certificate, "--tls-key", key};
  }
  // The server handles the signal in its own time, so a connection made before the line appears
  // could still meet the old material. A failed ASSERT leaves only this helper; callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to end the test too.
  void HangUpAndWaitFor(const std::string& line) {
    server.Signal(SIGHUP);
    ASSERT_TRUE(server.ReadOutputUntil(line, kPatienceMs)) << server.Output();
  }
  // A TLS client whose own frame has come back: taken in.
  std::unique_ptr<TlsClient> Join() {
    // The server relays a frame to its sender as well, so the echo proves this client is taken in.
    // Clients that joined earlier get the probe too and must read it before any later frame. The
    // checks are EXPECT because ASSERT cannot be used in a function that returns a value.
    auto client = std::make_unique<TlsClient>();
    EXPECT_TRUE(Succeeded(client->Connect(kTlsPort))) << server.Output();
    Bytes probe = InboundFrame(1, 1, Bytes(8, 1));
    EXPECT_TRUE(client->Send(probe));
    EXPECT_EQ(client->Receive(probe.size()), Outbound(probe)) << server.Output();
    return client;
  }
  void StopInOrder() {
    server.Signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(server.Wait(kPatienceMs, &status)) << server.Output();
    EXPECT_EQ(status, 0) << server.Output();
  }

  std::string directory, certificate, key;
  testsupport::ChildProcess server;
};

TEST_F(TlsServer, PortNoneLeavesTheTlsListenerAlone) {
  std::vector<std::string> arguments = TlsArguments();
  arguments.insert(arguments.end(), {"--port", "none"});
  Start(arguments, "listening for TLS on 0.0.0.0:1959");
  auto client = Join();
  platform::Socket plain = platform::kInvalidSocket;
  EXPECT_FALSE(platform::ConnectTcp("127.0.0.1", kPlainPort, &plain));
  if (plain != platform::kInvalidSocket) platform::CloseSocket(plain);
  // The TLS listener's line says "listening for TLS on", which does not contain this text, so it
  // cannot trip the check.
  EXPECT_EQ(server.Output().find("listening on"), std::string::npos) << server.Output();
  StopInOrder();
  EXPECT_TRUE(client->SeesEnd());
}

TEST_F(TlsServer, HangUpLoadsNewMaterialForNewConnectionsAndKeepsItWhenBroken) {
  constexpr uint16_t kMonitorPort = 9100;
  std::vector<std::string> arguments = TlsArguments();
  arguments.insert(arguments.end(), {"--monitor", std::to_string(kMonitorPort)});
  Start(arguments, "listening for TLS on");
  auto before = Join();
  EXPECT_EQ(before->ServerIssuer(), "/CN=Vantrel Test CA");
  // The chained certificate, through the intermediate CA.
  Copy(TestCertificates::Path("chained.pem"), certificate);
  // Both files are replaced before the signal, since the server checks that the key matches the
  // certificate.
  Copy(TestCertificates::Path("chained.key"), key);
  ASSERT_NO_FATAL_FAILURE(HangUpAndWaitFor("reloaded the TLS certificate, key and client CAs"));
  auto after = Join();
  EXPECT_EQ(after->ServerIssuer(), "/CN=Vantrel Test Intermediate");
  // The monitoring port's HTTPS shows the new certificate too.
  TlsClient monitor;
  // The line Start waited for speaks of the TLS listener alone, so the monitoring port is polled
  // until it is open.
  ASSERT_TRUE(WaitUntil([&] { return Listening(kMonitorPort); }, kPatienceMs));
  ASSERT_TRUE(Succeeded(monitor.Connect(kMonitorPort)));
  EXPECT_EQ(monitor.ServerIssuer(), "/CN=Vantrel Test Intermediate");
  // A broken certificate keeps what is in use, and says why.
  Write(certificate, "not a certificate\n");
  ASSERT_NO_FATAL_FAILURE(
      HangUpAndWaitFor("kept the TLS material in use: cannot load the certificate"));
  auto later = Join();
  EXPECT_EQ(later->ServerIssuer(), "/CN=Vantrel Test Intermediate");
  // A key that does not match keeps it too.
  Copy(TestCertificates::Path("server.pem"), certificate);
  // The files now pair the first server certificate with chained.key, which belongs to the other
  // one.
  ASSERT_NO_FATAL_FAILURE(HangUpAndWaitFor("does not match the certificate"));
  // The connection made before every reload still relays both ways.
  const size_t probe = Outbound(InboundFrame(1, 1, Bytes(8, 1))).size();
  // Probes from later joiners are still unread: before has those of after and later, hence two,
  // after has the one from later, and later has none. Reading them here lets the comparison below
  // start at the new frame.
  EXPECT_EQ(before->Receive(2 * probe).size(), 2 * probe);
  EXPECT_EQ(after->Receive(probe).size(), probe);
  Bytes frame = InboundFrame(2, 2, PatternPayload(5000, 2));
  ASSERT_TRUE(before->Send(frame));
  for (TlsClient* client : {before.get(), after.get(), later.get()}) {
    // The sender is in the list too, since its own frame comes back to it.
    EXPECT_EQ(client->Receive(frame.size()), Outbound(frame));
  }
  StopInOrder();
}

TEST_F(TlsServer, HangUpReloadsTheAllowFile) {
  const std::string allow = directory + "/allow";
  Write(allow, "# only the far network\n10.9.0.0/16\n");
  Start({"--allow-file", allow}, "listening on");
  platform::Socket refused = Connect(kPlainPort);
  EXPECT_TRUE(ReceiveSeesEnd(refused));
  ASSERT_TRUE(server.ReadOutputUntil(": not allowed", kPatienceMs)) << server.Output();
  Write(allow, "10.9.0.0/16, 127.0.0.1\n");
  ASSERT_NO_FATAL_FAILURE(HangUpAndWaitFor("reloaded the allow list from " + allow));
  platform::Socket taken = Connect(kPlainPort);
  Bytes probe = InboundFrame(1, 1, Bytes(4, 1));
  ASSERT_TRUE(SendBytes(taken, probe));
  // Connecting proves nothing here, as the refused client connected too; only the echoed frame
  // shows that this one was let in.
  EXPECT_EQ(ReceiveBytes(taken, probe.size()), Outbound(probe)) << server.Output();
  // An allow file that holds nothing would let everyone in: it is kept.
  Write(allow, "# nobody\n");
  ASSERT_NO_FATAL_FAILURE(HangUpAndWaitFor("kept the allow list in use: " + allow));
  StopInOrder();
  platform::CloseSocket(refused);
  platform::CloseSocket(taken);
}

TEST_F(TlsServer, MaterialThatCannotBeLoadedStopsTheStartWithOneLine) {
  // Opens like a certificate but has no end line, so the file can be read and still fails to
  // parse, unlike the missing one.
  Write(directory + "/broken.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n");
  struct Case {
    std::vector<std::string> arguments;
    std::string line;
  } cases[] = {
      {{"--tls-cert", directory + "/missing.pem", "--tls-key", key},
       "cannot load the certificate " + directory + "/missing.pem"},
      {{"--tls-cert", directory + "/broken.pem", "--tls-key", key}, "cannot load the certificate"},
      {{"--tls-cert", certificate, "--tls-key", TestCertificates::Path("client.key")},
       "does not match the certificate"},
      {{"--tls-cert", certificate, "--tls-key", key, "--tls-client-ca", directory + "/none.pem"},
       "cannot load the client CA"},
      {{"--allow-file", directory + "/no-such-file"}, "cannot read " + directory + "/no-such-file"},
  };
  for (Case& c : cases) {
    std::vector<std::string> arguments = {"--service"};
    // The TLS cases need a TLS port for their files to matter; the allow file is tried on a server
    // without TLS.
    if (c.arguments.front() != "--allow-file") {
      arguments.insert(arguments.end(), {"--tls-port", std::to_string(kTlsPort)});
    }
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    testsupport::ChildProcess child;
    ASSERT_TRUE(Succeeded(child.Start(BuiltProgram("vantrel-server"), arguments, {})));
    int status = -1;
    ASSERT_TRUE(child.Wait(kPatienceMs, &status)) << child.Output();
    EXPECT_EQ(status, 1) << child.Output();
    // Searching backwards from position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(child.Output().rfind("vantrel-server: ", 0), 0u) << child.Output();
    EXPECT_NE(child.Output().find(c.line), std::string::npos) << child.Output();
    // The first newline must be the last character, which means exactly one line: "ab\n" has it at
    // 2, and its size 3 less 1 is 2. Empty output would pass this check alone, as npos equals
    // size_t 0 less 1, but it fails the prefix check above.
    EXPECT_EQ(child.Output().find('\n'), child.Output().size() - 1) << child.Output();
  }
}

}  // namespace
