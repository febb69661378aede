#include "relay/websocket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/mutex.h"
#include "platform/poll.h"
#include "platform/thread_annotations.h"
#include "platform/time.h"
#include "platform/websocket.h"
#include "protocol/frame.h"

namespace relay {

namespace {

using platform::SameInAnyCase;
using platform::WebSocketOpcode;
using platform::WebSocketReader;

// Entries of one gathered send: a header and a frame's bytes each, and
// what was left over from the last send.
constexpr size_t kMostParts = 512;
// A peer that keeps the framing library's small reads full is read this
// much at a time, into a buffer it holds only while it keeps sending.
constexpr size_t kRawBytes = 64 * 1024;

uint64_t Now() { return platform::NowNanoseconds(); }

int MillisecondsUntil(uint64_t deadline) {
  uint64_t now = Now();
  if (deadline <= now) return 0;
  return static_cast<int>(std::min<uint64_t>((deadline - now + 999999) / 1000000, 1 << 30));
}

// An Origin ("https://host:port") naming the host the request was sent to.
bool OriginIsHost(std::string_view origin, std::string_view host) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.size() > scheme.size() && SameInAnyCase(origin.substr(0, scheme.size()), scheme)) {
      return !host.empty() && SameInAnyCase(origin.substr(scheme.size()), host);
    }
  }
  return false;
}

std::string HttpAnswer(int status, std::string_view reason, std::string_view extraHeaders,
                       std::string_view type, std::string_view body) {
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  answer += extraHeaders;
  if (!type.empty()) answer += "Content-Type: " + std::string(type) + "\r\n";
  answer += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  answer += body;
  return answer;
}

class WebSocket final : public Transport, private WebSocketReader::Hooks {
 public:
  WebSocket(std::unique_ptr<Transport> inner, std::shared_ptr<const WebSocketOptions> options)
      : Transport(inner->Socket()), inner_(std::move(inner)), options_(std::move(options)) {}

  Kind What() const override { return Kind::kWebSocket; }
  Opened Open(uint32_t milliseconds, platform::Status* failure) override;
  std::string Describe() const override {
    std::string inner = inner_->Describe();
    return inner.empty() ? "WebSocket" : "WebSocket over " + inner;
  }
  std::string PeerSubject() const override { return inner_->PeerSubject(); }
  bool SealedByKernel() const override { return inner_->SealedByKernel(); }
  bool Encrypted() const override { return inner_->Encrypted(); }
  std::string Broken() const override { return broken_; }
  bool EndsWithPeer() const override { return true; }
  void Refused(bool tooLong) override {
    // The client's reading tells why; the peer hears it in the close code.
    Fail(tooLong ? platform::kCloseTooBig : platform::kCloseInvalidPayload, {});
    SendControl();
  }
  bool HasOwnOutput() override {
    platform::MutexLock held(sendMutex_);
    return !control_.empty() || prefixAt_ < prefix_.size();
  }
  void SetReceiveTimeout(uint32_t milliseconds) override { receiveTimeout_ = milliseconds; }
  long Receive(void* buffer, size_t count) override { return Take(buffer, count, true); }
  long ReceiveAvailable(void* buffer, size_t count) override { return Take(buffer, count, false); }
  bool WaitReadable(int milliseconds) override {
    return carryAt_ < carry_.size() || !preread_.empty() || inner_->WaitReadable(milliseconds);
  }
  long SendAvailable(const platform::Slice* slices, size_t count) override;
  void Shutdown() override;

 private:
  // The receiving side, on the client's thread alone.
  long Take(void* buffer, size_t count, bool wait);
  long Deliver(void* buffer, size_t count);
  // Hands on bytes of the frame in a message, into the caller's room first.
  void Hand(const uint8_t* data, size_t size);
  // Ends the connection for a broken rule: the close goes out with `code`.
  void Fail(uint16_t code, std::string why);
  // Hands what the reader made to go out to the writer.
  void SendControl();
  long Read(uint8_t* buffer, size_t size) override;
  void MessageBegins(bool binary) override;
  void MessagePart(const uint8_t* data, size_t size) override;
  void MessageEnds() override;
  void Ponged() override { pingedAt_ = 0; }
  // Kept until the call that made them returns, so that the writer only
  // ever sees whole control frames, and a close with its mark.
  void Send(const uint8_t* data, size_t size) override {
    made_.append(reinterpret_cast<const char*>(data), size);
  }

