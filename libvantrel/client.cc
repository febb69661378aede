/*
 * Opens a TCP connection to a relay, with TLS over it if asked, and carries frames both ways.
 * Outgoing frames go through SendRun, which Send runs until the last byte is taken and Flush runs
 * only as far as the socket takes bytes now. Incoming bytes land in reader_, and ReceiveView takes
 * frames from there before it reads the socket again. Sending reads too, so both directions share
 * reader_ and peerClosed_. A broken connection ends in Fail, which closes it, while a receive that
 * times out or a frame refused by CheckFrames leaves it open.
 */
#include "vantrel/client.h"

#include <algorithm>
#include <cstring>

#include "platform/address.h"
#include "platform/error_text.h"
#include "platform/poll.h"
#include "platform/socket.h"
#include "platform/time.h"
#include "platform/tls.h"
#include "protocol/frame.h"

namespace vantrel {

namespace {

// A send gathers at most this much copied: headers and small payloads.
constexpr size_t kStagingBytes = 256 * 1024;
// A payload of 512 bytes is copied behind its header; one of 513 gets a slice of its own and is
// sent from where it lies.
constexpr size_t kSmallPayload = 512;
// A long send reads what has come back after every this many bytes.
constexpr size_t kReadAheadEvery = 1024 * 1024;

// Reads the last socket error, so it has to run before another socket call replaces it. The
// callers build their text as an argument to Fail, hence before Fail closes the socket.
std::string SystemError() { return platform::SystemErrorText(platform::LastSocketError()); }

}  // namespace

// Held in tls_ only once the handshake is done. While tls_ is null, sends and receives go to the
// bare socket.
struct Connection::Tls {
  std::unique_ptr<platform::TlsConnection> connection;
};

Connection::Connection() = default;

Connection::~Connection() { Close(); }

Connection::Connection(Connection&& other) noexcept { *this = std::move(other); }

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    Close();
    // Leaves other without a socket, so that its destructor does not close the one taken over
    // here. staging_ is not carried along, since SendRun sizes it on each call.
    socket_ = std::exchange(other.socket_, -1);
    name_ = std::move(other.name_);
    reader_ = std::move(other.reader_);
    queue_ = std::move(other.queue_);
    queued_ = std::exchange(other.queued_, {});
    unsentBytes_ = std::exchange(other.unsentBytes_, 0);
    framesSent_ = std::exchange(other.framesSent_, 0);
    peerClosed_ = std::exchange(other.peerClosed_, false);
    tls_ = std::move(other.tls_);
  }
  return *this;
}

Result Connection::Connect(const std::string& given, uint16_t port, const ConnectOptions& options) {
  std::string host;
  platform::Status failure;
  switch (platform::ParseHost(given, &host, &failure)) {
    case platform::HostCheck::kHost:
      break;
    case platform::HostCheck::kWithPort:
      return {Status::kInvalid,
              "the host '" + given + "' " + failure.text() + "; give the port apart"};
    case platform::HostCheck::kMalformed:
      return {Status::kInvalid, "the host '" + given + "' " + failure.text()};
  }
  // A malformed host returns above and leaves an earlier connection as it was. From here on the
  // earlier one is gone, even if the new one fails.
  Close();
  name_ = platform::HostAndPort(host, port);
  // Loaded before connecting: a file that cannot be read is the caller's to fix.
  std::shared_ptr<platform::TlsClientContext> context;
  if (options.tls.enabled) {
    if (platform::Status status =
            platform::TlsClientContext::Load(options.tls.caFile, options.tls.certificateFile,
                                             options.tls.keyFile, options.tls.verify, &context);
        !status) {
      return {Status::kInvalid, status.text()};
    }
  }
  const uint64_t started = platform::NowNanoseconds();
  platform::Socket socket = platform::kInvalidSocket;
  if (platform::Status status = platform::ConnectTcp(
          host, port, &socket, options.receiveBufferBytes, options.timeoutMilliseconds);
      !status) {
    return {Status::kFailed, status.text()};
  }
  if (options.noDelay) platform::SetNoDelay(socket);
  // From here the connection owns the socket, so later failures must go through Fail, which closes
  // it.
  socket_ = socket;
  if (!context) return {};

  const std::string& serverName = options.tls.serverName.empty() ? host : options.tls.serverName;
  auto tls = std::make_unique<Tls>();
  if (platform::Status status = platform::TlsConnection::CreateClient(std::move(context), socket,
                                                                      serverName, &tls->connection);
      !status) {
    return Fail(Status::kFailed, "TLS with " + name_ + " failed: " + status.text());
  }
  // What connecting left of the timeout; 0 asks the handshake for no limit.
  uint32_t handshakeMs = 0;
  if (options.timeoutMilliseconds >= 0) {
    const uint64_t spent = (platform::NowNanoseconds() - started) / 1000000;
    const uint64_t wanted = static_cast<uint64_t>(options.timeoutMilliseconds);
    // With a timeout of 5000 ms and 1200 ms spent on connecting, 3800 are left. With 5000 or more
    // spent the result is 1, not 0, because 0 would lift the limit.
    handshakeMs = static_cast<uint32_t>(std::max<uint64_t>(1, wanted > spent ? wanted - spent : 1));
  }
  if (platform::Status status = tls->connection->Handshake(handshakeMs); !status) {
    return Fail(Status::kFailed, "TLS with " + name_ + " failed: " + status.text());
  }
  // Set last, so that a Close after a failed handshake does not call SayClosing on a session that
  // never began.
  tls_ = std::move(tls);
  return {};
}

