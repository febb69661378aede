// The real vantrel-server's WebSocket listener, driven by WebSocket clients
// of the test's own (on the same framing layer, in client mode) beside
// plain TCP clients: the handshake, one frame a message both ways, what is
// refused and with which close code, keepalive, a slow reader, the
// orderly stop, and wss://.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/poll.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/time.h"
#include "platform/websocket.h"
#include "protocol/frame.h"
#include "tests/support/child_process.h"
#include "tests/support/net.h"
#include "tests/support/succeeded.h"
#include "tests/support/tls_client.h"

using namespace testsupport;
using platform::WebSocketOpcode;

namespace {

constexpr uint16_t kPlainPort = 1958;
constexpr uint16_t kWebSocketPort = 9001;
constexpr uint16_t kSecurePort = 9443;

std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string Upgrade(const std::string& key, const std::string& extra = "") {
  return "GET /hub HTTP/1.1\r\nHost: 127.0.0.1:9001\r\nUpgrade: websocket\r\n"
         "Connection: Upgrade\r\nSec-WebSocket-Key: " +
         key + "\r\nSec-WebSocket-Version: 13\r\n" + extra + "\r\n";
}

// A WebSocket client over a plain socket: masks what it sends, answers
// pings (unless told not to) and keeps every binary message it receives.
class WsClient : private platform::WebSocketReader::Hooks {
 public:
  ~WsClient() override {
    if (socket_ != platform::kInvalidSocket) platform::CloseSocket(socket_);
  }

  // Sends `request` (by default a good upgrade) and reads the answer's
  // head; returns its status, 0 when none came.
  int Open(uint16_t port = kWebSocketPort, std::string request = {}) {
    socket_ = Connect(port);
    if (socket_ == platform::kInvalidSocket) return 0;
    std::string key = platform::NewWebSocketKey();
    if (request.empty()) request = Upgrade(key);
    const size_t named = request.find("Sec-WebSocket-Key: ");
    if (named != std::string::npos) key = request.substr(named + 19, 24);
    if (!SendBytes(socket_, BytesOf(request))) return 0;
    platform::HttpHead head(platform::HttpHead::Kind::kResponse);
    for (;;) {
      char c;
      if (platform::Receive(socket_, &c, 1) != 1) return 0;
      answer_ += c;
      size_t used = 0;
      auto state = head.Feed(&c, 1, &used);
      if (state == platform::HttpHead::State::kBad) return 0;
      if (state == platform::HttpHead::State::kDone) break;
    }
    if (head.Status() == 101) {
      EXPECT_EQ(head.Header("Sec-WebSocket-Accept"), platform::WebSocketAccept(key));
      framer_ = platform::WebSocketFramer::Create(true);
      reader_ = platform::WebSocketReader::Create(false, uint64_t{1} << 26, this);
    }
    return head.Status();
  }
  const std::string& Answer() const { return answer_; }

  bool Send(const Bytes& payload, WebSocketOpcode opcode = WebSocketOpcode::kBinary) {
    std::string wire;
    framer_->Append(opcode, payload.data(), payload.size(), &wire);
    return SendRaw(wire);
  }
  bool SendRaw(const std::string& wire) { return SendBytes(socket_, BytesOf(wire)); }

  // The next whole binary message, or none once the connection closed or
  // nothing came within the patience.
  std::optional<Bytes> Next(uint32_t milliseconds = kPatienceMs) {
    const uint64_t until = platform::NowNanoseconds() + uint64_t{milliseconds} * 1000000;
    while (messages_.empty() && Pump(until)) {
    }
    if (messages_.empty()) return std::nullopt;
    Bytes message = std::move(messages_.front());
    messages_.pop_front();
    return message;
  }
  // Reads until the relay's close, or the end; its code (0: none came).
  uint16_t AwaitClose(uint32_t milliseconds = kPatienceMs) {
    const uint64_t until = platform::NowNanoseconds() + uint64_t{milliseconds} * 1000000;
    while (Pump(until)) {
    }
    return reader_ ? reader_->CodeReceived() : 0;
  }
  // True when the connection ended without a close from the relay.
  bool EndedBare() const { return ended_ && (!reader_ || reader_->CodeReceived() == 0); }