  bool Answer(const std::string& answer, uint64_t deadline);

  const std::unique_ptr<Transport> inner_;
  const std::shared_ptr<const WebSocketOptions> options_;

  // Receiving: the client's thread alone.
  std::unique_ptr<WebSocketReader> reader_;
  uint32_t receiveTimeout_ = 0;
  // Bytes that came in behind the upgrade request.
  std::string preread_;
  // Where a receive puts what it hands on, and what did not fit.
  uint8_t* room_ = nullptr;
  size_t roomSize_ = 0;
  size_t handed_ = 0;
  std::string carry_;
  size_t carryAt_ = 0;
  // The message being read: its bytes so far, and the frame's header and
  // size once 12 bytes have come. A frame's last byte is held back until
  // its message has ended, so that no frame is relayed from a message
  // that turns out to hold more.
  bool inMessage_ = false;
  uint64_t messageBytes_ = 0;
  uint8_t header_[protocol::kHeaderSize] = {};
  uint64_t frameSize_ = 0;
  uint8_t held_ = 0;
  bool failing_ = false;
  uint16_t failCode_ = 0;
  std::string broken_;
  int readError_ = 0;
  uint64_t heardAt_ = 0;
  uint64_t pingedAt_ = 0;
  // Control frames the reader made, not yet handed to the sending side.
  std::string made_;
  // What one large receive took and the library has not yet read.
  std::unique_ptr<uint8_t[]> raw_;
  size_t rawAt_ = 0;
  size_t rawEnd_ = 0;
  bool readFull_ = false;

  // Sending: whoever holds sendMutex_ (the writer, a shutdown, the reader
  // adding control frames).
  platform::Mutex sendMutex_;
  std::unique_ptr<platform::WebSocketFramer> framer_ GUARDED_BY(sendMutex_);
  bool open_ GUARDED_BY(sendMutex_) = false;
  // What of the frame being sent is still to go, its header already out.
  uint64_t frameLeft_ GUARDED_BY(sendMutex_) = 0;
  // Bytes to go before anything else: the rest of a header, control frames.
  std::string prefix_ GUARDED_BY(sendMutex_);
  size_t prefixAt_ GUARDED_BY(sendMutex_) = 0;
  // Control frames made by the reader, to go at the next frame boundary.
  std::string control_ GUARDED_BY(sendMutex_);
  // A close frame is queued, or has gone: no data frame may follow it.
  bool closeQueued_ GUARDED_BY(sendMutex_) = false;
  bool closeSent_ GUARDED_BY(sendMutex_) = false;
  // The header of the last frame's size: frames of one size are common.
  uint64_t sentHeaderFor_ GUARDED_BY(sendMutex_) = 0;
  uint8_t sentHeader_[platform::WebSocketFramer::kLargestHeader] GUARDED_BY(sendMutex_);
  size_t sentHeaderSize_ GUARDED_BY(sendMutex_) = 0;
};

bool WebSocket::Answer(const std::string& answer, uint64_t deadline) {
  size_t sent = 0;
  while (sent < answer.size()) {
    platform::Slice rest{answer.data() + sent, answer.size() - sent};
    long took = inner_->SendAvailable(&rest, 1);
    if (took < 0) return false;
    sent += static_cast<size_t>(took);
    if (sent == answer.size()) break;
    platform::WaitItem item{Socket(), false, true};
    int left = deadline == 0 ? 1000 : MillisecondsUntil(deadline);
    if (deadline != 0 && left == 0) return false;
    platform::WaitReady(&item, 1, left);
  }
  return true;
}