std::string Connection::Name() const { return name_; }

// Drops frames still queued and bytes received but not yet handed out. name_ and framesSent_ stay.
// Closing twice does no harm, since socket_ is -1 after the first time.
void Connection::Close() {
  if (tls_) {
    // Has to come before CloseSocket, as the TLS connection still needs the socket to say it.
    tls_->connection->SayClosing();
    tls_.reset();
  }
  if (socket_ >= 0) platform::CloseSocket(socket_);
  socket_ = -1;
  reader_ = FrameReader();
  queue_.clear();
  queued_ = {};
  unsentBytes_ = 0;
  peerClosed_ = false;
}

Result Connection::Fail(Status status, std::string text) {
  Close();
  return {status, std::move(text)};
}

std::string Connection::FailureText() const {
  if (tls_) {
    std::string reason = tls_->connection->FailureReason();
    if (!reason.empty()) return reason;
  }
  return SystemError();
}

std::string Connection::SendFailureText() {
  // A TLS relay that ends a connection says why first (an alert such as
  // "certificate required"), which a send that failed after it has not read.
  if (tls_) {
    // What is read here is thrown away, since the callers close the connection next. The count of
    // 64 bounds the loop at 256 KiB, however much the relay still sends.
    uint8_t scratch[4096];
    for (int reads = 0; reads < 64; ++reads) {
      if (tls_->connection->ReceiveAvailable(scratch, sizeof scratch) <= 0) break;
    }
  }
  return FailureText();
}

Result Connection::CheckOpen() const {
  if (socket_ < 0) return {Status::kInvalid, "not connected to a relay"};
  return {};
}

namespace {

Result CheckFrames(std::span<const FrameView> frames) {
  for (const FrameView& frame : frames) {
    // FrameReader treats a frame without payload as corrupt, so one must not be sent.
    if (frame.payload.empty())
      return {Status::kInvalid, "a frame needs a payload of 1 byte or more"};
    if (frame.payload.size() > kMaxPayload) {
      return {Status::kInvalid, "a payload of " + std::to_string(frame.payload.size()) +
                                    " bytes is over the most a frame carries, 16777215"};
    }
  }
  return {};
}

}  // namespace

Result Connection::Queue(std::span<const FrameView> frames) {
  if (Result open = CheckOpen(); !open) return open;
  if (Result valid = CheckFrames(frames); !valid) return valid;
  // Only the views are kept, so the payloads must stay in place until the frames are sent.
  // Appending during a partly flushed run is fine, because queued_ holds an index and not a
  // pointer.
  queue_.insert(queue_.end(), frames.begin(), frames.end());
  for (const FrameView& frame : frames)
    unsentBytes_ += protocol::kHeaderSize + frame.payload.size();
  return {};
}

