/*
 * Reads one client's frames and passes them to the gateway's sink. Run asks ReadFrame for the next
 * run of whole frames, relays it straight from the read-ahead buffer, and repeats; a frame too big
 * for that buffer goes through a separate payload buffer. In the read-ahead buffer, `begin` <=
 * `checked` <= `filled` <= `capacity`: bytes up to `checked` are ready to relay, those after it
 * await the rest of their frame. The reason reading stopped is kept in `end`, from which Run picks
 * a removal and EndLine a text.
 */
#include "relay/client.h"

#include <cstring>
#include <optional>

#include "platform/time.h"
#include "relay/buffer.h"
#include "relay/event_log.h"
#include "relay/gateway.h"

CClient::CClient(GatewayConfig* config, CGateway* gateway, platform::Socket accepted)
    : CClient(config, gateway, relay::PlainTransport(accepted)) {}

// Members are initialised in the order the class declares them, so `socket` must come before
// `transport`, which empties the parameter of the same name, and `output` and `plain` after it,
// since they read the member.
CClient::CClient(GatewayConfig* config, CGateway* gateway,
                 std::unique_ptr<relay::Transport> transport)
    : config(config),
      gateway(gateway),
      payloadLength(0),
      payload(nullptr),
      socket(transport->Socket()),
      transport(std::move(transport)),
      output(this->transport.get()),
      plain(this->transport->Plain()),
      maxPayloadLength(config->maxPayloadLength != 0 ? config->maxPayloadLength
                                                     : protocol::kMaxPayloadLength) {}

CClient::~CClient() {
  relay::FreeBuffer(payload, payloadCapacity);
  payload = nullptr;
  relay::FreeBuffer(readAhead, capacity);
}

// fetch_add returns the total before this call, hence the `+ bytes`. When several callers cross
// the threshold together, the exchange lets just one of them change the socket's limit.
void CClient::NoteTaken(size_t bytes) {
  if (!unsentLimited.load(std::memory_order_relaxed)) return;
  if (bytesTaken.fetch_add(bytes, std::memory_order_relaxed) + bytes < kReadingShownBytes) return;
  if (unsentLimited.exchange(false, std::memory_order_relaxed)) {
    platform::SetUnsentLimit(socket, 0);
  }
}

