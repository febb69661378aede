/*
 * Wraps the system's TCP socket calls so that a failure comes back as a return value with its
 * reason in errno, or as a Status with the reason in words. ListenTcp and ConnectTcp resolve a
 * host and try its addresses in turn, and Accept hands out connections from a listener. Sends go
 * through sendmsg with MSG_DONTWAIT: SendAllGather does its own waiting and keeps its own
 * deadline, while SendAvailable returns at once with what was taken. No state is kept here; what
 * lasts sits in the descriptor's options, such as the send timeout that SendAllGather reads back.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/error_text.h"
#include "platform/time.h"

namespace platform {

namespace {
int SetIntOption(Socket socket, int level, int option, int value);
}  // namespace

// Later calls on the thread may overwrite errno, so this and the LastErrorWas checks belong
// directly after the failed call.
int LastSocketError() { return errno; }

// Covers calls that don't wait as well: ReceiveAvailable and AcceptReady leave EAGAIN when nothing
// is there, and SendAllGather sets it when its own deadline passes.
bool LastErrorWasTimeout() { return errno == EAGAIN || errno == EWOULDBLOCK; }

bool LastErrorWasReset() { return errno == ECONNRESET; }

Socket CreateTcpSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

int SetReuseAddress(Socket socket) {
  int on = 1;
  return ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

int BindIPv4(Socket socket, uint32_t hostAddress, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(hostAddress);
  return ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

int Listen(Socket socket, int backlog) { return ::listen(socket, backlog); }

namespace {
std::string NameOf(const sockaddr_storage& address);
IpAddress AddressOf(const sockaddr_storage& address);
}  // namespace

Socket Accept(Socket listener, std::string* peer, IpAddress* peerAddress) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  const bool asked = peer != nullptr || peerAddress != nullptr;
  for (;;) {
    Socket accepted = ::accept4(listener, asked ? reinterpret_cast<sockaddr*>(&address) : nullptr,
                                asked ? &size : nullptr, SOCK_CLOEXEC);
    if (accepted != -1 && peer != nullptr) *peer = NameOf(address);
    if (accepted != -1 && peerAddress != nullptr) *peerAddress = AddressOf(address);
    if (accepted != -1 || errno != EINTR) return accepted;
  }
}

Socket AcceptReady(Socket listener, std::string* peer, IpAddress* peerAddress) {
  pollfd item{listener, POLLIN, 0};
  int ready;
  while ((ready = ::poll(&item, 1, 0)) < 0 && errno == EINTR) {
  }
  if (ready <= 0) {
    // poll doesn't set errno when its time runs out, so it is set here for LastErrorWasTimeout to
    // report an empty queue.
    if (ready == 0) errno = EAGAIN;
    return kInvalidSocket;
  }
  return Accept(listener, peer, peerAddress);
}

// EMFILE is the process's own limit, ENFILE the whole system's. The connection stays queued, so
// another Accept fails the same way until a descriptor is released.
bool LastErrorWasOutOfDescriptors() { return errno == EMFILE || errno == ENFILE; }

namespace {

std::string NameOf(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = "?";
  uint16_t port = 0;
  if (address.ss_family == AF_INET) {
    const auto& four = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &four.sin_addr, host, sizeof host);
    port = ntohs(four.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& six = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &six.sin6_addr, host, sizeof host);
    port = ntohs(six.sin6_port);
  } else {
    return "?";
  }
  return HostAndPort(host, port);
}

IpAddress AddressOf(const sockaddr_storage& address) {
  IpAddress parsed;
  if (address.ss_family == AF_INET) {
    parsed.bytes[10] = 0xFF;
    parsed.bytes[11] = 0xFF;
    std::memcpy(parsed.bytes.data() + 12, &reinterpret_cast<const sockaddr_in&>(address).sin_addr,
                4);
    parsed.four = true;
  } else if (address.ss_family == AF_INET6) {
    std::memcpy(parsed.bytes.data(), &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, 16);
  }
  return parsed;
}

}  // namespace

uint16_t LocalPort(Socket socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

std::string LocalAddress(Socket socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "?";
  return NameOf(address);
}

std::string PeerAddress(Socket socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "?";
  return NameOf(address);
}

Status ListenTcp(const std::string& host, uint16_t port, int backlog, Socket* made) {
  auto fail = [&](int code, const std::string& reason) {
    return Status::Error("cannot listen on " + HostAndPort(host, port) + ": " + reason, code);
  };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  // getaddrinfo has its own error numbers, which aren't errno values, so the code stays 0 and only
  // the text tells the reason.
  if (status != 0) return fail(0, ::gai_strerror(status));
  int last = 0;
  Socket listener = kInvalidSocket;
  for (addrinfo* at = found; at != nullptr && listener == kInvalidSocket; at = at->ai_next) {
    Socket socket = ::socket(at->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket == kInvalidSocket) {
      last = errno;
      continue;
    }
    // This and the IPv6 option below have to be set before bind to count. A refusal isn't fatal:
    // the bind is tried all the same.
    SetReuseAddress(socket);
    // Both families on one socket, where the system lets it.
    if (at->ai_family == AF_INET6) SetIntOption(socket, IPPROTO_IPV6, IPV6_V6ONLY, 0);
    if (::bind(socket, at->ai_addr, at->ai_addrlen) != 0 || ::listen(socket, backlog) != 0) {
      // Saved before close, which may change errno.
      last = errno;
      ::close(socket);
      continue;
    }
    listener = socket;
  }
  ::freeaddrinfo(found);
  if (listener == kInvalidSocket) return fail(last, SystemErrorText(last));
  *made = listener;
  return Status();
}

long Receive(Socket socket, void* buffer, size_t count) {
  for (;;) {
    ssize_t received = ::recv(socket, buffer, count, 0);
    if (received != -1 || errno != EINTR) return received;
  }
}

long ReceiveAvailable(Socket socket, void* buffer, size_t count) {
  for (;;) {
    ssize_t received = ::recv(socket, buffer, count, MSG_DONTWAIT);
    if (received != -1 || errno != EINTR) return received;
  }
}

namespace {

// Differs from -1, which SendTimeoutMilliseconds returns for a socket without a limit.
constexpr int kLimitUnread = -2;
constexpr size_t kMostAvailableSlices = 64;

// The socket's send timeout in milliseconds; -1 when it has none.
int SendTimeoutMilliseconds(Socket socket) {
  timeval limit{};
  socklen_t length = sizeof limit;
  // A timeout that can't be read counts as none, so SendAllGather then waits without a deadline.
  if (::getsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, &length) != 0) return -1;
  if (limit.tv_sec == 0 && limit.tv_usec == 0) return -1;
  return static_cast<int>(limit.tv_sec * 1000 + limit.tv_usec / 1000);
}

// Readiness for writing only comes once a good part of the send buffer is
// free again (a third of it), which a peer that reads steadily but slowly may
// take longer than the deadline to reach, while the system would take bytes
// after each of its reads. So the wait is cut into short slices and the send
// is tried again after each.
constexpr int kRetrySliceMilliseconds = 10;

// Waits for the socket to become writable or fail, at most a slice or the
// `milliseconds` left (-1: no limit, so no slices); the caller then tries the
// send again either way.
void WaitWritable(Socket socket, int milliseconds) {
  int wait = -1;
  // With 25 ms left and no progress, the waits are about 10, 10 and 5 ms, so the last one ends
  // near the deadline.
  if (milliseconds >= 0) wait = std::min(milliseconds, kRetrySliceMilliseconds);
  pollfd item{socket, POLLOUT, 0};
  ::poll(&item, 1, wait);
}

// The non-empty slices, at most `capacity` of them; returns how many.
size_t ToVector(const Slice* slices, size_t count, iovec* vector, size_t capacity) {
  size_t used = 0;
  for (size_t i = 0; i < count && used < capacity; ++i) {
    // Dropped so that a count of 0 means there is nothing to send, and the senders then make no
    // system call.
    if (slices[i].size == 0) continue;
    vector[used].iov_base = const_cast<void*>(slices[i].data);
    vector[used].iov_len = slices[i].size;
    ++used;
  }
  return used;
}

}  // namespace

bool SendAll(Socket socket, const void* data, size_t count) {
  Slice slice{data, count};
  return SendAllGather(socket, &slice, 1);
}

// Sends in rounds: each sendmsg takes what fits, the vector is moved past it, and when nothing
// fits the thread waits a slice and tries again. The deadline covers one stall and not the whole
// send, so a slow peer that keeps taking bytes can hold the call far longer than the timeout. On
// false some bytes may already have gone out, leaving the stream in the middle of a message.
bool SendAllGather(Socket socket, const Slice* slices, size_t count) {
  constexpr size_t kStackSlices = 64;
  iovec stackVector[kStackSlices];
  std::vector<iovec> heapVector;
  iovec* vector = stackVector;
  if (count > kStackSlices) {
    heapVector.resize(count);
    vector = heapVector.data();
  }
  size_t used = ToVector(slices, count, vector, count);
  iovec* next = vector;
  int limit = kLimitUnread;
  // Since when the socket has taken no bytes; 0 while it takes them.
  uint64_t stalledSince = 0;
  while (used > 0) {
    msghdr message{};
    message.msg_iov = next;
    // The system refuses more than IOV_MAX entries in one call; the rest go in later rounds.
    message.msg_iovlen = used < IOV_MAX ? used : IOV_MAX;
    // Never blocks in the call itself: a blocking send with a timeout runs the
    // whole limit even when bytes went early on, and then starts a new one.
    ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent == -1) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      // Read at the first stall and kept for the rest of the call, so a send that never stalls
      // doesn't ask for it.
      if (limit == kLimitUnread) limit = SendTimeoutMilliseconds(socket);
      uint64_t now = NowNanoseconds();
      if (stalledSince == 0) stalledSince = now;
      int left = -1;
      if (limit >= 0) {
        uint64_t waited = (now - stalledSince) / 1000000;
        if (waited >= static_cast<uint64_t>(limit)) {
          // The calls since sendmsg may have changed errno, and LastErrorWasTimeout needs EAGAIN.
          errno = EAGAIN;
          return false;
        }
        left = limit - static_cast<int>(waited);
      }
      WaitWritable(socket, left);
      continue;
    }
    stalledSince = 0;
    auto remaining = static_cast<size_t>(sent);
    // Steps over the slices sent in full; the one sent in part is trimmed below. With slices of
    // 100 and 80 bytes and 150 sent, the first is dropped and the second starts 50 bytes in with
    // 30 left.
    while (used > 0 && remaining >= next->iov_len) {
      remaining -= next->iov_len;
      ++next;
      --used;
    }
    if (remaining > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + remaining;
      next->iov_len -= remaining;
    }
  }
  return true;
}

long SendAvailable(Socket socket, const Slice* slices, size_t count) {
  iovec vector[kMostAvailableSlices];
  size_t used = ToVector(slices, count, vector, kMostAvailableSlices);
  if (used == 0) return 0;
  msghdr message{};
  message.msg_iov = vector;
  message.msg_iovlen = used;
  for (;;) {
    ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return sent;
    // A full send buffer isn't a failure here: 0 tells the caller to come back once the socket is
    // writable.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno != EINTR) return -1;
  }
}

// SIOCOUTQ also counts bytes still waiting in the send buffer, not just those on their way.
size_t UnacknowledgedBytes(Socket socket) {
  int queued = 0;
  if (::ioctl(socket, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<size_t>(queued);
}

void ShutdownBoth(Socket socket) { ::shutdown(socket, SHUT_RDWR); }

void ShutdownSending(Socket socket) { ::shutdown(socket, SHUT_WR); }

// Not repeated on EINTR: Linux has released the number by then, and a second close could hit a
// descriptor another thread has just opened.
void CloseSocket(Socket socket) { ::close(socket); }

namespace {

// connect(), given at most `milliseconds` (-1: the system's own limit): 0, or
// the error code.
int ConnectWithin(Socket socket, const sockaddr* address, socklen_t length, int milliseconds) {
  if (milliseconds < 0) {
    while (::connect(socket, address, length) != 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  }
  const int flags = ::fcntl(socket, F_GETFL);
  if (flags == -1 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) == -1) return errno;
  int code = 0;
  if (::connect(socket, address, length) != 0) {
    code = errno;
    // In both cases the attempt goes on in the system, so it is awaited here and not started
    // again.
    if (code == EINPROGRESS || code == EINTR) {
      pollfd item{socket, POLLOUT, 0};
      const uint64_t until = NowNanoseconds() + static_cast<uint64_t>(milliseconds) * 1000000;
      for (;;) {
        const uint64_t now = NowNanoseconds();
        // Rounded up to whole milliseconds: 1.2 ms left gives 2, and 0.2 gives 1, where rounding
        // down would give 0 and end the attempt early.
        const int left = now >= until ? 0 : static_cast<int>((until - now + 999999) / 1000000);
        const int ready = ::poll(&item, 1, left);
        if (ready > 0) {
          // A socket becomes writable when the attempt fails as well as when it succeeds; SO_ERROR
          // tells which, and its 0 replaces the EINPROGRESS in `code`.
          socklen_t size = sizeof code;
          if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &code, &size) != 0) code = errno;
          break;
        }
        if (ready == 0) {
          code = ETIMEDOUT;
          break;
        }
        if (errno != EINTR) {
          code = errno;
          break;
        }
      }
    }
  }
  // The old flags are put back only on success, since ConnectTcp closes the socket after a
  // failure.
  if (code == 0 && ::fcntl(socket, F_SETFL, flags) == -1) code = errno;
  return code;
}

}  // namespace

Status ConnectTcp(const std::string& host, uint16_t port, Socket* made, int receiveBuffer,
                  int timeoutMilliseconds) {
  auto fail = [&](const std::string& reason) {
    return Status::Error("cannot connect to " + HostAndPort(host, port) + ": " + reason);
  };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (status != 0) return fail(::gai_strerror(status));
  // Address by address, as a name may have several; the last reason is the one told.
  int code = 0;
  for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
    Socket socket = ::socket(at->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket == kInvalidSocket) {
      code = errno;
      continue;
    }
    // Has to precede connecting, as TCP settles the window scale in the handshake.
    if (receiveBuffer > 0) SetReceiveBufferSize(socket, receiveBuffer);
    code = ConnectWithin(socket, at->ai_addr, at->ai_addrlen, timeoutMilliseconds);
    if (code == 0) {
      ::freeaddrinfo(found);
      *made = socket;
      return Status();
    }
    ::close(socket);
  }
  ::freeaddrinfo(found);
  return fail(SystemErrorText(code));
}

namespace {

// 1500 ms becomes 1 s and 500000 us. A value of 0 leaves both fields zero, which removes the
// limit.
int SetTimeout(Socket socket, int option, uint32_t milliseconds) {
  timeval limit{};
  limit.tv_sec = milliseconds / 1000;
  limit.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
  return ::setsockopt(socket, SOL_SOCKET, option, &limit, sizeof limit);
}

int SetIntOption(Socket socket, int level, int option, int value) {
  return ::setsockopt(socket, level, option, &value, sizeof value);
}

}  // namespace

// The sends here pass MSG_DONTWAIT, so the system doesn't apply this limit to them; SendAllGather
// reads it back and keeps to it, while SendAvailable doesn't use it.
int SetSendTimeout(Socket socket, uint32_t milliseconds) {
  return SetTimeout(socket, SO_SNDTIMEO, milliseconds);
}

int SetReceiveTimeout(Socket socket, uint32_t milliseconds) {
  return SetTimeout(socket, SO_RCVTIMEO, milliseconds);
}

int SetNoDelay(Socket socket) { return SetIntOption(socket, IPPROTO_TCP, TCP_NODELAY, 1); }

int SetReceiveBufferSize(Socket socket, int bytes) {
  return SetIntOption(socket, SOL_SOCKET, SO_RCVBUF, bytes);
}

int SetSendBufferSize(Socket socket, int bytes) {
  return SetIntOption(socket, SOL_SOCKET, SO_SNDBUF, bytes);
}

int SetUnsentLimit(Socket socket, int bytes) {
  return SetIntOption(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, bytes);
}

// With linger on and a time of 0, close drops what is still unsent and sends a reset.
int SetLingerReset(Socket socket) {
  linger option{};
  option.l_onoff = 1;
  option.l_linger = 0;
  return ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &option, sizeof option);
}

}  // namespace platform