Result Connection::Flush() {
  if (Result open = CheckOpen(); !open) return open;
  // A frame may be left half sent. queued_ remembers how far it got, and the next Flush or Send
  // goes on from that byte.
  Result result = SendRun(queue_, &queued_, false, &unsentBytes_);
  if (result && queued_.next == queue_.size()) {
    queue_.clear();
    queued_ = {};
  }
  return result;
}

Result Connection::Send(std::span<const FrameView> frames) {
  if (Result open = CheckOpen(); !open) return open;
  if (Result valid = CheckFrames(frames); !valid) return valid;
  // Behind frames still queued; else straight from the caller's.
  if (!queue_.empty()) {
    if (Result queued = Queue(frames); !queued) return queued;
    // Waits until the whole queue is out, earlier frames first, so the order on the wire is the
    // order of the calls.
    Result result = SendRun(queue_, &queued_, true, &unsentBytes_);
    queue_.clear();
    queued_ = {};
    return result;
  }
  Cursor at;
  // These frames were never counted in unsentBytes_, so SendRun gets a zero of its own, which it
  // leaves at zero.
  size_t unsent = 0;
  return SendRun(frames, &at, true, &unsent);
}

Result Connection::Send(const FrameView& frame) { return Send(std::span(&frame, 1)); }

Result Connection::Send(uint8_t kind, uint32_t user, std::span<const uint8_t> payload) {
  FrameView frame;
  frame.kind = kind;
  frame.user = user;
  frame.payload = payload;
  return Send(frame);
}

