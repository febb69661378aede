#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/socket.h"
#include "platform/tls.h"

namespace bench {

// One connection the bench talks to a target over: the socket itself, or TLS
// over it. The socket stays its owner's; a plain link costs one branch a call.
class Link {
 public:
  explicit Link(platform::Socket socket) : socket_(socket) {}
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // TLS is to start once the target has said what it says in the clear.
  void AskForTls(std::shared_ptr<const platform::TlsClientContext> context, std::string host) {
    context_ = std::move(context);
    host_ = std::move(host);
  }
  // Runs the TLS handshake when it was asked for and has not run; false with
  // the reason in `error`.
  bool StartTls(std::string* error);
  bool Secure() const { return tls_ != nullptr; }

  platform::Socket socket() const { return socket_; }
  long Receive(void* buffer, size_t count) {
    return tls_ ? tls_->Receive(buffer, count) : platform::Receive(socket_, buffer, count);
  }
  bool SendAll(const void* data, size_t count) {
    return tls_ ? tls_->SendAll(data, count) : platform::SendAll(socket_, data, count);
  }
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
  platform::Socket socket_;
  std::shared_ptr<const platform::TlsClientContext> context_;
  std::string host_;
  std::unique_ptr<platform::TlsConnection> tls_;
};

}  // namespace bench
