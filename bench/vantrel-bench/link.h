#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/socket.h"
#include "platform/status.h"
#include "platform/tls.h"

namespace bench {

class WebSocketChannel;

// One connection the bench talks to a target over: the socket itself, or TLS
// over it, and WebSocket over either. The socket stays its owner's; a plain
// link costs a branch or two a call.
class Link {
 public:
  explicit Link(platform::Socket socket);
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link();

  // TLS is to start once the target has said what it says in the clear.
  void AskForTls(std::shared_ptr<const platform::TlsClientContext> context, std::string host) {
    context_ = std::move(context);
    host_ = std::move(host);
  }
  // Runs the TLS handshake when it was asked for and has not run.
  platform::Status StartTls();
  bool Secure() const { return tls_ != nullptr; }

  // Speaks WebSocket from now on, through an upgrade to `hostAndPort`; see
  // WebSocketChannel::Open.
  platform::Status UpgradeToWebSocket(const std::string& hostAndPort, size_t messageSize);
  // Over WebSocket: large sends framed by `helpers` threads beside the caller.
  bool SpreadFraming(size_t helpers);
  // Why the target's WebSocket stream was refused; empty when it was not.
  const std::string& Fault() const;

  platform::Socket socket() const { return socket_; }
  // Over WebSocket: the payload of the target's messages, one run of bytes.
  long Receive(void* buffer, size_t count) {
    return webSocket_ ? ReceiveMessages(buffer, count) : ReceiveRaw(buffer, count);
  }
  // Over WebSocket: as one message.
  bool SendAll(const void* data, size_t count) { return SendMessages(data, count, count); }
  // Over WebSocket: each `unit` bytes one message, all in one write.
  bool SendMessages(const void* data, size_t count, size_t unit) {
    return webSocket_ ? SendFramed(data, count, unit) : SendAllRaw(data, count);
  }

  // The bytes on the wire, under any WebSocket.
  long ReceiveRaw(void* buffer, size_t count) {
    return tls_ ? tls_->Receive(buffer, count) : platform::Receive(socket_, buffer, count);
  }
  bool SendAllRaw(const void* data, size_t count) {
    return tls_ ? tls_->SendAll(data, count) : platform::SendAll(socket_, data, count);
  }
  // On the wire only: a link that speaks WebSocket cannot send part of a message.
  long SendAvailable(const platform::Slice* slices, size_t count) {
    return tls_ ? tls_->SendAvailable(slices, count)
                : platform::SendAvailable(socket_, slices, count);
  }
  void SetReceiveTimeout(uint32_t milliseconds) {
    if (tls_) {
      tls_->SetReceiveTimeout(milliseconds);
    } else {
      platform::SetReceiveTimeout(socket_, milliseconds);
    }
  }
  void SetSendTimeout(uint32_t milliseconds) {
    if (tls_) {
      tls_->SetSendTimeout(milliseconds);
    } else {
      platform::SetSendTimeout(socket_, milliseconds);
    }
  }

 private:
  long ReceiveMessages(void* buffer, size_t count);
  bool SendFramed(const void* data, size_t count, size_t unit);

  platform::Socket socket_;
  std::shared_ptr<const platform::TlsClientContext> context_;
  std::string host_;
  std::unique_ptr<platform::TlsConnection> tls_;
  std::unique_ptr<WebSocketChannel> webSocket_;
};

}  // namespace bench
