#include "tests/support/tls_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/net.h"

namespace testsupport {

using platform::Status;

namespace {

struct Made {
  std::string directory;
  std::string problem;
};

const Made& Certificates() {
  static const Made made = [] {
    Made result;
    std::error_code error;
    auto base = std::filesystem::temp_directory_path(error);
    if (error) base = "/tmp";
    std::string templ = (base / "vantrel-certs-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in templ, so the directory is copied out only
    // after it; on failure directory stays empty and only problem is set.
    if (::mkdtemp(templ.data()) == nullptr) {
      result.problem = "cannot make a directory for certificates";
      return result;
    }
    result.directory = templ;
    std::string command = std::string("'") + VANTREL_SOURCE_DIR + "/tests/support/make_certs' '" +
                          templ + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) result.problem = "make_certs failed (is openssl there?)";
    return result;
  }();
  return made;
}

// Reports the oldest error queued on this thread and drops the rest, so that a later failure does
// not show a stale reason.
std::string LibraryError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no reason given";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

const std::string& TestCertificates::Problem() { return Certificates().problem; }

std::string TestCertificates::Path(const std::string& file) {
  return Certificates().directory + "/" + file;
}

TlsClient::~TlsClient() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (context_ != nullptr) SSL_CTX_free(context_);
  if (socket_ != platform::kInvalidSocket) platform::CloseSocket(socket_);
}

Status TlsClient::Connect(uint16_t port, const Options& options) {
  context_ = SSL_CTX_new(TLS_client_method());
  if (context_ == nullptr) return Status::Error(LibraryError());
  SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
  if (!options.ca.empty() &&
      SSL_CTX_load_verify_locations(context_, options.ca.c_str(), nullptr) != 1) {
    return Status::Error("cannot load " + options.ca + ": " + LibraryError());
  }
  if (!options.certificate.empty() &&
      (SSL_CTX_use_certificate_chain_file(context_, options.certificate.c_str()) != 1 ||
       SSL_CTX_use_PrivateKey_file(context_, options.key.c_str(), SSL_FILETYPE_PEM) != 1)) {
    return Status::Error("cannot load " + options.certificate + ": " + LibraryError());
  }
  // Opened after the files have loaded, so a bad path fails before the server sees a connection.
  // Unqualified, the name would find the member Connect.
  socket_ = testsupport::Connect(port, options.receiveTimeoutMs);
  if (socket_ == platform::kInvalidSocket) return Status::Error("cannot connect");
  ssl_ = SSL_new(context_);
  SSL_set_fd(ssl_, socket_);
  SSL_set_tlsext_host_name(ssl_, options.serverName.c_str());
  // The line above only tells the server which name is wanted; this one makes the handshake fail
  // when its certificate is for another.
  SSL_set1_host(ssl_, options.serverName.c_str());
  if (SSL_connect(ssl_) != 1) return Status::Error(LibraryError());
  return Status();
}

bool TlsClient::Send(const std::vector<uint8_t>& bytes) {
  size_t written = 0;
  return bytes.empty() ||
         (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) == 1 && written == bytes.size());
}

std::vector<uint8_t> TlsClient::Receive(size_t count) {
  std::vector<uint8_t> bytes(count);
  size_t have = 0;
  while (have < count) {
    size_t got = 0;
    // One read gives at most one record's data, so a large frame takes several rounds.
    if (SSL_read_ex(ssl_, bytes.data() + have, count - have, &got) != 1) break;
    have += got;
  }
  // SSL_get_error looks at this thread's error queue, so an error left by a failed read could
  // mislead the next call.
  ERR_clear_error();
  bytes.resize(have);
  return bytes;
}

bool TlsClient::SeesEnd() {
  uint8_t byte;
  size_t got = 0;
  if (SSL_read_ex(ssl_, &byte, 1, &got) == 1) return false;
  int error = SSL_get_error(ssl_, 0);
  bool timedOut = error == SSL_ERROR_SYSCALL && platform::LastErrorWasTimeout();
  ERR_clear_error();
  return !timedOut;
}

std::string TlsClient::ServerIssuer() const {
  X509* certificate = SSL_get0_peer_certificate(ssl_);
  if (certificate == nullptr) return "";
  char text[256] = "";
  // Gives the slash form: an issuer with just the common name X reads "/CN=X".
  X509_NAME_oneline(X509_get_issuer_name(certificate), text, sizeof text);
  return text;
}

}  // namespace testsupport
