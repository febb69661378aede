#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/socket.h"
#include "protocol/frame.h"
#include "relay/config.h"
#include "relay/event_log.h"
#include "relay/output.h"
#include "relay/transport.h"
#include "threading/thread.h"

class CGateway;
class COutputWriter;

// One accepted connection. Its thread reads frames, checks and rewrites each
// header, and hands them to the gateway's sink: its own fan-out, or where
// the configuration says. The gateway owns the client:
// it alone ends the connection, removes and destroys it.
//
// Reading runs ahead: one receive takes whatever the peer has sent, and every
// whole frame in it goes out in one fan-out, straight from the read buffer
// (an outbound frame is its inbound bytes with the signature rewritten in
// place). A frame too large for the read buffer is received into a payload
// buffer of its own instead. Buffers grow with what has arrived, never with
// what a header announces, and shrink back once the peer goes quiet.
class CClient : public CThread {
 public:
  // Owns `accepted` from here on, and reads it plainly. Without a gateway it
  // neither reads nor relays, and only waits to be stopped.
  CClient(GatewayConfig* config, CGateway* gateway, platform::Socket accepted);
  // The same over the given transport (not null), whose socket it owns.
  CClient(GatewayConfig* config, CGateway* gateway, std::unique_ptr<relay::Transport> transport);
  ~CClient() override;

  // Reads and relays frames until a stop is seen or reading ends. A client
  // whose buffer cannot be had asks the gateway to remove it.
  int Run() override;
  // 1 when accepted frames are ready to relay: a run of whole frames in the
  // read buffer (runLength > 0), or one large frame in header and payload.
  // 0 once the connection ends, fails, or sends a refused header or a zero
  // length, or a buffer cannot be had; every frame before a refused header
  // is still handed out first.
  int ReadFrame();
  // `count` once that many bytes have arrived, 0 when the connection ends first.
  int ReceiveAll(void* buffer, int32_t count);
  // Ends the connection at once and wakes the client's blocked receive. The
  // descriptor itself is released only once the client's thread can no
  // longer use it, so its number is never reused under a live reader.
  void CloseSocket();
  // Called in place of the thread's own release when the thread never ran.
  void ThreadNeverRan() { output.ReleaseShare(); }

  GatewayConfig* config;
  CGateway* const gateway;
  uint8_t header[protocol::kHeaderSize];
  int32_t payloadLength;
  uint8_t* payload;
  platform::Socket socket;
  // How its bytes travel; before `output`, which sends through it.
  const std::unique_ptr<relay::Transport> transport;
  // What the socket has not taken yet, sent on by the gateway's writer; it
  // also releases the descriptor.
  relay::PendingOutput output;
  // Tells this client apart from a later one at the same address; set by
  // the gateway before the thread starts.
  uint64_t serial = 0;
  // The peer's address, for the event log; set with `serial` when there is one.
  std::string peer;
  // Set by the gateway as it removes the client, so that the end of its
  // reading, which the removal brings about, is not told as an event.
  std::atomic<bool> removed{false};
  // Set by the accept loop, which hands it in to the gateway before its
  // thread starts; or the thread itself once its transport is open.
  bool arriving = false;
  // Set before its thread starts when it hands itself in, once its
  // transport is open (a TLS handshake), on its own thread.
  bool opensItself = false;
  // Its transport could not be opened: it is refused as it arrives.
  bool openFailed = false;
  // ... because it was answered as no client (a WebSocket listener's page):
  // neither told nor counted as refused.
  bool openAnswered = false;
  // The writer that sends its pending output; set as it is registered.
  COutputWriter* writtenBy = nullptr;
  // Its bytes go as they are: the fan-out may send them itself.
  const bool plain;
  // Set by the gateway once it has registered the client, serial and all.
  std::atomic<bool> admitted{false};
  // Its peer has ended its sending side: set as the reading meets the end,
  // before the gateway hears of it, so that a client handed in after that
  // never holds a slot.
  std::atomic<bool> peerEnded{false};
  // Set as its thread leaves Run: until then it is not worth asking whether
  // the thread has ended.
  std::atomic<bool> runEnded{false};
  // Its end is handed in and not yet taken: not to be destroyed.
  std::atomic<bool> endingQueued{false};
  // Its peer ended its sending side; since when (NowNanoseconds). Gateway lock.
  bool halfClosed = false;
  uint64_t halfClosedSince = 0;
  // What its receive buffers hold, and whether it was cut off for the
  // receiving total. The gateway's receiving lock.
  size_t receiving = 0;
  bool cutForReceiving = false;
  // Until its peer has taken more than any receive window holds, its socket
  // keeps only a little unsent, so that thousands of peers that read nothing
  // hold little of the system's memory; then the system's own bound.
  std::atomic<bool> unsentLimited{false};
  std::atomic<uint64_t> bytesTaken{0};
  // Counts bytes its socket took, from any thread; lifts the bound once.
  void NoteTaken(size_t bytes);
  // What it handed on, written by its own thread alone (no contended
  // increment), read by anyone.
  std::atomic<uint64_t> framesIn{0};
  std::atomic<uint64_t> bytesIn{0};
  // Frames relays gave it, and the bytes of them its socket took or still
  // may (a removal takes back what it drops unsent); gateway lock.
  uint64_t framesOut = 0;
  uint64_t bytesOut = 0;
  // When it was accepted (WallNanoseconds).
  uint64_t since = 0;