  bool answerPings = true;
  int pings = 0;
  platform::Socket socket() const { return socket_; }

 private:
  // Reads what comes within the time; false once it is up or the
  // connection is over.
  bool Pump(uint64_t until) {
    if (ended_ || !reader_) return false;
    const uint64_t now = platform::NowNanoseconds();
    if (now >= until) return false;
    platform::WaitItem item{socket_, true, false};
    if (platform::WaitReady(&item, 1, static_cast<int>((until - now) / 1000000) + 1) <= 0) {
      return platform::NowNanoseconds() < until;
    }
    auto status = reader_->Receive();
    if (status != platform::WebSocketReader::Status::kOpen) ended_ = true;
    return !ended_ || !messages_.empty();
  }
  long Read(uint8_t* buffer, size_t size) override {
    long got = platform::ReceiveAvailable(socket_, buffer, size);
    if (got > 0) return got;
    if (got < 0 && platform::LastErrorWasTimeout()) return 0;
    return -1;
  }
  void MessageBegins(bool binary) override {
    EXPECT_TRUE(binary) << "the relay sent a text message";
    building_.clear();
  }
  void MessagePart(const uint8_t* data, size_t size) override {
    building_.insert(building_.end(), data, data + size);
  }
  void MessageEnds() override { messages_.push_back(std::move(building_)); }
  void Send(const uint8_t* data, size_t size) override {
    // The relay's pings are empty, so each pong is its header alone.
    if (size > 0 && data[0] == 0x8a) {
      ++pings;
      if (!answerPings) return;
    }
    platform::SendAll(socket_, data, size);
  }

  platform::Socket socket_ = platform::kInvalidSocket;
  std::string answer_;
  std::unique_ptr<platform::WebSocketFramer> framer_;
  std::unique_ptr<platform::WebSocketReader> reader_;
  std::deque<Bytes> messages_;
  Bytes building_;
  bool ended_ = false;
};

class WebSocketServer : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_NETWORK();
    platform::IgnoreBrokenPipes();
  }
  void Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {"--service", "--log-level", "debug", "--websocket",
                                          std::to_string(kWebSocketPort)};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    ASSERT_TRUE(Succeeded(server.Start(BuiltProgram("vantrel-server"), arguments, {})));
    ASSERT_TRUE(server.ReadOutputUntil("listening for WebSocket", kPatienceMs)) << server.Output();
  }
  // Reads the log until `line` appears.
  bool Logged(const std::string& line) { return server.ReadOutputUntil(line, kPatienceMs); }
  // A WebSocket client whose own frame has come back: taken in.
  std::unique_ptr<WsClient> Join() {
    auto client = std::make_unique<WsClient>();
    EXPECT_EQ(client->Open(), 101) << client->Answer() << server.Output();
    Bytes probe = InboundFrame(9, 9, BytesOf("probe"));
    EXPECT_TRUE(client->Send(probe));
    EXPECT_EQ(client->Next(), Outbound(probe)) << server.Output();
    return client;
  }
  // A TCP client likewise.
  platform::Socket JoinTcp() {
    platform::Socket socket = Connect(kPlainPort);
    Bytes probe = InboundFrame(8, 8, BytesOf("tcp probe"));
    EXPECT_TRUE(SendBytes(socket, probe));
    EXPECT_EQ(ReceiveBytes(socket, probe.size()), Outbound(probe));
    return socket;
  }
  // Once every client has joined: a last frame from `tcp` that each reads
  // up to, so that no one holds the others' probes any more.
  void Settle(const std::vector<WsClient*>& clients, platform::Socket tcp) {
    Bytes marker = InboundFrame(7, 7, BytesOf("settled"));
    ASSERT_TRUE(SendBytes(tcp, marker));
    for (WsClient* client : clients) {
      for (;;) {
        auto message = client->Next();
        ASSERT_TRUE(message) << server.Output();
        if (*message == Outbound(marker)) break;
      }
    }
    ASSERT_EQ(ReceiveBytes(tcp, marker.size()), Outbound(marker));
  }
  void StopInOrder() {
    server.Signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(server.Wait(kPatienceMs, &status)) << server.Output();
    EXPECT_EQ(status, 0) << server.Output();
  }

  testsupport::ChildProcess server;
};

