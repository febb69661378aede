// The bench's WebSocket client against a scripted server on loopback: the
// upgrade must be checked, the payloads of the server's messages read as one
// stream, a message that is not one frame refused, and what the bench sends
// must arrive as one masked message per unit, in order, however many threads
// masked it.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "bench/vantrel-bench/link.h"
#include "platform/socket.h"
#include "platform/websocket.h"

namespace {

using platform::WebSocketOpcode;

// Bounds a single blocking receive on either side, so a peer that stalls ends the test with a
// failure instead of hanging it.
constexpr uint32_t kPatienceMs = 30000;

// One connection from the bench's side, the server's side scripted on a thread.
class ScriptedServer {
 public:
  // Port 0 lets the system pick a free port, which LocalPort reads back for the client and the
  // Host header. The socket already listens when the constructor returns, so Connect may run
  // before the thread reaches Accept: the connection waits in the backlog.
  ScriptedServer() {
    listener_ = platform::CreateTcpSocket();
    EXPECT_EQ(platform::BindIPv4(listener_, 0x7F000001, 0), 0);
    EXPECT_EQ(platform::Listen(listener_, 1), 0);
    port_ = platform::LocalPort(listener_);
  }
  // The join comes first because the thread writes accepted_ and still uses that socket. It also
  // keeps whatever the callbacks captured by reference valid, provided those objects were declared
  // before the server.
  ~ScriptedServer() {
    if (thread_.joinable()) thread_.join();
    if (client_ != platform::kInvalidSocket) platform::CloseSocket(client_);
    if (accepted_ != platform::kInvalidSocket) platform::CloseSocket(accepted_);
    platform::CloseSocket(listener_);
  }

  // Accepts, reads the upgrade request and writes answer(key), then runs
  // `after` on the connection.
  void Start(std::function<std::string(const std::string& key)> answer,
             std::function<void(platform::Socket)> after) {
    // Both callbacks are copied into the thread because Start returns at once. An ASSERT that
    // fails in here only leaves this lambda: `after` is then not run, and the test body goes on by
    // itself. Once started, the server needs a Connect, or the thread stays in Accept and the join
    // waits for it.
    thread_ = std::thread([this, answer, after] {
      accepted_ = platform::Accept(listener_);
      ASSERT_NE(accepted_, platform::kInvalidSocket);
      platform::SetReceiveTimeout(accepted_, kPatienceMs);
      platform::HttpHead head(platform::HttpHead::Kind::kRequest);
      for (auto state = platform::HttpHead::State::kMore;
           state == platform::HttpHead::State::kMore;) {
        // Reading one byte at a time stops exactly at the end of the head, so whatever the client
        // sends next is still in the socket for `after`.
        char byte;
        ASSERT_EQ(platform::Receive(accepted_, &byte, 1), 1);
        size_t used = 0;
        state = head.Feed(&byte, 1, &used);
        ASSERT_NE(state, platform::HttpHead::State::kBad) << head.Error();
      }
      EXPECT_EQ(head.Method(), "GET");
      EXPECT_EQ(head.Header("host"), "127.0.0.1:" + std::to_string(port_));
      EXPECT_TRUE(head.Lists("upgrade", "websocket"));
      EXPECT_EQ(head.Header("sec-websocket-version"), "13");
      const std::string reply = answer(head.Header("sec-websocket-key"));
      // The reply may hold more than a head: the receive tests append frames to it, so that both
      // can reach the link in one read.
      ASSERT_TRUE(platform::SendAll(accepted_, reply.data(), reply.size()));
      after(accepted_);
    });
  }

  // The bench's link to it.
  bench::Link* Connect() {
    // The link is built even if connecting failed; the failed expectation is recorded and the
    // upgrade that follows has to report its own error. The returned pointer is owned by the
    // server and dies with it.
    platform::Status status = platform::ConnectTcp("127.0.0.1", port_, &client_);
    EXPECT_TRUE(status) << status.text();
    link_ = std::make_unique<bench::Link>(client_);
    return link_.get();
  }
  std::string HostAndPort() const { return "127.0.0.1:" + std::to_string(port_); }
  // Lets a test read what the thread wrote before the server goes out of scope. The destructor's
  // joinable check makes a second join harmless.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  platform::Socket listener_ = platform::kInvalidSocket;
  platform::Socket client_ = platform::kInvalidSocket;
  platform::Socket accepted_ = platform::kInvalidSocket;
  uint16_t port_ = 0;
  std::thread thread_;
  std::unique_ptr<bench::Link> link_;
};

// The accept value is derived from the key passed in, so a test can produce a well-formed 101 that
// answers the wrong key.
std::string Switching(const std::string& key) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         platform::WebSocketAccept(key) + "\r\n\r\n";
}

