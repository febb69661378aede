// The WebSocket layer on its own, both sides in one process: what one side's
// framer writes, the other side's reader must read back, and the opening
// handshake's head must be read as the protocol has it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/websocket.h"

namespace {

using platform::HttpHead;
using platform::WebSocketFramer;
using platform::WebSocketOpcode;
using platform::WebSocketReader;

// A key is 16 bytes in base64, which makes 24 characters ending in two equals signs. The bad ones
// are empty, lack padding, are too short, hold a character outside the alphabet or, in the last
// case, have the right length but stand for 17 bytes.
TEST(WebSocketHandshakeTest, TheAcceptAnswersTheKeyAsTheProtocolShowsAndKeysAreChecked) {
  // The protocol's own example.
  EXPECT_EQ(platform::WebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_TRUE(platform::IsWebSocketKey("dGhlIHNhbXBsZSBub25jZQ=="));
  for (const char* bad : {"", "dGhlIHNhbXBsZSBub25jZQ", "dGhlIHNhbXBsZSBub25jZQ=", "short==",
                          "dGhlIHNhbXBsZSBub25j!Q==", "dGhlIHNhbXBsZSBub25jZSE="}) {
    EXPECT_FALSE(platform::IsWebSocketKey(bad)) << bad;
  }
  const std::string fresh = platform::NewWebSocketKey();
  EXPECT_TRUE(platform::IsWebSocketKey(fresh)) << fresh;
  // Keys are meant to be fresh for each connection; two equal ones in a row would point to a fixed
  // value.
  EXPECT_NE(fresh, platform::NewWebSocketKey());
}

TEST(WebSocketHandshakeTest, AHeadIsReadInPiecesAndWhatFollowsItIsLeft) {
  const std::string request =
      "GET /hub?x=1 HTTP/1.1\r\nHost: 127.0.0.1:9001\r\nUpgrade: WebSocket\r\n"
      "Connection: keep-alive, Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "X-Twice: a\r\nx-twice: b\r\n\r\n";
  // Stands for the first bytes of a frame sent right behind the head. Were the head reader to
  // swallow them, the frame reader would start in the middle of a frame.
  const std::string after = "\x82\x85rest";
  const std::string wire = request + after;
  HttpHead head(HttpHead::Kind::kRequest);
  size_t offset = 0;
  HttpHead::State state = HttpHead::State::kMore;
  // A byte at a time: names and values split anywhere.
  while (state == HttpHead::State::kMore && offset < wire.size()) {
    size_t used = 0;
    state = head.Feed(wire.data() + offset, 1, &used);
    // Advances by what Feed says it took, so that at kDone the offset is just behind the blank
    // line.
    offset += used;
  }
  ASSERT_EQ(state, HttpHead::State::kDone) << head.Error();
  EXPECT_EQ(wire.substr(offset), after);
  EXPECT_EQ(head.Method(), "GET");
  EXPECT_EQ(head.Target(), "/hub?x=1");
  EXPECT_TRUE(head.AtLeastHttp11());
  EXPECT_EQ(head.Header("host"), "127.0.0.1:9001");
  // A header given twice is joined with a comma and a blank, and names match whatever their case.
  EXPECT_EQ(head.Header("X-TWICE"), "a, b");
  // Lists looks for one entry in a comma-separated value, ignoring case: here the second of
  // "keep-alive, Upgrade". Comparing the whole value would refuse such a request.
  EXPECT_TRUE(head.Lists("Connection", "upgrade"));
  EXPECT_TRUE(head.Lists("upgrade", "websocket"));
  EXPECT_FALSE(head.Lists("Connection", "close"));
  EXPECT_FALSE(head.Has("Origin"));
}

TEST(WebSocketHandshakeTest, WhatIsNoHeadOrTooLargeIsRefused) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  // The last head has no closing blank line. It must come back as kBad and not kMore, so the
  // reader has to give up somewhere within its 9019 bytes instead of collecting for ever.
  const Case cases[] = {
      {"not HTTP", "\x16\x03\x01\x02\x00 hello"},
      {"a broken request line", "GET\r\n\r\n"},
      {"a head that never ends", "GET / HTTP/1.1\r\nX: " + std::string(9000, 'a')},
  };
  for (const Case& each : cases) {
    HttpHead head(HttpHead::Kind::kRequest);
    size_t used = 0;
    EXPECT_EQ(head.Feed(each.bytes.data(), each.bytes.size(), &used), HttpHead::State::kBad)
        << each.what;
    EXPECT_FALSE(head.Error().empty()) << each.what;
  }
  HttpHead response(HttpHead::Kind::kResponse);
  const std::string switching =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  size_t used = 0;
  ASSERT_EQ(response.Feed(switching.data(), switching.size(), &used), HttpHead::State::kDone);
  EXPECT_EQ(response.Status(), 101);
  // With nothing behind the head, all of it counts as used.
  EXPECT_EQ(used, switching.size());
}

// One side's reader over bytes handed to it, with what it tells kept.
struct Side : WebSocketReader::Hooks {
  std::string in;
  size_t at = 0;
  // Read gives at most this much at once.
  size_t step = SIZE_MAX;
  // Decides what Read says once the bytes run out: -1 for a connection that ended, 0 for one that
  // merely has nothing at the moment.
  bool eof = false;
  std::vector<std::string> messages;
  std::vector<bool> binary;
  std::string out;
  int pongs = 0;
  bool open = false;

