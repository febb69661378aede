#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// WebSocket (RFC 6455) over any byte stream, on Debian's wslay for the
// framing and http-parser for the opening handshake's HTTP: the head of the
// handshake, the framing of what a side sends, and the reading of what it
// receives. Nothing here touches a socket: the owner moves the bytes.

struct http_parser;
struct wslay_frame_context;
struct wslay_event_context;

namespace platform {

// The head of one HTTP/1.x request or response, read as its bytes arrive.
// Not thread-safe.
class HttpHead {
 public:
  enum class Kind { kRequest, kResponse };
  // Heads larger than this are refused.
  static constexpr size_t kLargestHead = 8 * 1024;

  explicit HttpHead(Kind kind);
  ~HttpHead();
  HttpHead(const HttpHead&) = delete;
  HttpHead& operator=(const HttpHead&) = delete;

  enum class State { kMore, kDone, kBad };
  // Reads `size` more bytes; stops at the end of the head, and `*used` says
  // how many of them belonged to it (those after it follow it on the wire).
  State Feed(const char* data, size_t size, size_t* used);
  // Why the head was refused, in a few words.
  const std::string& Error() const { return error_; }

  const std::string& Method() const { return method_; }
  const std::string& Target() const { return target_; }
  int Status() const { return status_; }
  bool AtLeastHttp11() const { return major_ > 1 || (major_ == 1 && minor_ >= 1); }
  // A header's value, the name in any case; repeated ones joined by ", ";
  // empty when it is absent.
  std::string Header(std::string_view name) const;
  bool Has(std::string_view name) const;
  // True when the comma-separated value of `name` lists `token`, in any case.
  bool Lists(std::string_view name, std::string_view token) const;

 private:
  static int OnUrl(http_parser* parser, const char* at, size_t length);
  static int OnField(http_parser* parser, const char* at, size_t length);
  static int OnValue(http_parser* parser, const char* at, size_t length);
  static int OnHeadDone(http_parser* parser);

  std::unique_ptr<http_parser> parser_;
  size_t read_ = 0;
  bool done_ = false;
  bool inValue_ = false;
  std::string error_;
  std::string method_;
  std::string target_;
  int status_ = 0;
  unsigned major_ = 0;
  unsigned minor_ = 0;
  // Names lowercased, in arrival order.
  std::vector<std::pair<std::string, std::string>> headers_;
};

// True when two ASCII texts (header names, tokens, origins) differ in case at most.
bool SameInAnyCase(std::string_view a, std::string_view b);

// What a server answers the key of a good upgrade request with.
std::string WebSocketAccept(std::string_view key);
// True for a key as the protocol has it: 16 bytes in base64.
bool IsWebSocketKey(std::string_view key);
// A fresh key for a client's upgrade request.
std::string NewWebSocketKey();

enum class WebSocketOpcode : uint8_t {
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xa,
};

// Close codes the relay sends.
inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseGoingAway = 1001;
inline constexpr uint16_t kCloseProtocolError = 1002;
inline constexpr uint16_t kCloseUnsupportedData = 1003;
inline constexpr uint16_t kCloseInvalidPayload = 1007;
inline constexpr uint16_t kCloseTooBig = 1009;

// The framing of one side's sending: whole frames, never fragmented. Not
// thread-safe: one sender at a time.
class WebSocketFramer {
 public:
  // The largest header of a server's (unmasked) frame.
  static constexpr size_t kLargestHeader = 10;

  // A client's frames are masked with fresh keys, a server's are not. Null
  // when there is no memory.
  static std::unique_ptr<WebSocketFramer> Create(bool client);
  ~WebSocketFramer();
  WebSocketFramer(const WebSocketFramer&) = delete;
  WebSocketFramer& operator=(const WebSocketFramer&) = delete;

  // A server's: writes the header of one whole frame of `length` payload
  // bytes to `out` (kLargestHeader bytes of room) and returns its size; the
  // payload follows it unchanged.
  size_t Header(WebSocketOpcode opcode, uint64_t length, uint8_t* out);
  // Appends one whole frame, header and payload (masked for a client), to `out`.
  void Append(WebSocketOpcode opcode, const void* payload, size_t length, std::string* out);

 private:
  friend struct WebSocketFramerCalls;
  explicit WebSocketFramer(bool client) : client_(client) {}
  // Has the library frame one whole frame: its header into `header` (16
  // bytes of room), its payload (masked for a client) onto `out`, if any.
  // Returns the header's size.
  size_t Frame(WebSocketOpcode opcode, const uint8_t* payload, uint64_t length, uint8_t* header,
               std::string* out);
  bool client_;
  wslay_frame_context* context_ = nullptr;
  // Where Take puts what the library sends: a header, then the payload.
  uint8_t* header_ = nullptr;
  size_t headerSize_ = 0;
  std::string* out_ = nullptr;
};

// The receiving side of one connection: reads frames through the owner's
// hooks, unmasks them, answers pings and a close, and fails the connection
// (with a close frame of the right code) when the peer breaks the protocol.
// A data message is told as it arrives, never gathered whole. Not
// thread-safe: its hooks run on the thread that calls it.
class WebSocketReader {
 public:
  class Hooks {
   public:
    virtual ~Hooks() = default;
    // Up to `size` bytes: how many, 0 when none are there yet, -1 at the end
    // of the stream or a failure.
    virtual long Read(uint8_t* buffer, size_t size) = 0;
    // A data message begins, a part of its payload arrives, it ends.
    virtual void MessageBegins(bool binary) = 0;
    virtual void MessagePart(const uint8_t* data, size_t size) = 0;
    virtual void MessageEnds() = 0;
    // A pong arrived.
    virtual void Ponged() {}
    // Bytes of control frames to go out, in order: whole frames once the
    // call that made them returns.
    virtual void Send(const uint8_t* data, size_t size) = 0;
  };

  // A server's reader expects masked frames, a client's unmasked ones.
  // Frames over `largestFrame` bytes of payload fail the connection (1009).
  // Null when there is no memory.
  static std::unique_ptr<WebSocketReader> Create(bool server, uint64_t largestFrame, Hooks* hooks);
  ~WebSocketReader();
  WebSocketReader(const WebSocketReader&) = delete;
  WebSocketReader& operator=(const WebSocketReader&) = delete;

  enum class Status {
    kOpen,
    // The peer sent its close (answered).
    kClosed,
    // The protocol was broken, by the peer or by Fail: a close was sent.
    kFailed,
    // Read gave -1.
    kEnded,
  };
  // Handles whatever Read gives until it gives nothing more.
  Status Receive();
  // Sends a ping.
  void Ping();
  // Sends a close with `code` (once) and reads no more.
  void Fail(uint16_t code);
  // The code of the peer's close; 0 before one, 1005 for one without a code.
  uint16_t CodeReceived() const;
  // The code of the close sent; 0 before one.
  uint16_t CodeSent() const;

 private:
  explicit WebSocketReader(Hooks* hooks) : hooks_(hooks) {}
  friend struct WebSocketReaderCalls;
  void Flush();
  Status Now() const;

  Hooks* hooks_;
  wslay_event_context* context_ = nullptr;
  bool server_ = false;
  // The code of a close sent past the library, which had given up.
  uint16_t failedCode_ = 0;
  bool ended_ = false;
  // The frame being read: a data frame's payload is told, a control frame's is not.
  bool inData_ = false;
  bool final_ = false;
};

}  // namespace platform