// Sends frames from *at on, moving *at and *unsent along as bytes are taken. Each round gathers up
// to 64 slices, sends them once and books what was taken; the next round gathers again from the
// new position. Without wait it returns success as soon as the socket takes nothing, and the
// caller tells from *at whether the run is finished.
Result Connection::SendRun(std::span<const FrameView> frames, Cursor* at, bool wait,
                           size_t* unsent) {
  constexpr size_t kMostSlices = 64;
  size_t sentSinceRead = 0;
  staging_.resize(kStagingBytes);
  while (at->next < frames.size()) {
    // Headers, and payloads too small to be worth a slice of their own, are
    // copied together, so that a run of small frames leaves in one call.
    struct Piece {
      const uint8_t* data;  // nullptr: staging_ from `offset` on
      size_t offset;
      size_t size;
    };
    Piece pieces[kMostSlices];
    size_t count = 0;
    size_t staged = 0;
    auto stage = [&](const uint8_t* data, size_t size) {
      // Staged bytes follow one another in staging_, so a staged piece right after another just
      // lengthens it and costs no slice.
      if (count > 0 && pieces[count - 1].data == nullptr) {
        pieces[count - 1].size += size;
      } else {
        pieces[count++] = {nullptr, staged, size};
      }
      std::memcpy(staging_.data() + staged, data, size);
      staged += size;
    };
    size_t sent = at->sent;  // of frame i, the first time round
    // A frame adds two pieces at most, a header and a large payload, so room for two is checked
    // before each frame. Only the first frame can be partly sent, hence sent goes back to 0.
    for (size_t i = at->next; i < frames.size() && count + 2 <= kMostSlices; ++i, sent = 0) {
      const FrameView& frame = frames[i];
      const size_t size = frame.payload.size();
      const size_t headerLeft = sent < protocol::kHeaderSize ? protocol::kHeaderSize - sent : 0;
      // The payload bytes already sent. If 3 bytes of the header went out, this is 3 - 3 = 0; if
      // the header and 100 bytes did, it is 100.
      const size_t payloadDone = sent - (protocol::kHeaderSize - headerLeft);
      const size_t payloadLeft = size - payloadDone;
      if (staged + headerLeft + std::min(payloadLeft, kSmallPayload) > kStagingBytes) break;
      protocol::FrameHeader fields;
      fields.kind = frame.kind;
      // spare travels in lengthLow, and FrameReader::Next reads it back from there. The payload's
      // length has its own field.
      fields.lengthLow = frame.spare;
      fields.payloadLength = static_cast<uint32_t>(size);
      fields.userWord = frame.user;
      if (headerLeft == protocol::kHeaderSize && size <= kSmallPayload) {
        // The common case of many small frames: the whole frame, copied once.
        if (count == 0 || pieces[count - 1].data != nullptr) pieces[count++] = {nullptr, staged, 0};
        uint8_t* out = staging_.data() + staged;
        protocol::EncodeHeader(fields, out);
        std::memcpy(out + protocol::kHeaderSize, frame.payload.data(), size);
        staged += protocol::kHeaderSize + size;
        pieces[count - 1].size += protocol::kHeaderSize + size;
        continue;
      }
      if (headerLeft > 0) {
        uint8_t header[protocol::kHeaderSize];
        protocol::EncodeHeader(fields, header);
        stage(header + (protocol::kHeaderSize - headerLeft), headerLeft);
      }
      if (payloadLeft <= kSmallPayload) {
        stage(frame.payload.data() + payloadDone, payloadLeft);
      } else {
        pieces[count++] = {frame.payload.data() + payloadDone, 0, payloadLeft};
      }
    }
    platform::Slice slices[kMostSlices];
    for (size_t i = 0; i < count; ++i) {
      const Piece& piece = pieces[i];
      slices[i] = {piece.data != nullptr ? piece.data : staging_.data() + piece.offset, piece.size};
    }
    const long taken = tls_ ? tls_->connection->SendAvailable(slices, count)
                            : platform::SendAvailable(socket_, slices, count);
    if (taken < 0) {
      return Fail(Status::kFailed, "cannot send to " + name_ + ": " + SendFailureText());
    }
    size_t left = static_cast<size_t>(taken);
    *unsent -= std::min(*unsent, left);
    // Spreads the bytes taken over the frames. With two frames of 600 and 2000 bytes, headers
    // included, and 1000 taken, the first is finished and at->sent becomes 400 in the second.
    while (left > 0) {
      const size_t total = protocol::kHeaderSize + frames[at->next].payload.size();
      const size_t take = std::min(left, total - at->sent);
      at->sent += take;
      left -= take;
      if (at->sent == total) {
        ++at->next;
        at->sent = 0;
        ++framesSent_;
      }
    }
    // What the relay sends back meanwhile (this client's own frames at the
    // least) is read ahead as it comes: a relay cuts off a client for which
    // too much is pending, and a long run would pass that on its own.
    sentSinceRead += static_cast<size_t>(taken);
    if (sentSinceRead >= kReadAheadEvery || (taken == 0 && wait)) {
      sentSinceRead = 0;
      if (Result read = ReadAvailable(); !read) return read;
    }
    if (taken > 0) continue;
    if (!wait) return {};
    // Waking for input as well lets the next round read it. Once the peer has closed, the socket
    // stays readable, so asking for that would make this loop spin.
    platform::WaitItem item{socket_, !peerClosed_, true};
    if (platform::WaitReady(&item, 1, -1) < 0) {
      return Fail(Status::kFailed, "cannot send to " + name_ + ": " + SystemError());
    }
  }
  return {};
}

Result Connection::ReadAvailable() {
  while (!peerClosed_) {
    Result read = ReadMore(0);
    // A timeout of 0 means nothing more is there now, which is the normal end here. Reading stops
    // at the peer's close too, without an error, so that sending can go on.
    if (read.status() == Status::kTimedOut) return {};
    if (!read) return read;
  }
  return {};
}

