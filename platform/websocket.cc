/*
 * Does the protocol work of a WebSocket connection: the HTTP head that opens it, the handshake
 * keys, and the frames after it. HttpHead is fed bytes as they come and stops right behind the
 * head, so the caller can pass what remains to a WebSocketReader. The reader pulls bytes through
 * its hooks, hands data messages out in parts, and sends the library's own answers back through
 * the same hooks. WebSocketFramer builds outgoing frames on the lower-level wslay interface. The
 * two Calls structs link wslay's C callbacks to these objects, each passed as the user pointer.
 */
#include "platform/websocket.h"

#include <http_parser.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <wslay/wslay.h>

#include <algorithm>
#include <cstring>

namespace platform {

namespace {

// The fixed text the WebSocket standard has a server append to the client's key before hashing.
constexpr std::string_view kAcceptSuffix = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// ASCII letters only and regardless of locale, which is how HTTP compares header names.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string Base64(const uint8_t* data, size_t size) {
  // Four characters for each three bytes begun: a 20-byte digest gives 4 * 7 = 28. The encoder
  // also writes a closing zero, which lands on the string's own.
  std::string text(4 * ((size + 2) / 3), '\0');
  int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data, static_cast<int>(size));
  text.resize(static_cast<size_t>(std::max(written, 0)));
  return text;
}

HttpHead* HeadOf(http_parser* parser) { return static_cast<HttpHead*>(parser->data); }

}  // namespace

bool SameInAnyCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

HttpHead::HttpHead(Kind kind) : parser_(std::make_unique<http_parser>()) {
  http_parser_init(parser_.get(), kind == Kind::kRequest ? HTTP_REQUEST : HTTP_RESPONSE);
  // The C callbacks find their way back through this pointer, so the object must stay at its
  // address while it is being fed.
  parser_->data = this;
}

HttpHead::~HttpHead() = default;

// The parser hands over a piece at a time when the input is split, so the target is appended to,
// not assigned.
int HttpHead::OnUrl(http_parser* parser, const char* at, size_t length) {
  HeadOf(parser)->target_.append(at, length);
  return 0;
}

int HttpHead::OnField(http_parser* parser, const char* at, size_t length) {
  HttpHead* head = HeadOf(parser);
  // A name after a value starts a new header; a name after a name continues the same one. "Ho" and
  // "st" in two reads thus make one entry, "host".
  if (head->inValue_ || head->headers_.empty()) head->headers_.emplace_back();
  head->inValue_ = false;
  for (size_t i = 0; i < length; ++i) head->headers_.back().first.push_back(Lower(at[i]));
  return 0;
}

int HttpHead::OnValue(http_parser* parser, const char* at, size_t length) {
  HttpHead* head = HeadOf(parser);
  // A nonzero answer stops the parser with an error; it also keeps back() off an empty list.
  if (head->headers_.empty()) return 1;
  head->inValue_ = true;
  head->headers_.back().second.append(at, length);
  return 0;
}

int HttpHead::OnHeadDone(http_parser* parser) {
  HttpHead* head = HeadOf(parser);
  head->done_ = true;
  head->major_ = parser->http_major;
  head->minor_ = parser->http_minor;
  head->status_ = static_cast<int>(parser->status_code);
  // A response has no method, and a request's status code means nothing.
  if (parser->type == HTTP_REQUEST) {
    head->method_ = http_method_str(static_cast<http_method>(parser->method));
  }
  // What follows the head is not ours to read.
  http_parser_pause(parser, 1);
  return 0;
}

// Takes the next bytes and sets `used` to how many belong to the head; those behind it are the
// caller's. Done and bad are final: later calls use nothing and repeat the answer.
HttpHead::State HttpHead::Feed(const char* data, size_t size, size_t* used) {
  *used = 0;
  if (done_) return State::kDone;
  if (!error_.empty()) return State::kBad;
  static const http_parser_settings settings = [] {
    http_parser_settings each{};
    each.on_url = &HttpHead::OnUrl;
    each.on_header_field = &HttpHead::OnField;
    each.on_header_value = &HttpHead::OnValue;
    each.on_headers_complete = &HttpHead::OnHeadDone;
    return each;
  }();
  size_t parsed = http_parser_execute(parser_.get(), &settings, data, size);
  // The line feed that ends the head paused the parser, which does not
  // count it as read.
  if (done_ && parsed < size) ++parsed;
  // Counted over all calls, so a head that trickles in a few bytes at a time still meets the
  // limit.
  read_ += parsed;
  *used = parsed;
  const auto error = HTTP_PARSER_ERRNO(parser_.get());
  if (done_) {
    // Trimmed only now that the values are whole: a blank at the end of one piece may lie in the
    // middle of the value.
    for (auto& [name, value] : headers_) value = std::string(Trimmed(value));
    return State::kDone;
  }
  // The pause is OnHeadDone's own doing and no fault of the input.
  if (error != HPE_OK && error != HPE_PAUSED) {
    error_ = std::string("not HTTP (") + http_errno_description(error) + ")";
    return State::kBad;
  }
  if (read_ > kLargestHead) {
    error_ = "a head over " + std::to_string(kLargestHead) + " bytes";
    return State::kBad;
  }
  return State::kMore;
}