Transport::Opened WebSocket::Open(uint32_t milliseconds, platform::Status* failure) {
  const uint64_t deadline = milliseconds == 0 ? 0 : Now() + uint64_t{milliseconds} * 1000000;
  if (const Opened inner = inner_->Open(milliseconds, failure); inner != Opened::kReady) {
    return inner;
  }
  auto failed = [failure](std::string why) {
    *failure = platform::Status::Error(std::move(why));
    return Opened::kFailed;
  };
  platform::HttpHead head(platform::HttpHead::Kind::kRequest);
  char buffer[4096];
  for (;;) {
    long got = inner_->ReceiveAvailable(buffer, sizeof buffer);
    if (got == 0) {
      return failed("closed before its upgrade request was whole");
    }
    if (got < 0) {
      if (!platform::LastErrorWasTimeout()) {
        return failed("its upgrade request could not be read");
      }
      int left = deadline == 0 ? -1 : MillisecondsUntil(deadline);
      if (left == 0 || !inner_->WaitReadable(left)) {
        return failed("no upgrade request within " + std::to_string(milliseconds) + " ms");
      }
      continue;
    }
    size_t used = 0;
    platform::HttpHead::State state = head.Feed(buffer, static_cast<size_t>(got), &used);
    if (state == platform::HttpHead::State::kBad) {
      Answer(HttpAnswer(400, "Bad Request", "", "", ""), deadline);
      return failed("sent " + head.Error());
    }
    if (state == platform::HttpHead::State::kDone) {
      preread_.assign(buffer + used, static_cast<size_t>(got) - used);
      break;
    }
  }
  auto refuse = [&](int status, const char* text, const std::string& why,
                    std::string_view headers = {}) {
    Answer(HttpAnswer(status, text, headers, "text/plain", why + "\n"), deadline);
    return failed(why);
  };
  if (head.Method() != "GET") {
    return refuse(405, "Method Not Allowed", "a " + head.Method() + " request, not GET");
  }
  if (!head.Lists("Upgrade", "websocket")) {
    // A page of the listener's own, or nothing; not a client either way.
    std::string type, body;
    const std::string path = head.Target().substr(0, head.Target().find('?'));
    if (options_->pages && options_->pages(path, &type, &body)) {
      Answer(HttpAnswer(200, "OK", "Cache-Control: no-cache\r\n", type, body), deadline);
    } else {
      Answer(HttpAnswer(404, "Not Found", "", "text/plain", "not found\n"), deadline);
    }
    return Opened::kAnswered;
  }
  if (!head.AtLeastHttp11() || !head.Lists("Connection", "upgrade")) {
    return refuse(400, "Bad Request", "an upgrade without HTTP/1.1 and Connection: Upgrade");
  }
  if (head.Header("Sec-WebSocket-Version") != "13") {
    return refuse(426, "Upgrade Required",
                  "WebSocket version '" + head.Header("Sec-WebSocket-Version") + "', not 13",
                  "Sec-WebSocket-Version: 13\r\n");
  }
  const std::string key = head.Header("Sec-WebSocket-Key");
  if (!platform::IsWebSocketKey(key)) {
    return refuse(400, "Bad Request", "a Sec-WebSocket-Key that is not 16 bytes in base64");
  }
  if (head.Has("Origin")) {
    const std::string origin = head.Header("Origin");
    const auto& listed = options_->origins;
    bool allowed = listed.empty()
                       ? OriginIsHost(origin, head.Header("Host"))
                       : std::any_of(listed.begin(), listed.end(), [&](const std::string& each) {
                           return SameInAnyCase(each, origin);
                         });
    if (!allowed) return refuse(403, "Forbidden", "Origin " + origin + " is not allowed");
  }
  auto framer = platform::WebSocketFramer::Create(false);
  reader_ =
      WebSocketReader::Create(true,
                              protocol::kHeaderSize + uint64_t{options_->maxPayloadLength != 0
                                                                   ? options_->maxPayloadLength
                                                                   : protocol::kMaxPayloadLength},
                              this);
  if (!framer || !reader_) {
    return refuse(503, "Service Unavailable", "no memory for its connection");
  }
  if (!Answer("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
              "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                  platform::WebSocketAccept(key) + "\r\n\r\n",
              deadline)) {
    return failed("its upgrade could not be answered");
  }
  heardAt_ = Now();
  platform::MutexLock held(sendMutex_);
  framer_ = std::move(framer);
  open_ = true;
  return Opened::kReady;
}

