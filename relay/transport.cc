/*
 * Carries a client's bytes over an accepted socket behind one interface, either straight through
 * the platform's socket calls or through a TLS connection object. Both classes are local to this
 * file, so callers get them from the two factories at the end. Open comes first: for TLS it runs
 * the handshake and fills in the description, subject and kernel flag that the getters later
 * return, while plain bytes have nothing to negotiate. Neither class closes the descriptor itself;
 * Shutdown only ends the traffic on it.
 */
#include "relay/transport.h"

#include "platform/poll.h"
#include "platform/tls.h"

namespace relay {

namespace {

class Plain final : public Transport {
 public:
  explicit Plain(platform::Socket socket) : Transport(socket) {}
  Kind What() const override { return Kind::kPlain; }
  Opened Open(uint32_t, platform::Status*) override { return Opened::kReady; }
  std::string Describe() const override { return {}; }
  void SetReceiveTimeout(uint32_t milliseconds) override {
    platform::SetReceiveTimeout(Socket(), milliseconds);
  }
  long Receive(void* buffer, size_t count) override {
    return platform::Receive(Socket(), buffer, count);
  }
  long ReceiveAvailable(void* buffer, size_t count) override {
    return platform::ReceiveAvailable(Socket(), buffer, count);
  }
  bool WaitReadable(int milliseconds) override {
    // The flags ask for reading and not writing, and any nonzero result counts as readable.
    platform::WaitItem item{Socket(), true, false};
    return platform::WaitReady(&item, 1, milliseconds) != 0;
  }
  long SendAvailable(const platform::Slice* slices, size_t count) override {
    return platform::SendAvailable(Socket(), slices, count);
  }
  void Shutdown() override { platform::ShutdownBoth(Socket()); }
};

class Tls final : public Transport {
 public:
  Tls(std::unique_ptr<platform::TlsConnection> connection, platform::Socket socket)
      : Transport(socket), connection_(std::move(connection)) {}
  Kind What() const override { return Kind::kTls; }
  Opened Open(uint32_t milliseconds, platform::Status* failure) override {
    // A failed handshake returns before the fields below are set, so they keep their empty
    // defaults.
    if (platform::Status status = connection_->Handshake(milliseconds); !status) {
      *failure = status;
      return Opened::kFailed;
    }
    subject_ = connection_->PeerSubject();
    description_ = connection_->Version();
    if (!subject_.empty()) description_ += ", certificate " + subject_;
    // Kept from here on, so SealedByKernel answers without asking the connection again.
    kernel_ = connection_->KernelSends();
    return Opened::kReady;
  }
  std::string Describe() const override { return description_; }
  std::string PeerSubject() const override { return subject_; }
  void SetReceiveTimeout(uint32_t milliseconds) override {
    connection_->SetReceiveTimeout(milliseconds);
  }
  long Receive(void* buffer, size_t count) override { return connection_->Receive(buffer, count); }
  long ReceiveAvailable(void* buffer, size_t count) override {
    return connection_->ReceiveAvailable(buffer, count);
  }
  bool WaitReadable(int milliseconds) override { return connection_->WaitReadable(milliseconds); }
  long SendAvailable(const platform::Slice* slices, size_t count) override {
    return connection_->SendAvailable(slices, count);
  }
  void Shutdown() override {
    // The closing notice goes first, because nothing can be sent once both directions are shut.
    connection_->SayClosing();
    platform::ShutdownBoth(Socket());
  }
  bool SealedByKernel() const override { return kernel_; }
  bool Encrypted() const override { return true; }

 private:
  // Never null: TlsTransport returns null itself when creation fails, so the methods use it
  // unchecked.
  std::unique_ptr<platform::TlsConnection> connection_;
  std::string description_;
  std::string subject_;
  bool kernel_ = false;
};

}  // namespace

std::unique_ptr<Transport> PlainTransport(platform::Socket socket) {
  return std::make_unique<Plain>(socket);
}

std::unique_ptr<Transport> TlsTransport(std::shared_ptr<const platform::TlsServerContext> context,
                                        platform::Socket socket) {
  auto connection = platform::TlsConnection::Create(std::move(context), socket);
  if (!connection) return nullptr;
  return std::make_unique<Tls>(std::move(connection), socket);
}

}  // namespace relay
