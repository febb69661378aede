/*
 * Takes a connection from a plain socket through optional TLS to optional WebSocket, and holds the
 * code that needs the full WebSocketChannel type.
 */
#include "bench/vantrel-bench/link.h"

#include "bench/vantrel-bench/targets.h"
#include "bench/vantrel-bench/websocket.h"

namespace bench {

using platform::Status;

Link::Link(platform::Socket socket) : socket_(socket) {}

// Defaulted here, not in the header, because deleting webSocket_ needs WebSocketChannel to be a
// complete type.
Link::~Link() = default;

Status Link::StartTls() {
  // Without a context, or once tls_ is set, this succeeds without doing anything, so callers need
  // not check first.
  if (!context_ || tls_) return Status();
  if (Status status = platform::TlsConnection::CreateClient(context_, socket_, host_, &tls_);
      !status) {
    return status;
  }
  if (Status status = tls_->Handshake(kHandshakeMilliseconds); !status) {
    return Status::Error("TLS handshake failed: " + status.text());
  }
  return Status();
}

Status Link::UpgradeToWebSocket(const std::string& hostAndPort, size_t messageSize) {
  return WebSocketChannel::Open(this, hostAndPort, messageSize, &webSocket_);
}

bool Link::SpreadFraming(size_t helpers) {
  return !webSocket_ || webSocket_->SpreadFraming(helpers);
}

const std::string& Link::Fault() const {
  // Static, so that the reference returned for a plain link stays valid.
  static const std::string none;
  return webSocket_ ? webSocket_->Fault() : none;
}

long Link::ReceiveMessages(void* buffer, size_t count) {
  return webSocket_->Receive(static_cast<uint8_t*>(buffer), count);
}

bool Link::SendFramed(const void* data, size_t count, size_t unit) {
  return webSocket_->Send(static_cast<const uint8_t*>(data), count, unit);
}

}  // namespace bench