long WebSocket::Read(uint8_t* buffer, size_t size) {
  if (!preread_.empty()) {
    size_t count = std::min(size, preread_.size());
    std::memcpy(buffer, preread_.data(), count);
    preread_.erase(0, count);
    return static_cast<long>(count);
  }
  if (rawAt_ < rawEnd_) {
    size_t count = std::min(size, rawEnd_ - rawAt_);
    std::memcpy(buffer, raw_.get() + rawAt_, count);
    rawAt_ += count;
    return static_cast<long>(count);
  }
  // One receive per small read of the library costs a system call per
  // few frames; a peer that fills them is read in large pieces instead.
  if (readFull_ && !raw_) raw_.reset(new (std::nothrow) uint8_t[kRawBytes]);
  const bool large = readFull_ && raw_;
  long got = large ? inner_->ReceiveAvailable(raw_.get(), kRawBytes)
                   : inner_->ReceiveAvailable(buffer, size);
  if (got > 0) {
    heardAt_ = Now();
    pingedAt_ = 0;
    if (!large) {
      readFull_ = static_cast<size_t>(got) == size;
      return got;
    }
    rawAt_ = 0;
    rawEnd_ = static_cast<size_t>(got);
    return Read(buffer, size);
  }
  if (got < 0 && platform::LastErrorWasTimeout()) return 0;
  readError_ = got < 0 ? errno : 0;
  return -1;
}

void WebSocket::MessageBegins(bool binary) {
  if (failing_) return;
  if (!binary) return Fail(platform::kCloseUnsupportedData, "sent a text message");
  inMessage_ = true;
  messageBytes_ = 0;
  frameSize_ = 0;
}

void WebSocket::MessagePart(const uint8_t* data, size_t size) {
  if (failing_ || !inMessage_) return;
  if (messageBytes_ < protocol::kHeaderSize) {
    size_t part = std::min<size_t>(size, protocol::kHeaderSize - messageBytes_);
    std::memcpy(header_ + messageBytes_, data, part);
    if (messageBytes_ + part == protocol::kHeaderSize) {
      frameSize_ = protocol::kHeaderSize + uint64_t{protocol::HeaderPayloadLength(header_)};
    }
  }
  messageBytes_ += size;
  if (frameSize_ != 0 && messageBytes_ > frameSize_) {
    return Fail(platform::kCloseInvalidPayload, "sent a message holding more than one frame");
  }
  if (frameSize_ != 0 && messageBytes_ == frameSize_) {
    // All but the last byte, which waits for the message's end.
    held_ = data[size - 1];
    if (size > 1) Hand(data, size - 1);
    return;
  }
  Hand(data, size);
}

void WebSocket::MessageEnds() {
  if (failing_ || !inMessage_) return;
  inMessage_ = false;
  if (frameSize_ == 0 || messageBytes_ != frameSize_) {
    return Fail(platform::kCloseInvalidPayload, "sent a message that is not one whole frame");
  }
  Hand(&held_, 1);
}

void WebSocket::Hand(const uint8_t* data, size_t size) {
  size_t fits = std::min(size, roomSize_ - handed_);
  if (fits > 0) {
    std::memcpy(room_ + handed_, data, fits);
    handed_ += fits;
  }
  if (fits < size) {
    if (carryAt_ == carry_.size()) {
      carry_.clear();
      carryAt_ = 0;
    }
    carry_.append(reinterpret_cast<const char*>(data) + fits, size - fits);
  }
}

void WebSocket::Fail(uint16_t code, std::string why) {
  if (failing_) return;
  failing_ = true;
  failCode_ = code;
  if (!why.empty()) broken_ = std::move(why);
}

