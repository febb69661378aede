/*
 * Runs TLS over sockets with OpenSSL, for servers and for clients. A context is loaded once from
 * files and then shared; each connection keeps a reference to it, so replacing the material leaves
 * running connections alone. Sockets are made non-blocking, and each read, write or handshake step
 * clears the error queue and errno, makes one library call under the connection's lock, and has
 * StepOf sort the result into done, wait, ended or failed. Waiting is done by poll outside the
 * lock, so a blocked reader does not hold up a writer. The handshake comes first; the text of a
 * failed receive or send stays in the connection.
 */
#include "platform/tls.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/address.h"
#include "platform/time.h"

namespace platform {

// The option counts only in the library's first initialisation, which is when it would otherwise
// register its exit handler; a later call comes too late.
void KeepTlsLibraryToTheEnd() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

namespace {

// Small pieces are gathered into one write of about this size, which the
// library seals as a few full records: one record per frame would cost a
// send and a record's overhead per frame.
constexpr size_t kGatherBytes = 64 * 1024;
// A piece at least this large is sealed where it lies.
constexpr size_t kSealInPlaceBytes = 16 * 1024;
// Goes to the library without its closing zero, hence the `sizeof - 1` where it is used: 7 bytes.
const unsigned char kSessionContext[] = "vantrel";

// The library's oldest error in this thread, in its own words; the queue is
// left empty.
std::string LibraryError() {
  // Takes the entry off the queue. Whatever lies behind it is dropped below, since a leftover
  // entry would make SSL_get_error misjudge the next call in this thread.
  unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    // A system error carries an errno value in place of a library reason, and the library has no
    // reason text for it.
    if (ERR_SYSTEM_ERROR(code)) {
      text = std::strerror(static_cast<int>(ERR_GET_REASON(code)));
    } else if (reason != nullptr) {
      text = reason;
    } else {
      text = "error " + std::to_string(code);
    }
  }
  ERR_clear_error();
  return text.empty() ? "unknown error" : text;
}

// Never asks a terminal for a key's passphrase: a service has none.
int NoPassphrase(char*, int, int, void*) { return 0; }

// The socket library writes with plain write(), which a peer gone away
// turns into SIGPIPE.
void IgnoreBrokenPipesOnce() {
  // The initialiser of a function's static runs once even when threads race here, so the
  // process-wide signal setting is looked at a single time.
  static const bool ignored = [] {
    struct sigaction action {};
    // Only the default action is replaced: a handler the program installed itself stays in force.
    if (::sigaction(SIGPIPE, nullptr, &action) == 0 && action.sa_handler == SIG_DFL) {
      action.sa_handler = SIG_IGN;
      ::sigaction(SIGPIPE, &action, nullptr);
    }
    return true;
  }();
  (void)ignored;
}

// False means the time ran out. True means ready, or a poll error the caller's next library call
// will report. A negative `milliseconds` waits without limit, which is what Remaining gives for no
// deadline.
bool Poll(Socket socket, bool forWriting, int milliseconds) {
  pollfd item{socket, static_cast<short>(forWriting ? POLLOUT : POLLIN), 0};
  for (;;) {
    int ready = ::poll(&item, 1, milliseconds);
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) return true;  // let the next call meet the error
  }
}

// Milliseconds left before `deadline` (NowNanoseconds); -1: no deadline.
int Remaining(uint64_t deadline) {
  if (deadline == 0) return -1;
  uint64_t now = NowNanoseconds();
  // Rounded up, so that a wait does not end just short of the deadline and spin: 1500000 ns left
  // gives 2 ms, and even 1 ns gives 1 ms. Zero therefore means the deadline has passed.
  return now >= deadline ? 0 : static_cast<int>((deadline - now + 999999) / 1000000);
}

// A socket BIO of the client's own: its writes go out with MSG_NOSIGNAL, so
// that a relay gone away is an error to return, not a signal that ends the
// program using the library.
int SocketOf(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

// The retry flag is how the library tells a full socket from a broken one: with it SSL_get_error
// answers "want write", without it a failed send is an error. Flags from the last call are cleared
// first, or an old one would hide a real failure.
int BioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t sent = ::send(SocketOf(bio), data, static_cast<size_t>(size), MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<int>(sent);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
  }
}

int BioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t got = ::recv(SocketOf(bio), data, static_cast<size_t>(size), 0);
    // Zero is the peer's end of stream. It goes back with no retry flag set, so the library takes
    // it for an end and not for a wait.
    if (got >= 0) return static_cast<int>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return -1;
  }
}

int BioPuts(BIO* bio, const char* text) {
  return BioWrite(bio, text, static_cast<int>(std::strlen(text)));
}

long BioControl(BIO*, int command, long, void*) {
  // Writes are never held back, so a flush has nothing to do; the library
  // asks nothing else of a transport it needs an answer to.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* bio) {
  // The library refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(bio, 1);
  return 1;
}

// One method table serves the whole process, built on first use and kept to the end, because live
// BIOs point to it. Null when it could not be made, which CreateClient checks.
const BIO_METHOD* ClientSocketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(
        BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "vantrel socket");
    if (made != nullptr) {
      BIO_meth_set_write(made, BioWrite);
      BIO_meth_set_read(made, BioRead);
      BIO_meth_set_puts(made, BioPuts);
      BIO_meth_set_ctrl(made, BioControl);
      BIO_meth_set_create(made, BioCreate);
    }
    return made;
  }();
  return method;
}

// Loads a certificate chain and its key into `context`; a failure in one line.
Status UseCertificateAndKey(SSL_CTX* context, const std::string& certificateFile,
                            const std::string& keyFile) {
  // The certificate goes in before the key: loading the key then compares the two. The file holds
  // the server's or client's own certificate first, followed by those that lead to its CA.
  if (SSL_CTX_use_certificate_chain_file(context, certificateFile.c_str()) != 1) {
    return Status::Error("cannot load the certificate " + certificateFile + ": " + LibraryError());
  }
  if (SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    // A key that reads well but belongs to another certificate fails in this same call, so the
    // reason is looked at to name the real trouble rather than an unreadable file.
    if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
      ERR_clear_error();
      return Status::Error("the key " + keyFile + " does not match the certificate " +
                           certificateFile);
    }
    return Status::Error("cannot load the key " + keyFile + ": " + LibraryError());
  }
  if (SSL_CTX_check_private_key(context) != 1) {
    return Status::Error("the key " + keyFile + " does not match the certificate " +
                         certificateFile + ": " + LibraryError());
  }
  return Status();
}

}  // namespace

// The library keeps a bare pointer to this object, so it must stay at its address until the
// destructor takes the callback off; copying is deleted for that.
TlsCertificateFollower::TlsCertificateFollower(SSL_CTX* serving, Source current)
    : serving_(serving), current_(std::move(current)) {
  SSL_CTX_set_client_hello_cb(serving_, &TlsCertificateFollower::OnHello, this);
}

TlsCertificateFollower::~TlsCertificateFollower() {
  SSL_CTX_set_client_hello_cb(serving_, nullptr, nullptr);
}

// Runs when a client's hello arrives, before the library picks a certificate, which is why a
// context swapped here still decides what the client is shown.
int TlsCertificateFollower::OnHello(SSL* ssl, int*, void* follower) {
  auto* self = static_cast<TlsCertificateFollower*>(follower);
  // Held in a local for the length of the call: another thread may replace the source's context
  // meanwhile, and this reference keeps it alive until the connection has taken its own. With null
  // the connection goes on with the serving context's certificate.
  std::shared_ptr<const TlsServerContext> now = self->current_();
  // The connection holds a reference of its own to the context it takes,
  // and keeps the verification it was made with.
  if (now != nullptr) SSL_set_SSL_CTX(ssl, now->Native());
  return SSL_CLIENT_HELLO_SUCCESS;
}