TEST_F(WebSocketServer, TheHandshakeTakesAGoodUpgradeAndRefusesOthersWithTheirStatus) {
  ASSERT_NO_FATAL_FAILURE(Start({"--websocket-origin", "https://chat.example.net"}));
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  struct Case {
    const char* what;
    std::string request;
    int status;
    // Failed handshakes are told one a second and then summed up: the first alone.
    const char* logged;
  };
  const Case cases[] = {
      {"a good upgrade", Upgrade(key), 101, nullptr},
      {"a listed origin", Upgrade(key, "Origin: https://chat.example.net\r\n"), 101, nullptr},
      {"an origin not listed", Upgrade(key, "Origin: https://evil.example.net\r\n"), 403,
       "Origin https://evil.example.net is not allowed"},
      {"a key that is no key", Upgrade("c2hvcnQ="), 400, nullptr},
      {"another version",
       "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: " +
           key + "\r\nSec-WebSocket-Version: 8\r\n\r\n",
       426, nullptr},
      {"no Connection: Upgrade",
       "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nSec-WebSocket-Key: " + key +
           "\r\nSec-WebSocket-Version: 13\r\n\r\n",
       400, nullptr},
      {"a POST", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405, nullptr},
      {"the chat page", "GET /chat HTTP/1.1\r\nHost: x\r\n\r\n", 200, nullptr},
      {"another page", "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n", 404, nullptr},
  };
  for (const Case& each : cases) {
    WsClient client;
    EXPECT_EQ(client.Open(kWebSocketPort, each.request), each.status) << each.what << "\n"
                                                                      << client.Answer();
    if (each.status == 426) {
      EXPECT_NE(client.Answer().find("Sec-WebSocket-Version: 13"), std::string::npos);
    }
    if (each.logged != nullptr) {
      EXPECT_TRUE(Logged(each.logged)) << each.what << server.Output();
    }
  }
  // Not HTTP at all: 400 and the connection closed.
  platform::Socket garbage = Connect(kWebSocketPort);
  ASSERT_TRUE(SendBytes(garbage, Bytes(64, 0x16)));
  EXPECT_EQ(Text(ReceiveBytes(garbage, 12)), "HTTP/1.1 400");
  EXPECT_TRUE(ReceiveSeesEnd(garbage));
  platform::CloseSocket(garbage);
  StopInOrder();
}

TEST_F(WebSocketServer, WithNoOriginsListedOnlyAPageOfTheListenersOwnHostMayConnect) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  WsClient own, other;
  EXPECT_EQ(own.Open(kWebSocketPort, Upgrade(key, "Origin: http://127.0.0.1:9001\r\n")), 101);
  EXPECT_EQ(other.Open(kWebSocketPort, Upgrade(key, "Origin: http://127.0.0.1:8080\r\n")), 403);
  StopInOrder();
}

