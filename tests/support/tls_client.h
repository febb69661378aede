#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "platform/status.h"

struct ssl_st;
struct ssl_ctx_st;

namespace testsupport {

// Certificates made for one test run by tests/support/make_certs: a private
// CA, the server's (localhost, 127.0.0.1, ::1) and clients' (alice, one
// expired, one from another CA). Made once per process; Path("ca.pem").
class TestCertificates {
 public:
  // Empty when they could be made; else why not.
  static const std::string& Problem();
  static std::string Path(const std::string& file);
};

// The client's end of a TLS connection to 127.0.0.1, blocking, whose reads
// give up after the patience: no test hangs on a missing frame.
class TlsClient {
 public:
  struct Options {
    // Trusted for the server's certificate; empty: none (verification fails).
    std::string ca = TestCertificates::Path("ca.pem");
    // A client certificate and key; empty: none.
    std::string certificate;
    std::string key;
    std::string serverName = "localhost";
    uint32_t receiveTimeoutMs = 30000;
  };
  TlsClient() = default;
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // Connects and runs the handshake; fails with the library's reason.
  platform::Status Connect(uint16_t port, const Options& options);
  platform::Status Connect(uint16_t port) { return Connect(port, Options{}); }
  bool Send(const std::vector<uint8_t>& bytes);
  // Exactly `count` bytes, or fewer when the connection ends or times out.
  std::vector<uint8_t> Receive(size_t count);
  // True once the server has ended the connection: its closing word, or the
  // connection's end (not a timeout).
  bool SeesEnd();
  // The server certificate's issuer, "CN=Vantrel Test CA".
  std::string ServerIssuer() const;
  platform::Socket Socket() const { return socket_; }

 private:
  platform::Socket socket_ = platform::kInvalidSocket;
  ssl_ctx_st* context_ = nullptr;
  ssl_st* ssl_ = nullptr;
};

}  // namespace testsupport