  long Read(uint8_t* buffer, size_t size) override {
    if (at == in.size()) return eof ? -1 : 0;
    // The smallest of the room given, the step and what is left. With a step of 7, twenty waiting
    // bytes arrive as 7, 7 and 6.
    size_t count = std::min({size, step, in.size() - at});
    std::memcpy(buffer, in.data() + at, count);
    at += count;
    return static_cast<long>(count);
  }
  void MessageBegins(bool isBinary) override {
    EXPECT_FALSE(open) << "a message began inside another";
    open = true;
    // Starts an empty entry that the parts are appended to, so a message without payload is still
    // counted. The binary flag goes in at the same index.
    messages.emplace_back();
    binary.push_back(isBinary);
  }
  void MessagePart(const uint8_t* data, size_t size) override {
    EXPECT_TRUE(open);
    messages.back().append(reinterpret_cast<const char*>(data), size);
  }
  void MessageEnds() override {
    EXPECT_TRUE(open);
    open = false;
  }
  void Ponged() override { ++pongs; }
  // Collects what the reader sends of its own accord: pongs, pings and closes.
  void Send(const uint8_t* data, size_t size) override {
    out.append(reinterpret_cast<const char*>(data), size);
  }
};

// Header writes only the frame's header, and the payload follows as it is. That works for the
// server's side, which does not mask; the client's frames go through Append instead.
std::string ServerFrame(WebSocketFramer& framer, WebSocketOpcode opcode,
                        const std::string& payload) {
  uint8_t header[WebSocketFramer::kLargestHeader];
  size_t size = framer.Header(opcode, payload.size(), header);
  return std::string(reinterpret_cast<char*>(header), size) + payload;
}

TEST(WebSocketFramingTest, EachSideReadsWhatTheOtherFramesAtEveryLengthClass) {
  // For a framer, true means the client's side, which masks. For a reader further down, true means
  // the server's side, which demands masked frames. So the pairs that talk to each other carry the
  // same flag.
  auto server = WebSocketFramer::Create(false);
  auto client = WebSocketFramer::Create(true);
  ASSERT_TRUE(server && client);
  // Lengths at the edges of the one-, two- and eight-byte length forms.
  const std::vector<size_t> lengths = {0, 1, 125, 126, 127, 65535, 65536, 300000};
  Side atServer, atClient;
  // Splits headers as well as payloads: the longest masked header has 2 + 8 + 4 = 14 bytes and
  // cannot arrive in one read.
  atServer.step = 7;
  std::vector<std::string> payloads;
  for (size_t length : lengths) {
    std::string payload(length, '\0');
    for (size_t i = 0; i < length; ++i) payload[i] = static_cast<char>(i * 31 + length);
    payloads.push_back(payload);
    std::string masked;
    client->Append(WebSocketOpcode::kBinary, payload.data(), payload.size(), &masked);
    // Masked: the payload does not appear as it is.
    if (length >= 16) {
      // Short payloads are left out, since a few bytes may turn up by chance and an empty string
      // is found in any text.
      EXPECT_EQ(masked.find(payload.substr(0, 16)), std::string::npos);
    }
    atServer.in += masked;
    atClient.in += ServerFrame(*server, WebSocketOpcode::kBinary, payload);
  }
  auto serverReader = WebSocketReader::Create(true, 1 << 20, &atServer);
  auto clientReader = WebSocketReader::Create(false, 1 << 20, &atClient);
  ASSERT_TRUE(serverReader && clientReader);
  // One call reads on until Read has nothing more, so all eight messages are there afterwards.
  EXPECT_EQ(serverReader->Receive(), WebSocketReader::Status::kOpen);
  EXPECT_EQ(clientReader->Receive(), WebSocketReader::Status::kOpen);
  ASSERT_EQ(atServer.messages.size(), lengths.size());
  ASSERT_EQ(atClient.messages.size(), lengths.size());
  for (size_t i = 0; i < lengths.size(); ++i) {
    EXPECT_EQ(atServer.messages[i], payloads[i]) << lengths[i];
    EXPECT_EQ(atClient.messages[i], payloads[i]) << lengths[i];
    EXPECT_TRUE(atServer.binary[i]);
  }
  EXPECT_FALSE(atServer.open);
  // Well-formed data calls for no answer, neither a pong nor a close.
  EXPECT_TRUE(atServer.out.empty());
}

TEST(WebSocketFramingTest, PingsAreAnsweredPongsToldAndAFragmentedMessageToldAsOne) {
  auto client = WebSocketFramer::Create(true);
  Side side;
  auto reader = WebSocketReader::Create(true, 1 << 20, &side);
  ASSERT_TRUE(client && reader);
  std::string wire;
  client->Append(WebSocketOpcode::kPing, "hi", 2, &wire);
  client->Append(WebSocketOpcode::kPong, nullptr, 0, &wire);
  // A text message in two fragments, with a ping between them: FIN clear,
  // then a continuation with FIN set (frames built by hand here, masked
  // with a zero key, as only a test may).
  wire += std::string("\x01\x83\0\0\0\0abc", 9);
  client->Append(WebSocketOpcode::kPing, nullptr, 0, &wire);
  // 0x80 is FIN with the continuation opcode, and 0x82 is the mask bit with a length of 2. The
  // size is given explicitly because the zero key would otherwise end the string early.
  wire += std::string("\x80\x82\0\0\0\0de", 8);
  side.in = wire;
  EXPECT_EQ(reader->Receive(), WebSocketReader::Status::kOpen);
  ASSERT_EQ(side.messages.size(), 1u);
  EXPECT_EQ(side.messages[0], "abcde");
  EXPECT_FALSE(side.binary[0]);
  // Only the pong that came in is counted; the pings are answered without being told.
  EXPECT_EQ(side.pongs, 1);
  // Two pongs went out, unmasked, the first with the ping's payload.
  EXPECT_EQ(side.out, std::string("\x8a\x02hi\x8a\x00", 6));
  reader->Ping();
  // Skips the six bytes of the two pongs; what is left is an empty, unmasked ping.
  EXPECT_EQ(side.out.substr(6), std::string("\x89\x00", 2));
}

TEST(WebSocketFramingTest, ABrokenProtocolFailsWithTheRightCloseAndAPeersCloseIsAnswered) {
  struct Case {
    const char* what;
    std::string wire;
    WebSocketReader::Status status;
    uint16_t codeSent;
  };
  // Masked frames use a zero key, so their payload can be read as written. 0xc2 is 0x82 with a
  // reserved bit added. The length 0x04 0x01 is 4 * 256 + 1 = 1025, one over the reader's 1024.
  // The length 0x00 0x05 spends two bytes on a 5 that fits in the short form. 0x03 0xe8 is close
  // code 1000, which goes back to the peer.
  const Case cases[] = {
      {"an unmasked frame from a client", std::string("\x82\x01x", 3),
       WebSocketReader::Status::kFailed, 1002},
      {"a reserved bit", std::string("\xc2\x81\0\0\0\0x", 7), WebSocketReader::Status::kFailed,
       1002},
      {"an unknown opcode", std::string("\x83\x81\0\0\0\0x", 7), WebSocketReader::Status::kFailed,
       1002},
      {"a continuation with nothing to continue", std::string("\x80\x81\0\0\0\0x", 7),
       WebSocketReader::Status::kFailed, 1002},
      {"a frame over the largest",
       std::string("\x82\xfe\x04\x01\0\0\0\0", 8) + std::string(1025, 'x'),
       WebSocketReader::Status::kFailed, 1009},
      {"a length not in its shortest form", std::string("\x82\xfe\x00\x05\0\0\0\0hello", 13),
       WebSocketReader::Status::kFailed, 1002},
      {"a close", std::string("\x88\x82\0\0\0\0\x03\xe8", 8), WebSocketReader::Status::kClosed,
       1000},
  };
  for (const Case& each : cases) {
    Side side;
    side.in = each.wire;
    auto reader = WebSocketReader::Create(true, 1024, &side);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->Receive(), each.status) << each.what;
    EXPECT_EQ(reader->CodeSent(), each.codeSent) << each.what;
    // The close that went out carries the code.
    ASSERT_GE(side.out.size(), 4u) << each.what;
    EXPECT_EQ(static_cast<uint8_t>(side.out[0]), 0x88) << each.what;
    // The code travels with its high byte first: 0x03 and 0xea give 3 * 256 + 234 = 1002.
    EXPECT_EQ(static_cast<uint8_t>(side.out[2]) << 8 | static_cast<uint8_t>(side.out[3]),
              each.codeSent)
        << each.what;
    EXPECT_TRUE(side.messages.empty()) << each.what;
  }
  Side side;
  // An end without a close before it is told apart from an orderly one: kEnded, not kClosed.
  side.eof = true;
  auto reader = WebSocketReader::Create(true, 1024, &side);
  EXPECT_EQ(reader->Receive(), WebSocketReader::Status::kEnded);
  Side failing;
  auto failed = WebSocketReader::Create(true, 1024, &failing);
  failed->Fail(platform::kCloseUnsupportedData);
  EXPECT_EQ(failed->CodeSent(), 1003);
  EXPECT_EQ(failing.out, std::string("\x88\x02\x03\xeb", 4));
  // The failure sticks: with nothing to read, an untouched reader would have said kOpen.
  EXPECT_EQ(failed->Receive(), WebSocketReader::Status::kFailed);
}

}  // namespace
