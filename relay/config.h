#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/socket.h"

// Where frame buffers come from: like std::realloc (null `old` allocates),
// null when it cannot supply the size; whatever it gives is freed with
// std::free. A config without one uses the heap's.
using Reallocator = void* (*)(void* old, size_t size);

// The server's settings, created zeroed by its owner and shared by pointer
// with the gateway and every client; it outlives them all. Fields past
// `port` left at zero take their defaults (relay/gateway.h). The objects a
// gateway works with come to its constructor (GatewayServices).
struct GatewayConfig {
  uint32_t reserved0;
  uint32_t reserved1;
  // Non-zero: a frame is relayed back to its sender too.
  int32_t echoToSender;
  // TCP port; the low 16 bits are used.
  int32_t port;
  // A client whose pending output takes no byte for this long is removed.
  uint32_t sendDeadlineMilliseconds;
  // A client whose pending output grows past this is removed.
  size_t clientPendingLimit;
  // Past this, summed over all clients, the client with the most is removed.
  size_t totalPendingLimit;
  Reallocator reallocate;
  // Where to listen: an IPv4 or IPv6 address or a host name; null: every
  // IPv4 address, set up step by step as the console has always done.
  const char* bindHost;
  // Between accept turns; 0: the 100 ms turn; negative: no wait at all.
  int32_t acceptIntervalMilliseconds;
  // More clients than this at once are refused; 0: no limit.
  uint32_t maxClients;
  // A header announcing a longer payload is refused; 0: the protocol's most.
  uint32_t maxPayloadLength;
  // Non-zero: a failed set-up is not printed; the owner reads SetUpError.
  int32_t silentSetUp;
  // A client whose peer ended its sending side, with nothing pending, is let
  // go after this long; 0: it stays until a send to it fails.
  uint32_t halfClosedTimeoutMilliseconds;
  // Past this, summed over every client's receive buffers, the client
  // holding the most is cut off.
  size_t receivingTotalLimit;
  // Each accepted socket's send buffer; negative: left to the system.
  int32_t sendBufferBytes;
  // With TLS material given to the gateway: the port of its TLS listener,
  // on the same host as the plain one (0: one the system chooses).
  int32_t tlsPort;
  // Non-zero: no plain listener, TLS alone.
  int32_t noPlainListener;
  // A TLS handshake not done by then is dropped.
  uint32_t handshakeTimeoutMilliseconds;
  // Non-zero: TLS material is for the WebSocket listener alone.
  int32_t noTlsListener;
  // With WebSocket options given to the gateway: its listener's port (0:
  // one the system chooses) and host (null: `bindHost`), and non-zero for
  // wss://, with the gateway's TLS material.
  int32_t websocketPort;
  const char* websocketHost;
  int32_t websocketTls;
};