void WebSocket::SendControl() {
  if (failing_ && reader_ && reader_->CodeSent() == 0) reader_->Fail(failCode_);
  if (made_.empty()) return;
  {
    platform::MutexLock held(sendMutex_);
    control_ += made_;
    if (reader_->CodeSent() != 0) closeQueued_ = true;
  }
  made_.clear();
  WakeWriter();
}

long WebSocket::Deliver(void* buffer, size_t count) {
  size_t size = std::min(count, carry_.size() - carryAt_);
  std::memcpy(buffer, carry_.data() + carryAt_, size);
  carryAt_ += size;
  return static_cast<long>(size);
}

long WebSocket::Take(void* buffer, size_t count, bool wait) {
  if (carryAt_ < carry_.size()) return Deliver(buffer, count);
  const uint64_t start = Now();
  const uint64_t deadline = receiveTimeout_ == 0 ? 0 : start + uint64_t{receiveTimeout_} * 1000000;
  const uint64_t pingAfter = uint64_t{options_->pingMilliseconds} * 1000000;
  const uint64_t answerWithin = uint64_t{receiveTimeout_ != 0 ? receiveTimeout_ : 10000} * 1000000;
  for (;;) {
    room_ = static_cast<uint8_t*>(buffer);
    roomSize_ = count;
    handed_ = 0;
    WebSocketReader::Status status =
        failing_ ? WebSocketReader::Status::kFailed : reader_->Receive();
    room_ = nullptr;
    roomSize_ = 0;
    SendControl();
    if (handed_ > 0) return static_cast<long>(handed_);
    if (failing_ || status == WebSocketReader::Status::kFailed) {
      if (broken_.empty()) {
        const uint16_t code = reader_->CodeSent();
        broken_ = code == platform::kCloseTooBig
                      ? "sent a message larger than any frame may be (closed with 1009)"
                      : "broke the WebSocket protocol (closed with " + std::to_string(code) + ")";
      }
      errno = EPROTO;
      return -1;
    }
    if (status == WebSocketReader::Status::kClosed) return 0;
    if (status == WebSocketReader::Status::kEnded) {
      if (readError_ == 0) return 0;
      errno = readError_;
      return -1;
    }
    const uint64_t now = Now();
    if (pingedAt_ != 0 && now - pingedAt_ >= answerWithin) {
      broken_ = "answered no ping within " + std::to_string(answerWithin / 1000000) + " ms";
      errno = ECONNABORTED;
      return -1;
    }
    if (pingedAt_ == 0 && pingAfter != 0 && now - heardAt_ >= pingAfter) {
      pingedAt_ = now;
      reader_->Ping();
      SendControl();
      continue;
    }
    if (!wait || (deadline != 0 && now >= deadline)) {
      errno = EAGAIN;
      return -1;
    }
    // A peer gone quiet keeps no large buffer.
    raw_.reset();
    readFull_ = false;
    // Until bytes come, the receive's time is up, or a ping is due or overdue.
    uint64_t until = pingedAt_ != 0   ? pingedAt_ + answerWithin
                     : pingAfter != 0 ? heardAt_ + pingAfter
                                      : 0;
    if (deadline != 0 && (until == 0 || deadline < until)) until = deadline;
    inner_->WaitReadable(until == 0 ? -1 : std::max(MillisecondsUntil(until), 1));
  }
}

