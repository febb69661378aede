#pragma once

// libvantrel: the client side of the relay's frame protocol.
//
// A relay takes whole frames from every client and sends each one on to
// every client, its sender included, in one order for everybody. A frame is
// a kind byte, a 32-bit user word and a payload of 1 to kMaxPayload bytes; the
// relay passes all three through. A Connection writes frames in the form the
// relay takes and reads the form it sends, strictly: bytes that are no such
// frame end the connection with Status::kProtocol.
//
// Results, not exceptions: every operation returns a Result whose text is one
// line fit to show a user, such as "cannot connect to 127.0.0.1:1958:
// Connection refused".
//
// Thread safety: a Connection is not shared; one thread at a time may use it.
// Different Connections are independent.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

// VANTREL_VERSION, "MAJOR.MINOR.PATCH", and each number alone: VANTREL_VERSION_MAJOR,
// VANTREL_VERSION_MINOR, VANTREL_VERSION_PATCH.
#include "vantrel/version.h"

namespace vantrel {

// The largest payload a frame carries (24 bits of length).
inline constexpr size_t kMaxPayload = 16777215;
// For timeouts: wait as long as it takes.
inline constexpr int kForever = -1;

enum class Status {
  kOk,
  // Nothing came within the time given. The connection stays usable and
  // nothing was lost: the next Receive goes on where this one stopped.
  kTimedOut,
  // The relay closed the connection between two frames.
  kClosed,
  // The system refused or broke the connection (connect, send or receive
  // failed, or the relay closed it inside a frame). The connection is closed.
  kFailed,
  // The relay sent bytes that are no frame of its outbound form. The
  // connection is closed.
  kProtocol,
  // The caller's request cannot be made: no connection, a payload that is
  // empty or longer than kMaxPayload, or a host that is none (one with a port
  // in it, say). The connection is unchanged.
  kInvalid,
};

class Result {
 public:
  Result() = default;
  Result(Status status, std::string text) : status_(status), text_(std::move(text)) {}

  bool ok() const { return status_ == Status::kOk; }
  explicit operator bool() const { return ok(); }
  Status status() const { return status_; }
  // Empty when ok().
  const std::string& text() const { return text_; }

 private:
  Status status_ = Status::kOk;
  std::string text_;
};

// A received frame that owns its payload.
struct Frame {
  uint8_t kind = 0;
  uint32_t user = 0;
  std::vector<uint8_t> payload;
  // Header byte 4, which the relay passes through untouched; 0 unless a
  // program gives it a meaning of its own.
  uint8_t spare = 0;
};

// A frame whose payload belongs to someone else: one to send, or one that
// ReceiveView hands out, valid until the next call on that Connection.
struct FrameView {
  uint8_t kind = 0;
  uint32_t user = 0;
  std::span<const uint8_t> payload;
  uint8_t spare = 0;
};

// Splits a byte stream into frames, for a program that reads the socket
// itself; Connection reads through one. Bytes go into Space() and are counted
// with Commit(), or are copied in with Append(); Next() then hands out the
// frames they complete, without copying them.
class FrameReader {
 public:
  // Whose frames the stream carries: the relay's (the outbound signature
  // A5 A5 A5), or clients' (5A 5A 5A), as a program standing in for a relay,
  // or a hub that passes bytes on unchanged, sees them.
  enum class From { kRelay, kClients };
  explicit FrameReader(From from = From::kRelay);

  // Room for at least `atLeast` more bytes after what is buffered; the span
  // is valid until the next call. Grows the buffer when a frame needs it.
  std::span<uint8_t> Space(size_t atLeast = 1);
  // The first `count` bytes of the last Space() now hold data.
  void Commit(size_t count);
  void Append(const void* data, size_t size);

  enum class Step { kFrame, kNeedMore, kCorrupt };
  // kFrame with the next whole frame, valid until the next call that adds
  // bytes; kNeedMore when the buffered bytes end inside a frame (or hold
  // none); kCorrupt, from then on, once the stream holds no frame where one
  // must start, with the reason in `why` ("sent a frame with no payload").
  Step Next(FrameView* frame, std::string* why = nullptr);

  // Bytes buffered that Next() has not handed out yet.
  size_t Buffered() const { return end_ - start_; }
  // The payload length that the header of the frame begun announces, once
  // the whole header is in; -1 before.
  long BegunPayloadLength() const;

 private:
  // Marks the stream corrupt on the first call, for the header at start_
  // (`empty`: one that announces no payload).
  Step Corrupt(bool empty, std::string* why);