// A load and a store instead of an atomic add: right only while a single thread counts, as Run
// does. Other threads may still read the totals.
void CClient::CountIn(uint64_t frames, uint64_t bytes) {
  framesIn.store(framesIn.load(std::memory_order_relaxed) + frames, std::memory_order_relaxed);
  bytesIn.store(bytesIn.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
}

std::string CClient::Name() const { return "client " + std::to_string(serial) + " (" + peer + ")"; }

int CClient::Run() {
  if (opensItself && gateway != nullptr) {
    platform::Status failure;
    const relay::Transport::Opened opened = transport->Open(gateway->HandshakeTimeout(), &failure);
    if (opened != relay::Transport::Opened::kReady) {
      openFailed = true;
      openAnswered = opened == relay::Transport::Opened::kAnswered;
      // Empty when answered, which the gateway does not log.
      gateway->OpenFailed(this, failure.text());
    }
    gateway->Arrive(this);
  }
  while (!openFailed) {
    if (IsStopRequested(0)) break;
    // Nothing to relay to: only its stop ends it.
    if (gateway == nullptr) {
      if (IsStopRequested(1000)) break;
      continue;
    }
    if (!ReadFrame()) break;
    if (arriving && !admitted.load(std::memory_order_acquire)) {
      // Not relayed before it is registered: a client refused as full says nothing.
      gateway->Enter();
      gateway->Leave();
      if (removed.load(std::memory_order_acquire)) break;
    }
    CFrameSink* sink = gateway->Sink();
    // A run lies in the read-ahead buffer with its headers already rewritten; without one,
    // ReadFrame left a large frame in `header` and `payload`.
    if (runLength > 0) {
      CountIn(uncounted, runLength);
      uncounted = 0;
      sink->Relay(this, readAhead + begin, static_cast<int32_t>(runLength), nullptr, 0);
      begin += runLength;
      runLength = 0;
    } else {
      CountIn(1, protocol::kHeaderSize + static_cast<uint64_t>(payloadLength));
      sink->Relay(this, header, protocol::kHeaderSize, payload, payloadLength);
      if (payloadCapacity > kKeptPayload) {
        relay::FreeBuffer(payload, payloadCapacity);
        payload = nullptr;
        payloadCapacity = 0;
        AccountBuffers();
      }
    }
  }
  ReleaseBuffers();
  if (gateway != nullptr) {
    // Left empty, it tells the gateway that reading stopped without giving a ground for removing
    // the client.
    std::optional<CGateway::Removal> removal;
    switch (end) {
      case End::kReset:
      case End::kReceiveFailed:
        removal = CGateway::Removal::kConnectionEnded;
        break;
      case End::kStalled:
        removal = CGateway::Removal::kReceiveStalled;
        break;
      case End::kNoMemory:
        // Left connected but unread, it would hold its peer up for good.
        removal = CGateway::Removal::kNoMemory;
        break;
      case End::kRefused:
      case End::kTooLong:
        transport->Refused(end == End::kTooLong);
        // A transport whose close says why ends the connection with it.
        if (transport->EndsWithPeer()) removal = CGateway::Removal::kConnectionEnded;
        break;
      case End::kClosed:
        if (transport->EndsWithPeer()) removal = CGateway::Removal::kConnectionEnded;
        break;
      default:
        // Closed in order: it may still be reading, and keeps receiving.
        break;
    }
    gateway->ReadingEnded(this, removal);
  }
  output.ReleaseShare();
  // Last of all, with release order: a thread that reads true with acquire order also sees
  // everything written above.
  runEnded.store(true, std::memory_order_release);
  return 0;
}

void CClient::AccountBuffers() {
  if (gateway != nullptr) gateway->AccountReceiving(this, capacity + payloadCapacity);
}

// `bytes` is the total both buffers would hold, not the increase. It is asked for before the
// memory is allocated, so a caller whose allocation then fails must call AccountBuffers to put the
// real figure back.
bool CClient::MayHold(size_t bytes, bool needed) {
  if (gateway == nullptr || gateway->AccountReceiving(this, bytes, needed)) {
    return true;
  }
  if (needed) end = End::kCutOff;
  return false;
}

void CClient::ReleaseBuffers() {
  relay::FreeBuffer(payload, payloadCapacity);
  payload = nullptr;
  payloadCapacity = 0;
  relay::FreeBuffer(readAhead, capacity);
  readAhead = nullptr;
  capacity = 0;
  begin = checked = filled = runLength = 0;
  AccountBuffers();
}

std::string CClient::EndLine() const {
  std::string what;
  switch (end) {
    case End::kStopped:
      return what;
    case End::kClosed:
      what = "closed its connection";
      break;
    case End::kReset:
      what = "reset its connection";
      break;
    case End::kReceiveFailed:
      what = transport->Broken().empty() ? "could not be read" : transport->Broken();
      break;
    case End::kRefused:
      what = "sent a refused header; ";
      what += transport->EndsWithPeer() ? "its connection is closed" : "it is no longer read";
      break;
    case End::kTooLong:
      what = "announced a payload over " + std::to_string(maxPayloadLength) + " bytes; ";
      what += transport->EndsWithPeer() ? "its connection is closed" : "it is no longer read";
      break;
    case End::kNoMemory:
      what = "has no memory for its frame";
      break;
    case End::kStalled:
    case End::kCutOff:
      return what;  // its removal says why
  }
  return Name() + " " + what;
}

void CClient::EndOnReceive(long received) {
  if (received == 0) {
    end = End::kClosed;
    peerEnded.store(true, std::memory_order_release);
  } else if (platform::LastErrorWasTimeout()) {
    // Only ever in the middle of a frame: an idle peer is waited for.
    end = End::kStalled;
  } else {
    end = platform::LastErrorWasReset() ? End::kReset : End::kReceiveFailed;
  }
}

// A rewritten frame must be passed over at once: its header now carries the outbound signature,
// which a second check would refuse. With 40 bytes holding two 17-byte frames, `checked` ends at
// 34 and the last 6 wait for a full header. A bad header is refused as soon as its 12 bytes are
// in, without waiting for its payload.
bool CClient::CheckFrames() {
  while (filled - checked >= protocol::kHeaderSize) {
    uint8_t* frame = readAhead + checked;
    protocol::HeaderCheck check =
        protocol::CheckHeader(frame, protocol::kInboundSignature, maxPayloadLength);
    if (check != protocol::HeaderCheck::kAccepted) {
      end = check == protocol::HeaderCheck::kTooLong ? End::kTooLong : End::kRefused;
      return false;
    }
    uint32_t length = protocol::HeaderPayloadLength(frame);
    if (filled - checked - protocol::kHeaderSize < length) break;
    protocol::RewriteToOutbound(frame);
    checked += protocol::kHeaderSize + length;
    ++uncounted;
  }
  return true;
}

int CClient::ReadFrame() {
  for (;;) {
    // Good frames ahead of a bad header are still handed out first; the next call finds nothing
    // more checked and returns 0. `refused` keeps CheckFrames from running again.
    if (!refused && !CheckFrames()) refused = true;
    if (checked > begin) {
      runLength = checked - begin;
      return 1;
    }
    if (refused) return 0;
    if (begin == filled) begin = checked = filled = 0;
    size_t pending = filled - begin;
    size_t frameSize = 0;
    if (pending >= protocol::kHeaderSize) {
      frameSize = protocol::kHeaderSize + protocol::HeaderPayloadLength(readAhead + begin);
      if (frameSize > kLargestReadAhead) return ReadLargeFrame();
    }
    // Room for the rest of the frame at hand, moving its start to the front
    // only when the space behind it runs short.
    size_t wanted = frameSize > pending ? frameSize : pending + protocol::kHeaderSize;
    // `checked` equals `begin` here, so both can go to 0. With 5 bytes pending, 17 are wanted;
    // with a header announcing 100, 112.
    if (begin > 0 && capacity - begin < wanted) {
      std::memmove(readAhead, readAhead + begin, pending);
      begin = 0;
      checked = 0;
      filled = pending;
    }
    if (capacity == filled || capacity < wanted || filledLast) {
      size_t grown = capacity == 0 ? kFirstReadAhead : capacity * 2;
      while (grown < wanted) grown *= 2;
      if (grown > kLargestReadAhead) grown = kLargestReadAhead;
      // Not needed: for speed only, with room for the frame at hand. Only
      // growth for speed may be done without.
      const bool needed = capacity == filled || capacity < wanted;
      if (grown > capacity) {
        if (!MayHold(grown + payloadCapacity, needed)) {
          if (needed) return 0;
        } else if (auto* larger = static_cast<uint8_t*>(
                       relay::ReallocateBuffer(config->reallocate, readAhead, grown))) {
          readAhead = larger;
          capacity = grown;
        } else {
          // The old buffer survives a failed reallocation, so its size is reported again. Growth
          // for speed alone is then given up and reading goes on.
          AccountBuffers();
          if (needed) {
            end = End::kNoMemory;
            return 0;
          }
        }
      }
    }
    long received = ReceiveMore();
    if (received < 0 && platform::LastErrorWasTimeout() && !MidFrame()) continue;
    if (received <= 0) {
      EndOnReceive(received);
      return 0;
    }
    // A receive that filled all the room offered says the peer has more.
    filledLast = static_cast<size_t>(received) == capacity - filled;
    filled += static_cast<size_t>(received);
  }
}

// An empty buffer that has grown beyond its first size is shrunk when the peer stays quiet: first
// a receive of what is already there, then a wait, and only if that brings nothing the smaller
// buffer. If shrinking fails, the larger one stays in use.
long CClient::ReceiveMore() {
  if (filled == 0 && capacity > kFirstReadAhead) {
    long received = transport->ReceiveAvailable(readAhead, capacity);
    if (received >= 0 || !platform::LastErrorWasTimeout()) return received;
    if (!transport->WaitReadable(kIdleShrinkMilliseconds)) {
      auto* smaller = static_cast<uint8_t*>(
          relay::ReallocateBuffer(config->reallocate, readAhead, kFirstReadAhead));
      if (smaller != nullptr) {
        relay::NoteFreedBytes(capacity - kFirstReadAhead);
        readAhead = smaller;
        capacity = kFirstReadAhead;
        // A timeout in the Receive below sends ReadFrame round again without setting this anew;
        // left true, it would grow the buffer straight back.
        filledLast = false;
        AccountBuffers();
      }
    }
  }
  return transport->Receive(readAhead + filled, capacity - filled);
}

bool CClient::ReservePayload(size_t size) {
  if (payloadCapacity >= size) return true;
  if (!MayHold(capacity + size)) return false;
  auto* larger = static_cast<uint8_t*>(relay::ReallocateBuffer(config->reallocate, payload, size));
  if (larger == nullptr) {
    AccountBuffers();
    end = End::kNoMemory;
    return false;
  }
  payload = larger;
  payloadCapacity = size;
  return true;
}

// Expects an accepted header at `begin` whose payload is still incomplete. CheckFrames rewrites
// whole frames only, so this one's header is rewritten here, in its copy.
int CClient::ReadLargeFrame() {
  std::memcpy(header, readAhead + begin, protocol::kHeaderSize);
  protocol::RewriteToOutbound(header);
  payloadLength = static_cast<int32_t>(protocol::HeaderPayloadLength(header));
  auto length = static_cast<size_t>(payloadLength);
  // What already came in with the header; the rest goes straight to the buffer,
  // which grows as it fills, so an announced length alone costs nothing.
  size_t have = filled - begin - protocol::kHeaderSize;
  size_t first = have * 2 > kFirstPayloadChunk ? have * 2 : kFirstPayloadChunk;
  // `have` is less than `length`, so either size holds the bytes copied next.
  if (!ReservePayload(first < length ? first : length)) return 0;
  std::memcpy(payload, readAhead + begin + protocol::kHeaderSize, have);
  // Nothing follows the incomplete frame, so the read-ahead buffer is empty once its bytes are
  // copied.
  begin = checked = filled = 0;
  runLength = 0;
  size_t got = have;
  while (got < length) {
    if (got == payloadCapacity) {
      // Doubles up to the announced length: for 100,000 bytes, a capacity of 40,000 becomes
      // 80,000, then 100,000.
      size_t grown = payloadCapacity * 2 < length ? payloadCapacity * 2 : length;
      if (!ReservePayload(grown)) return 0;
    }
    long received = transport->Receive(payload + got, payloadCapacity - got);
    if (received <= 0) {
      EndOnReceive(received);
      return 0;
    }
    got += static_cast<size_t>(received);
  }
  return 1;
}

// Returns `count` only when every byte came; an end or failure on the way gives 0, with the bytes
// received so far left in `buffer`.
int CClient::ReceiveAll(void* buffer, int32_t count) {
  auto* position = static_cast<uint8_t*>(buffer);
  int32_t remaining = count;
  while (remaining > 0) {
    long received = transport->Receive(position, static_cast<size_t>(remaining));
    if (received <= 0) return 0;
    position += received;
    remaining -= static_cast<int32_t>(received);
  }
  return count;
}

// Shuts the transport down but keeps `socket` as it is, so another call goes through the same
// steps again.
void CClient::CloseSocket() {
  if (socket == platform::kInvalidSocket) return;
  transport->Shutdown();
  output.ReleaseShare();
}
