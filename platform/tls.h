#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/socket.h"
#include "platform/status.h"

struct ssl_st;
struct ssl_ctx_st;

namespace platform {

// Keeps the TLS library's own state to the end of the process rather than
// freeing it at exit, where another library's thread (the NATS client's)
// may still be freeing a TLS context of its own. Call first in main, before
// anything uses TLS.
void KeepTlsLibraryToTheEnd();

// A server's TLS material: its certificate chain and key, and the CAs a
// client's certificate must chain to (none: no client certificate is asked
// for). Immutable once loaded, so that connections already up keep theirs
// when new material replaces it; shared by every connection made with it.
class TlsServerContext {
 public:
  // The material in `loaded`, or a one-line reason when a file cannot be
  // read, holds no certificate or key, or the key does not match the
  // certificate. An empty `clientCaFile`: no client certificates.
  static Status Load(const std::string& certificateFile, const std::string& keyFile,
                     const std::string& clientCaFile, std::shared_ptr<TlsServerContext>* loaded);
  ~TlsServerContext();
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;

  bool AsksForClientCertificates() const { return askClients_; }
  ssl_ctx_st* Native() const { return context_; }

 private:
  TlsServerContext(ssl_ctx_st* context, bool askClients)
      : context_(context), askClients_(askClients) {}
  ssl_ctx_st* context_;
  bool askClients_;
};

// Makes a TLS server that another library set up (an HTTP server's) show,
// at each handshake, the certificate and key of the context `current` gives
// then, so that material reloaded for the relay reaches it too. Installed on
// `serving` for as long as the follower lives, which must be as long as
// handshakes run on it; `current` is called from their threads.
class TlsCertificateFollower {
 public:
  using Source = std::function<std::shared_ptr<const TlsServerContext>()>;
  TlsCertificateFollower(ssl_ctx_st* serving, Source current);
  ~TlsCertificateFollower();
  TlsCertificateFollower(const TlsCertificateFollower&) = delete;
  TlsCertificateFollower& operator=(const TlsCertificateFollower&) = delete;

 private:
  static int OnHello(ssl_st* ssl, int* alert, void* follower);
  ssl_ctx_st* const serving_;
  const Source current_;
};

// What a client trusts and shows: the CAs a server's certificate must chain
// to (none given: the system's trust store) and, optionally, its own
// certificate and key. Shared by every connection made with it.
class TlsClientContext {
 public:
  // The context in `loaded`, or a one-line reason when a file cannot be read
  // or the key does not match the certificate. `verify` false takes any
  // server certificate.
  static Status Load(const std::string& caFile, const std::string& certificateFile,
                     const std::string& keyFile, bool verify,
                     std::shared_ptr<TlsClientContext>* loaded);
  ~TlsClientContext();
  TlsClientContext(const TlsClientContext&) = delete;
  TlsClientContext& operator=(const TlsClientContext&) = delete;

  ssl_ctx_st* Native() const { return context_; }

 private:
  explicit TlsClientContext(ssl_ctx_st* context) : context_(context) {}
  ssl_ctx_st* context_;
};

// One end of a TLS connection over a socket, which it makes non-blocking
// and never closes: the server's over an accepted socket, or a client's. Receives and sends keep
// the contracts of platform::Receive and platform::SendAvailable for the bytes inside, so that a
// reader and a writer may use it at once from two threads: every call into the library is made
// under the connection's own lock, which is never held while waiting for the socket.
class TlsConnection {
 public:
  // Null when the library cannot make one; the socket is left as it was.
  static std::unique_ptr<TlsConnection> Create(std::shared_ptr<const TlsServerContext> context,
                                               Socket socket);
  // A client's end over a connected socket, in `connection`, checking the
  // server's certificate against `serverName` (a host name, sent as SNI too,
  // or an IP address). Its writes never raise SIGPIPE.
  static Status CreateClient(std::shared_ptr<const TlsClientContext> context, Socket socket,
                             const std::string& serverName,
                             std::unique_ptr<TlsConnection>* connection);
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // Runs the handshake, waiting at most `milliseconds` in all (0: as long as
  // it takes); a failure in one line ("timed out after 10000 ms",
  // "certificate verify failed: certificate has expired"). A shutdown of the
  // socket ends it at once.
  Status Handshake(uint32_t milliseconds);
  // Once the handshake is done: "TLSv1.3", and the client certificate's
  // subject ("CN=alice"; empty without one).
  std::string Version() const;
  std::string PeerSubject() const;
  // True when the kernel encrypts what is sent.
  bool KernelSends() const;

  // A receive waits at most this long; 0: without limit (like SO_RCVTIMEO).
  void SetReceiveTimeout(uint32_t milliseconds) { receiveTimeout_ = milliseconds; }
  // Like platform::Receive: bytes, 0 once the peer has closed (in order or
  // not), -1 on failure (LastErrorWasTimeout after the receive timeout,
  // LastErrorWasReset for a reset).
  long Receive(void* buffer, size_t count);
  // The same without waiting: -1 with LastErrorWasTimeout when nothing is there.
  long ReceiveAvailable(void* buffer, size_t count);
  // True once bytes, the end or an error can be received, within `milliseconds`.
  bool WaitReadable(int milliseconds);
  // Like platform::SendAvailable: what is taken now without waiting (0 when
  // the socket is full), -1 when the connection is broken. Bytes the
  // socket did not take in the last call must be offered again first.
  long SendAvailable(const Slice* slices, size_t count);
  // A send waits at most this long for room; 0: without limit (like SO_SNDTIMEO).
  void SetSendTimeout(uint32_t milliseconds) { sendTimeout_ = milliseconds; }
  // Like platform::SendAll: every byte or false (LastErrorWasTimeout once a
  // wait for room ran past the send timeout).
  bool SendAll(const void* data, size_t count);
  // Tells the peer, once and without waiting, that nothing more will come.
  void SayClosing();
  // Why the last receive or send failed, in the library's words ("tlsv13
  // alert certificate required").
  std::string FailureReason() const;

 private:
  TlsConnection(std::shared_ptr<const void> context, ssl_st* ssl, Socket socket)
      : context_(std::move(context)), ssl_(ssl), socket_(socket) {}
  enum class Step { kDone, kWantRead, kWantWrite, kEnded, kFailed };
  // Classifies a call's result; lock held.
  Step StepOf(int result, Status* failure);
  long ReceiveOnce(void* buffer, size_t count, Step* step);

  // The context the connection was made with, kept while it lives.
  std::shared_ptr<const void> context_;
  ssl_st* ssl_;
  const Socket socket_;
  mutable std::mutex mutex_;
  uint32_t receiveTimeout_ = 0;
  uint32_t sendTimeout_ = 0;
  bool closing_ = false;  // lock held
  Status failure_;        // lock held
};

}  // namespace platform