  uint32_t signature_;
  std::vector<uint8_t> buffer_;
  size_t start_ = 0;  // the first byte not handed out
  size_t end_ = 0;    // one past the last byte received
  bool corrupt_ = false;
  std::string why_;
};

// TLS to a relay's TLS port. The frames inside are the same: every call of
// a Connection works as it does without TLS. The server's certificate must
// chain to a trusted CA and name the server.
struct TlsOptions {
  bool enabled = false;
  // The CAs (PEM) a server certificate must chain to; empty: the system's
  // trusted ones.
  std::string caFile;
  // A certificate (PEM, chain with the leaf first) and its key, for a relay
  // that asks for one; both or neither.
  std::string certificateFile;
  std::string keyFile;
  // The name the certificate must carry, a host name (sent as SNI too) or an
  // IP address; empty: the host given to Connect.
  std::string serverName;
  // False takes any certificate, for a test bench only: it lets anyone on
  // the path read and change the frames.
  bool verify = true;
};

struct ConnectOptions {
  // How long each of the host's addresses may take to connect; kForever
  // leaves it to the system.
  int timeoutMilliseconds = kForever;
  // Sends small frames at once rather than waiting to fill a packet.
  bool noDelay = true;
  // Asks for a receive buffer of this many bytes; 0 keeps the system's.
  int receiveBufferBytes = 0;
  // Off: plain TCP. On, Connect returns once the handshake is done, or says
  // why it failed ("TLS with 127.0.0.1:1959 failed: certificate verify
  // failed: hostname mismatch"); the timeout bounds the handshake as well.
  TlsOptions tls;
};

// One client's connection to a relay.
class Connection {
 public:
  Connection();
  ~Connection();  // closes
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects to `host` (a name, an IPv4 address, or an IPv6 address bare or
  // in brackets: "::1", "[::1]") and `port`, trying the host's addresses in
  // turn. Closes an earlier connection first. A host with a port in it
  // ("127.0.0.1:1958") is kInvalid: the port goes in `port` alone.
  Result Connect(const std::string& host, uint16_t port, const ConnectOptions& options = {});
  bool IsOpen() const { return socket_ >= 0; }
  // "127.0.0.1:1958", "[::1]:1958": the host and port given to Connect.
  std::string Name() const;
  // The socket, for a caller's own poll loop (-1 when closed). It reads as
  // readable when Receive would not wait, except that frames already read
  // ahead wait in this Connection: call Receive with a timeout of 0 until it
  // says kTimedOut before waiting on the descriptor again. Over TLS it may
  // also read as readable with no frame to come (the protocol's own
  // messages), and wanting to write may need it readable: poll for both.
  int Descriptor() const { return socket_; }

  // Sends whole frames: either every byte of them leaves, or the result says
  // why not and the connection is closed; never part of a frame on its own.
  // A run of frames goes out in as few system calls as the socket takes. It
  // waits for room as long as it takes, meanwhile reading what the relay
  // sends into this Connection, so that a sender is never cut off behind
  // its own frames coming back; Receive hands those out later, and they
  // take memory until it does.
  Result Send(const FrameView& frame);
  Result Send(std::span<const FrameView> frames);
  Result Send(uint8_t kind, uint32_t user, std::span<const uint8_t> payload);

  // For a poll loop: queues frames and sends what the socket takes now,
  // without waiting. Payloads are not copied; each must stay valid until
  // FramesSent() counts its frame. Queued frames leave in order, and
  // before any that Send is given later.
  Result Queue(std::span<const FrameView> frames);
  // Sends more of the queue, as much as the socket takes now.
  Result Flush();
  // Bytes queued that the socket has not taken yet; poll for writing while
  // there are any.
  size_t UnsentBytes() const { return unsentBytes_; }
  // Frames wholly handed to the system so far, by Send and by Flush.
  uint64_t FramesSent() const { return framesSent_; }

  // The next whole frame. `timeoutMilliseconds` 0 only takes what is already
  // there; kForever waits as long as it takes. kClosed when the relay ended
  // the connection between frames.
  Result Receive(Frame* frame, int timeoutMilliseconds = kForever);
  // The same without copying: the payload lies in this Connection's buffer
  // until the next call on it.
  Result ReceiveView(FrameView* frame, int timeoutMilliseconds = kForever);
  // Every whole frame that has come, appended to `frames` without copying:
  // waits as ReceiveView does for the first, then takes the others already
  // read in one go. The payloads lie in this Connection's buffer until the
  // next call on it. For a program that handles many small frames.
  Result ReceiveAll(std::vector<FrameView>* frames, int timeoutMilliseconds = kForever);

  void Close();

 private:
  // Where sending stands in a run of frames: frames before `next` have
  // left whole, and `sent` bytes of frame `next`.
  struct Cursor {
    size_t next = 0;
    size_t sent = 0;
  };
  Result Fail(Status status, std::string text);
  Result CheckOpen() const;
  // Sends `frames` from `at` on; `wait` for room until all have left, or
  // only what the socket takes now. Counts taken bytes off `unsent`.
  Result SendRun(std::span<const FrameView> frames, Cursor* at, bool wait, size_t* unsent);
  // One read into the reader: kOk with bytes (or the relay's end), kTimedOut
  // with none in time.
  Result ReadMore(int timeoutMilliseconds);
  // Reads into the reader all that has come, without waiting.
  Result ReadAvailable();
  // Why the last send or receive failed: the system's words, or TLS's.
  std::string FailureText() const;
  std::string SendFailureText();

  int socket_ = -1;
  std::string name_;
  FrameReader reader_;
  std::vector<FrameView> queue_;
  Cursor queued_;                 // how far queue_ has been sent
  std::vector<uint8_t> staging_;  // what one send copies together
  size_t unsentBytes_ = 0;
  uint64_t framesSent_ = 0;
  bool peerClosed_ = false;  // the relay has ended its side; what it sent is still read
  struct Tls;
  std::unique_ptr<Tls> tls_;  // null for plain TCP
};

}  // namespace vantrel