long WebSocket::SendAvailable(const platform::Slice* slices, size_t count) {
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += slices[i].size;
  platform::MutexLock held(sendMutex_);
  // After its close, a peer is sent nothing: what was for it is dropped.
  if (closeSent_ || !open_) return static_cast<long>(total);
  struct Entry {
    const uint8_t* data;
    size_t size;
    // 0: bytes of the caller's; else a header, opening a frame of this size.
    uint64_t opens;
    bool prefix;
  };
  thread_local Entry entries[kMostParts];
  thread_local uint8_t headers[kMostParts / 2][platform::WebSocketFramer::kLargestHeader];
  size_t used = 0, headerCount = 0;
  if (prefixAt_ == prefix_.size() && frameLeft_ == 0 && !control_.empty()) {
    prefix_.assign(control_);
    prefixAt_ = 0;
    control_.clear();
  }
  if (prefixAt_ < prefix_.size()) {
    entries[used++] = {reinterpret_cast<const uint8_t*>(prefix_.data()) + prefixAt_,
                       prefix_.size() - prefixAt_, 0, true};
  }
  // Nothing after a close, and frames only behind whole control frames.
  const bool frames = !(closeQueued_ && frameLeft_ == 0);
  uint64_t left = frameLeft_;
  for (size_t i = 0; frames && i < count && used + 2 <= kMostParts; ++i) {
    const auto* data = static_cast<const uint8_t*>(slices[i].data);
    size_t size = slices[i].size;
    while (size > 0 && used + 2 <= kMostParts) {
      if (left == 0) {
        // Pieces hold whole frames from a boundary on, so a header never
        // spans two.
        if (size < protocol::kHeaderSize) break;
        const uint64_t frame =
            protocol::kHeaderSize + uint64_t{protocol::HeaderPayloadLength(data)};
        if (frame != sentHeaderFor_) {
          sentHeaderSize_ = framer_->Header(WebSocketOpcode::kBinary, frame, sentHeader_);
          sentHeaderFor_ = frame;
        }
        std::memcpy(headers[headerCount], sentHeader_, sentHeaderSize_);
        entries[used++] = {headers[headerCount++], sentHeaderSize_, frame, false};
        left = frame;
      }
      size_t part = static_cast<size_t>(std::min<uint64_t>(left, size));
      entries[used++] = {data, part, 0, false};
      left -= part;
      data += part;
      size -= part;
    }
  }
  if (used == 0) return 0;
  thread_local platform::Slice parts[kMostParts];
  for (size_t i = 0; i < used; ++i) parts[i] = {entries[i].data, entries[i].size};
  long sent = inner_->SendAvailable(parts, used);
  if (sent < 0) return -1;
  auto rest = static_cast<size_t>(sent);
  size_t taken = 0;
  for (size_t i = 0; i < used && rest > 0; ++i) {
    const Entry& entry = entries[i];
    size_t part = std::min(rest, entry.size);
    rest -= part;
    if (entry.prefix) {
      prefixAt_ += part;
      if (prefixAt_ == prefix_.size()) {
        prefix_.clear();
        prefixAt_ = 0;
        if (closeQueued_ && frameLeft_ == 0) closeSent_ = true;
      }
    } else if (entry.opens != 0) {
      frameLeft_ = entry.opens;
      if (part < entry.size) {
        // The rest of the header goes first next time.
        prefix_.assign(reinterpret_cast<const char*>(entry.data) + part, entry.size - part);
        prefixAt_ = 0;
      }
    } else {
      frameLeft_ -= part;
      taken += part;
    }
  }
  return static_cast<long>(taken);
}

void WebSocket::Shutdown() {
  {
    platform::MutexLock held(sendMutex_);
    if (open_ && !closeSent_) {
      if (!closeQueued_) {
        // Whatever ended the connection here, the relay is going away.
        const uint8_t code[2] = {platform::kCloseGoingAway >> 8, platform::kCloseGoingAway & 0xff};
        std::string close;
        framer_->Append(WebSocketOpcode::kClose, code, sizeof code, &close);
        control_ += close;
        closeQueued_ = true;
      }
      // Only between frames: one half sent cannot be followed by a close.
      if (frameLeft_ == 0) {
        prefix_.erase(0, prefixAt_);
        prefix_ += control_;
        control_.clear();
        platform::Slice rest{prefix_.data(), prefix_.size()};
        inner_->SendAvailable(&rest, 1);
      }
      closeSent_ = true;
    }
  }
  inner_->Shutdown();
}

}  // namespace

std::unique_ptr<Transport> WebSocketTransport(std::unique_ptr<Transport> inner,
                                              std::shared_ptr<const WebSocketOptions> options) {
  if (!inner || !options) return nullptr;
  return std::make_unique<WebSocket>(std::move(inner), std::move(options));
}

}  // namespace relay