// `loaded` is written only on success. Until then the context belongs to this function, and each
// way out after its creation frees it.
Status TlsClientContext::Load(const std::string& caFile, const std::string& certificateFile,
                              const std::string& keyFile, bool verify,
                              std::shared_ptr<TlsClientContext>* loaded) {
  ERR_clear_error();
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) return Status::Error("cannot set up TLS: " + LibraryError());
  auto fail = [&](const std::string& what) {
    // The reason is taken from the error queue first and the context freed after, so that freeing
    // cannot disturb it.
    Status failure = Status::Error(what + ": " + LibraryError());
    SSL_CTX_free(context);
    return failure;
  };
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
  // Partial writes let a send report the records already taken instead of insisting on the whole
  // buffer. A moving buffer lets a retry come from another address, as happens when SendAvailable
  // gathers in a different thread's buffer; without it the library rejects such a retry.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_default_passwd_cb(context, NoPassphrase);
  if (caFile.empty()) {
    if (SSL_CTX_set_default_verify_paths(context) != 1) {
      return fail("cannot load the system's trusted CAs");
    }
  } else if (SSL_CTX_load_verify_locations(context, caFile.c_str(), nullptr) != 1) {
    return fail("cannot load the CA " + caFile);
  }
  SSL_CTX_set_verify(context, verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  // Both files or neither: one alone is refused here with a clear message, before the library is
  // asked to load an empty path.
  if (!certificateFile.empty() || !keyFile.empty()) {
    if (certificateFile.empty() || keyFile.empty()) {
      SSL_CTX_free(context);
      return Status::Error("a client certificate needs its key, and a key its certificate");
    }
    if (Status status = UseCertificateAndKey(context, certificateFile, keyFile); !status) {
      SSL_CTX_free(context);
      return status;
    }
  }
  *loaded = std::shared_ptr<TlsClientContext>(new TlsClientContext(context));
  return Status();
}

TlsClientContext::~TlsClientContext() { SSL_CTX_free(context_); }

Status TlsServerContext::Load(const std::string& certificateFile, const std::string& keyFile,
                              const std::string& clientCaFile,
                              std::shared_ptr<TlsServerContext>* loaded) {
  // Done here because a server connection needs a context, and Load is the only way to get one.
  // Server sockets use the library's own BIO, which does not pass MSG_NOSIGNAL as the client's
  // does.
  IgnoreBrokenPipesOnce();
  ERR_clear_error();
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) return Status::Error("cannot set up TLS: " + LibraryError());
  auto fail = [&](const std::string& what) {
    Status failure = Status::Error(what + ": " + LibraryError());
    SSL_CTX_free(context);
    return failure;
  };
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  uint64_t options = SSL_OP_NO_RENEGOTIATION;
#ifdef SSL_OP_ENABLE_KTLS
  // A request, not a promise: the kernel takes over only when it supports the agreed cipher.
  // KernelSends tells how it turned out.
  options |= SSL_OP_ENABLE_KTLS;
#endif
  SSL_CTX_set_options(context, options);
  // Buffers stay with their connection: giving them back when idle costs a
  // fresh allocation and a copy on every burst of a busy fan-out.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_default_passwd_cb(context, NoPassphrase);
  if (Status status = UseCertificateAndKey(context, certificateFile, keyFile); !status) {
    SSL_CTX_free(context);
    return status;
  }
  const bool askClients = !clientCaFile.empty();
  if (askClients) {
    if (SSL_CTX_load_verify_locations(context, clientCaFile.c_str(), nullptr) != 1) {
      return fail("cannot load the client CA " + clientCaFile);
    }
    // The CA file is read twice for two uses: above, to check a client's certificate; here, for
    // the CA names sent to clients so they can pick a fitting one. The context takes ownership of
    // the list.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(clientCaFile.c_str());
    if (names == nullptr) return fail("cannot load the client CA " + clientCaFile);
    SSL_CTX_set_client_CA_list(context, names);
    // The second flag is what makes the certificate compulsory: with SSL_VERIFY_PEER alone, a
    // client that shows none would still get through.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // Resumed sessions keep their verified client.
    SSL_CTX_set_session_id_context(context, kSessionContext, sizeof kSessionContext - 1);
  }
  *loaded = std::shared_ptr<TlsServerContext>(new TlsServerContext(context, askClients));
  return Status();
}

TlsServerContext::~TlsServerContext() { SSL_CTX_free(context_); }