// Reads once into reader_ and returns as soon as bytes came, which may be less than a frame. A
// negative timeout waits without limit; 0 tries once and does not wait.
Result Connection::ReadMore(int timeoutMilliseconds) {
  const uint64_t until =
      timeoutMilliseconds < 0
          ? 0
          : platform::NowNanoseconds() + static_cast<uint64_t>(timeoutMilliseconds) * 1000000;
  for (;;) {
    std::span<uint8_t> room = reader_.Space();
    const long got = tls_ ? tls_->connection->ReceiveAvailable(room.data(), room.size())
                          : platform::ReceiveAvailable(socket_, room.data(), room.size());
    if (got > 0) {
      reader_.Commit(static_cast<size_t>(got));
      return {};
    }
    if (got == 0) {
      // Not an error yet: frames that came before the close are still in reader_, and ReceiveView
      // reports the close after handing them out.
      peerClosed_ = true;
      return {};
    }
    if (!platform::LastErrorWasTimeout()) {
      return Fail(Status::kFailed, "connection to " + name_ + " failed: " + FailureText());
    }
    int wait = -1;
    if (timeoutMilliseconds >= 0) {
      const uint64_t now = platform::NowNanoseconds();
      if (now >= until) return {Status::kTimedOut, "nothing came from " + name_ + " in time"};
      // Rounded up: 300000 ns left gives 1 ms. Rounding down would give 0 and keep the loop busy
      // until the time is up.
      wait = static_cast<int>((until - now + 999999) / 1000000);
    }
    platform::WaitItem item{socket_, true, false};
    const int ready = platform::WaitReady(&item, 1, wait);
    if (ready < 0) {
      return Fail(Status::kFailed, "connection to " + name_ + " failed: " + SystemError());
    }
  }
}

// The view's payload lies in reader_'s buffer and holds only until the next read, which a Send can
// also do. After a timeout the bytes of a frame begun stay buffered, and a later call goes on with
// them.
Result Connection::ReceiveView(FrameView* frame, int timeoutMilliseconds) {
  const uint64_t started = platform::NowNanoseconds();
  for (;;) {
    std::string why;
    switch (reader_.Next(frame, &why)) {
      case FrameReader::Step::kFrame:
        return {};
      case FrameReader::Step::kCorrupt:
        return Fail(Status::kProtocol, name_ + " " + why);
      case FrameReader::Step::kNeedMore:
        break;
    }
    if (Result open = CheckOpen(); !open) return open;
    if (peerClosed_) {
      if (reader_.Buffered() > 0) {
        return Fail(Status::kFailed,
                    "the relay at " + name_ + " closed the connection in the middle of a frame");
      }
      return Fail(Status::kClosed, "the relay at " + name_ + " closed the connection");
    }
    int left = timeoutMilliseconds;
    if (timeoutMilliseconds > 0) {
      const uint64_t spent = (platform::NowNanoseconds() - started) / 1000000;
      // The timeout covers the whole frame, not each read. Of 500 ms with 200 spent, 300 are left;
      // with 600 spent, 0 is left, which still tries one read.
      left = spent >= static_cast<uint64_t>(timeoutMilliseconds)
                 ? 0
                 : timeoutMilliseconds - static_cast<int>(spent);
    }
    if (Result read = ReadMore(left); !read) return read;
  }
}

// Waits for the first frame only, then adds those already complete in the buffer. frames is
// appended to, not cleared, and is left as it was on failure.
Result Connection::ReceiveAll(std::vector<FrameView>* frames, int timeoutMilliseconds) {
  Result first = ReceiveView(&frames->emplace_back(), timeoutMilliseconds);
  if (!first) {
    frames->pop_back();
    return first;
  }
  // Only what is buffered: a read now could move the payloads handed out.
  // Each frame is written in its place, not copied there.
  while (reader_.Next(&frames->emplace_back()) == FrameReader::Step::kFrame) {
  }
  // Takes away the slot the last Next did not fill. If that Next met a corrupt frame, reader_
  // remembers it and the following ReceiveView fails, so the good frames before it still get out.
  frames->pop_back();
  return {};
}

Result Connection::Receive(Frame* frame, int timeoutMilliseconds) {
  FrameView view;
  Result result = ReceiveView(&view, timeoutMilliseconds);
  if (result) {
    frame->kind = view.kind;
    frame->user = view.user;
    frame->spare = view.spare;
    // Copied, so that the frame outlives later reads, unlike a view.
    frame->payload.assign(view.payload.begin(), view.payload.end());
  }
  return result;
}

}  // namespace vantrel