TEST_F(WebSocketServer, WebSocketAndTcpClientsShareOneOrderOneFrameAMessage) {
  // Two receivers read nothing while the first reads all: a roomy deadline.
  ASSERT_NO_FATAL_FAILURE(Start({"--send-deadline", "120", "--monitor", "9100"}));
  auto first = Join();
  auto second = Join();
  platform::Socket tcp = JoinTcp();
  ASSERT_NO_FATAL_FAILURE(Settle({first.get(), second.get()}, tcp));
  // The monitor counts them by their listener.
  platform::Socket monitor = Connect(9100);
  ASSERT_TRUE(SendBytes(monitor, BytesOf("GET /metrics HTTP/1.1\r\nHost: x\r\n"
                                         "Connection: close\r\n\r\n")));
  std::string metrics;
  for (char c; platform::Receive(monitor, &c, 1) == 1;) metrics += c;
  platform::CloseSocket(monitor);
  EXPECT_NE(metrics.find("vantrel_clients{listener=\"websocket\"} 2\n"), std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("vantrel_clients{listener=\"plain\"} 1\n"), std::string::npos);
  // Each of the three sends in turn; the largest payload the protocol
  // allows goes once over WebSocket, in a message of its own.
  std::vector<Bytes> sent;
  const int kRounds = 60;
  for (int round = 0; round < kRounds; ++round) {
    Bytes a = InboundFrame(1, round, PatternPayload(1 + round * 37, round));
    Bytes b = InboundFrame(
        2, round, PatternPayload(round == 30 ? protocol::kMaxPayloadLength : 200, 1000 + round));
    Bytes c = InboundFrame(3, round, PatternPayload(1 + round, 2000 + round));
    ASSERT_TRUE(first->Send(a));
    ASSERT_TRUE(second->Send(b));
    ASSERT_TRUE(SendBytes(tcp, c));
    sent.push_back(Outbound(a));
    sent.push_back(Outbound(b));
    sent.push_back(Outbound(c));
  }
  // Every receiver sees each frame once, whole, as one message, in one order.
  std::vector<Bytes> seenByFirst;
  for (size_t i = 0; i < sent.size(); ++i) {
    auto message = first->Next();
    ASSERT_TRUE(message) << "frame " << i << "\n" << server.Output();
    seenByFirst.push_back(*message);
  }
  // Exactly the frames sent, each once, each sender's in the order sent (its
  // user word counts the rounds).
  uint32_t next[4] = {};
  for (const Bytes& frame : seenByFirst) {
    protocol::FrameHeader header = protocol::DecodeHeader(frame.data());
    ASSERT_TRUE(header.kind >= 1 && header.kind <= 3) << int(header.kind);
    ASSERT_EQ(header.userWord, next[header.kind]) << "kind " << int(header.kind);
    ASSERT_TRUE(frame == sent[3 * header.userWord + header.kind - 1]) << "a frame changed";
    ++next[header.kind];
  }
  for (int kind = 1; kind <= 3; ++kind) EXPECT_EQ(next[kind], uint32_t{kRounds});
  for (const Bytes& frame : seenByFirst) {
    auto message = second->Next();
    ASSERT_TRUE(message);
    ASSERT_TRUE(*message == frame) << "the second client's order differs";
    ASSERT_EQ(ReceiveBytes(tcp, frame.size()), frame) << "the TCP client's order differs";
  }
  platform::CloseSocket(tcp);
  StopInOrder();
}