// Sets the server's end up without any traffic; Handshake does the talking. Null on failure, with
// the error queue left empty.
std::unique_ptr<TlsConnection> TlsConnection::Create(
    std::shared_ptr<const TlsServerContext> context, Socket socket) {
  ERR_clear_error();
  SSL* ssl = SSL_new(context->Native());
  if (ssl == nullptr) {
    ERR_clear_error();
    return nullptr;
  }
  // Never closes the socket: its owner does.
  if (SSL_set_fd(ssl, socket) != 1) {
    SSL_free(ssl);
    ERR_clear_error();
    return nullptr;
  }
  SSL_set_accept_state(ssl);
  int flags = ::fcntl(socket, F_GETFL);
  // A blocking socket would put the thread to sleep inside the library with the connection's lock
  // held, shutting out the other direction.
  if (flags != -1) ::fcntl(socket, F_SETFL, flags | O_NONBLOCK);
  return std::unique_ptr<TlsConnection>(new TlsConnection(std::move(context), ssl, socket));
}

Status TlsConnection::CreateClient(std::shared_ptr<const TlsClientContext> context, Socket socket,
                                   const std::string& serverName,
                                   std::unique_ptr<TlsConnection>* made) {
  ERR_clear_error();
  SSL* ssl = SSL_new(context->Native());
  const BIO_METHOD* method = ClientSocketMethod();
  // Null when any of the three pieces is missing, so the one check below covers them all.
  BIO* bio = ssl != nullptr && method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    if (ssl != nullptr) SSL_free(ssl);
    return Status::Error("cannot set up TLS: " + LibraryError());
  }
  // The descriptor itself is stored in the BIO's pointer field; SocketOf turns it back. It is not
  // an address to follow.
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(socket)));
  // The same BIO serves both directions, and the connection takes over its single reference. From
  // here on SSL_free releases both.
  SSL_set_bio(ssl, bio, bio);
  // An address is checked against the certificate's addresses, and is no
  // name to send: SNI carries host names only.
  IpAddress address;
  bool named = true;
  if (ParseIpAddress(serverName, &address)) {
    // A literal address is matched against the certificate's address entries and sends no SNI. For
    // a host name two calls are needed: one sends the name, the other has the certificate checked
    // against it.
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), serverName.c_str()) == 1;
  } else {
    named = SSL_set_tlsext_host_name(ssl, serverName.c_str()) == 1 &&
            SSL_set1_host(ssl, serverName.c_str()) == 1;
  }
  if (!named) {
    SSL_free(ssl);
    return Status::Error("cannot check the server name '" + serverName + "': " + LibraryError());
  }
  SSL_set_connect_state(ssl);
  int flags = ::fcntl(socket, F_GETFL);
  if (flags != -1) ::fcntl(socket, F_SETFL, flags | O_NONBLOCK);
  made->reset(new TlsConnection(std::move(context), ssl, socket));
  return Status();
}

// Frees the library's object and its BIO but leaves the socket open. The body runs before the
// members are destroyed, so the context outlives the connection that uses it.
TlsConnection::~TlsConnection() { SSL_free(ssl_); }

// Must follow its library call at once, in the same thread and under the same lock: SSL_get_error
// also looks at the thread's error queue and the BIO's flags. Callers empty the queue and zero
// errno before the call, or an older failure would be taken for this one.
TlsConnection::Step TlsConnection::StepOf(int result, Status* failure) {
  // The calls below may change errno, so the socket's own value is kept before anything else runs.
  int saved = errno;
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_NONE:
      return Step::kDone;
    case SSL_ERROR_WANT_READ:
      return Step::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return Step::kWantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return Step::kEnded;
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() == 0) {
        // An end without the peer's closing word, or the socket's own error.
        if (saved == 0) return Step::kEnded;
        if (failure != nullptr) *failure = Status::Error(std::strerror(saved));
        // Put back for the caller, who tells a reset from other failures by errno.
        errno = saved;
        return Step::kFailed;
      }
      break;
    default:
      break;
  }
  // Some library versions report an end without the closing word as a protocol error rather than a
  // system one. Both are treated alike, as the peer's end.
  unsigned long code = ERR_peek_last_error();
  if (ERR_GET_LIB(code) == ERR_LIB_SSL &&
      ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    ERR_clear_error();
    return Step::kEnded;
  }
  if (failure != nullptr) {
    // For a refused certificate the library's reason is only general; the verification result adds
    // the cause, as in "certificate verify failed: certificate has expired".
    long verified = SSL_get_verify_result(ssl_);
    std::string reason = LibraryError();
    if (verified != X509_V_OK) {
      reason += std::string(": ") + X509_verify_cert_error_string(verified);
    }
    *failure = Status::Error(std::move(reason));
  } else {
    ERR_clear_error();
  }
  // A protocol failure sets no errno of its own. EPROTO keeps the caller from reading it as a
  // timeout or a reset.
  errno = EPROTO;
  return Step::kFailed;
}

