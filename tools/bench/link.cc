#include "tools/bench/link.h"

#include "tools/bench/targets.h"

namespace bench {

bool Link::StartTls(std::string* error) {
  if (!context_ || tls_) return true;
  tls_ = platform::TlsConnection::Connect(context_, socket_, host_);
  if (!tls_) {
    *error = "cannot set up TLS on a connection";
    return false;
  }
  std::string reason;
  if (!tls_->Handshake(kHandshakeMilliseconds, &reason)) {
    *error = "TLS handshake failed: " + reason;
    return false;
  }
  return true;
}

}  // namespace bench
