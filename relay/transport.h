#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/socket.h"
#include "platform/status.h"

namespace platform {
class TlsConnection;
class TlsServerContext;
}  // namespace platform

namespace relay {

// How a client's bytes travel over its accepted socket: as they are,
// sealed by TLS, or as WebSocket messages (over either). Receives and sends keep
// platform::Receive's and platform::SendAvailable's contracts for the bytes inside, so the client
// and its pending output do not tell them apart. One reader thread and one
// writer at a time may use a transport at once.
class Transport {
 public:
  virtual ~Transport() = default;

  enum class Kind { kPlain, kTls, kWebSocket };
  virtual Kind What() const = 0;
  // Plain bytes may be sent by the fan-out itself, under the gateway lock;
  // others are sealed by the writers, outside it.
  bool Plain() const { return What() == Kind::kPlain; }

  // How readying a connection ended: ready for frames; answered as no
  // client (such as a page), which is no failure; or failed.
  enum class Opened { kReady, kAnswered, kFailed };
  // Readies the connection before any frame: a TLS handshake; kFailed with
  // a one-line reason in `failure`. Called on the client's own thread.
  virtual Opened Open(uint32_t milliseconds, platform::Status* failure) = 0;
  // What the log says of the connection beyond its peer, once open
  // ("TLSv1.3, certificate CN=alice"); empty for plain bytes.
  virtual std::string Describe() const = 0;
  // The peer's certificate subject once open ("CN=alice"); empty without one.
  virtual std::string PeerSubject() const { return {}; }
  // True once open when the kernel encrypts what is sent.
  virtual bool SealedByKernel() const { return false; }
  // True when what travels is encrypted.
  virtual bool Encrypted() const { return false; }
  // Why the connection ended when the peer broke the transport's own
  // protocol, or answered no keepalive ("sent a text message"); else empty.
  // For the client's thread, once a receive has failed.
  virtual std::string Broken() const { return {}; }
  // True when the end of the peer's sending ends the connection: nothing
  // more may be sent to it.
  virtual bool EndsWithPeer() const { return false; }
  // The client's reading refused a header (`tooLong`: its announced
  // length): a transport that can tell the peer why does.
  virtual void Refused(bool /*tooLong*/) {}
  // Bytes of its own (control messages) waiting to go out: SendAvailable
  // with no slices sends them.
  virtual bool HasOwnOutput() { return false; }
  // Called, from any thread but never under the transport's own locks,
  // when bytes of its own come to wait; set before the first receive.
  void SetWriteWake(std::function<void()> wake) { wake_ = std::move(wake); }
  // Receives wait at most this long (SO_RCVTIMEO for plain bytes).
  virtual void SetReceiveTimeout(uint32_t milliseconds) = 0;
  virtual long Receive(void* buffer, size_t count) = 0;
  virtual long ReceiveAvailable(void* buffer, size_t count) = 0;
  // True once a receive would not wait, within `milliseconds`.
  virtual bool WaitReadable(int milliseconds) = 0;
  virtual long SendAvailable(const platform::Slice* slices, size_t count) = 0;
  // Ends the connection and wakes a blocked receive; the descriptor stays.
  virtual void Shutdown() = 0;

  platform::Socket Socket() const { return socket_; }

 protected:
  explicit Transport(platform::Socket socket) : socket_(socket) {}
  void WakeWriter() {
    if (wake_) wake_();
  }

 private:
  const platform::Socket socket_;
  std::function<void()> wake_;
};

// The socket's own bytes.
std::unique_ptr<Transport> PlainTransport(platform::Socket socket);
// TLS with the given material, the server's end; null when the library
// cannot make a connection.
std::unique_ptr<Transport> TlsTransport(std::shared_ptr<const platform::TlsServerContext> context,
                                        platform::Socket socket);

}  // namespace relay