struct Message {
  WebSocketOpcode opcode;
  std::string payload;
};

// The messages as a server frames them (unmasked), or as a client would.
std::string Framed(const std::vector<Message>& messages, bool masked = false) {
  auto framer = platform::WebSocketFramer::Create(masked);
  std::string wire;
  for (const Message& m : messages)
    framer->Append(m.opcode, m.payload.data(), m.payload.size(), &wire);
  return wire;
}

// Everything the link gives until its end, in receives of `most` bytes.
std::string ReceiveAll(bench::Link* link, size_t most) {
  // The loop below ends on a close, an error and a timeout alike, so callers must look at Fault()
  // to tell a clean end from a refused message.
  link->SetReceiveTimeout(kPatienceMs);
  std::string stream;
  std::vector<uint8_t> buffer(most);
  for (;;) {
    long got = link->Receive(buffer.data(), buffer.size());
    if (got <= 0) return stream;
    stream.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(got));
  }
}

// One script for the server with what the link must make of it. For a refused message, `stream`
// holds only the payloads that came before it, and an empty `fault` means the stream must end
// without complaint.
struct ReceiveCase {
  const char* name;
  size_t messageSize;  // 0: any message goes
  std::vector<Message> messages;
  bool masked;
  std::string stream;  // what the link must give before its end
  std::string fault;
};

// Gives gtest a readable name to print for the parameter instead of the raw bytes of the struct.
void PrintTo(const ReceiveCase& c, std::ostream* out) { *out << c.name; }

class BenchWebSocketReceive : public testing::TestWithParam<ReceiveCase> {};

TEST_P(BenchWebSocketReceive, GivesThePayloadsAsOneStreamOrSaysWhatIsWrong) {
  const ReceiveCase& c = GetParam();
  // The messages in the same write as the 101, then a close.
  const std::string wire = Framed(c.messages, c.masked) +
                           Framed({{WebSocketOpcode::kClose, std::string("\x03\xe8", 2)}});
  // Receives smaller than a header, than a message, and larger than all.
  for (size_t most : {7, 4096, 1 << 20}) {
    SCOPED_TRACE(most);
    ScriptedServer server;
    // The lambda refers to `wire`, which outlives the server and thus its thread. The second
    // callback does nothing, as the scripted close frame is already in the reply.
    server.Start([&](const std::string& key) { return Switching(key) + wire; },
                 [](platform::Socket) {});
    bench::Link* link = server.Connect();
    const platform::Status status = link->UpgradeToWebSocket(server.HostAndPort(), c.messageSize);
    ASSERT_TRUE(status) << status.text();
    const std::string stream = ReceiveAll(link, most);
    // When one receive can hold the whole wire the result is exact. OneFrameEach is 22 + 4 + 22
    // bytes plus 4 for the close, 52 in all, so 4096 is already enough; LongMessages, at over
    // 140000 bytes, gets there only with 1 << 20.
    if (most >= wire.size()) {
      EXPECT_EQ(stream, c.stream);
    } else {
      // What an earlier receive gave of the refused message stays given.
      EXPECT_EQ(stream.substr(0, c.stream.size()), c.stream);
      // Without a fault the bound is the expected length, which together with the prefix check
      // means equality. With one, up to a frame more may have been given: TwoFramesInOne allows 20
      // + 20 = 40 bytes.
      EXPECT_LE(stream.size(), c.stream.size() + (c.fault.empty() ? 0 : c.messageSize));
    }
    EXPECT_EQ(link->Fault(), c.fault);
  }
}

// Different letters, so that swapped or repeated frames show in the joined stream.
const std::string kFrame(20, 'f');
const std::string kOther(20, 'o');