Status TlsConnection::Handshake(uint32_t milliseconds) {
  // One deadline for the whole handshake, however many rounds it takes. Zero stands for none, in
  // `milliseconds` and in `deadline` alike.
  const uint64_t deadline =
      milliseconds == 0 ? 0 : NowNanoseconds() + uint64_t{milliseconds} * 1000000;
  for (;;) {
    Step step;
    Status failure;
    {
      // Locked for the single step only; the block ends before the wait below.
      std::lock_guard lock(mutex_);
      ERR_clear_error();
      errno = 0;
      step = StepOf(SSL_do_handshake(ssl_), &failure);
    }
    switch (step) {
      case Step::kDone:
        return Status();
      case Step::kEnded:
        return Status::Error("the peer closed the connection");
      case Step::kFailed:
        return failure;
      case Step::kWantRead:
      case Step::kWantWrite:
        break;
    }
    int left = Remaining(deadline);
    // Waits in the direction the library asked for: waiting to read when it needs to write could
    // last until the deadline. With no deadline `left` is -1, which poll takes as no limit.
    if (left == 0 || !Poll(socket_, step == Step::kWantWrite, left)) {
      return Status::Error("timed out after " + std::to_string(milliseconds) + " ms");
    }
  }
}

std::string TlsConnection::Version() const {
  std::lock_guard lock(mutex_);
  return SSL_get_version(ssl_);
}