TEST_F(WebSocketServer, AMessageThatIsNotOneFrameIsRefusedWithTheRightCloseAndNothingOfItRelayed) {
  ASSERT_NO_FATAL_FAILURE(Start({"--max-payload", "1000"}));
  platform::Socket observer = JoinTcp();
  const Bytes one = InboundFrame(1, 7, BytesOf("one"));
  Bytes two = one;
  two.insert(two.end(), one.begin(), one.end());
  const Bytes half(one.begin(), one.begin() + 8);
  Bytes wrongSignature = one;
  wrongSignature[1] ^= 0xff;
  // Masked with a zero key: a frame a test builds by hand.
  auto masked = [](uint8_t first, const Bytes& payload) {
    std::string wire(1, static_cast<char>(first));
    wire += static_cast<char>(0x80 | payload.size());
    wire += std::string(4, '\0');
    return wire + Text(payload);
  };
  std::string unmasked = "\x82" + std::string(1, static_cast<char>(one.size())) + Text(one);
  struct Case {
    const char* what;
    std::string wire;
    uint16_t code;
    const char* logged;
  };
  const Bytes tooLong = InboundFrame(1, 1, Bytes(1001, 1));
  const Case cases[] = {
      {"two frames in a message", masked(0x82, two), 1007, "holding more than one frame"},
      {"half a frame", masked(0x82, half), 1007, "not one whole frame"},
      {"a text message", masked(0x81, one), 1003, "sent a text message"},
      {"an unmasked message", unmasked, 1002, "broke the WebSocket protocol (closed with 1002)"},
      {"a refused header", masked(0x82, wrongSignature), 1007, "sent a refused header"},
      // Sent whole by the client's framer (empty here).
      {"a payload over the limit", "", 1009, "larger than any frame may be (closed with 1009)"},
  };
  for (const Case& each : cases) {
    auto client = Join();
    ASSERT_TRUE(each.wire.empty() ? client->Send(tooLong) : client->SendRaw(each.wire))
        << each.what;
    EXPECT_EQ(client->AwaitClose(), each.code) << each.what << "\n" << server.Output();
    EXPECT_TRUE(Logged(each.logged)) << each.what << "\n" << server.Output();
  }
  // The observer got the probes of the clients, and nothing of what they were refused.
  Bytes marker = InboundFrame(5, 5, BytesOf("after"));
  ASSERT_TRUE(SendBytes(observer, marker));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(ReceiveBytes(observer, Outbound(InboundFrame(9, 9, BytesOf("probe"))).size()),
              Outbound(InboundFrame(9, 9, BytesOf("probe"))));
  }
  EXPECT_EQ(ReceiveBytes(observer, marker.size()), Outbound(marker));
  platform::CloseSocket(observer);
  StopInOrder();
}

TEST_F(WebSocketServer, AFragmentedMessageWithAPingInsideIsOneFrameAndThePingIsAnswered) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto client = Join();
  const Bytes frame = InboundFrame(4, 4, PatternPayload(300, 4));
  // Three fragments (binary, continuation, continuation with FIN), a ping
  // between the first two; masked with a zero key.
  auto fragment = [](uint8_t first, const Bytes& part) {
    std::string wire(1, static_cast<char>(first));
    if (part.size() < 126) {
      wire += static_cast<char>(0x80 | part.size());
    } else {
      wire += static_cast<char>(0x80 | 126);
      wire += static_cast<char>(part.size() >> 8);
      wire += static_cast<char>(part.size() & 0xff);
    }
    wire += std::string(4, '\0');
    return wire + Text(part);
  };
  std::string wire = fragment(0x02, Bytes(frame.begin(), frame.begin() + 130));
  wire += std::string("\x89\x82\0\0\0\0hi", 8);
  wire += fragment(0x00, Bytes(frame.begin() + 130, frame.begin() + 260));
  wire += fragment(0x80, Bytes(frame.begin() + 260, frame.end()));
  ASSERT_TRUE(client->SendRaw(wire));
  EXPECT_EQ(client->Next(), Outbound(frame)) << server.Output();
  StopInOrder();
}

TEST_F(WebSocketServer, IdleClientsArePingedAndOneThatAnswersNoneIsRemoved) {
  ASSERT_NO_FATAL_FAILURE(Start({"--websocket-ping", "0.2", "--send-deadline", "1"}));
  auto answering = Join();
  auto silent = Join();
  silent->answerPings = false;
  // The silent one is let go once a ping has gone unanswered for the
  // deadline; the other keeps reading, and so answering, meanwhile.
  bool logged = false;
  for (int turn = 0; turn < 600 && !logged; ++turn) {
    answering->Next(50);
    logged = server.ReadOutputUntil("answered no ping within 1000 ms", 50);
  }
  EXPECT_TRUE(logged) << server.Output();
  EXPECT_EQ(silent->AwaitClose(), 1001);
  // The one that answers was pinged too, and stays.
  Bytes frame = InboundFrame(1, 2, BytesOf("still here"));
  ASSERT_TRUE(answering->Send(frame));
  EXPECT_EQ(answering->Next(), Outbound(frame));
  EXPECT_GT(answering->pings, 0);
  StopInOrder();
}