// The ping between two frames must leave no trace in the stream. 70000 bytes is past 65535, so
// those frames need the 64-bit length form. The last case cuts PING into "PI" and "NG" and adds an
// empty message, which must not be taken for the end.
INSTANTIATE_TEST_SUITE_P(
    Messages, BenchWebSocketReceive,
    testing::Values(ReceiveCase{"OneFrameEach",
                                20,
                                {{WebSocketOpcode::kBinary, kFrame},
                                 {WebSocketOpcode::kPing, "hi"},
                                 {WebSocketOpcode::kBinary, kOther}},
                                false,
                                kFrame + kOther,
                                ""},
                    ReceiveCase{"LongMessages",
                                70000,
                                {{WebSocketOpcode::kBinary, std::string(70000, 'a')},
                                 {WebSocketOpcode::kBinary, std::string(70000, 'b')}},
                                false,
                                std::string(70000, 'a') + std::string(70000, 'b'),
                                ""},
                    ReceiveCase{"TwoFramesInOne",
                                20,
                                {{WebSocketOpcode::kBinary, kFrame},
                                 {WebSocketOpcode::kBinary, kFrame + kOther}},
                                false,
                                kFrame,
                                "the target sent a message longer than one frame of 20 bytes"},
                    ReceiveCase{"PartOfAFrame",
                                20,
                                {{WebSocketOpcode::kBinary, "short"}},
                                false,
                                "",
                                "the target sent a message of 5 bytes, not one frame of 20"},
                    ReceiveCase{"Text",
                                20,
                                {{WebSocketOpcode::kText, kFrame}},
                                false,
                                "",
                                "the target sent a text message"},
                    ReceiveCase{"MaskedByTheServer",
                                20,
                                {{WebSocketOpcode::kBinary, kFrame}},
                                true,
                                "",
                                "the target broke the WebSocket protocol"},
                    // A protocol's stream, its lines split across messages of any kind.
                    ReceiveCase{"AnyMessagesForAStream",
                                0,
                                {{WebSocketOpcode::kText, "INFO {}\r\nPI"},
                                 {WebSocketOpcode::kBinary, "NG\r\n"},
                                 {WebSocketOpcode::kBinary, ""},
                                 {WebSocketOpcode::kText, "MSG a 1 3\r\nxyz\r\n"}},
                                false,
                                "INFO {}\r\nPING\r\nMSG a 1 3\r\nxyz\r\n",
                                ""}),
    [](const testing::TestParamInfo<ReceiveCase>& info) { return info.param.name; });

// Each answer breaks one thing: the status, the key that was accepted, the Upgrade header, the
// protocol itself, or the presence of an answer at all.
TEST(BenchWebSocketUpgrade, IsRefusedUnlessTheServerAcceptsThisKey) {
  const std::vector<std::pair<std::function<std::string(const std::string&)>, std::string>> cases =
      {
          {[](const std::string&) { return std::string("HTTP/1.1 400 Bad Request\r\n\r\n"); },
           "the target answered the WebSocket upgrade with status 400"},
          {[](const std::string&) { return Switching("dGhlIHNhbXBsZSBub25jZQ=="); },
           "the target's 101 does not accept this WebSocket upgrade"},
          {[](const std::string& key) {
             std::string reply = Switching(key);
             // 18 is the length of "Upgrade: websocket". The accept value stays right for the key,
             // so the refusal can come only from the header.
             return reply.replace(reply.find("Upgrade: websocket"), 18, "Upgrade: h2c");
           },
           "the target's 101 does not accept this WebSocket upgrade"},
          {[](const std::string&) { return std::string("INFO {\"server_id\":\"x\"}\r\n"); },
           "the target's answer to the WebSocket upgrade is not HTTP"},
          {[](const std::string&) { return std::string(); },
           "the target sent no answer to the WebSocket upgrade"},
      };
  for (const auto& [answer, expected] : cases) {
    SCOPED_TRACE(expected);
    ScriptedServer server;
    // Shutting down ends the link's wait for more. The empty answer depends on it, since the
    // socket itself is closed only by the server's destructor.
    server.Start(answer, [](platform::Socket socket) { platform::ShutdownBoth(socket); });
    bench::Link* link = server.Connect();
    const platform::Status status = link->UpgradeToWebSocket(server.HostAndPort(), 20);
    EXPECT_FALSE(status);
    // Only the beginning is compared, which leaves the status free to go on with details.
    EXPECT_EQ(status.text().substr(0, expected.size()), expected);
  }
}

