/*
 * Puts TLS over a link's socket, after which its reads and writes go through tls_.
 */
#include "tools/bench/link.h"

#include "tools/bench/targets.h"

namespace bench {

bool Link::StartTls(std::string* error) {
  // Without a context the link stays plain, which counts as success.
  if (!context_ || tls_) return true;
  tls_ = platform::TlsConnection::CreateClient(context_, socket_, host_, error);
  if (!tls_) return false;
  std::string reason;
  if (!tls_->Handshake(kHandshakeMilliseconds, &reason)) {
    *error = "TLS handshake failed: " + reason;
    return false;
  }
  return true;
}

}  // namespace bench
