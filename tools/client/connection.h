#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/noncopyable.h"
#include "platform/socket.h"
#include "platform/status.h"
#include "protocol/frame.h"
#include "vantrel/client.h"

namespace client {

// Exit statuses.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitProtocol = 1;
inline constexpr int kExitUsageOrConnection = 2;

// One line on standard error, after the program's name.
void Complain(const std::string& message);

// A frame this client sends.
struct OutgoingFrame {
  uint8_t kind = 0;
  uint32_t user = 0;
  std::vector<uint8_t> payload;
};

// The client's connection to the relay, on the client library. Frames go
// out queued and are sent as the socket takes them, so that the client
// always goes on reading: a client that stopped reading while it sends would
// see its own frames pile up at the relay. What comes back must be outbound
// frames, strictly.
//
// The relay passes every frame back to its sender too, and one sender's
// frames in the order sent; so the client knows its own frame has been
// relayed when an equal frame comes back after it was sent whole. A frame
// byte for byte equal to one that another client sends at the same moment
// can be taken for it; nothing on the wire tells the two apart.
class RelayConnection : platform::NonCopyable {
 public:
  RelayConnection(std::string host, uint16_t port);

  // "127.0.0.1:1958", "[::1]:1958"
  std::string Name() const;
  // Fails with the one-line reason ("cannot connect to 127.0.0.1:1958: ...");
  // each of the host's addresses may take `timeoutMilliseconds`, and a TLS
  // handshake what is left of it.
  platform::Status Connect(int timeoutMilliseconds, const vantrel::TlsOptions& tls);
  platform::Socket socket() const { return connection_.Descriptor(); }

  void Queue(OutgoingFrame frame);
  // Bytes queued and not yet taken by the socket.
  size_t UnsentBytes() const { return connection_.UnsentBytes(); }
  // Frames queued whose copy has not come back from the relay yet.
  size_t AwaitedFrames() const { return awaited_.size(); }

  // Sends as much of the queue as the socket takes now; `progressed` tells
  // whether any byte left.
  platform::Status Flush(bool* progressed);

  enum class ReadResult { kData, kEnded, kFailed, kCorrupt };
  // Takes every frame that has come, its own ones included. kEnded when the
  // relay closed the connection, kFailed on a receive error and kCorrupt on
  // bytes that are no outbound frame, each with its message in `failure`
  // (left alone on kData); frames completed before the trouble are still
  // appended.
  ReadResult Read(std::vector<protocol::Frame>* frames, platform::Status* failure);

 private:
  std::string host_;
  uint16_t port_;
  vantrel::Connection connection_;
  // Queued frames in sending order, until their copy comes back; the
  // connection sends their payloads from here.
  std::deque<OutgoingFrame> awaited_;
  // How many of them have come back, of those the connection has sent.
  uint64_t returned_ = 0;
};

}  // namespace client