// What the server reads of the bench's messages.
class Collector : public platform::WebSocketReader::Hooks {
 public:
  Collector(platform::Socket socket, size_t wanted) : socket_(socket), wanted_(wanted) {}
  long Read(uint8_t* buffer, size_t size) override {
    // Once all have come, the reader is to return rather than wait for more.
    if (ended_ == wanted_) return 0;
    long got = platform::Receive(socket_, buffer, size);
    // A closed connection gives 0, which here already means "nothing more for now", so it is
    // turned into -1 along with errors.
    return got > 0 ? got : -1;
  }
  void MessageBegins(bool binary) override {
    // Sticky: a single text message makes it false for good.
    binary_ = binary_ && binary;
    messages_.emplace_back();
  }
  void MessagePart(const uint8_t* data, size_t size) override {
    // A payload may arrive in several parts, which are joined in the entry MessageBegins opened.
    messages_.back().append(reinterpret_cast<const char*>(data), size);
  }
  // Counts finished messages, whereas messages_ grows when one begins; Read therefore keeps going
  // while the last message is still partial.
  void MessageEnds() override { ++ended_; }
  void Send(const uint8_t*, size_t) override {}

  std::vector<std::string> messages_;
  bool binary_ = true;

 private:
  platform::Socket socket_;
  size_t wanted_;
  size_t ended_ = 0;
};

TEST(BenchWebSocketSend, EachUnitIsOneMaskedBinaryMessageInOrderHoweverManyMaskIt) {
  // The last unit may be short: 17 units of 1036 with a last one of 9 make 16 * 1036 + 9 = 16585
  // bytes.
  struct Case {
    size_t helpers;
    size_t units;
    size_t unit;
    size_t last;  // bytes of the last unit
  };
  for (const Case& c : std::vector<Case>{
           {0, 40, 100, 100}, {2, 40, 100, 100}, {2, 17, 1036, 9}, {3, 200, 300, 300}}) {
    SCOPED_TRACE(testing::Message() << c.helpers << " helpers, " << c.units << " units");
    std::string data;
    for (size_t i = 0; i < c.units; ++i) {
      // Neighbouring units get different letters, so units sent out of order are noticed; the
      // letters repeat after 50.
      data += std::string(i + 1 < c.units ? c.unit : c.last, static_cast<char>('A' + i % 50));
    }
    std::vector<std::string> received;
    bool binary = false;
    ScriptedServer server;
    server.Start(Switching, [&](platform::Socket socket) {
      Collector collector(socket, 2 * c.units);
      auto reader = platform::WebSocketReader::Create(true, 1 << 20, &collector);
      // Twice over: the crew's parts must not mix up between batches.
      while (collector.messages_.size() < 2 * c.units) {
        if (reader->Receive() != platform::WebSocketReader::Status::kOpen) break;
      }
      // Copied out because the collector ends with this callback.
      received = collector.messages_;
      binary = collector.binary_;
    });
    bench::Link* link = server.Connect();
    const platform::Status status = link->UpgradeToWebSocket(server.HostAndPort(), 0);
    ASSERT_TRUE(status) << status.text();
    ASSERT_TRUE(link->SpreadFraming(c.helpers));
    for (int batch = 0; batch < 2; ++batch) {
      ASSERT_TRUE(link->SendMessages(data.data(), data.size(), c.unit));
    }
    // `received` and `binary` are written by the server's thread, so they may be read only after
    // it has ended.
    server.Join();
    ASSERT_EQ(received.size(), 2 * c.units);
    EXPECT_TRUE(binary);
    for (size_t i = 0; i < received.size(); ++i) {
      // Folds the second batch onto the same data. With 17 units, message 33 is unit 16: offset 16
      // * 1036 = 16576, 9 bytes long.
      const size_t u = i % c.units;
      EXPECT_EQ(received[i], data.substr(u * c.unit, u + 1 < c.units ? c.unit : c.last)) << i;
    }
  }
}

}  // namespace