// A repeated header is joined as HTTP allows: "a" and "b" give "a, b". Missing and empty both give
// "", and Has tells them apart.
std::string HttpHead::Header(std::string_view name) const {
  std::string value;
  for (const auto& [each, content] : headers_) {
    if (!SameInAnyCase(each, name)) continue;
    if (!value.empty()) value += ", ";
    value += content;
  }
  return value;
}

bool HttpHead::Has(std::string_view name) const {
  return std::any_of(headers_.begin(), headers_.end(),
                     [&](const auto& header) { return SameInAnyCase(header.first, name); });
}

// Compares whole list entries, so "keep-alive, Upgrade" lists "upgrade" but not "grade". Repeated
// headers are covered because Header joins them with commas first.
bool HttpHead::Lists(std::string_view name, std::string_view token) const {
  const std::string value = Header(name);
  std::string_view rest = value;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    if (SameInAnyCase(Trimmed(rest.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

// The server's answer to a client's key: SHA-1 over key and suffix, 20 bytes, written as 28
// characters. A client computes the same to check the reply.
std::string WebSocketAccept(std::string_view key) {
  std::string joined(key);
  joined += kAcceptSuffix;
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  return Base64(digest, sizeof digest);
}

bool IsWebSocketKey(std::string_view key) {
  // Sixteen bytes in Base64 are always 24 characters, of which the last two are padding.
  if (key.size() != 24 || key.substr(22) != "==") return false;
  uint8_t decoded[18];
  // The decoder counts padding as zero bytes: 24 characters give 18, not 16, and the buffer must
  // hold them all. Bad characters give -1.
  return EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(key.data()), 24) == 18;
}

std::string NewWebSocketKey() {
  uint8_t nonce[16];
  // Empty when no random bytes could be had, so the caller must check before using the key.
  if (RAND_bytes(nonce, sizeof nonce) != 1) return {};
  return Base64(nonce, sizeof nonce);
}

// The library's callbacks, which reach the classes' insides.
struct WebSocketFramerCalls {
  // The first call for a frame brings its header, and clearing `header_` sends later calls to
  // `out_`. Claiming the full length tells the library that nothing is left to send again.
  static ssize_t Take(const uint8_t* data, size_t length, int, void* user) {
    auto* framer = static_cast<WebSocketFramer*>(user);
    if (framer->header_ != nullptr) {
      std::memcpy(framer->header_, data, length);
      framer->headerSize_ = length;
      framer->header_ = nullptr;
    } else if (framer->out_ != nullptr) {
      framer->out_->append(reinterpret_cast<const char*>(data), length);
    }
    return static_cast<ssize_t>(length);
  }
  static int Mask(uint8_t* buffer, size_t length, void*) {
    return RAND_bytes(buffer, static_cast<int>(length)) == 1 ? 0 : -1;
  }
};

std::unique_ptr<WebSocketFramer> WebSocketFramer::Create(bool client) {
  std::unique_ptr<WebSocketFramer> framer(new WebSocketFramer(client));
  static const wslay_frame_callbacks callbacks{&WebSocketFramerCalls::Take, nullptr,
                                               &WebSocketFramerCalls::Mask};
  // The library keeps the object's address, which stays the same when the unique_ptr moves. On
  // failure the object is destroyed with a null context, which the destructor allows for.
  if (wslay_frame_context_init(&framer->context_, &callbacks, framer.get()) != 0) return nullptr;
  return framer;
}

WebSocketFramer::~WebSocketFramer() {
  if (context_ != nullptr) wslay_frame_context_free(context_);
}

// Sends one frame into memory. `header` and `out` are only lent for the call: Take fills them
// while wslay_frame_send runs. The return is the header's size, or 0 when none came out.
size_t WebSocketFramer::Frame(WebSocketOpcode opcode, const uint8_t* payload, uint64_t length,
                              uint8_t* header, std::string* out) {
  header_ = header;
  headerSize_ = 0;
  out_ = out;
  wslay_frame_iocb frame{};
  // Each frame is a whole message: nothing is split into fragments.
  frame.fin = 1;
  frame.opcode = static_cast<uint8_t>(opcode);
  // The protocol has clients mask their frames and servers not.
  frame.mask = client_ ? 1 : 0;
  frame.payload_length = length;
  frame.data = payload;
  frame.data_length = length;
  wslay_frame_send(context_, &frame);
  out_ = nullptr;
  return headerSize_;
}

size_t WebSocketFramer::Header(WebSocketOpcode opcode, uint64_t length, uint8_t* out) {
  // The library hands its header to Take first and then the payload, which
  // a server's frame leaves as it is: only the header is kept.
  static const uint8_t unread = 0;
  uint8_t header[16];
  // Without an `out`, Take drops the payload unread, so one static byte can stand for any length.
  // `out` must have room for kLargestHeader bytes.
  size_t size = std::min(Frame(opcode, &unread, length, header, nullptr), kLargestHeader);
  std::memcpy(out, header, size);
  return size;
}

void WebSocketFramer::Append(WebSocketOpcode opcode, const void* payload, size_t length,
                             std::string* out) {
  uint8_t header[16];
  // The header arrives before any payload: it is placed ahead of it.
  const size_t start = out->size();
  size_t size = Frame(opcode, static_cast<const uint8_t*>(payload), length, header, out);
  // Frame has already appended the payload, so the header is slipped in before it: with 10 bytes
  // there and a 2-byte header, a 5-byte payload moves from offset 10 to 12.
  out->insert(start, reinterpret_cast<const char*>(header), size);
}

struct WebSocketReaderCalls {
  static WebSocketReader* Of(void* user) { return static_cast<WebSocketReader*>(user); }
  static ssize_t Read(wslay_event_context* context, uint8_t* buffer, size_t size, int, void* user) {
    WebSocketReader* reader = Of(user);
    long got = reader->hooks_->Read(buffer, size);
    if (got > 0) return got;
    // Zero from the hook means nothing there for now, and the library ends its receive without an
    // error. A negative value means the connection is gone; `ended_` keeps Receive from taking
    // that for a protocol error.
    if (got == 0) {
      wslay_event_set_error(context, WSLAY_ERR_WOULDBLOCK);
    } else {
      reader->ended_ = true;
      wslay_event_set_error(context, WSLAY_ERR_CALLBACK_FAILURE);
    }
    return -1;
  }
  static ssize_t Send(wslay_event_context*, const uint8_t* data, size_t size, int, void* user) {
    // The whole size is reported as sent, so the hook has to take every byte or keep what it could
    // not pass on.
    Of(user)->hooks_->Send(data, size);
    return static_cast<ssize_t>(size);
  }
  static int Mask(wslay_event_context*, uint8_t* buffer, size_t size, void*) {
    return RAND_bytes(buffer, static_cast<int>(size)) == 1 ? 0 : -1;
  }
  static void FrameBegins(wslay_event_context*, const wslay_event_on_frame_recv_start_arg* start,
                          void* user) {
    WebSocketReader* reader = Of(user);
    // Noted per frame because control frames may come between the fragments of a message. A text
    // frame, a ping and a final continuation give one MessageBegins, the parts, and one
    // MessageEnds.
    reader->inData_ = !wslay_is_ctrl_frame(start->opcode);
    reader->final_ = start->fin != 0;
    // A continuation frame has an opcode of its own and so does not begin a message again.
    if (start->opcode == WSLAY_TEXT_FRAME || start->opcode == WSLAY_BINARY_FRAME) {
      reader->hooks_->MessageBegins(start->opcode == WSLAY_BINARY_FRAME);
    }
  }
  static void Chunk(wslay_event_context*, const wslay_event_on_frame_recv_chunk_arg* chunk,
                    void* user) {
    WebSocketReader* reader = Of(user);
    if (reader->inData_ && chunk->data_length > 0) {
      reader->hooks_->MessagePart(chunk->data, chunk->data_length);
    }
  }
  static void FrameEnds(wslay_event_context*, void* user) {
    WebSocketReader* reader = Of(user);
    if (reader->inData_ && reader->final_) reader->hooks_->MessageEnds();
    reader->inData_ = false;
  }
  static void Message(wslay_event_context*, const wslay_event_on_msg_recv_arg* message,
                      void* user) {
    // Data has already gone out through Chunk, and the library answers pings itself; a pong is all
    // that is left to tell.
    if (message->opcode == WSLAY_PONG) Of(user)->hooks_->Ponged();
  }
};

std::unique_ptr<WebSocketReader> WebSocketReader::Create(bool server, uint64_t largestFrame,
                                                         Hooks* hooks) {
  std::unique_ptr<WebSocketReader> reader(new WebSocketReader(hooks));
  reader->server_ = server;
  static const wslay_event_callbacks callbacks{
      &WebSocketReaderCalls::Read,    &WebSocketReaderCalls::Send,
      &WebSocketReaderCalls::Mask,    &WebSocketReaderCalls::FrameBegins,
      &WebSocketReaderCalls::Chunk,   &WebSocketReaderCalls::FrameEnds,
      &WebSocketReaderCalls::Message,
  };
  int made = server ? wslay_event_context_server_init(&reader->context_, &callbacks, reader.get())
                    : wslay_event_context_client_init(&reader->context_, &callbacks, reader.get());
  if (made != 0) return nullptr;
  // Parts go to the hooks as they arrive, so the library need not hold a whole message in memory.
  wslay_event_config_set_no_buffering(reader->context_, 1);
  wslay_event_config_set_max_recv_msg_length(reader->context_, largestFrame);
  return reader;
}

WebSocketReader::~WebSocketReader() {
  if (context_ != nullptr) wslay_event_context_free(context_);
}

void WebSocketReader::Flush() {
  // Sends what the library has queued, such as a pong for a ping or the reply to a close.
  if (wslay_event_want_write(context_)) wslay_event_send(context_);
}

WebSocketReader::Status WebSocketReader::Now() const {
  // Asked first: once the peer's close has arrived, the connection dropping afterwards is still an
  // orderly end.
  if (wslay_event_get_close_received(context_)) return Status::kClosed;
  if (ended_) return Status::kEnded;
  if (failedCode_ != 0 || wslay_event_get_close_sent(context_) ||
      !wslay_event_get_read_enabled(context_)) {
    return Status::kFailed;
  }
  return Status::kOpen;
}

WebSocketReader::Status WebSocketReader::Receive() {
  // Nothing more is read once the connection is closed, ended or failed; the state is just told
  // again.
  if (Now() != Status::kOpen) return Now();
  int result = wslay_event_recv(context_);
  if (result != 0 && !ended_) {
    // A frame the library could not read at all (a length not in its
    // shortest form, say): its own close would carry no code, so the
    // protocol error's goes instead, and nothing after it.
    wslay_event_shutdown_read(context_);
    if (!wslay_event_get_close_sent(context_) && failedCode_ == 0) {
      failedCode_ = kCloseProtocolError;
      // The framer plays this side's own part, so a client's close goes out masked.
      if (auto framer = WebSocketFramer::Create(!server_)) {
        // The code travels high byte first: 1002, the standard's protocol error, is 3 and 234.
        const uint8_t code[2] = {kCloseProtocolError >> 8, kCloseProtocolError & 0xff};
        std::string close;
        framer->Append(WebSocketOpcode::kClose, code, sizeof code, &close);
        hooks_->Send(reinterpret_cast<const uint8_t*>(close.data()), close.size());
      }
    }
    // The close above went past the library, so its own writing is shut to keep anything queued
    // from following it.
    wslay_event_shutdown_write(context_);
    return Status::kFailed;
  }
  Flush();
  return Now();
}

void WebSocketReader::Ping() {
  // Carries no payload. The answer shows up as Ponged during a later Receive.
  wslay_event_msg ping{static_cast<uint8_t>(WSLAY_PING), nullptr, 0};
  wslay_event_queue_msg(context_, &ping);
  Flush();
}

void WebSocketReader::Fail(uint16_t code) {
  // Set only after Receive has sent a close by hand; a second must not follow.
  if (failedCode_ != 0) return;
  if (!wslay_event_get_close_sent(context_)) {
    wslay_event_queue_close(context_, code, nullptr, 0);
  }
  // With reading off, Now reports kFailed even though the peer has not answered yet.
  wslay_event_shutdown_read(context_);
  Flush();
}

// Zero when no close has come.
uint16_t WebSocketReader::CodeReceived() const {
  return wslay_event_get_close_received(context_) ? wslay_event_get_status_code_received(context_)
                                                  : 0;
}

uint16_t WebSocketReader::CodeSent() const {
  // The library knows nothing of a close sent by hand, so that code is answered from here.
  if (failedCode_ != 0) return failedCode_;
  return wslay_event_get_close_sent(context_) ? wslay_event_get_status_code_sent(context_) : 0;
}

}  // namespace platform