TEST_F(WebSocketServer, ASlowWebSocketReaderIsRemovedAndTheOthersGetEverything) {
  ASSERT_NO_FATAL_FAILURE(Start({"--max-pending", "1M"}));
  auto reading = Join();
  auto stuck = Join();
  platform::Socket sender = JoinTcp();
  ASSERT_NO_FATAL_FAILURE(Settle({reading.get(), stuck.get()}, sender));
  // The stuck one reads nothing more; far more than its limit and its
  // socket's buffers is sent.
  const int kFrames = 400;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(SendBytes(sender, InboundFrame(1, i, PatternPayload(64 * 1024, i))));
    auto got = reading->Next();
    ASSERT_TRUE(got) << i << server.Output();
    ASSERT_EQ(*got, Outbound(InboundFrame(1, i, PatternPayload(64 * 1024, i))));
    ASSERT_EQ(ReceiveBytes(sender, got->size()), *got);
  }
  EXPECT_TRUE(Logged("removed: pending output over its limit")) << server.Output();
  platform::CloseSocket(sender);
  StopInOrder();
}

TEST_F(WebSocketServer, TheOrderlyStopSendsEveryWebSocketClientAGoingAwayClose) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto first = Join();
  auto second = Join();
  server.Signal(SIGTERM);
  EXPECT_EQ(first->AwaitClose(), 1001);
  EXPECT_EQ(second->AwaitClose(), 1001);
  int status = -1;
  ASSERT_TRUE(server.Wait(kPatienceMs, &status)) << server.Output();
  EXPECT_EQ(status, 0) << server.Output();
}

TEST_F(WebSocketServer, WssCarriesTheSameFramesInsideTls) {
  if (!TestCertificates::Problem().empty()) GTEST_SKIP() << TestCertificates::Problem();
  std::vector<std::string> arguments = {"--service",
                                        "--log",
                                        "--websocket",
                                        std::to_string(kSecurePort),
                                        "--websocket-tls",
                                        "--tls-cert",
                                        TestCertificates::Path("server.pem"),
                                        "--tls-key",
                                        TestCertificates::Path("server.key")};
  ASSERT_TRUE(Succeeded(server.Start(BuiltProgram("vantrel-server"), arguments, {})));
  ASSERT_TRUE(Logged("listening for WebSocket over TLS")) << server.Output();
  TlsClient client;
  ASSERT_TRUE(Succeeded(client.Connect(kSecurePort)));
  const std::string key = platform::NewWebSocketKey();
  ASSERT_TRUE(client.Send(BytesOf(Upgrade(key))));
  const std::string accepted =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
      platform::WebSocketAccept(key) + "\r\n\r\n";
  ASSERT_EQ(Text(client.Receive(accepted.size())), accepted);
  const Bytes frame = InboundFrame(3, 3, PatternPayload(5000, 3));
  auto framer = platform::WebSocketFramer::Create(true);
  std::string wire;
  framer->Append(WebSocketOpcode::kBinary, frame.data(), frame.size(), &wire);
  ASSERT_TRUE(client.Send(BytesOf(wire)));
  // Back as one unmasked binary message: the header the relay's side writes.
  auto serverSide = platform::WebSocketFramer::Create(false);
  uint8_t header[platform::WebSocketFramer::kLargestHeader];
  size_t headerSize = serverSide->Header(WebSocketOpcode::kBinary, frame.size(), header);
  Bytes expected(header, header + headerSize);
  Bytes outbound = Outbound(frame);
  expected.insert(expected.end(), outbound.begin(), outbound.end());
  EXPECT_EQ(client.Receive(expected.size()), expected) << server.Output();
  StopInOrder();
}

}  // namespace
