#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/address.h"
#include "platform/status.h"

namespace platform {

// Blocking TCP sockets over IPv4. Every call that fails returns -1 (or false)
// and leaves its error code for LastSocketError on the calling thread.
using Socket = int;
inline constexpr Socket kInvalidSocket = -1;

int LastSocketError();
// True when the last failed call on this thread ran out of a Set*Timeout limit.
bool LastErrorWasTimeout();
// True when the last failed call on this thread met a connection reset by its peer.
bool LastErrorWasReset();

// A TCP socket, not inherited by child processes.
Socket CreateTcpSocket();
// Lets a restarted listener bind while connections of its last run sit in
// TIME_WAIT; a port held by another live listener still fails to bind.
int SetReuseAddress(Socket socket);
// `hostAddress` in host byte order; 0 binds all local addresses.
int BindIPv4(Socket socket, uint32_t hostAddress, uint16_t port);
int Listen(Socket socket, int backlog);
// Blocks until a connection arrives; -1 once the listener is shut down or closed.
// With `peer`, also the peer's address as PeerAddress gives it, known even
// when the connection has been reset since; with `peerAddress`, the same
// address parsed.
Socket Accept(Socket listener, std::string* peer = nullptr, IpAddress* peerAddress = nullptr);
// Like Accept, without waiting: -1 when no connection is queued now.
Socket AcceptReady(Socket listener, std::string* peer = nullptr, IpAddress* peerAddress = nullptr);
// True when the last failed call on this thread ran out of descriptors.
bool LastErrorWasOutOfDescriptors();
// The bound port, 0 on failure.
uint16_t LocalPort(Socket socket);
// "127.0.0.1:1958" or "[::1]:1958": the socket's own address, or its peer's;
// "?" when the system does not say.
std::string LocalAddress(Socket socket);
std::string PeerAddress(Socket socket);

// A listener, in `listener`, on `host` (an IPv4 or IPv6 address, or a name,
// tried address by address; without brackets, which ParseHost takes off)
// and `port`, reusing the address like SetReuseAddress; "::" takes IPv4 as
// well where the system allows. On failure a one-line reason with the last
// error code, such as "cannot listen on 0.0.0.0:1958: Address already in use".
Status ListenTcp(const std::string& host, uint16_t port, int backlog, Socket* listener);

// Up to `count` bytes: their number, 0 once the peer has closed, -1 on failure
// (also once another thread has shut the socket down).
long Receive(Socket socket, void* buffer, size_t count);
// Like Receive, without waiting: -1 with LastErrorWasTimeout() when nothing is there now.
long ReceiveAvailable(Socket socket, void* buffer, size_t count);

// A piece of a gathered send.
struct Slice {
  const void* data;
  size_t size;
};

// Sends every byte or fails: a short count is followed by the rest, so a
// connection never carries part of a message unless the send failed. A peer
// that has gone only makes the send fail; it never raises a signal.
bool SendAll(Socket socket, const void* data, size_t count);
bool SendAllGather(Socket socket, const Slice* slices, size_t count);
// Sends what the socket takes at once, without waiting: the number of bytes
// taken from the slices in order (0 when it takes none now), -1 on failure.
// Takes at most the first 64 non-empty slices. Like SendAll, it never raises
// a signal.
long SendAvailable(Socket socket, const Slice* slices, size_t count);

// Bytes sent on the connection that its peer has not yet acknowledged
// (taken into its receive buffer); 0 on failure.
size_t UnacknowledgedBytes(Socket socket);

// Wakes every thread blocked on the socket; the descriptor stays allocated.
void ShutdownBoth(Socket socket);
// Ends the sending direction in order: the peer reads what was sent, then the end.
void ShutdownSending(Socket socket);
// Releases the descriptor; its number can be reused by the next socket.
void CloseSocket(Socket socket);

// Client side, for tools and tests: a connected socket to `host` (as for
// ListenTcp) in `socket`, or a one-line reason ("cannot connect to
// 127.0.0.1:1958: Connection refused"). A `receiveBuffer` other than 0 asks
// for that receive buffer before connecting, so the window the peer is
// offered never exceeds it. A `timeoutMilliseconds` of 0 or more bounds each
// address's attempt ("...: Connection timed out"); -1 leaves it to the system.
Status ConnectTcp(const std::string& host, uint16_t port, Socket* socket, int receiveBuffer = 0,
                  int timeoutMilliseconds = -1);
// A send that accepts no bytes for `milliseconds` fails; 0 removes the limit.
int SetSendTimeout(Socket socket, uint32_t milliseconds);
int SetReceiveTimeout(Socket socket, uint32_t milliseconds);
int SetNoDelay(Socket socket);
// Asks the system for a receive buffer of about `bytes` (it may round or double it).
int SetReceiveBufferSize(Socket socket, int bytes);
// Bounds the send buffer to about `bytes` (the system doubles it for its own
// bookkeeping); the system no longer grows it with the connection.
int SetSendBufferSize(Socket socket, int bytes);
// A send takes no more once this many bytes wait unsent behind the peer's
// window, and the socket counts as writable again below it.
int SetUnsentLimit(Socket socket, int bytes);
// Makes a close reset the connection instead of closing it in order.
int SetLingerReset(Socket socket);

}  // namespace platform