  // "client 12 (127.0.0.1:40312)", for the event log; the transport's
  // description follows in its "taken in" line.
  std::string Name() const;
  // What the event log is told of the end of its reading; empty: nothing.
  std::string EndLine() const;
  // An ordinary end is a detail; a peer that broke the protocol is news.
  LogLevel EndLevel() const {
    if (end == End::kReceiveFailed && !transport->Broken().empty()) return LogLevel::kInfo;
    return end == End::kClosed || end == End::kReset || end == End::kReceiveFailed
               ? LogLevel::kDebug
               : LogLevel::kInfo;
  }

  // Read-ahead grows from the first size to the largest while a peer keeps
  // it full, so idle clients stay small. Frames larger than the largest
  // read-ahead take the payload path.
  static constexpr size_t kFirstReadAhead = 4 * 1024;
  static constexpr size_t kLargestReadAhead = 4 * 1024 * 1024;
  // The unsent bytes an accepted socket keeps until its peer has shown it
  // reads, by taking more than a receive window holds without reading: the
  // system grows a window only for a peer that reads, and a peer may ask
  // for no more than net.core.rmem_max (208 KiB by default, doubled).
  static constexpr int kUnsentUntilReading = 64 * 1024;
  static constexpr uint64_t kReadingShownBytes = 4 * 1024 * 1024;
  // A payload buffer at most this large is kept for the next large frame.
  static constexpr size_t kKeptPayload = 1024 * 1024;
  // A large frame's buffer starts at this size (or what has come) and doubles.
  static constexpr size_t kFirstPayloadChunk = 64 * 1024;
  // A read-ahead grown past its first size goes back to it after the peer
  // has sent nothing for this long.
  static constexpr int kIdleShrinkMilliseconds = 100;

 private:
  // Checks and rewrites the whole frames after `checked`; false on a refused header.
  bool CheckFrames();
  int ReadLargeFrame();
  // The payload buffer holds at least `size` bytes, its content kept.
  bool ReservePayload(size_t size);
  // Receives into the read-ahead's free room; gives up an idle peer's extra room first.
  long ReceiveMore();

  // Why the reading ended, told in the event log.
  enum class End {
    kStopped,
    kClosed,
    kReset,
    kReceiveFailed,
    kRefused,
    kTooLong,
    kNoMemory,
    kStalled,
    // Removed by the gateway for the receiving total.
    kCutOff
  };
  // Sets the end from a receive's result of 0 or -1.
  void EndOnReceive(long received);
  // Tells the gateway what the buffers hold now.
  void AccountBuffers();
  // Asks the gateway whether the buffers may grow to hold `bytes` in all;
  // false when they may not, with the end set when the growth was `needed`.
  bool MayHold(size_t bytes, bool needed = true);
  // Frees both buffers at once, whatever ended the reading.
  void ReleaseBuffers();
  // A receive that timed out in the middle of a frame: the frame made no
  // progress for the deadline.
  bool MidFrame() const { return filled > begin; }

  uint32_t maxPayloadLength;
  End end = End::kStopped;
  uint8_t* readAhead = nullptr;
  size_t capacity = 0;
  size_t begin = 0;    // first byte not yet relayed
  size_t checked = 0;  // end of the whole frames already checked and rewritten
  size_t filled = 0;   // end of the received bytes
  size_t runLength = 0;
  size_t payloadCapacity = 0;
  bool refused = false;
  bool filledLast = false;
  // Frames checked and not yet handed on.
  uint64_t uncounted = 0;
  // Adds what is handed on to framesIn and bytesIn.
  void CountIn(uint64_t frames, uint64_t bytes);
};