std::string TlsConnection::PeerSubject() const {
  std::lock_guard lock(mutex_);
  // A borrowed pointer, valid while the connection is: it must not be freed here, unlike the text
  // BIO below.
  X509* certificate = SSL_get0_peer_certificate(ssl_);
  if (certificate == nullptr) return "";
  BIO* text = BIO_new(BIO_s_mem());
  if (text == nullptr) return "?";
  // RFC 2253 escapes what could end or forge a log line.
  X509_NAME_print_ex(text, X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  // `data` points into the BIO's own memory and has no closing zero, so the subject is copied by
  // length before the BIO is freed.
  long size = BIO_get_mem_data(text, &data);
  std::string subject(data, size > 0 ? static_cast<size_t>(size) : 0);
  BIO_free(text);
  return subject;
}

bool TlsConnection::KernelSends() const {
#ifndef OPENSSL_NO_KTLS
  std::lock_guard lock(mutex_);
  return BIO_get_ktls_send(SSL_get_wbio(ssl_)) != 0;
#else
  return false;
#endif
}

// One attempt without waiting, shared by both receive calls. Gives the byte count, 0 at the peer's
// end, or -1 with `step` saying whether to wait or give up. The reason for a failure goes to
// `failure_`.
long TlsConnection::ReceiveOnce(void* buffer, size_t count, Step* step) {
  std::lock_guard lock(mutex_);
  ERR_clear_error();
  errno = 0;
  size_t got = 0;
  int result = SSL_read_ex(ssl_, buffer, count, &got);
  if (result == 1) {
    *step = Step::kDone;
    return static_cast<long>(got);
  }
  *step = StepOf(result, &failure_);
  if (*step == Step::kEnded) return 0;
  return -1;
}

long TlsConnection::Receive(void* buffer, size_t count) {
  const uint32_t timeout = receiveTimeout_;
  const uint64_t deadline = timeout == 0 ? 0 : NowNanoseconds() + uint64_t{timeout} * 1000000;
  for (;;) {
    Step step;
    long received = ReceiveOnce(buffer, count, &step);
    // Bytes, the end and a real failure all return here; only the two "want" steps go on to wait.
    if (received >= 0 || step == Step::kFailed) return received;
    int left = Remaining(deadline);
    // A read may have to wait for room to write, since TLS exchanges messages of its own in
    // between, so the step decides the direction.
    if (left == 0 || !Poll(socket_, step == Step::kWantWrite, left)) {
      // Marks the -1 as a timeout, the same value a socket gives when its receive timeout runs
      // out.
      errno = EAGAIN;
      return -1;
    }
  }
}

long TlsConnection::ReceiveAvailable(void* buffer, size_t count) {
  Step step;
  long received = ReceiveOnce(buffer, count, &step);
  if (received < 0 && step != Step::kFailed) errno = EAGAIN;
  return received;
}

bool TlsConnection::WaitReadable(int milliseconds) {
  {
    std::lock_guard lock(mutex_);
    // The library may have taken bytes off the socket that nobody has read yet. Poll cannot see
    // those, and would sleep while data is at hand.
    if (SSL_has_pending(ssl_) == 1) return true;
  }
  return Poll(socket_, false, milliseconds);
}

long TlsConnection::SendAvailable(const Slice* slices, size_t count) {
  if (count == 0) return 0;
  const void* data = slices[0].data;
  size_t size = slices[0].size;
  // The first slice decides. One of 200 bytes followed by one of 100000 is gathered with the
  // second's first 65336 bytes, filling the 65536; one of 20000 is sealed alone, without a copy.
  // What is left out stays with the caller, who offers it in the next call.
  if (count > 1 && size < kSealInPlaceBytes) {
    // Gathered from the same first byte each time, so that a write the
    // socket left half done is offered again as the library requires.
    thread_local std::unique_ptr<uint8_t[]> gathered(new uint8_t[kGatherBytes]);
    size = 0;
    for (size_t i = 0; i < count && size < kGatherBytes; ++i) {
      size_t part = std::min(slices[i].size, kGatherBytes - size);
      if (part == 0) continue;
      std::memcpy(gathered.get() + size, slices[i].data, part);
      size += part;
    }
    data = gathered.get();
  }
  if (size == 0) return 0;
  std::lock_guard lock(mutex_);
  ERR_clear_error();
  errno = 0;
  size_t written = 0;
  int result = SSL_write_ex(ssl_, data, size, &written);
  // May be less than `size`, as partial writes are on; the caller moves on by this count.
  if (result == 1) return static_cast<long>(written);
  Step step = StepOf(result, &failure_);
  // Nothing was reported as taken, so the caller keeps its place and offers the same bytes again.
  if (step == Step::kWantWrite || step == Step::kWantRead) return 0;
  // When the peer has ended the connection errno can still be 0; EPIPE gives the caller an error
  // to read beside the -1.
  if (errno == 0) errno = EPIPE;
  return -1;
}

bool TlsConnection::SendAll(const void* data, size_t count) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  const uint32_t timeout = sendTimeout_;
  // The timeout runs from the last bytes taken, not from the start: with 5000 ms, a slow peer that
  // keeps taking some may use far longer in all.
  uint64_t progressAt = NowNanoseconds();
  while (count > 0) {
    // Starts at the first byte not yet taken, which keeps the library's rule for retrying an
    // unfinished write.
    Slice rest{bytes, count};
    long sent = SendAvailable(&rest, 1);
    if (sent < 0) return false;
    if (sent > 0) {
      bytes += sent;
      count -= static_cast<size_t>(sent);
      progressAt = NowNanoseconds();
      continue;
    }
    int left = timeout == 0 ? -1 : Remaining(progressAt + uint64_t{timeout} * 1000000);
    if (left == 0 || !Poll(socket_, true, left)) {
      errno = EAGAIN;
      return false;
    }
  }
  return true;
}

std::string TlsConnection::FailureReason() const {
  std::lock_guard lock(mutex_);
  return failure_.text();
}

void TlsConnection::SayClosing() {
  std::lock_guard lock(mutex_);
  // Before the handshake is done there is no session to close, and the library would report an
  // error. `closing_` stays false then, so a later call can still send the word.
  if (closing_ || SSL_is_init_finished(ssl_) != 1) return;
  closing_ = true;
  ERR_clear_error();
  // The result is ignored: a single call sends the closing word and does not wait for the peer's.
  // The queue is emptied after it, so a failure here does not colour the next call.
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

}  // namespace platform
